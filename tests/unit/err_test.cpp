// err_test.cpp - the reporting family: line building, routing by reply code,
// the envelope's error state, the exit status, the unwinding to the recovery
// point, errstring and the exit-status table.
#include "runtime/err.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "runtime/quorvane.h"
#include "runtime/sysexits.h"

namespace {

// USRERR_ROW(LINE) - a table row's line and a call of usrerr with that line
// as its literal format, so that the compiler checks it like any other
#define USRERR_ROW(LINE) LINE, [] { usrerr(LINE); }

// A memory stream and the text written to it so far.
struct MemStream {
    // The initialisers run in declaration order, so buf and len have to stand before fp:
    // open_memstream takes their addresses and fills them in later.
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);

    std::string text() {
        // A memory stream brings buf and len up to date at a flush or close, so without this call
        // the string could miss the latest text or read a null pointer.
        fflush(fp);
        return std::string(buf, len);
    }
    ~MemStream() {
        // Closing comes first because fclose still writes to the buffer and may move it; after
        // that the buffer belongs to the caller and has to be freed.
        fclose(fp);
        free(buf);
    }
};

// Every global the family reads or writes, reset around each case.
class ErrTest : public ::testing::Test {
protected:
    Envelope env{};
    // These streams are members, so they outlive TearDown, which takes the global pointers away
    // before the destructors close them.
    MemStream out, transcript, traffic;

    void SetUp() override {
        env.e_transcript = transcript.fp;
        CurEnv = &env;
        OutChannel = out.fp;
        TrafficLogFile = traffic.fp;
        InChannel = nullptr;
        OpMode = 'm';
        Verbose = false;
        LogLevel = 0;
        DisConnected = false;
        FileName = nullptr;
        LineNumber = 0;
        CurHostName = nullptr;
        SmtpPhase = nullptr;
        HoldErrs = SuprErrs = QuickAbort = LogUsrErrs = false;
        ExitStat = 0;
        Errors = 0;
        MsgBuf[0] = '\0';
        // syserr picks its reply code and exit status from errno, so a value left by an earlier
        // case would change the lines expected here.
        errno = 0;
    }
    void TearDown() override {
        // The stored message is heap memory hanging on this envelope; freeing it is harmless when
        // no error was reported, as the pointer is then still null.
        free(env.e_message);
        // env goes away with the fixture, so the global must point at something longer lived.
        CurEnv = &BlankEnvelope;
        OutChannel = nullptr;
        TrafficLogFile = nullptr;
        InChannel = nullptr;
        FileName = nullptr;
        CurHostName = nullptr;
        SmtpPhase = nullptr;
        HoldErrs = SuprErrs = QuickAbort = false;
        ExitStat = 0;
        Errors = 0;
    }

    // trafficline - a traffic-log line of this process
    static std::string trafficline(const std::string &text) {
        char pid[16];
        // The process id is padded to five digits, so 42 gives "00042 >>> text". The line ends in
        // a bare newline even where the peer got CR LF.
        snprintf(pid, sizeof pid, "%05d", static_cast<int>(getpid()));
        return std::string(pid) + " >>> " + text + "\n";
    }
};

// build - buildmessage with a printf-style argument list
void build(char *buf, size_t bufsize, const char *to, const char *code, int errnum,
           const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // buildmessage takes a va_list, so the rows can reach it only through a variadic function such
    // as this one.
    buildmessage(buf, bufsize, to, code, errnum, fmt, ap);
    va_end(ap);
}

// The first digit decides the route. A 0 line is shown only when verbose, 4, 5 and 6 lines also go
// to the transcript, and a 6 becomes a 5 for the peer while the transcript keeps it. Modes 's' and
// 'd' send the code and CR LF, 'm' and 'v' just the text. A held line still reaches the
// transcript, but neither the output nor the traffic log.
TEST_F(ErrTest, PutoutmsgRoutesByCodeAndMode) {
    struct Row {
        const char *line;
        bool held, verbose, disconnected;
        char mode;
        const char *out, *transcript, *traffic;  // traffic: null when none
    } rows[] = {
        {"050 working", false, false, false, 's', "", "", nullptr},
        {"050 working", false, true, false, 's', "050 working\r\n", "", "050 working"},
        {"050 working", false, true, false, 'm', "working\n", "", "working"},
        {"250 ok", false, false, false, 'd', "250 ok\r\n", "", "250 ok"},
        {"250 ok", false, false, false, 'm', "ok\n", "", "ok"},
        {"250 ok", false, false, true, 's', "ok\n", "", "250 ok"},
        {"354 go", false, false, false, 's', "354 go\r\n", "", "354 go"},
        {"451 later", false, false, false, 's', "451 later\r\n", "451 later\n", "451 later"},
        {"550 no", false, false, false, 'm', "no\n", "550 no\n", "no"},
        {"550 no", true, true, false, 's', "", "550 no\n", nullptr},
        {"653 bad", false, false, false, 's', "553 bad\r\n", "653 bad\n", "553 bad"},
        {"653 bad", false, false, false, 'v', "bad\n", "653 bad\n", "bad"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        OpMode = r.mode;
        Verbose = r.verbose;
        DisConnected = r.disconnected;
        // The three streams keep growing over the rows, so their positions before the call mark
        // where this row's own text begins.
        long outat = ftell(out.fp), trat = ftell(transcript.fp), tlat = ftell(traffic.fp);
        // The row holds a string literal, so putoutmsg is given a copy in writable memory.
        char line[64];
        snprintf(line, sizeof line, "%s", r.line);
        putoutmsg(line, r.held);
        EXPECT_EQ(out.text().substr(outat), r.out);
        EXPECT_EQ(transcript.text().substr(trat), r.transcript);
        // A null traffic field means that the log must not grow at all, so the expected addition
        // is the empty string.
        EXPECT_EQ(traffic.text().substr(tlat), r.traffic ? trafficline(r.traffic) : "");
    }
}

TEST_F(ErrTest, ContinuationLineIsNotFlushed) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    // With full buffering, written text stays in the process until a flush, so the file size tells
    // whether one took place. setvbuf has to come before any other use of the stream.
    ASSERT_EQ(setvbuf(fp, nullptr, _IOFBF, 4096), 0);
    OutChannel = fp;
    OpMode = 's';
    struct stat st;

    // The hyphen after the code announces more lines, so this one may wait in the buffer and the
    // file is still empty.
    nmessage("250-first");
    ASSERT_EQ(fstat(fileno(fp), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    nmessage("250 last");
    ASSERT_EQ(fstat(fileno(fp), &st), 0);
    // The final line's flush carries both along: 11 bytes for the first with its CR LF and 10 for
    // the second, 21 in all.
    EXPECT_EQ(st.st_size, static_cast<off_t>(strlen("250-first\r\n250 last\r\n")));
    fclose(fp);
}

// Three digits at the start count as a code, and whatever follows them, unless it is a hyphen,
// ends up as a space: "550xtext" loses its x and "421" gains a space. Other text gets the default
// code, here 050. The size includes the closing null, so 8 leaves room for the seven characters
// "250 abc", and 1 for an empty string.
TEST_F(ErrTest, BuildmessageCodeAndBounds) {
    struct Row {
        size_t bufsize;
        const char *fmt;
        const char *want;
    } rows[] = {
        {MSGBUFSIZE, "250-more follows", "250-more follows"},
        {MSGBUFSIZE, "250 done", "250 done"},
        {MSGBUFSIZE, "550xtext", "550 text"},
        {MSGBUFSIZE, "421", "421 "},
        {MSGBUFSIZE, "25x not a code", "050 25x not a code"},
        {MSGBUFSIZE, "plain text", "050 plain text"},
        {1, "250 abc", ""},
        {4, "250 abc", "250"},
        {5, "250 abc", "250 "},
        {8, "250 abcdef", "250 abc"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fmt);
        // One byte more than the largest size used, so that buf[r.bufsize] exists in every row and
        // can serve as the guard.
        char buf[MSGBUFSIZE + 1];
        memset(buf, '#', sizeof buf);
        build(buf, r.bufsize, nullptr, "050", 0, r.fmt);
        EXPECT_STREQ(buf, r.want);
        EXPECT_EQ(buf[r.bufsize], '#');  // nothing written past the buffer
    }
}

TEST_F(ErrTest, BuildmessagePrefixesAndEighthBit) {
    // The file prefix while a file is read.
    FileName = const_cast<char *>("/etc/quorvane.cf");
    LineNumber = 12;
    nmessage("250 hello");
    // The file and line are put between the code and the text, so the code stays at the front
    // where the routing looks for it.
    EXPECT_STREQ(MsgBuf, "250 /etc/quorvane.cf: line 12: hello");
    FileName = nullptr;

    // The recipient is cut to 100 + "..." + 100 characters, eighth bit cleared;
    // the caller's text loses its eighth bit, the error suffix keeps it.
    std::string to = std::string(150, '\xc1') + std::string(150, '\xc2');
    // message takes the recipient from the envelope. Clearing the top bit turns 0xc1 into 0x41,
    // 'A', and 0xc2 into 'B', so the 300 characters shrink to 100 of each around the dots; 0xe9
    // becomes 0x69, 'i'.
    env.e_curaddr = to.data();
    message("250 caf\xe9");
    EXPECT_EQ(std::string(MsgBuf),
              "250 " + std::string(100, 'A') + "..." + std::string(100, 'B') + "... cafi");

    // nmessage leaves the recipient out, although e_curaddr is still set.
    nmessage("250 caf\xe9");
    EXPECT_STREQ(MsgBuf, "250 cafi");

    // The host name enters through the error text for ECONNREFUSED, which is why its 0xe9 survives
    // while the same byte in the recipient and the text turns into 'i'.
    CurHostName = "h\xe9st";
    char buf[256];
    build(buf, sizeof buf, "r\xe9", "451", ECONNREFUSED, "t\xe9");
    EXPECT_STREQ(buf, "451 ri... ti: Connection refused by h\xe9st");
}

TEST_F(ErrTest, LongTextIsCut) {
    std::string big(3 * MSGBUFSIZE, 'x');
    // A nonzero errno selects the 451 code checked below.
    errno = ENOENT;
    syserr("%s", big.c_str());
    EXPECT_EQ(strlen(MsgBuf), static_cast<size_t>(MSGBUFSIZE - 1));
    EXPECT_EQ(std::string(MsgBuf, 8), "451 xxxx");
    // The envelope keeps the text without the code and its space, four characters less than the
    // MSGBUFSIZE - 1 in MsgBuf.
    EXPECT_EQ(strlen(env.e_message), static_cast<size_t>(MSGBUFSIZE - 5));
}

// The steps build on each other through env.e_message, so their order matters. A 4xx text is
// stored only while there is none, a 5xx or 6xx text replaces what is there, and a 2xx line stores
// nothing.
TEST_F(ErrTest, EnvelopeMessageKeepsFirstTemporaryUntilPermanent) {
    struct Step {
        const char *fmt;
        void (*report)();
        const char *want;  // e_message afterwards
    } steps[] = {
        {USRERR_ROW("250 fine"), nullptr},
        {USRERR_ROW("451 first temporary"), "first temporary"},
        {USRERR_ROW("452 second temporary"), "first temporary"},
        {USRERR_ROW("550 permanent"), "permanent"},
        {USRERR_ROW("451 later temporary"), "permanent"},
        {USRERR_ROW("553 second permanent"), "second permanent"},
        {USRERR_ROW("654 with postmaster copy"), "with postmaster copy"},
    };
    // A file name and a recipient are set to show that neither prefix gets into the stored
    // message.
    FileName = const_cast<char *>("cf");
    env.e_curaddr = const_cast<char *>("joe");
    for (const Step &s : steps) {
        SCOPED_TRACE(s.fmt);
        s.report();
        if (s.want == nullptr)
            EXPECT_EQ(env.e_message, nullptr);
        else
            EXPECT_STREQ(env.e_message, s.want);
    }
}

// A 5xx line adds EV_FATALERRS only if EV_GLOBALERRS is already set. A 6xx line adds EV_PMNOTIFY
// either way, and no EV_FATALERRS even with EV_GLOBALERRS present.
TEST_F(ErrTest, ErrorLinesSetEnvelopeFlags) {
    struct Row {
        const char *fmt;
        void (*report)();
        uint32_t flagsbefore, flagsafter;
    } rows[] = {
        {USRERR_ROW("550 bad"), 0, 0},
        {USRERR_ROW("550 bad"), EV_GLOBALERRS, EV_GLOBALERRS | EV_FATALERRS},
        {USRERR_ROW("451 later"), EV_GLOBALERRS, EV_GLOBALERRS},
        {USRERR_ROW("653 bad"), 0, EV_PMNOTIFY},
        {USRERR_ROW("653 bad"), EV_GLOBALERRS, EV_GLOBALERRS | EV_PMNOTIFY},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fmt);
        // Assigning the flags afresh keeps one row's additions out of the next.
        env.e_flags = r.flagsbefore;
        int before = Errors;
        r.report();
        EXPECT_EQ(env.e_flags, r.flagsafter);
        EXPECT_EQ(Errors, before + 1);
    }
}

TEST_F(ErrTest, UsrerrPostmasterCodeToSmtpPeer) {
    OpMode = 's';
    usrerr("653 Unbalanced '<'");
    EXPECT_EQ(transcript.text(), "653 Unbalanced '<'\n");
    EXPECT_EQ(out.text(), "553 Unbalanced '<'\r\n");
    EXPECT_TRUE(env.e_flags & EV_PMNOTIFY);
    EXPECT_STREQ(env.e_message, "Unbalanced '<'");
}

TEST_F(ErrTest, UsrerrHeldAndSuppressed) {
    // Holding stops just the output: the error is still counted and written to the transcript.
    HoldErrs = true;
    usrerr("553 held back");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(transcript.text(), "553 held back\n");
    EXPECT_EQ(Errors, 1);

    // HoldErrs is still on, so an empty output would prove nothing here. The counter, MsgBuf, the
    // stored message and the transcript show that a suppressed error leaves no trace.
    SuprErrs = true;
    usrerr("550 never seen");
    EXPECT_EQ(Errors, 1);
    EXPECT_STREQ(MsgBuf, "553 held back");
    EXPECT_STREQ(env.e_message, "held back");
    EXPECT_EQ(transcript.text(), "553 held back\n");
}

TEST_F(ErrTest, SyserrCodeAndExitStatus) {
    struct Row {
        int errnum;
        const char *want;
        int exitstat;
    } rows[] = {
        {0, "554 cannot go on", EX_SOFTWARE},
        {ENOENT, "451 cannot go on: No such file or directory", EX_OSERR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.errnum);
        // syserr keeps an exit status that is already set, so without this reset the second row
        // would still see EX_SOFTWARE from the first.
        ExitStat = 0;
        errno = r.errnum;
        syserr("cannot go on");
        EXPECT_STREQ(MsgBuf, r.want);
        EXPECT_EQ(ExitStat, r.exitstat);
        EXPECT_EQ(errno, 0);

        errno = r.errnum == 0 ? EIO : 0;  // the other kind leaves it alone
        syserr("again");
        EXPECT_EQ(ExitStat, r.exitstat);
    }
    // Two rows with two calls each; the second call in a row counts as an error although it leaves
    // the exit status alone.
    EXPECT_EQ(Errors, 4);
}

// The throw comes after the reporting, so both errors are counted and stand in the transcript. A
// 2xx message does not unwind even with QuickAbort on.
TEST_F(ErrTest, QuickAbortUnwinds) {
    QuickAbort = true;
    EXPECT_THROW(usrerr("550 no such user"), QuickAbortUnwind);
    EXPECT_THROW(syserr("disk trouble"), QuickAbortUnwind);
    EXPECT_EQ(Errors, 2);
    EXPECT_EQ(transcript.text(), "550 no such user\n554 disk trouble\n");
    EXPECT_NO_THROW(message("250 fine"));
}

TEST_F(ErrTest, PanicEndsTheProcess) {
    // The leading '!' makes syserr end the process, so the call runs in a child process and its
    // exit status is compared. The empty pattern accepts any error output.
    EXPECT_EXIT(syserr("!cannot continue"), ::testing::ExitedWithCode(EX_OSERR), "");
}

// A failed write turns HoldErrs on, so later errors are not sent to a dead channel. The exceptions
// are a 221 closing line, a disconnected process and an input already at its end.
TEST_F(ErrTest, OutputChannelFailure) {
    struct Row {
        const char *line;
        bool disconnected, inputeof;
        bool hold;
    } rows[] = {
        {"250 ok", false, false, true},
        {"221 closing", false, false, false},
        {"250 ok", true, false, false},
        {"250 ok", false, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        // Writes to this device fail with "no space left", but on a buffered stream the failure
        // shows up only at the flush.
        FILE *full = fopen("/dev/full", "w");
        FILE *in = tmpfile();
        ASSERT_NE(full, nullptr);
        ASSERT_NE(in, nullptr);
        if (r.inputeof) {
            // An empty file does not count as ended until a read has hit the end, so one getc is
            // needed to set the indicator.
            EXPECT_EQ(getc(in), EOF);
        }
        OutChannel = full;
        InChannel = in;
        DisConnected = r.disconnected;
        // The first row leaves this on, which would spoil the result of the rows after it.
        HoldErrs = false;
        char line[32];
        snprintf(line, sizeof line, "%s", r.line);
        putoutmsg(line, false);
        EXPECT_EQ(HoldErrs, r.hold);
        // The globals are cleared before the streams are closed, so they do not point at closed
        // files.
        OutChannel = nullptr;
        InChannel = nullptr;
        fclose(full);
        fclose(in);
    }
}

// Phase and host are added only for the errors that use them: ENOENT ignores the host. The name
// server range is tried just outside both ends, where offsets 0 and 5 fall back to the plain
// number, as do 0, negative and very large values.
TEST_F(ErrTest, Errstring) {
    struct Row {
        int errnum;
        const char *phase, *host;
        const char *want;
    } rows[] = {
        {EPERM, nullptr, nullptr, "Operation not permitted"},
        {ENOENT, nullptr, "mx.example", "No such file or directory"},
        {ECONNRESET, nullptr, nullptr, "Connection reset by peer"},
        {ECONNRESET, "client DATA", "mx.example",
         "Connection reset by peer during client DATA with mx.example"},
        {ETIMEDOUT, "greeting wait", nullptr, "Connection timed out during greeting wait"},
        {ETIMEDOUT, nullptr, "mx.example", "Connection timed out with mx.example"},
        {ECONNREFUSED, nullptr, "mx.example", "Connection refused by mx.example"},
        {ECONNREFUSED, nullptr, nullptr, "Connection refused"},
        {EHOSTDOWN, nullptr, "mx.example", "Host mx.example is down"},
        {EHOSTDOWN, nullptr, nullptr, "Host is down"},
        {ERR_OPENTIMEOUT, nullptr, nullptr, "Timeout on file open"},
        {ERR_DNSBASE + 1, nullptr, nullptr, "Name server: host not found"},
        {ERR_DNSBASE + 1, nullptr, "mx.example", "Name server: mx.example: host not found"},
        {ERR_DNSBASE + 2, nullptr, nullptr, "Name server: host name lookup failure"},
        {ERR_DNSBASE + 3, nullptr, "mx.example", "Name server: mx.example: non-recoverable error"},
        {ERR_DNSBASE + 4, nullptr, nullptr, "Name server: no data known"},
        {ERR_DNSBASE, nullptr, nullptr, "Error 276"},
        {ERR_DNSBASE + 5, nullptr, nullptr, "Error 281"},
        {0, nullptr, nullptr, "Error 0"},
        {-5, nullptr, nullptr, "Error -5"},
        {100000, nullptr, nullptr, "Error 100000"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.errnum);
        SmtpPhase = r.phase;
        CurHostName = r.host;
        EXPECT_STREQ(errstring(r.errnum), r.want);
    }

    // A host name three times the size of the result buffer shows that the text is cut to fit.
    // "Connection refused by " takes 22 characters, so the first 25 end in three h's.
    std::string host(3 * ERRSTRINGSIZE, 'h');
    CurHostName = host.c_str();
    const char *s = errstring(ECONNREFUSED);
    EXPECT_EQ(strlen(s), static_cast<size_t>(ERRSTRINGSIZE - 1));
    EXPECT_EQ(std::string(s, 25), "Connection refused by hhh");
}

// The table is indexed by exit status minus EX_USAGE. Each entry has a marker, a space or a colon,
// before its three-digit code, so the reply line proper starts at the second character.
TEST(SysExMsgTest, EveryEntryIsMarkedReplyLine) {
    for (int i = 0; i < N_SysEx; i++) {
        SCOPED_TRACE(i + EX_USAGE);
        const char *e = SysExMsg[i];
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e[0] == ' ' || e[0] == ':');
        // The tests run left to right and stop at the first mismatch, so a short entry is not read
        // past its closing null.
        EXPECT_TRUE(isdigit(e[1]) && isdigit(e[2]) && isdigit(e[3]) && e[4] == ' ');
    }
    // EX_TEMPFAIL is 75 and EX_USAGE 64, so this is entry 11; EX_OSERR, 71, is entry 7.
    EXPECT_STREQ(SysExMsg[EX_TEMPFAIL - EX_USAGE], " 250 Deferred");
    EXPECT_STREQ(SysExMsg[EX_OSERR - EX_USAGE], ":451 Operating system error");
}

}  // namespace
