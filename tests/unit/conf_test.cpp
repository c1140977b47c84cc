// conf_test.cpp - the system hooks (load average and the decisions built on
// it, free space, locking, the process title, reaping and forking children,
// signals, identity and terminal, the site hooks) and the built-in option
// defaults.
#include "runtime/conf.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/readcf.h"
#include "runtime/clock.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"

#include "inchild.h"
#include "readfile.h"
#include "savedglobals.h"
#include "syslogcatch.h"

namespace {

// likenumbers - true when text is pattern with each "#" standing for a
// number of one or more digits
bool likenumbers(const std::string &text, const std::string &pattern) {
    // The "#" match is greedy: it takes the whole run of digits at t. A pattern with a digit
    // straight after "#" can therefore not match, so callers put some other character there, as in
    // "pid=#, status=300".
    size_t t = 0;
    for (char c : pattern) {
        if (c != '#') {
            if (t >= text.size() || text[t] != c)
                return false;
            t++;
            continue;
        }
        size_t start = t;
        // The cast keeps a char with a negative value out of isdigit, whose behaviour is undefined
        // for it.
        while (t < text.size() && isdigit(static_cast<unsigned char>(text[t])))
            t++;
        if (t == start)
            return false;
    }
    // Text left over after the pattern fails the match, so "getla: 1\nmore" does not pass for
    // "getla: #\n".
    return t == text.size();
}

// The error state and the globals the hooks read, reset around each case.
class ConfTest : public ::testing::Test {
protected:
    // A writable array, because mkstemp replaces the X characters in place. TearDown unlinks the
    // resulting name.
    char path[64] = "/tmp/conf_testXXXXXX";
    int fd = -1;

    void SetUp() override {
        fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        CurEnv = &BlankEnvelope;
        OutChannel = nullptr;
        FileName = nullptr;
        MsgBuf[0] = '\0';
        Errors = 0;
        ExitStat = 0;
        HoldErrs = QuickAbort = false;
        // Trace levels 55 and 49 are raised by the lock and checkcompat cases. They are cleared
        // here and in TearDown so that no trace output reaches another case.
        tTdvect[55] = 0;
        tTdvect[49] = 0;
    }
    void TearDown() override {
        close(fd);
        unlink(path);
        tTdvect[55] = 0;
        tTdvect[49] = 0;
    }

    // lockinchild - result of a non-blocking lock request made by another
    // process: 0 granted, 1 refused silently, 2 refused with a report
    int lockinchild(int type) {
        // The request has to come from another process, since these record locks belong to a
        // process and never conflict within one. The child opens the file itself, and whatever
        // lock it gains ends with it, so one probe does not disturb the next.
        return runinchild([&] {
            int cfd = open(path, O_RDWR);
            // Cleared in the child so that a nonzero count afterwards can only come from this
            // lockfile call. That count is what tells result 2 from result 1.
            Errors = 0;
            bool ok = lockfile(cfd, path, ".lk", type | LOCK_NB);
            return ok ? 0 : Errors == 0 ? 1 : 2;
        });
    }
};

TEST_F(ConfTest, LocksShutOutOtherProcesses) {
    ASSERT_TRUE(lockfile(fd, path, nullptr, LOCK_EX));
    EXPECT_EQ(lockinchild(LOCK_EX), 1);
    EXPECT_EQ(lockinchild(LOCK_SH), 1);

    // A second descriptor of the lock holder's own process is no rival.
    int fd2 = open(path, O_RDWR);
    EXPECT_TRUE(lockfile(fd2, path, nullptr, LOCK_EX | LOCK_NB));
    close(fd2);  // and closing it releases the process's lock
    EXPECT_EQ(lockinchild(LOCK_EX), 0);

    ASSERT_TRUE(lockfile(fd, path, nullptr, LOCK_SH));
    // Shared locks coexist, so the child is granted LOCK_SH while the parent holds one. The
    // exclusive request on the next line is refused without a report.
    EXPECT_EQ(lockinchild(LOCK_SH), 0);
    EXPECT_EQ(lockinchild(LOCK_EX), 1);

    ASSERT_TRUE(lockfile(fd, path, nullptr, LOCK_UN));
    EXPECT_EQ(lockinchild(LOCK_EX), 0);
    // Refusals seen by the children would raise only their own copies of Errors; this checks the
    // parent's calls.
    EXPECT_EQ(Errors, 0);
}

TEST_F(ConfTest, FailedLockIsReported) {
    // A write lock needs a descriptor open for writing, so an exclusive request on this one fails
    // with EBADF. That is a real error and not a rival's lock, and so it is reported even though
    // LOCK_NB is given.
    int rdonly = open(path, O_RDONLY);
    ASSERT_GE(rdonly, 0);
    char omode[16];
    // The mode is read back from the descriptor, in octal, because the kernel may report flags
    // beyond those passed to open.
    snprintf(omode, sizeof omode, "%o", fcntl(rdonly, F_GETFL, 0));
    EXPECT_FALSE(lockfile(rdonly, "qfAB12345", ".lk", LOCK_EX | LOCK_NB));
    EXPECT_EQ(Errors, 1);
    // The reported type is the request as the caller passed it: LOCK_EX | LOCK_NB is 2 | 4 = 6.
    // The file name and its extension are joined without a separator.
    std::string expect = "cannot lockf(qfAB12345.lk, fd=" + std::to_string(rdonly) +
                         ", type=6, omode=" + omode + ", euid=" + std::to_string(geteuid()) + ")";
    EXPECT_NE(strstr(MsgBuf, expect.c_str()), nullptr) << MsgBuf;
    EXPECT_NE(strstr(MsgBuf, strerror(EBADF)), nullptr) << MsgBuf;
    close(rdonly);
}

TEST_F(ConfTest, PipesNeedNoLock) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The exclusive request goes to the write end and the shared one to the read end, which fits
    // the access mode each kind of record lock asks for.
    EXPECT_TRUE(lockfile(p[1], "pipe", nullptr, LOCK_EX | LOCK_NB));
    EXPECT_TRUE(lockfile(p[0], "pipe", nullptr, LOCK_SH));
    EXPECT_EQ(Errors, 0);
    close(p[0]);
    close(p[1]);
}

TEST_F(ConfTest, LockTrace) {
    tTdvect[55] = 60;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(lockfile(fd, "df", "x", LOCK_EX | LOCK_NB));
    fflush(stdout);
    // LOCK_NB turns into F_SETLK, the call that does not wait, and LOCK_EX into F_WRLCK. The
    // constants are formatted from the system headers, so the expected text holds no platform
    // numbers.
    std::string expect = "lockfile(dfx, action=" + std::to_string(F_SETLK) +
                         ", type=" + std::to_string(F_WRLCK) + "): SUCCESS\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expect);
}

static void handlerone(int) {}

TEST_F(ConfTest, SetsignalReturnsThePreviousHandler) {
    // Expects SIGUSR2 to have its default action on entry; the later call with SIG_DFL leaves it
    // that way again.
    EXPECT_EQ(setsignal(SIGUSR2, handlerone), SIG_DFL);
    struct sigaction now = {};
    sigaction(SIGUSR2, nullptr, &now);
    // Without SA_RESTART a blocking system call that the signal interrupts fails with EINTR
    // instead of resuming. Without SA_RESETHAND the handler stays installed after it has run.
    EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_SIGINFO | SA_NODEFER | SA_RESETHAND), 0);
    EXPECT_EQ(setsignal(SIGUSR2, SIG_DFL), handlerone);
    // An invalid signal number comes back as SIG_ERR, which a caller can tell apart from any
    // earlier handler.
    EXPECT_EQ(setsignal(-1, SIG_DFL), SIG_ERR);
}

TEST_F(ConfTest, Identity) {
    ConfFile = nullptr;
    EXPECT_STREQ(getcfname(), "/etc/quorvane.cf");
    char other[] = "/tmp/test.cf";
    ConfFile = other;
    EXPECT_STREQ(getcfname(), "/tmp/test.cf");
    // ConfFile must not keep pointing at the local array once the test returns.
    ConfFile = nullptr;

    RealUid = getuid();
    const char *name = username();
    ASSERT_NE(name, nullptr);
    EXPECT_NE(name[0], '\0');
    // Compares pointers, not text: the second call has to return the very same string.
    EXPECT_EQ(username(), name);  // found once, then kept

    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The table size follows the soft limit, which can change at run time, so it is compared with
    // getrlimit and not with a constant.
    EXPECT_EQ(static_cast<rlim_t>(getdtsize()), rl.rlim_cur);
}

TEST_F(ConfTest, CheckcompatAllowsEveryone) {
    char to[] = "joe@example.com";
    char from[] = "ann@example.org";
    Address rcpt{};
    rcpt.ad_paddr = to;
    Envelope env{};
    env.e_from.ad_paddr = from;
    // Level 1 is enough for the trace line, which shows the printable addresses of the recipient
    // and the sender.
    tTdvect[49] = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkcompat(&rcpt, &env), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "checkcompat(to=joe@example.com, from=ann@example.org)\n");
}

// --- Load average ------------------------------------------------------------

class LoadTest : public ::testing::Test {
protected:
    // Lists the globals that the tests of this class change. There is no TearDown that resets them
    // by hand, so a test that changes another global has to add it here.
    SavedGlobals saved{CurrentLA, QueueLA, RefuseLA, QueueFactor, tTdvect};

    void SetUp() override {
        QueueLA = 8;
        RefuseLA = 12;
        QueueFactor = 600000;
    }
};

TEST_F(LoadTest, ShouldqueueByLoadAndPriority) {
    struct Row {
        int la;
        long priority;
        bool queue;
    };
    // From QueueLA up to RefuseLA a message is queued when its priority exceeds QueueFactor /
    // (load - QueueLA + 1). At load 8 the limit is 600000 / 1, at 9 it is 600000 / 2 = 300000, at
    // 10 it is 200000 and at 11 it is 150000. A priority equal to the limit is still delivered. At
    // load 12, RefuseLA, everything is queued, even priority -5.
    const Row rows[] = {
        {-1, LONG_MAX, false},  // load not known: deliver
        {7, LONG_MAX, false},   {8, 600000, false},  {8, 600001, true},
        {9, 300000, false},     {9, 300001, true},   {10, 200000, false},
        {10, 200001, true},     {11, 150000, false}, {11, 150001, true},
        {12, 0, true},          {12, -5, true},      {40, 0, true},
    };
    for (const Row &r : rows) {
        CurrentLA = r.la;
        EXPECT_EQ(shouldqueue(r.priority, 0), r.queue)
            << "load " << r.la << " priority " << r.priority;
    }
}

TEST_F(LoadTest, RefuseconnectionsFromRefuseLA) {
    // The limit itself refuses: 11 is accepted and 12 is not. A load of -1, meaning unknown,
    // accepts connections.
    const std::pair<int, bool> rows[] = {{-1, false}, {11, false}, {12, true}, {13, true}};
    for (auto [la, refuse] : rows) {
        CurrentLA = la;
        EXPECT_EQ(refuseconnections(), refuse) << "load " << la;
    }
}

// The result is the traced fixed-point value (10 fraction bits) rounded to
// the nearest integer, a half up.
TEST_F(LoadTest, GetlaReadsTheSystemAndTracesTheResult) {
    tTdvect[3] = 15;
    // A value getla would not return here, so that any store to CurrentLA shows in the last check.
    CurrentLA = -7;
    testing::internal::CaptureStdout();
    int la = getla();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(la, 0);
    EXPECT_TRUE(likenumbers(out, "getla: avenrun = #, #, #\ngetla: " + std::to_string(la) + "\n"))
        << out;
    long avenrun = -1;
    ASSERT_EQ(sscanf(out.c_str(), "getla: avenrun = %ld", &avenrun), 1);
    // Adding 512, half of 1024, before the division rounds to nearest: 1535 gives 2047 / 1024 = 1,
    // while 1536 gives 2048 / 1024 = 2.
    EXPECT_EQ(la, (avenrun + 512) / 1024);
    EXPECT_EQ(CurrentLA, -7) << "the callers set CurrentLA";
}

// --- Free space --------------------------------------------------------------

class SpaceTest : public ::testing::Test {
protected:
    // QueueDir and CurEnv are pointed at members of this fixture, so their former values must be
    // back before the object is gone. Any further global a test changes belongs in this list.
    SavedGlobals saved{QueueDir, MinBlocksFree, LogLevel, CurEnv, CurHostName, tTdvect};
    char dir[64] = "/tmp/conf_spaceXXXXXX";
    Envelope env{};

    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        QueueDir = dir;
        LogLevel = 9;
        CurEnv = &env;
        // A null host name appears in the log as NO-HOST.
        CurHostName = nullptr;
    }
    void TearDown() override { rmdir(dir); }
};

TEST_F(SpaceTest, FreespaceOfADirectory) {
    long bsize = 0;
    EXPECT_GE(freespace(dir, &bsize), 0);
    EXPECT_GT(bsize, 0);
    EXPECT_GE(freespace(dir, nullptr), 0);
    bsize = 77;
    errno = 0;
    EXPECT_EQ(freespace("/nonexistent/queue", &bsize), -1);
    // The caller can rely on errno after a result of -1; enoughspace prints its text in the
    // failure trace.
    EXPECT_EQ(errno, ENOENT);
}

// On a file system of its own (a small tmpfs in a private mount namespace)
// the free blocks stay put, so the threshold can be tried at N and N + 1
// blocks.
TEST_F(SpaceTest, EnoughspaceAtTheThreshold) {
    ASSERT_EQ(geteuid(), 0u) << "the free-space tests mount a file system";
    EXPECT_EQ(checkinchild([&] {
                  // The private namespace and the recursive MS_PRIVATE change must both come
                  // before the tmpfs mount. Otherwise the mount could propagate out of the child
                  // and show up in the rest of the system.
                  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
                  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
                  ASSERT_EQ(mount("none", dir, "tmpfs", 0, "size=1m"), 0);
                  long bsize = 0;
                  const long have = freespace(dir, &bsize);
                  // The rows go as low as have - 2 blocks, which has to stay positive for them to
                  // test what they mean to.
                  ASSERT_GT(have, 2);
                  const std::string haves = std::to_string(have);
                  // The need is size / bsize + 1 blocks plus the minimum, if that is positive, and
                  // it may equal what is free. With 256 blocks free, a minimum of 255 and size 0
                  // need 256 and pass, while a minimum of 256 needs 257 and fails. Every refused
                  // row here comes to have + 1, so one string serves them all.
                  const std::string more = std::to_string(have + 1);
                  char qid[] = "AB12345";
                  struct Row {
                      long min;
                      long size;
                      char *queueid;
                      const char *host;
                      int loglevel;
                      bool enough;
                      std::string log;
                  };
                  const Row rows[] = {
                      {have - 1, 0, nullptr, nullptr, 9, true, ""},
                      {have, 0, nullptr, nullptr, 9, false,
                       "NOQUEUE: low on space (have " + haves + ", NO-HOST needs " + more +
                           " in " + dir + ")\n"},
                      {0, (have - 1) * bsize, nullptr, nullptr, 9, true, ""},
                      {0, have * bsize, qid, "mx.example.org", 9, false,
                       "AB12345: low on space (have " + haves + ", mx.example.org needs " + more +
                           " in " + dir + ")\n"},
                      // A negative minimum adds nothing.
                      {-10, have * bsize, nullptr, nullptr, 9, false,
                       "NOQUEUE: low on space (have " + haves + ", NO-HOST needs " + more +
                           " in " + dir + ")\n"},
                      {1, (have - 2) * bsize, nullptr, nullptr, 9, true, ""},
                      {have, 0, nullptr, nullptr, 0, false, ""},  // not logged at level 0
                  };
                  for (const Row &r : rows) {
                      MinBlocksFree = r.min;
                      env.e_queueid = r.queueid;
                      CurHostName = r.host;
                      LogLevel = r.loglevel;
                      bool enough = true;
                      std::string log = logged([&] { enough = enoughspace(r.size); });
                      EXPECT_EQ(enough, r.enough) << "min " << r.min << " size " << r.size;
                      EXPECT_EQ(log, r.log);
                  }
                  // The mount exists only in the child's namespace, so TearDown in the parent
                  // removes a plain empty directory.
                  umount(dir);
              }),
              0);
}

TEST_F(SpaceTest, EnoughspaceWithoutThresholdOrAnswer) {
    tTdvect[4] = 80;
    struct Row {
        const char *queuedir;  // null: the test's directory
        long min;
        long size;
        bool enough;
        std::string trace;  // "#" for a number
    };
    // With neither a positive minimum nor a positive size, the file system is not consulted. A
    // size of 1 rounds to need=1. When the free space cannot be read the answer is yes, and the
    // trace shows the size in bytes, 4096, as it was passed. For two LONG_MAX values the sum stops
    // at LONG_MAX instead of wrapping to a negative need that would seem satisfied.
    const Row rows[] = {
        {nullptr, 0, 0, true, "enoughspace: no threshold\n"},
        {nullptr, -1, -1, true, "enoughspace: no threshold\n"},
        {nullptr, 0, 1, true, "enoughspace: bavail=#, need=1\n"},
        {"/nonexistent/queue", 100, 4096, true,
         "enoughspace failure: min=100, need=4096: No such file or directory\n"},
        {nullptr, LONG_MAX, LONG_MAX, false,
         "enoughspace: bavail=#, need=" + std::to_string(LONG_MAX) + "\n"},
    };
    for (const Row &r : rows) {
        QueueDir = r.queuedir != nullptr ? const_cast<char *>(r.queuedir) : dir;
        MinBlocksFree = r.min;
        // Starts as the opposite of the expected answer, so a call that never assigned it would
        // fail the check.
        bool enough = !r.enough;
        testing::internal::CaptureStdout();
        std::string log = logged([&] { enough = enoughspace(r.size); });
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(enough, r.enough) << r.trace;
        EXPECT_TRUE(likenumbers(out, r.trace)) << out;
        // This directory is on the machine's own file system, whose free count varies, so for a
        // refusal only the start of the log line is compared.
        if (r.enough)
            EXPECT_EQ(log, "");
        else
            EXPECT_EQ(log.rfind("NOQUEUE: low on space (have ", 0), 0u) << log;
    }
}

// --- Process title -----------------------------------------------------------

// A fake argument area: "prog -bd" and one environment entry, then a guard
// byte that no title may reach.
class TitleTest : public ::testing::Test {
protected:
    static constexpr int AREA = 24;  // bytes of the area, its final NUL included
    SavedGlobals saved{Argv, LastArgv};
    char mem[AREA + 1];
    char *args[3];

    void SetUp() override {
        memset(mem, 0, sizeof mem);
        // The 19 bytes are "prog" and its NUL (5), "-bd" and its NUL (4) and the ten characters of
        // the environment entry. The cleared bytes after them supply its NUL, and the second
        // argument starts at offset 5.
        memcpy(mem, "prog\0-bd\0HOME=/root", 19);
        mem[AREA] = 'G';
        args[0] = mem;
        args[1] = mem + 5;
        args[2] = nullptr;
        Argv = args;
        // LastArgv points at the final byte of the area, not past it: mem[23], with the guard in
        // mem[24].
        LastArgv = mem + AREA - 1;
    }
};

TEST_F(TitleTest, CutToTheAreaAndBlanked) {
    // 24 - 1 - 2 = 21 characters. The prefix "quorvane: " takes 10, so 11 characters of text fit
    // and a twelfth is cut off.
    const int room = AREA - 1 - 2;  // LastArgv - Argv[0] - 2
    struct Row {
        std::string text;
        std::string shown;
    };
    const std::string full = "quorvane: " + std::string(room - 10, 'x');
    const Row rows[] = {
        {"x", "quorvane: x"},
        {std::string(room - 10, 'x'), full},      // exactly the room
        {std::string(room - 9, 'x'), full},       // one more
        {std::string(MAXLINE * 2, 'x'), full},    // more than a line
        {"", "quorvane: "},
    };
    for (const Row &r : rows) {
        // The previous title overwrote the strings and cleared args[1], so each row needs a fresh
        // area.
        SetUp();
        setproctitle("%s", r.text.c_str());
        std::string shown(mem, AREA - 1);
        // The title is followed by one NUL and then by blanks up to the last byte of the area. For
        // "x" that is 11 characters, a NUL and 24 - 2 - 11 = 11 blanks, 23 bytes in all.
        EXPECT_EQ(shown, r.shown + '\0' + std::string(AREA - 2 - r.shown.size(), ' '))
            << r.text.size();
        EXPECT_EQ(mem[AREA - 1], '\0');
        EXPECT_EQ(mem[AREA], 'G');
        // The argument vector is cut after its first entry, since the old second string has been
        // overwritten.
        EXPECT_EQ(args[1], nullptr);
    }

    SetUp();
    setproctitle("%s: %d", "sleeping", 30);
    // The full text has 22 characters and is cut to 21, which leaves only the first digit of the
    // number. The comparison stops just before it, at 20.
    EXPECT_EQ(std::string(mem, 20), "quorvane: sleeping: ");
}

TEST_F(TitleTest, NothingWithoutAnArea) {
    const std::string before(mem, sizeof mem);
    Argv = nullptr;
    setproctitle("x");
    Argv = args;
    LastArgv = nullptr;
    setproctitle("x");
    // The room comes to 2 - 2 = 0.
    LastArgv = mem + 2;  // no room for a single character
    setproctitle("x");
    LastArgv = mem - 100;  // an end before the start
    setproctitle("x");
    EXPECT_EQ(std::string(mem, sizeof mem), before);
    // A call that sets no title must leave the argument vector whole as well.
    EXPECT_NE(args[1], nullptr);
}

// readcmdline - the process's command line as process listings read it
static std::string readcmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The title set over this process's own argument and environment area (as
// the kernel reports it) is what process listings read as its command line:
// the title alone, without the blanks after it.
TEST(ProcTitleTest, ProcessListingsShowTheTitle) {
    EXPECT_EQ(checkinchild([] {
                  std::ifstream in("/proc/self/stat");
                  std::string stat((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
                  // Fields after the command name, numbered from 3.
                  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
                  // Three empty entries fill indexes 0 to 2, so that f[n] is field n of the proc
                  // stat line: f[48] is where the arguments start and f[51] is where the
                  // environment ends. The split begins after the last ")" because a command name
                  // may itself contain blanks and parentheses.
                  std::vector<std::string> f(3);
                  std::string w;
                  while (fields >> w)
                      f.push_back(w);
                  ASSERT_GE(f.size(), 52u);
                  char *argstart = reinterpret_cast<char *>(std::stoul(f[48]));
                  char *envend = reinterpret_cast<char *>(std::stoul(f[51]));
                  ASSERT_LT(argstart, envend);

                  char *args[] = {argstart, nullptr};
                  Argv = args;
                  // The reported end is one past the last byte, whereas LastArgv names the last
                  // byte itself. Writing here destroys the process's real arguments and
                  // environment, which is why it is done in a child.
                  LastArgv = envend - 1;
                  setproctitle("%s", "accepting connections");
                  // Linux sees that the NUL ending the original arguments has been overwritten and
                  // then reads the title only as far as its first NUL. Without that NUL after the
                  // title, the blanks would show as well.
                  EXPECT_EQ(readcmdline(), std::string("quorvane: accepting connections") + '\0');
                  // Both pointers are dropped while args, a local array, still exists.
                  Argv = nullptr;
                  LastArgv = nullptr;
              }),
              0);
}

// --- Children ----------------------------------------------------------------

// exitedchildren - n children that have ended but are not yet collected
static std::vector<pid_t> exitedchildren(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(3);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        siginfo_t info;
        // WNOWAIT waits until the child has ended but leaves it to be collected. Once this loop is
        // done, every child is ready for reapchild, with no race against children still running.
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    return pids;
}

TEST(ChildTest, ReapchildCollectsFinishedChildren) {
    EXPECT_EQ(checkinchild([] {
                  exitedchildren(3);
                  // EDOM is not an error that waitpid gives, so finding it afterwards shows that
                  // the handler restored errno. A signal handler has to, as it can run between a
                  // failed call and the code that reads errno.
                  errno = EDOM;
                  std::string log = logged([] { reapchild(SIGCHLD); });
                  EXPECT_EQ(errno, EDOM);
                  EXPECT_EQ(log, "");
                  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
                  EXPECT_EQ(errno, ECHILD);

                  // With no child at all it does nothing, errno kept.
                  errno = EDOM;
                  reapchild(SIGCHLD);
                  EXPECT_EQ(errno, EDOM);
              }),
              0);
}

TEST(ChildTest, ReapchildStopsAfterAThousand) {
    EXPECT_EQ(checkinchild([] {
                  std::vector<pid_t> pids = exitedchildren(1002);
                  ASSERT_EQ(pids.size(), 1002u);
                  std::string log = logged([] { reapchild(SIGCHLD); });
                  // The status is in hexadecimal: exit code 3 sits in the second byte of the wait
                  // status, which makes 0x300.
                  EXPECT_TRUE(likenumbers(log, "reapchild: waitpid loop: pid=#, status=300\n"))
                      << log;
                  int left = 0;
                  while (waitpid(-1, nullptr, WNOHANG) > 0)
                      left++;
                  // 1002 children less the 1000 that one call collects.
                  EXPECT_EQ(left, 2);
              }),
              0);
}

TEST(ChildTest, DoforkGivesChildAndParentTheirResults) {
    EXPECT_EQ(checkinchild([] {
                  // Output buffered before the fork is written once, though
                  // the child flushes its streams as an exit would.
                  FILE *out = tmpfile();
                  ASSERT_NE(out, nullptr);
                  fputs("buffered", out);
                  pid_t pid = dofork();
                  if (pid == 0) {
                      // Were the buffer not emptied before the fork, the child would hold a copy
                      // of it and write it here, and the parent would write it again below. The
                      // file would then have 16 bytes instead of 8.
                      fflush(out);
                      _exit(7);
                  }
                  ASSERT_GT(pid, 0);
                  int status = 0;
                  ASSERT_EQ(waitpid(pid, &status, 0), pid);
                  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
                  fflush(out);
                  rewind(out);
                  char buf[64] = {};
                  EXPECT_EQ(fread(buf, 1, sizeof buf - 1, out), strlen("buffered"));
                  EXPECT_STREQ(buf, "buffered");
                  fclose(out);
              }),
              0);
}

// limitprocesses - in a child: become a user of its own and allow that user
// no further process; false when that could not be arranged
static bool limitprocesses(uid_t uid) {
    struct rlimit rl;
    // The group is changed first, because after setuid the process no longer has the privilege to
    // do it.
    if (setgid(uid) != 0 || setuid(uid) != 0 || getrlimit(RLIMIT_NPROC, &rl) != 0)
        return false;
    // The limit counts the processes of the user, and this child is already one, so 1 leaves room
    // for no other. The hard limit is left alone so that liftlimit can raise the soft one again
    // without privilege.
    rl.rlim_cur = 1;
    if (setrlimit(RLIMIT_NPROC, &rl) != 0)
        return false;
    // A trial fork proves that the limit takes effect; it may not for a process that still holds
    // privileges. If the fork succeeds, the result is false and the calling test stops.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    return pid < 0;
}

// liftlimit - event function: the soft process limit up to the hard one
static void liftlimit(int) {
    struct rlimit rl;
    getrlimit(RLIMIT_NPROC, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NPROC, &rl);
}

TEST(ChildTest, DoforkRetriesWhileTimedEventsRun) {
    ASSERT_EQ(geteuid(), 0u) << "the fork tests change user";
    EXPECT_EQ(checkinchild([] {
                  // The two fork tests use different user numbers, so that a process left by one
                  // does not count against the limit of the other.
                  ASSERT_TRUE(limitprocesses(64123));
                  setevent(1, liftlimit, 0);  // runs during the first sleep
                  pid_t pid = dofork();
                  if (pid == 0)
                      _exit(0);
                  // The first fork fails under the limit, so a positive pid shows that dofork
                  // tried again once the event had lifted it.
                  ASSERT_GT(pid, 0);
                  waitpid(pid, nullptr, 0);
              }),
              0);
}

TEST(ChildTest, DoforkGivesUpAfterFiveCalls) {
    ASSERT_EQ(geteuid(), 0u) << "the fork tests change user";
    EXPECT_EQ(checkinchild([] {
                  ASSERT_TRUE(limitprocesses(64124));
                  auto start = std::chrono::steady_clock::now();
                  errno = 0;
                  EXPECT_EQ(dofork(), -1);
                  // The error of the failed fork must outlast the sleeps and reach the caller.
                  EXPECT_EQ(errno, EAGAIN);
                  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                               start)
                                    .count();
                  // Sleeps of 1, 2, 3 and 4 seconds, none after the last call.
                  EXPECT_GE(took, 9.5);
                  EXPECT_LT(took, 13.0);
              }),
              0);
}

// --- Files and terminals -----------------------------------------------------

TEST_F(ConfTest, Chownsafe) {
    EXPECT_TRUE(chownsafe(fd));
    EXPECT_FALSE(chownsafe(-1));
}

// ttypath with standard error, output and input set up by setup in a child:
// the path, "" for null (with errno cleared), and after a blank whether the
// child has a login name
static std::string ttypathwith(const std::function<void()> &setup) {
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        setup();
        // Set to a value that ttypath has to clear when it returns null; if it does not, the
        // result reads "errno kept" and matches no expected text.
        errno = EDOM;
        const char *path = ttypath();
        std::string r = path != nullptr ? path : errno == 0 ? "" : "errno kept";
        // Added after errno has been examined, since getlogin may change it. Whether a login name
        // exists depends on how the tests were started, so it becomes part of the result.
        r += getlogin() != nullptr ? " login" : " nologin";
        // The result travels through the pipe because setup has redirected the child's standard
        // streams.
        if (write(p[1], r.data(), r.size()) < 0)
            _exit(1);
        _exit(0);
    }
    // The parent has to close its own write end first, or the read below would never reach end of
    // file.
    close(p[1]);
    std::string r = readfd(p[0]);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

TEST(TtyTest, FirstTerminalThatOthersMayWrite) {
    int master = -1;
    int slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string tty = name;
    auto ontty = [&](std::vector<int> fds, mode_t mode) {
        // fds and mode are captured by copy because they are parameters of the outer lambda and
        // are gone by the time the returned function runs in the child.
        return [&, fds, mode] {
            // All three streams go to /dev/null first, so that the terminal running the tests
            // cannot be found through a descriptor the row does not name.
            int null = open("/dev/null", O_RDWR);
            for (int f = 0; f <= 2; f++)
                dup2(null, f);
            for (int f : fds)
                dup2(slave, f);
            fchmod(slave, mode);
        };
    };
    // A terminal others may write qualifies only with a login name.
    const std::string writable = tty + " login|" + " nologin";
    struct Row {
        std::vector<int> fds;  // descriptors on the terminal, the others on /dev/null
        mode_t mode;
        std::string expect;    // one of the results separated by "|"
    };
    // Mode 0620 lets only the owner and the group write, so the terminal is passed over whatever
    // the login state. Mode 0622 adds write permission for others. The rows try it on input alone,
    // on output alone and on all three streams.
    const Row rows[] = {
        {{}, 0622, " login| nologin"},
        {{2}, 0620, " login| nologin"},
        {{0}, 0620, " login| nologin"},
        {{0}, 0622, writable},
        {{1}, 0622, writable},
        {{0, 1, 2}, 0622, writable},
    };
    for (const Row &r : rows) {
        std::string got = ttypathwith(ontty(r.fds, r.mode));
        // The bars on both sides force a match with a whole alternative. Without them " login"
        // would also be found inside the terminal's path followed by " login".
        EXPECT_TRUE(("|" + r.expect + "|").find("|" + got + "|") != std::string::npos)
            << got << " for mode " << std::oct << r.mode;
    }
    close(slave);
    close(master);
}

TEST_F(ConfTest, Defaults) {
    Envelope env{};
    setdefaults(&env);
    EXPECT_EQ(SpaceSub, ' ');
    // This limit, RefuseLA and QueueFactor have the same values that LoadTest sets by hand, so its
    // table also describes the behaviour with default options.
    EXPECT_EQ(QueueLA, 8);
    EXPECT_EQ(RefuseLA, 12);
    EXPECT_EQ(WkRecipFact, 30000);
    EXPECT_EQ(WkClassFact, 1800);
    EXPECT_EQ(WkTimeFact, 90000);
    EXPECT_EQ(QueueFactor, 600000);
    // The default depends on who runs the program: the superuser gets files private to the owner,
    // other users get files that everyone may read.
    EXPECT_EQ(FileMode, geteuid() == 0 ? 0600u : 0644u);
    EXPECT_EQ(DefUid, 1u);
    EXPECT_EQ(DefGid, 1u);
    EXPECT_EQ(CheckpointInterval, 10);
    EXPECT_EQ(MaxHopCount, 25);
    EXPECT_EQ(env.e_deliverymode, 'b');
    EXPECT_EQ(env.e_errormode, 'p');
    EXPECT_FALSE(SevenBit);
    EXPECT_EQ(MaxMciCache, 1);
    EXPECT_EQ(MciCacheTimeout, 300);
    EXPECT_EQ(LogLevel, 9);
    EXPECT_EQ(TimeOuts.to_initial, 300);
    EXPECT_EQ(TimeOuts.to_datablock, 3600);
    EXPECT_EQ(TimeOuts.to_ident, 30);
    // 432000 is 5 * 86400, five days in seconds. The zero on the next line means that no warning
    // interval is set by default.
    EXPECT_EQ(TimeOuts.to_q_return, 432000);
    EXPECT_EQ(TimeOuts.to_q_warning, 0);
    EXPECT_EQ(PrivacyFlags, 0);
    // An assertion and not an expectation, because the next line reads through the pointer.
    ASSERT_NE(DefUser, nullptr);
    EXPECT_NE(DefUser[0], '\0');
}

}  // namespace
