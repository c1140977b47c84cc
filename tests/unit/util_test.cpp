// util_test.cpp - line reading with time-outs, mailer output, descriptor
// helpers and the string routines.
#include "runtime/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/clock.h"
#include "runtime/err.h"

#include "inchild.h"

namespace {

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// seconds.
double secondssince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// naptenths - sleep tenths of a second without touching the event list
void naptenths(int tenths) {
    // Splits the tenths into whole seconds and nanoseconds: 5 gives 0 s and 500,000,000 ns, 10
    // gives 1 s and 0 ns.
    struct timespec ts = {tenths / 10, (tenths % 10) * 100 * 1000 * 1000L};
    // nanosleep stores the time left back into ts when a signal interrupts it, so the retry sleeps
    // the remainder and not the whole nap again.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
        continue;
}

// startofsecond - wait until just after the clock starts a new second, so
// that whole-second timers run their full interval
void startofsecond() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Aims 20 ms past the next second. At 0.3 s into a second the sum is 720,000,000 ns and fits
    // in tv_nsec.
    struct timespec ts = {0, 1000 * 1000 * 1000L - now.tv_nsec + 20 * 1000 * 1000L};
    // nanosleep refuses a tv_nsec of 1,000,000,000 or more with EINVAL, and the loop below would
    // then end without any sleep. At 0.01 s into a second the sum is 1,010,000,000 ns, which
    // becomes 1 s and 10,000,000 ns.
    if (ts.tv_nsec >= 1000 * 1000 * 1000L) {
        ts.tv_sec = 1;
        ts.tv_nsec -= 1000 * 1000 * 1000L;
    }
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
        continue;
}

// A memory stream that collects what is written to it.
struct MemOut {
    // Members are initialized in order of declaration, so data and size must stay above fp:
    // open_memstream is handed their addresses, and an initializer running after it could wipe
    // what the stream stored. The stream keeps those addresses, so the object has to stay where it
    // was built.
    char *data = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&data, &size);
    ~MemOut() {
        // The stream is closed before the buffer is freed, because fclose may still write to the
        // buffer and update data and size.
        if (fp != nullptr)
            fclose(fp);
        free(data);
    }
    std::string text() {
        // data and size are valid only after a flush or close. The flush may also move the buffer,
        // so both are read afresh on each call.
        fflush(fp);
        return std::string(data, size);
    }
};

// The routines under test work on globals, so the fixture puts these in a known state before each
// test and again after it. Tests that compare LineNumber with a fixed count rely on the reset to
// 0.
class UtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        errno = 0;
        TrafficLogFile = nullptr;
        SevenBit = false;
        LineNumber = 0;
        CurHostName = nullptr;
    }
    void TearDown() override {
        // A test may have pointed the log at a MemOut of its own, which is destroyed by the time
        // TearDown runs, so the pointer must not outlive the test.
        TrafficLogFile = nullptr;
        SevenBit = false;
        // Takes back the interval that the watch timer test sets, then removes leftover events so
        // that no timer goes off in a later test. The loop relies on clrevent unlinking the event
        // it is given.
        sfgetset(0);
        while (EventQueue != nullptr)
            clrevent(EventQueue);
    }
};

// --- Reading ---------------------------------------------------------------

TEST_F(UtilTest, SfgetsReadsLinesFromAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Holds a plain line, a line to be read in two pieces, a byte with the high bit set, and a
    // last line without a newline.
    const char input[] = "one\nabcdef\n\xe9t\nlast";
    ASSERT_EQ(write(fds[1], input, sizeof input - 1), static_cast<ssize_t>(sizeof input - 1));
    // With the write end closed, the reader meets end of file after "last" instead of waiting for
    // its time-out.
    close(fds[1]);
    FILE *fp = fdopen(fds[0], "r");
    MemOut traffic;
    TrafficLogFile = traffic.fp;
    // Clears the high bit of what is returned: 0xe9 becomes 0x69, so "\xe9t" reads as "it". The
    // log further down still shows the original byte.
    SevenBit = true;

    // The size includes the terminating null, as with fgets: size 3 returns "ab" and leaves
    // "cdef\n" for the following call.
    struct Case {
        int size;
        const char *want;  // null: end of file
    } cases[] = {
        {64, "one\n"}, {3, "ab"}, {64, "cdef\n"}, {64, "it\n"}, {64, "last"}, {64, nullptr},
    };
    char buf[64];
    for (const Case &c : cases) {
        char *r = sfgets(buf, c.size, fp, 5, "reading");
        if (c.want == nullptr) {
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(buf, "");
        } else {
            EXPECT_EQ(r, buf);
            EXPECT_STREQ(buf, c.want);
        }
    }
    // The count goes up once per call here, not per newline: the split line adds two and the call
    // that meets end of file adds one.
    EXPECT_EQ(LineNumber, 6);
    // No time-out event may stay queued once a read has returned.
    EXPECT_EQ(EventQueue, nullptr);

    std::string pid = std::to_string(getpid());
    // The log prints the process id with at least five digits, so a shorter one is padded with
    // zeros.
    while (pid.size() < 5)
        pid = "0" + pid;
    std::string log = traffic.text();
    // The log adds no newline of its own to a piece that lacks one, so the prefix of the next
    // entry follows "ab" directly.
    EXPECT_EQ(log.find(pid + " <<< one\n" + pid + " <<< ab" + pid + " <<< cdef\n" + pid +
                       " <<< \xe9t\n"),
              0u)
        << log;
    EXPECT_NE(log.find(pid + " <<< last" + pid + " <<< [EOF]\n"), std::string::npos) << log;
    fclose(fp);

    // A null stream must fail like end of file and still empty the buffer; the 'x' would show if
    // it did not.
    buf[0] = 'x';
    EXPECT_EQ(sfgets(buf, sizeof buf, nullptr, 0, "nothing"), nullptr);
    EXPECT_STREQ(buf, "");
}

// The write end stays open until the test is over, since closing it earlier would give end of file
// in place of a time-out. The old buffer text must be gone after the failure.
TEST_F(UtilTest, SfgetsTimesOutOnASilentPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *fp = fdopen(fds[0], "r");
    char buf[64] = "stale";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sfgets(buf, sizeof buf, fp, 1, "test phase"), nullptr);
    double took = secondssince(start);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(MsgBuf, "451 timeout waiting for input during test phase");
    // Loose bounds: a timer of whole seconds that starts in the middle of a second can run for
    // less than its nominal 1 s.
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(LineNumber, 0);
    EXPECT_EQ(EventQueue, nullptr);
    fclose(fp);
    close(fds[1]);
}

// The watch timer lets a slow sequence of lines go on as long as some line
// arrives in every interval, and ends it after a silent interval.
TEST_F(UtilTest, WatchTimerEndsOnlyAfterASilentInterval) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child writes at about 0.5 s and 1.5 s and then stays silent. With an interval of 2 s,
    // the timer must be put off by the lines and end the third read some 3.5 s after the start.
    startofsecond();
    auto start = std::chrono::steady_clock::now();
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        naptenths(5);
        if (write(fds[1], "l1\n", 3) != 3)
            _exit(1);
        naptenths(10);
        if (write(fds[1], "l2\n", 3) != 3)
            _exit(1);
        // The child keeps the write end open while it sleeps, so the parent sees silence and not
        // end of file.
        naptenths(100);
        _exit(0);
    }
    close(fds[1]);
    FILE *fp = fdopen(fds[0], "r");
    char buf[64];

    // The 30 s passed to each read lies far beyond the test's bounds, so a time-out within them
    // comes from this 2 s interval.
    sfgetset(2);
    EXPECT_STREQ(sfgets(buf, sizeof buf, fp, 30, "data"), "l1\n");
    EXPECT_STREQ(sfgets(buf, sizeof buf, fp, 30, "data"), "l2\n");
    EXPECT_EQ(sfgets(buf, sizeof buf, fp, 30, "data"), nullptr);
    double took = secondssince(start);
    EXPECT_STREQ(MsgBuf, "451 timeout waiting for input during data");
    EXPECT_GE(took, 3.0);  // a lone interval would have ended it after 2 s
    EXPECT_LT(took, 6.5);

    // Without the kill, waitpid would sit through the rest of the child's ten-second nap.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fclose(fp);
}

// A line that starts with a blank or tab belongs to the one before it. The newline and blank
// between them are kept, the final newline is dropped, CR LF counts as a newline, and a CR
// elsewhere is ordinary text.
TEST_F(UtilTest, FgetfoldedJoinsContinuationLines) {
    struct Case {
        const char *input;
        std::vector<const char *> lines;
    } cases[] = {
        {"a\n b\nc\n", {"a\n b", "c"}},
        {"a\r\n b\r\nc\r\n", {"a\n b", "c"}},
        {"a\n\tb\n", {"a\n\tb"}},
        {"x\ry\nz", {"x\ry", "z"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        // The cast is harmless because a stream opened with "r" does not write to the literal.
        FILE *fp = fmemopen(const_cast<char *>(c.input), strlen(c.input), "r");
        ASSERT_NE(fp, nullptr);
        char buf[64];
        for (const char *want : c.lines) {
            char *r = fgetfolded(buf, sizeof buf, fp);
            ASSERT_EQ(r, buf) << c.input;
            EXPECT_STREQ(r, want);
        }
        EXPECT_EQ(fgetfolded(buf, sizeof buf, fp), nullptr) << c.input;
        fclose(fp);
    }
}

// When the caller's buffer is too small, the result comes back in allocated memory that the caller
// frees. Comparing the returned pointer with buf tells the two cases apart.
TEST_F(UtilTest, FgetfoldedGrowsTheBuffer) {
    std::string line(3000, 'q');
    std::string input = line + "\n more\nnext\n";
    FILE *fp = fmemopen(input.data(), input.size(), "r");
    char buf[8];
    char *r = fgetfolded(buf, sizeof buf, fp);
    ASSERT_NE(r, buf);
    EXPECT_EQ(std::string(r), line + "\n more");
    free(r);
    EXPECT_STREQ(fgetfolded(buf, sizeof buf, fp), "next");
    // Continuation lines count too: the long line, " more" and "next" make 3.
    EXPECT_EQ(LineNumber, 3);
    fclose(fp);
}

// --- Writing ---------------------------------------------------------------

TEST_F(UtilTest, PutlineFoldsDoublesDotsAndEndsLines) {
    // With limit 10, a longer line is cut after 9 characters plus "!", and later pieces start with
    // a blank: 25 letters split as 9, 8 and 8. Exactly 10 characters stay whole, and limit 0 means
    // no folding. Flag X doubles a dot at the start of a line, but not one after a fold, where the
    // blank comes first. The added dot is not counted, so "..bcdefghi!" has 11 characters.
    struct Case {
        const char *text;
        int limit;
        const char *eol;
        bool flagx;
        uint16_t mciflags;
        const char *want;
    } cases[] = {
        {"abcdefghijklmnopqrstuvwxy", 10, "\n", false, 0,
         "abcdefghi!\n jklmnopq!\n rstuvwxy\n"},
        {"abcdefghij", 10, "\n", false, 0, "abcdefghij\n"},
        {"abcdefghijk", 10, "\r\n", false, 0, "abcdefghi!\r\n jk\r\n"},
        {".", 0, "\n", true, 0, "..\n"},
        {".", 0, "\n", false, 0, ".\n"},
        {"abcdefghi.klmnop", 10, "\n", true, 0, "abcdefghi!\n .klmnop\n"},
        {".bcdefghijkl", 10, "\n", true, 0, "..bcdefghi!\n jkl\n"},
        {"", 0, "\n", false, 0, "\n"},
        {"a\nb", 0, "\r\n", false, 0, "a\r\nb\r\n"},
        {"a\n", 0, "\n", false, 0, "a\n"},
        {"a\n\n.b", 0, "\n", true, 0, "a\n\n..b\n"},
        {"\xe1\xe2z", 0, "\n", false, MCF_7BIT, "abz\n"},
        {"\xe1\xe2z", 0, "\n", false, 0, "\xe1\xe2z\n"},
    };
    for (const Case &c : cases) {
        MailerDef m = {};
        m.md_linelimit = c.limit;
        m.md_eol = const_cast<char *>(c.eol);
        if (c.flagx)
            setbitn('X', m.md_flags);
        MemOut out;
        Mci mci = {};
        mci.mci_mailer = &m;
        mci.mci_out = out.fp;
        mci.mci_flags = c.mciflags;
        // putline takes a writable pointer, so it gets a copy and not the literal.
        std::string text = c.text;
        putline(text.data(), &mci);
        EXPECT_EQ(out.text(), c.want) << c.text;
    }
}

TEST_F(UtilTest, PutlineCopiesToTheTrafficLog) {
    MailerDef m = {};
    m.md_linelimit = 10;
    m.md_eol = const_cast<char *>("\r\n");
    setbitn('X', m.md_flags);
    MemOut out, traffic;
    Mci mci = {};
    mci.mci_mailer = &m;
    mci.mci_out = out.fp;
    TrafficLogFile = traffic.fp;
    char text[] = "abcdefghijklmnopqrstuvwxy\n.";
    putline(text, &mci);

    char pid[16];
    snprintf(pid, sizeof pid, "%05d", static_cast<int>(getpid()));
    std::string p = pid;
    // The log gets the text as sent, with folds and the doubled dot, but ends lines in "\n"
    // whatever the mailer's md_eol is. The two blanks after ">>>" are the separator and the blank
    // that starts a folded piece.
    EXPECT_EQ(traffic.text(), p + " >>> abcdefghi!\n" + p + " >>>  jklmnopq!\n" + p +
                                  " >>>  rstuvwxy\n" + p + " >>> ..\n");
}

TEST_F(UtilTest, XputsShowsInternalCodes) {
    // Bytes with a macro spelling print as that spelling. Other high bytes print as a backslash
    // and the low seven bits, so 0xc1 gives "\A" and 0x9f gives "\^_". Control characters print as
    // "^" and the byte with bit 0x40 flipped: 0x01 is "^A", 0x7f is "^?". Tab, newline and CR are
    // dropped. Literals such as "\x95" "1" are split because a hex escape would swallow the
    // following digit.
    struct Case {
        const char *in;
        const char *want;
    } cases[] = {
        {"\x81x", "$x"},          {"\x95" "1", "$1"},   {"\x90\x91\x92", "$*$+$-"},
        {"\x82x", "$&x"},         {"\x9a" "a\x9b\x9c", "$?a$|$."},
        {"\xc1", "\\A"},          {"\x9f", "\\^_"},     {"a\tb\nc\rd", "abcd"},
        {"\x01z\x7f", "^Az^?"},   {"plain text", "plain text"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        xputs(c.in);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << c.in;
    }
    testing::internal::CaptureStdout();
    xputs(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<null>");

    char a[] = "a\x81x", b[] = "b";
    char *av[] = {a, b, nullptr};
    testing::internal::CaptureStdout();
    // printav puts a blank before each argument and ends the list with a newline, showing codes
    // the way xputs does.
    printav(av);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " a$x b\n");
}

// --- Descriptors and files -------------------------------------------------

// dumpfdline - what dumpfd prints for fd
std::string dumpfdline(int fd, bool printclosed) {
    testing::internal::CaptureStdout();
    dumpfd(fd, printclosed, false);
    return testing::internal::GetCapturedStdout();
}

// details - the expected "dev=..." part for fd: a device node by the
// device it stands for
std::string details(int fd) {
    struct stat st;
    // EXPECT_EQ and not ASSERT_EQ, because the ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(fstat(fd, &st), 0);
    dev_t dev = S_ISCHR(st.st_mode) ? st.st_rdev : st.st_dev;
    char buf[256];
    snprintf(buf, sizeof buf, "dev=%d/%d, ino=%lu, nlink=%d, u/gid=%d/%d, size=%ld",
             static_cast<int>(major(dev)), static_cast<int>(minor(dev)),
             static_cast<unsigned long>(st.st_ino), static_cast<int>(st.st_nlink),
             static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
             static_cast<long>(st.st_size));
    return buf;
}

// head - the "%3d: fl=0x%x, mode=%o: " start of the line for fd
std::string head(int fd) {
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    char buf[64];
    snprintf(buf, sizeof buf, "%3d: fl=0x%x, mode=%o: ", fd,
             static_cast<unsigned>(fcntl(fd, F_GETFL)), static_cast<unsigned>(st.st_mode));
    return buf;
}

TEST_F(UtilTest, DumpfdDescribesDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(dumpfdline(fds[0], false), head(fds[0]) + "FIFO: " + details(fds[0]) + "\n");
    // The octal mode holds the file type as well as the permissions: 10000 for a FIFO plus 600.
    // The null device below has 20000 for a character device plus 666.
    EXPECT_NE(head(fds[0]).find(" mode=10600: "), std::string::npos);

    int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    EXPECT_EQ(dumpfdline(null, false), head(null) + "CHR: " + details(null) + "\n");
    EXPECT_NE(head(null).find("mode=20666: "), std::string::npos);
    EXPECT_NE(details(null).find("dev=1/3, "), std::string::npos);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A socket line names its two ends and has no "dev=" part.
    EXPECT_EQ(dumpfdline(sv[0], false), head(sv[0]) + "SOCK [unix]->[unix]\n");

    const int closed = 250;  // far above what the capture of stdout takes
    // The next two checks make sense only if nothing has this descriptor open, so that is
    // established first.
    ASSERT_EQ(fcntl(closed, F_GETFD), -1);
    EXPECT_EQ(dumpfdline(closed, false), "");
    EXPECT_EQ(dumpfdline(closed, true),
              std::string("250: CANNOT STAT (") + errstring(EBADF) + ")\n");
    close(fds[0]);
    close(fds[1]);
    close(null);
    close(sv[0]);
    close(sv[1]);
}

// With descriptor 1 closed, checkfd012 reopens it write-only on /dev/null.
TEST_F(UtilTest, Checkfd012ReopensAClosedDescriptor) {
    struct stat devnull;
    ASSERT_EQ(stat("/dev/null", &devnull), 0);
    // Descriptor 1 is the test program's own standard output, so it is closed inside runinchild.
    // The lambda's result tells which check failed: 1 for the wrong file, 2 for the wrong access
    // mode, 3 for the wrong message.
    int inchild = runinchild([&] {
        close(1);
        checkfd012("test");
        struct stat st;
        if (fstat(1, &st) < 0 || !S_ISCHR(st.st_mode) || st.st_rdev != devnull.st_rdev)
            return 1;
        if ((fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY)
            return 2;
        std::string want = std::string("451 test: fd 1 not open: ") + errstring(EBADF);
        if (want != MsgBuf)
            return 3;
        return 0;
    });
    EXPECT_EQ(inchild, 0);
}

TEST_F(UtilTest, DfopenPicksTheStdioModeAndWaitforReturnsTheStatus) {
    char path[] = "/tmp/utiltestXXXXXX";
    // mkstemp replaces the X's in place, so path must be a writable array. Only the file it
    // creates is wanted, not the descriptor.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    // Writing through one stream and reading the text back through the other shows that each stdio
    // mode suits its open flags.
    FILE *fp = dfopen(path, O_WRONLY | O_APPEND, 0600);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fputs("hello\n", fp) >= 0, true);
    xfclose(fp, "test", "append");
    fp = dfopen(path, O_RDONLY, 0);
    ASSERT_NE(fp, nullptr);
    char buf[16];
    EXPECT_STREQ(fgets(buf, sizeof buf, fp), "hello\n");
    xfclose(fp, "test", "read");

    xunlink(path);
    EXPECT_EQ(access(path, F_OK), -1);
    EXPECT_EQ(dfopen(path, O_RDONLY, 0), nullptr);
    // The errno of the failed open must reach the caller unchanged.
    EXPECT_EQ(errno, ENOENT);

    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(7);
    // waitfor returns the raw wait status, which has to be taken apart with the W macros. The
    // child is then reaped, so a second wait for it yields -1.
    int status = waitfor(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_EQ(waitfor(pid), -1);
}

// --- Strings and memory ----------------------------------------------------

TEST_F(UtilTest, Shortenstring) {
    // Text is left alone only if it is shorter than max: 10 characters pass at 11 but are cut at
    // 10. The cut keeps (max - 3) / 2 characters at both ends, so max 10 gives 3 + 3 + 3 = 9
    // characters. At 7 and 5 only the head and the dots remain, and at 4 there are no dots.
    struct Case {
        const char *s;
        int max;
        const char *want;
    } cases[] = {
        {"abcdefghijklmnop", 10, "abc...nop"}, {"abcdefghijklmnop", 7, "abcd..."},
        {"abcdefghij", 10, "abc...hij"},       {"abcdefghij", 11, "abcdefghij"},
        {"abcdef", 4, "abcd"},                 {"abcdef", 5, "ab..."},
        {"abcdefghijk", 11, "abcd...hijk"},    {"abc", 0, ""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(shortenstring(c.s, c.max), c.want) << c.s << " " << c.max;

    const char *s = "short";
    // Text that needs no cut is returned as the same pointer, not as a copy.
    EXPECT_EQ(shortenstring(s, 10), s);
    std::string longs(300, 'x');
    EXPECT_EQ(shortenstring(longs.c_str(), 301), longs.c_str());
    // Shortened text is capped at MAXSHORTSTR even when max asks for more.
    EXPECT_EQ(strlen(shortenstring(longs.c_str(), 250)), static_cast<size_t>(MAXSHORTSTR));
}

TEST_F(UtilTest, Buildfname) {
    // A leading "*" is skipped, "&" stands for the login name with its first letter raised, and
    // the name ends at ",", ";" or "%". The size includes the terminating null: 6 leaves room for
    // "Jones".
    struct Case {
        const char *gecos;
        const char *login;
        size_t size;
        const char *want;
    } cases[] = {
        {"*& Smith,Room 2", "jones", 64, "Jones Smith"},
        {"Bob Ray;x", "b", 64, "Bob Ray"},
        {"Al%x", "a", 64, "Al"},
        {"&-&", "ab", 64, "Ab-Ab"},
        {"&", "Zed", 64, "Zed"},
        {"*& Smith,Room 2", "jones", 6, "Jones"},
        {"Long Name", "x", 5, "Long"},
        {"", "x", 64, ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        buildfname(c.gecos, c.login, buf, c.size);
        EXPECT_STREQ(buf, c.want) << c.gecos;
        // The fill byte just past the given size must survive, which shows that nothing was
        // written beyond it.
        if (c.size < sizeof buf) {
            EXPECT_EQ(buf[c.size], '#') << c.gecos;
        }
    }
}

TEST_F(UtilTest, Denlstring) {
    // Unless strict is set, a newline followed by a blank is accepted as a continuation, and
    // acceptable text comes back as the same pointer.
    const char *allowed = "a\n b";
    EXPECT_EQ(denlstring(allowed, false, false), allowed);
    const char *plain = "no newline";
    EXPECT_EQ(denlstring(plain, true, false), plain);

    // One newline that is not allowed causes all of them to be replaced: in "a\n b\nc" the first
    // would pass alone, yet both become blanks.
    struct Case {
        const char *s;
        bool strict;
        const char *want;
    } cases[] = {
        {"a\n b", true, "a  b"},
        {"a\nb", false, "a b"},
        {"a\n b\nc", false, "a  b c"},
        {"\n", true, " "},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(denlstring(c.s, c.strict, true), c.want) << c.s;

    // Text of 5000 characters must come back whole, with just its newline changed.
    std::string big(5000, 'y');
    big[10] = '\n';
    std::string want = big;
    want[10] = ' ';
    EXPECT_EQ(std::string(denlstring(big.c_str(), true, false)), want);
}

TEST_F(UtilTest, SmallStringHelpers) {
    // A backslash keeps the character after it and is itself removed; one at the end of the text
    // simply disappears.
    struct Strip {
        const char *in;
        const char *want;
    } strips[] = {
        {"\"a b\"", "a b"}, {"a\\\"b", "a\"b"}, {"a\\\\b", "a\\b"}, {"ab\\", "ab"}, {"", ""},
    };
    for (const Strip &c : strips) {
        std::string s = c.in;
        stripquotes(s.data());
        EXPECT_STREQ(s.c_str(), c.want) << c.in;
    }

    // The text is cut at the first newline, and a CR right before it goes too. Without strip a
    // single "\n" stays. A CR in the middle of a line is kept.
    struct Fix {
        const char *in;
        bool strip;
        const char *want;
    } fixes[] = {
        {"abc\r\nrest", true, "abc"}, {"abc\r\nrest", false, "abc\n"},
        {"abc\nx\n", true, "abc"},    {"abc", true, "abc"},
        {"a\rb\n", false, "a\rb\n"},  {"\n", true, ""},
    };
    for (const Fix &c : fixes) {
        std::string s = c.in;
        fixcrlf(s.data(), c.strip);
        EXPECT_STREQ(s.c_str(), c.want) << c.in;
    }

    // Blanks, "<", ">", "@", newlines and high bytes are left out of the copy. The size counts the
    // terminating null, so 4 lets "abc" through.
    struct Clean {
        const char *src;
        int size;
        const char *want;
    } cleans[] = {
        {"a b<c>@d!", 32, "abcd!"}, {"abcdef", 4, "abc"}, {"x\ny", 10, "xy"},
        {"!#$%&'*+-./^_`{|}~", 32, "!#$%&'*+-./^_`{|}~"}, {"\xe9z", 10, "z"},
    };
    for (const Clean &c : cleans) {
        char dst[32];
        cleanstrcpy(dst, c.src, c.size);
        EXPECT_STREQ(dst, c.want) << c.src;
    }

    // Case is ignored for ASCII letters but not for 0xc9 and 0xe9, although they too differ by
    // 0x20. Finding "ab" in "aab" requires the search to start over at the second "a" after the
    // first attempt fails.
    struct Contained {
        const char *a;
        const char *b;
        bool want;
    } contained[] = {
        {"lo", "HELLO", true}, {"", "x", true},     {"abc", "ab", false},
        {"Xy", "axY", true},   {"ab", "aab", true}, {"\xc9", "\xe9", false},
    };
    for (const Contained &c : contained)
        EXPECT_EQ(strcontainedin(c.a, c.b), c.want) << c.a << " in " << c.b;

    // A null or empty value counts as true. Beware that "1" and "on" are false: the accepted words
    // here start with t or y.
    EXPECT_TRUE(atobool(nullptr));
    for (const char *s : {"", "t", "Yes", "true", "y"})
        EXPECT_TRUE(atobool(s)) << s;
    for (const char *s : {"no", "false", "1", "on"})
        EXPECT_FALSE(atobool(s)) << s;

    EXPECT_EQ(atooct("755"), 0755);
    // Conversion stops at the first character that is not an octal digit, so "8" and the empty
    // string both give 0.
    EXPECT_EQ(atooct("0644x"), 0644);
    EXPECT_EQ(atooct("8"), 0);
    EXPECT_EQ(atooct(""), 0);

    EXPECT_EQ(lower('A'), 'a');
    EXPECT_EQ(lower('z'), 'z');
    EXPECT_EQ(lower(0xc1), 0xc1);
    char mixed[] = "AbC\xc1\xe9Z";
    makelower(mixed);
    EXPECT_STREQ(mixed, "abc\xc1\xe9z");
}

TEST_F(UtilTest, CopyplistAndCopyqueue) {
    char a[] = "a", b[] = "b";
    char *list[] = {a, b, nullptr};
    char **shared = copyplist(list, false);
    char **copied = copyplist(list, true);
    ASSERT_NE(shared, list);
    EXPECT_EQ(shared[0], a);
    EXPECT_EQ(shared[2], nullptr);
    EXPECT_NE(copied[0], a);
    EXPECT_STREQ(copied[1], "b");
    EXPECT_EQ(copied[2], nullptr);
    // With true the strings are copied as well and are freed one by one before the array. The
    // shared list still points at a and b, which are local arrays, so just its array is freed.
    free(copied[0]);
    free(copied[1]);
    free(copied);
    free(shared);

    char u1[] = "one", u2[] = "two", u3[] = "three";
    Address q3 = {}, q2 = {}, q1 = {};
    q1.ad_user = u1;
    q1.ad_next = &q2;
    q2.ad_user = u2;
    // The entry marked QDONTSEND is skipped, so the copy links "one" straight to "three". The new
    // entries share ad_user with the originals, which is why only the entries themselves are
    // freed.
    q2.ad_flags = QDONTSEND;
    q2.ad_next = &q3;
    q3.ad_user = u3;
    Address *c = copyqueue(&q1);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, &q1);
    EXPECT_EQ(c->ad_user, u1);
    ASSERT_NE(c->ad_next, nullptr);
    EXPECT_EQ(c->ad_next->ad_user, u3);
    EXPECT_EQ(c->ad_next->ad_next, nullptr);
    free(c->ad_next);
    free(c);
    EXPECT_EQ(copyqueue(nullptr), nullptr);
}

TEST_F(UtilTest, Bitsets) {
    // Sets the first and last 7-bit indexes, 0 and 127. A map with only bit 0 set must not pass
    // for empty, and a and b meet in bit 127 alone.
    Bitmap empty = {}, a = {}, b = {}, c = {};
    setbitn('X', a);
    setbitn(127, a);
    setbitn(127, b);
    setbitn(0, c);
    EXPECT_TRUE(bitzerop(empty));
    EXPECT_FALSE(bitzerop(a));
    EXPECT_FALSE(bitzerop(c));
    EXPECT_TRUE(bitintersect(a, b));
    EXPECT_FALSE(bitintersect(a, c));
    EXPECT_FALSE(bitintersect(a, empty));
}

}  // namespace
