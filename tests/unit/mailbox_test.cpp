// mailbox_test.cpp - the mailbox module of the local delivery agent: mbox
// framing, spooling, user names, the dot-lock and fcntl lock waits, the
// refusal rules of a mailbox and appends that are whole or undone, in a
// scratch spool directory as whatever user runs the tests.
#include "local/mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "inchild.h"
#include "readfile.h"

namespace {

// The line a framer puts before input that has none of its own, and also what makefromline gives
// at time 0 in UTC for a null or empty sender. The day is padded to two columns, hence the two
// blanks before the 1.
constexpr char FROMLINE[] = "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\n";

// Measured on the steady clock, so setting the system time during a test cannot upset the bounds
// on a lock wait.
double secondssince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}


// The ASSERT macros return only from this helper, so after a failure the calling test still goes
// on. The chmod makes the mode 0600 whatever the umask is.
void writefile(const std::string &path, const std::string &text) {
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

// readall - the contents of a descriptor from offset 0
std::string readall(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread leaves the descriptor's own offset alone. A read error ends the loop just as end of
    // file does, and the text read so far is returned.
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return text;
}

// frame - the framing of input fed in pieces of step bytes (0: all at once)
std::string frame(const std::string &input, size_t step) {
    // A new framer for every run, since it carries state from one feed to the next.
    MboxFramer f;
    f.fromline = FROMLINE;
    std::string out;
    if (step == 0)
        step = std::max<size_t>(input.size(), 1);
    // The last piece may be shorter: 8 bytes in steps of 3 are fed as 3, 3 and 2. Empty input
    // never enters the loop, so finish alone has to produce the whole output.
    for (size_t i = 0; i < input.size(); i += step)
        f.feed(input.data() + i, std::min(step, input.size() - i), out);
    // Input may end while the framer still cannot tell what its first line is. After "Fro" only
    // finish can settle that this is no "From " line, and the result is FROMLINE, then "Fro", a
    // newline and the empty line.
    f.finish(out);
    return out;
}

// The input of a message and what the mailbox gets; F stands for FROMLINE.
struct FramingRow {
    std::string input;
    std::string expected;
};

// "From " is five bytes, so pieces of 1 and 3 split it across calls of feed. The output must be
// the same as for input fed whole.
TEST(MboxFramer, FramesInAnyPieces) {
    const std::string F = FROMLINE;
    // A first line beginning "From " is kept as the envelope line, otherwise FROMLINE goes ahead.
    // An unfinished last line gets its newline, then one empty line closes the message. The NUL
    // row needs explicit lengths, because a string built from a plain literal would stop at the
    // NUL: 7 + 8 + 7 = 22 bytes in, and 24 out with the added ">" and the empty line.
    const std::vector<FramingRow> rows = {
        {"", F + "\n"},
        {"From bob Thu\nbody\n", "From bob Thu\nbody\n\n"},
        {"From bob Thu", "From bob Thu\n\n"},
        {"Subject: x\n\nbody\n", F + "Subject: x\n\nbody\n\n"},
        {"Subject: x\n\nbody", F + "Subject: x\n\nbody\n\n"},
        // Every later "From " is escaped, once; look-alikes stay.
        {"From a\nFrom b\n>From c\nFrom\nfrom d\n From e\nFromage\nFFrom f\nFroFrom g\n",
         "From a\n>From b\n>From c\nFrom\nfrom d\n From e\nFromage\nFFrom f\nFroFrom g\n\n"},
        {">From a\nFrom b\n", F + ">From a\n>From b\n\n"},
        {"\nFrom x", F + "\n>From x\n\n"},
        {"From a\nFrom", "From a\nFrom\n\n"},
        {"Fro", F + "Fro\n\n"},
        // The message's own empty last line is kept; the separator follows.
        {"From a\nbody\n\n", "From a\nbody\n\n\n"},
        // Lines as received: CR and NUL are data.
        {"From a\r\nline\r\nFrom b\r\n", "From a\r\nline\r\n>From b\r\n\n"},
        {std::string("From a\n\0From b\nFrom c\n", 22),
         std::string("From a\n\0From b\n>From c\n\n", 24)},
    };
    for (const auto &row : rows) {
        for (size_t step : {0, 1, 3}) {
            EXPECT_EQ(frame(row.input, step), row.expected)
                << "input " << testing::PrintToString(row.input) << " in pieces of " << step;
        }
    }
}

// A TZ setting for the time of one test.
class TzGuard {
    std::string saved;
    // Tells a TZ that was unset from one set to an empty string, so that the destructor can
    // restore either.
    bool had;

public:
    explicit TzGuard(const char *tz) {
        // The value is copied into saved before setenv runs, since changing the variable may
        // invalidate the pointer from getenv.
        const char *old = getenv("TZ");
        had = old != nullptr;
        if (had)
            saved = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ now; the destructor does the same after restoring
        // the old one.
        tzset();
    }
    ~TzGuard() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST(MakeFromLine, SenderAndDate) {
    // The dates expected below are in UTC, so the zone of the machine must not show through.
    TzGuard tz("UTC0");
    EXPECT_EQ(makefromline("bob@example.org", 0), "From bob@example.org Thu Jan  1 00:00:00 1970\n");
    // 1970 has 365 days, so 86400 * 365 seconds is exactly the start of 1971.
    EXPECT_EQ(makefromline("<>", 86400 * 365), "From <> Fri Jan  1 00:00:00 1971\n");
    EXPECT_EQ(makefromline(nullptr, 0), FROMLINE);
    EXPECT_EQ(makefromline("", 0), FROMLINE);
    // Blank, tab, newline and DEL each become one underscore, so a sender cannot add fields or
    // lines to the "From " line. The literal is split after \x7f because the e would otherwise be
    // read as another hex digit.
    EXPECT_EQ(makefromline("a b\tc\nd\x7f" "e", 0), "From a_b_c_d_e Thu Jan  1 00:00:00 1970\n");
}

TEST(FindUser, NameRules) {
    struct Row {
        std::string name;
        int status;
        const char *text;
    };
    // The order of the checks shows in the texts: "../etc/passwd" also begins with a dot but is
    // refused for its slash. A name one character over MAXUSERNAMELEN is refused for its length,
    // while one of exactly that length goes on to the lookup and is merely unknown.
    const std::vector<Row> rows = {
        {"", EX_NOUSER, "empty user name"},
        {"../etc/passwd", EX_NOUSER, "user name contains '/'"},
        {"alice/x", EX_NOUSER, "user name contains '/'"},
        {".profile", EX_NOUSER, "user name begins with '.'"},
        {"..", EX_NOUSER, "user name begins with '.'"},
        {std::string(MAXUSERNAMELEN + 1, 'a'), EX_NOUSER, "user name longer than 256 characters"},
        {std::string(MAXUSERNAMELEN, 'a'), EX_NOUSER, "unknown user"},
        {"quorvane-no-such-user", EX_NOUSER, "unknown user"},
    };
    for (const auto &row : rows) {
        MailUser u;
        std::string why;
        EXPECT_EQ(finduser(row.name.c_str(), &u, why), row.status) << row.name;
        EXPECT_EQ(why, row.text) << row.name;
    }

    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // Copied at once, because getpwuid returns static storage that a later passwd lookup may
    // overwrite.
    std::string myname = pw->pw_name;
    MailUser u;
    std::string why;
    ASSERT_EQ(finduser(myname.c_str(), &u, why), 0) << why;
    EXPECT_EQ(u.name, myname);
    EXPECT_EQ(u.uid, geteuid());
}

// Not running as root, only one's own mailbox is delivered.
TEST(FindUser, OthersRefusedWithoutRoot) {
    // Run in a child because giving up root cannot be undone, and the tests that follow need the
    // original user.
    EXPECT_EQ(checkinchild([] {
                  if (geteuid() == 0) {
                      // The group has to change first: after setuid the process would no longer
                      // have the right to change it.
                      ASSERT_EQ(setgid(65534), 0);
                      ASSERT_EQ(setuid(65534), 0);
                  }
                  MailUser u;
                  std::string why;
                  EXPECT_EQ(finduser("root", &u, why), EX_NOPERM);
                  EXPECT_NE(why.find("only the invoking user's own mailbox"), std::string::npos)
                      << why;
              }),
              0);
}

// A scratch spool directory, and the user running the tests.
class MailboxTest : public ::testing::Test {
protected:
    std::string dir;
    MailUser me;
    // Tests set this directly to a signal number instead of raising the signal. LockWait and
    // DeliverySettings hold its address, so a change is visible to calls made with values built
    // earlier.
    volatile sig_atomic_t stop = 0;

    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/mailbox_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        struct passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        me.name = pw->pw_name;
        me.uid = geteuid();
        me.gid = getegid();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string &name) { return dir + "/" + name; }

    // entries - the names in the spool directory, sorted
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted to be comparable
        // with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // wait - a lock wait of seconds from now
    LockWait wait(int seconds) {
        LockWait w;
        w.seconds = seconds;
        // An absolute time in milliseconds, fixed when this is called, so build the wait right
        // before using it. With 0 seconds the deadline is already reached and a held lock is not
        // waited for.
        w.deadline = monotonicms() + seconds * 1000;
        w.stop = &stop;
        return w;
    }

    // spoolof - an unlinked file holding text, as spoolmessage leaves one
    int spoolof(const std::string &text) {
        std::string p = path(".spool");
        writefile(p, text);
        // Opened before the unlink, so the descriptor keeps the text readable while the name
        // disappears from entries(). The caller closes it.
        int fd = open(p.c_str(), O_RDONLY);
        unlink(p.c_str());
        return fd;
    }

    DeliverySettings settings(int lockwait) {
        DeliverySettings ds;
        ds.spooldir = dir;
        ds.lockwait = lockwait;
        ds.stop = &stop;
        return ds;
    }
};

TEST_F(MailboxTest, SpoolFramesTheInput) {
    writefile(path("in"), "Subject: x\n\nFrom y\nlast");
    int in = open(path("in").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    MboxFramer f;
    f.fromline = "From z Thu Jan  1 00:00:00 1970\n";
    int fd = -1;
    off_t len = 0;
    std::string why;
    ASSERT_EQ(spoolmessage(in, dir.c_str(), f, &stop, &fd, &len, why), 0) << why;
    std::string want = "From z Thu Jan  1 00:00:00 1970\nSubject: x\n\n>From y\nlast\n\n";
    EXPECT_EQ(readall(fd), want);
    // The length is that of the framed text, not of the input: 23 bytes come in and 58 are
    // spooled, after the 32-byte "From " line, one ">", the missing newline and the empty line.
    EXPECT_EQ(len, static_cast<off_t>(want.size()));
    EXPECT_EQ(entries(), std::vector<std::string>{"in"}) << "the temporary file has no name";
    close(fd);
    close(in);
}

TEST_F(MailboxTest, SpoolErrors) {
    MboxFramer f;
    int fd = -1;
    off_t len = 0;
    std::string why;
    // A directory can be opened for reading, but read on it fails with EISDIR, which gives a
    // dependable read error.
    int in = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(in, 0);
    EXPECT_EQ(spoolmessage(in, dir.c_str(), f, &stop, &fd, &len, why), EX_IOERR);
    EXPECT_EQ(why, "read error on standard input: Is a directory");
    close(in);

    in = open("/dev/null", O_RDONLY);
    // The input is readable here, so only the missing directory can fail. That counts as
    // temporary, unlike the read error above.
    EXPECT_EQ(spoolmessage(in, path("missing").c_str(), f, &stop, &fd, &len, why), EX_TEMPFAIL);
    EXPECT_NE(why.find("cannot make a temporary file in " + path("missing")), std::string::npos)
        << why;
    close(in);
}

TEST_F(MailboxTest, AppendAddsTheMessage) {
    writefile(path("box"), "old\n\n");
    int fd = open(path("box").c_str(), O_WRONLY | O_APPEND);
    int spool = spoolof("From x\nnew\n\n");
    std::string why;
    // 12 is the length of the spooled text: 7 + 4 + 1 bytes.
    EXPECT_EQ(appendmessage(fd, path("box").c_str(), spool, 12, &stop, why), 0) << why;
    EXPECT_EQ(readfile(path("box")), "old\n\nFrom x\nnew\n\n");
    close(fd);
    close(spool);
}

// A write that fails half-way (here at a file size limit) or a stop leaves
// the mailbox as it was.
TEST_F(MailboxTest, FailedAppendIsCutBack) {
    const std::string old = "From a\nold message\n\n";
    writefile(path("box"), old);
    std::string big = "From x\n" + std::string(200000, 'y') + "\n\n";
    int spool = spoolof(big);
    off_t len = static_cast<off_t>(big.size());

    // The limit is set in a child because it holds for the whole process, and without privilege a
    // lowered hard limit cannot be raised again.
    EXPECT_EQ(checkinchild([&] {
                  // With the signal ignored, a write beyond the limit fails with EFBIG instead of
                  // killing the child.
                  signal(SIGXFSZ, SIG_IGN);
                  // The mailbox already holds 20 bytes, so at most 99980 of the message's 200009
                  // fit before a write fails. Part of the message can thus be in the file and has
                  // to be cut off again.
                  struct rlimit rl = {100000, 100000};
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
                  int fd = open(path("box").c_str(), O_WRONLY | O_APPEND);
                  std::string why;
                  EXPECT_EQ(appendmessage(fd, path("box").c_str(), spool, len, nullptr, why),
                            EX_TEMPFAIL);
                  EXPECT_EQ(why, "write error on mailbox " + path("box") +
                                     ": File too large; the mailbox is left as it was");
              }),
              0);
    EXPECT_EQ(readfile(path("box")), old);

    // Set before the call, and no size limit applies in this process, so the stop alone ends this
    // append.
    stop = SIGTERM;
    int fd = open(path("box").c_str(), O_WRONLY | O_APPEND);
    std::string why;
    EXPECT_EQ(appendmessage(fd, path("box").c_str(), spool, len, &stop, why), EX_TEMPFAIL);
    EXPECT_EQ(why, "interrupted by a signal; the mailbox is left as it was");
    EXPECT_EQ(readfile(path("box")), old);
    close(fd);
    close(spool);
}

TEST_F(MailboxTest, DotLockWaitsForAHeldLock) {
    writefile(path("alice.lock"), "4242\n");
    for (int seconds : {0, 1}) {
        DotLock lock;
        std::string why;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lock.take(dir, "alice", wait(seconds), why), EX_TEMPFAIL);
        double took = secondssince(start);
        // The lower bound shows that the wait was really spent; the upper one leaves 1.5 seconds
        // for polling and a busy machine. For 0 seconds the range is 0 to 1.5.
        EXPECT_GE(took, seconds * 0.9) << seconds;
        EXPECT_LT(took, seconds + 1.5) << seconds;
        EXPECT_EQ(why, "mailbox is locked: lock file " + path("alice.lock") +
                           " is held by another process; gave up after " +
                           std::to_string(seconds) + " seconds");
        EXPECT_FALSE(lock.held);
    }
    // The other process's lock is untouched and no unique file is left.
    EXPECT_EQ(readfile(path("alice.lock")), "4242\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"alice.lock"});

    // A stop ends the wait at once.
    stop = SIGTERM;
    DotLock lock;
    std::string why;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.take(dir, "alice", wait(30), why), EX_TEMPFAIL);
    EXPECT_LT(secondssince(start), 1.0);
    EXPECT_EQ(why, "interrupted by a signal while waiting for lock file " + path("alice.lock"));
}

// A lock older than STALELOCKAGE is broken; a younger one is waited for.
TEST_F(MailboxTest, DotLockBreaksStaleLock) {
    std::string lockpath = path("alice.lock");
    struct Row {
        int age;
        int status;
    };
    // The 30 seconds on either side of the limit keep the test's own running time from tipping a
    // row over.
    for (Row row : {Row{STALELOCKAGE - 30, EX_TEMPFAIL}, Row{STALELOCKAGE + 30, 0}}) {
        writefile(lockpath, "4242\n");
        struct timespec times[2] = {{time(nullptr) - row.age, 0}, {time(nullptr) - row.age, 0}};
        // Must follow writefile, which would otherwise leave a fresh modification time. The second
        // row rewrites the lock file that the first one left in place.
        ASSERT_EQ(utimensat(AT_FDCWD, lockpath.c_str(), times, 0), 0);
        DotLock lock;
        std::string why;
        // With no time to wait, success can only come from breaking the old lock.
        EXPECT_EQ(lock.take(dir, "alice", wait(0), why), row.status) << row.age << ": " << why;
        if (row.status == 0) {
            EXPECT_TRUE(lock.held);
            EXPECT_EQ(readfile(lockpath), std::to_string(getpid()) + "\n");
            lock.release();
            EXPECT_TRUE(entries().empty());
        }
    }
}

// Release removes only the lock it took, not one made after it was broken.
TEST_F(MailboxTest, DotLockReleaseKeepsAnotherLock) {
    DotLock lock;
    std::string why;
    ASSERT_EQ(lock.take(dir, "alice", wait(0), why), 0) << why;
    EXPECT_EQ(entries(), std::vector<std::string>{"alice.lock"});
    // Plays another process that broke the lock and took its own under the same name. The path
    // alone therefore cannot tell release whose lock it is.
    ASSERT_EQ(unlink(path("alice.lock").c_str()), 0);
    writefile(path("alice.lock"), "other\n");
    lock.release();
    EXPECT_EQ(readfile(path("alice.lock")), "other\n");
}

// The fcntl lock of another process is waited for until the deadline.
TEST_F(MailboxTest, FcntlLockWait) {
    writefile(path("alice"), "");
    int fd = open(path("alice").c_str(), O_WRONLY);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // fcntl locks belong to a process and are not inherited over fork. The rival has to be a
    // child, as a second request from this process would simply succeed. Closing any descriptor of
    // the file here would drop the lock too.
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    EXPECT_EQ(checkinchild([&] {
                  int cfd = open(path("alice").c_str(), O_WRONLY);
                  std::string why;
                  auto start = std::chrono::steady_clock::now();
                  EXPECT_EQ(lockmailbox(cfd, path("alice").c_str(), wait(1), why), EX_TEMPFAIL);
                  double took = secondssince(start);
                  EXPECT_GE(took, 0.9);
                  EXPECT_LT(took, 2.5);
                  EXPECT_EQ(why, "mailbox " + path("alice") +
                                     " is locked by another process; gave up after 1 seconds");
              }),
              0);
    close(fd);  // releases the lock
    EXPECT_EQ(checkinchild([&] {
                  int cfd = open(path("alice").c_str(), O_WRONLY);
                  std::string why;
                  EXPECT_EQ(lockmailbox(cfd, path("alice").c_str(), wait(0), why), 0) << why;
              }),
              0);
}

// A mailbox that is a link, a special file or another's is never opened
// for writing; the file a link names stays as it was (or missing).
TEST_F(MailboxTest, RefusedMailboxes) {
    std::string box = path("alice");
    std::string target = path("target");
    auto maketarget = [&] { writefile(target, "t\n"); };
    struct Row {
        const char *what;
        std::function<void()> make;
        uid_t uid;
        std::string text;
        std::string keeps;  // the file whose text "t\n" must stay, if any
    };
    // Asking for a user with a different uid gives an ownership mismatch without the root rights a
    // chown would need. The other rows pass the real uid, so ownership cannot be what refuses
    // them.
    uid_t other = geteuid() + 1;
    const std::vector<Row> rows = {
        {"symbolic link", [&] { maketarget(); ASSERT_EQ(symlink(target.c_str(), box.c_str()), 0); },
         me.uid, "mailbox " + box + " is a symbolic link; not delivered", target},
        {"dangling link", [&] { ASSERT_EQ(symlink(target.c_str(), box.c_str()), 0); },
         me.uid, "mailbox " + box + " is a symbolic link; not delivered", ""},
        {"hard link", [&] { maketarget(); ASSERT_EQ(link(target.c_str(), box.c_str()), 0); },
         me.uid, "mailbox " + box + " has 2 links; not delivered", target},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(box.c_str(), 0600), 0); },
         me.uid, "mailbox " + box + " is not a regular file; not delivered", ""},
        {"directory", [&] { ASSERT_EQ(mkdir(box.c_str(), 0700), 0); },
         me.uid, "mailbox " + box + " is not a regular file; not delivered", ""},
        {"another's", [&] { writefile(box, "t\n"); },
         other, "mailbox " + box + " is owned by uid " + std::to_string(me.uid) +
                    ", not by the user (uid " + std::to_string(other) + "); not delivered", box},
    };
    for (const auto &row : rows) {
        // For a symbolic link this removes the link and not the file it names, so target is
        // cleared separately.
        std::filesystem::remove_all(box);
        std::filesystem::remove_all(target);
        row.make();
        MailUser u = me;
        u.uid = row.uid;
        int fd = -1;
        std::string why;
        EXPECT_EQ(openmailbox(box.c_str(), u, false, &fd, why), EX_CANTCREAT) << row.what;
        EXPECT_EQ(fd, -1) << row.what;
        EXPECT_EQ(why, row.text) << row.what;
        if (!row.keeps.empty()) {
            EXPECT_EQ(readfile(row.keeps), "t\n") << row.what;
        }
        // Matters most for the dangling link: an open that followed it with O_CREAT would create
        // the target.
        if (row.keeps != target) {
            EXPECT_FALSE(std::filesystem::exists(target)) << row.what;
        }
    }
}

// The whole delivery: a new mailbox of mode 0600, an append to it, no lock
// file left behind, and a refused mailbox taking no lock with it.
TEST_F(MailboxTest, DeliverCreatesThenAppends) {
    int spool = spoolof("From x\nhi\n\n");
    // With nothing masked, the mode 0600 checked below must come from the delivery itself and not
    // from a strict umask.
    mode_t oldmask = umask(0);
    std::string why;
    EXPECT_EQ(delivermailbox(settings(0), me, spool, 11, why), 0) << why;
    umask(oldmask);
    struct stat st;
    ASSERT_EQ(stat(path(me.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, me.uid);
    EXPECT_EQ(st.st_gid, me.gid);
    // The same descriptor is delivered a second time, so the result must not depend on where the
    // first delivery left its offset.
    EXPECT_EQ(delivermailbox(settings(0), me, spool, 11, why), 0) << why;
    EXPECT_EQ(readfile(path(me.name)), "From x\nhi\n\nFrom x\nhi\n\n");
    EXPECT_EQ(entries(), std::vector<std::string>{me.name});

    MailUser other = me;
    other.name = "other";
    // The link leads to a mailbox that this user owns and could write, so the refusal rests on the
    // link alone. The last check shows that nothing was written through it.
    ASSERT_EQ(symlink(path(me.name).c_str(), path("other").c_str()), 0);
    EXPECT_EQ(delivermailbox(settings(0), other, spool, 11, why), EX_CANTCREAT);
    std::vector<std::string> both = {me.name, "other"};
    // The user's name may sort before or after "other".
    std::sort(both.begin(), both.end());
    EXPECT_EQ(entries(), both);
    EXPECT_EQ(readfile(path(me.name)), "From x\nhi\n\nFrom x\nhi\n\n");
    close(spool);
}

}  // namespace
