// conf.cpp - system hooks that keep the system-dependent decisions in one
// place (the load average and the decisions built on it, free space on the
// queue file system, descriptor table size, whole-file locking, the process
// title, reaping and forking children, signal installation, the caller's
// identity and terminal, which error numbers are temporary), the site hooks,
// and the built-in default of every option.
//
// Error policy: lockfile reports a failed lock through syserr (but not a
// non-blocking request that finds the file locked by someone else) and
// returns false; username reports a caller without a name and goes on as
// "postmaster"; getla and freespace return -1 when the system does not
// answer, and enoughspace then counts the space as enough; the other hooks
// cannot fail.  username returns storage kept for the life of the process,
// ttypath storage valid until its next call.
//
// reapchild is a signal action (the daemon runs it deferred, see clock.h):
// it keeps errno, uses no stdio (its one output is the log line at its
// limit) and allocates nothing.
// setproctitle overwrites the argument and environment area of the process:
// nothing may point into it once a title is set (the start-up copies the
// environment it keeps).
#include "runtime/conf.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <vector>
#include <syslog.h>
#include <unistd.h>

#include "address/map.h"
#include "config/readcf.h"
#include "runtime/clock.h"  // sleep
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

constexpr int LA_SHIFT = 10;                // fraction bits of a load average
constexpr long LA_SCALE = 1L << LA_SHIFT;   // the fixed-point value of 1.0
constexpr int MAXREAPS = 1000;              // children one reapchild collects
constexpr int MAXFORKTRIES = 5;             // fork calls of one dofork

int CurrentLA = 0;

// The children trackchild counts (the daemon's connection children), until
// reapchild collects them.
static std::vector<pid_t> TrackedChildren;

// setdefaults - set every option to its built-in default, in a fixed order
void setdefaults(Envelope *e) {
    SpaceSub = ' ';
    QueueLA = 8;
    RefuseLA = 12;
    WkRecipFact = 30000;
    WkClassFact = 1800;
    WkTimeFact = 90000;
    QueueFactor = 600000;
    FileMode = geteuid() == 0 ? 0600 : 0644;  // queue files of a root process stay private
    DefUid = 1;
    DefGid = 1;
    CheckpointInterval = 10;
    MaxHopCount = 25;
    e->e_deliverymode = 'b';
    e->e_errormode = 'p';
    SevenBit = false;
    MaxMciCache = 1;
    MciCacheTimeout = 300;
    LogLevel = 9;
    settimeouts(nullptr);
    TimeOuts.to_q_return = 432000;  // five days
    TimeOuts.to_q_warning = 0;      // no delay warning
    PrivacyFlags = PRIV_PUBLIC;
    setdefuser();
    setupmaps();
    setupmailers();
}

// init_md - start-up hook of the platform; changes nothing
void init_md(int, char **) {}

// getdtsize - the soft limit of open descriptors, else the system's maximum
int getdtsize() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        return rl.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(rl.rlim_cur);
    long n = sysconf(_SC_OPEN_MAX);
    return n > 0 && n <= INT_MAX ? static_cast<int>(n) : MAXDTABLESIZE;
}

// getla - the kernel's one-minute load average, taken as a fixed-point value
// with LA_SHIFT fraction bits and rounded to the nearest integer (a half
// rounds up); -1 when the system does not give it
int getla() {
    double avg[3];
    errno = 0;
    if (getloadavg(avg, 3) < 3) {
        if (tTd(3, 1))
            printf("getla: getloadavg: %s\n", errstring(errno));
        return -1;
    }
    long avenrun[3];
    for (int i = 0; i < 3; i++)
        avenrun[i] = static_cast<long>(avg[i] * LA_SCALE);
    if (tTd(3, 5)) {
        printf("getla: avenrun = %ld", avenrun[0]);
        if (tTd(3, 15))
            printf(", %ld, %ld", avenrun[1], avenrun[2]);
        printf("\n");
    }
    int la = static_cast<int>((avenrun[0] + LA_SCALE / 2) >> LA_SHIFT);
    if (tTd(3, 1))
        printf("getla: %d\n", la);
    return la;
}

// shouldqueue - true when a message of priority is to be queued at the load
// CurrentLA: never below QueueLA, always from RefuseLA on, and in between
// above QueueFactor shared among the steps of load over QueueLA; the
// creation time does not count
bool shouldqueue(long priority, time_t) {
    if (CurrentLA < QueueLA)
        return false;
    if (CurrentLA >= RefuseLA)
        return true;
    return priority > QueueFactor / (CurrentLA - QueueLA + 1);
}

// refuseconnections - true when the load is too high to take connections
bool refuseconnections() {
    return CurrentLA >= RefuseLA;
}

// freespace - free blocks of the file system holding dir, those kept for
// the superuser included, and its block size in *bsize (when bsize is not
// null); -1 when the file system cannot be asked
long freespace(const char *dir, long *bsize) {
    struct statvfs fs;
    if (statvfs(dir, &fs) < 0)
        return -1;
    if (bsize != nullptr) {
        unsigned long size = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
        *bsize = size > static_cast<unsigned long>(LONG_MAX) ? LONG_MAX : static_cast<long>(size);
    }
    if (fs.f_bfree > static_cast<fsblkcnt_t>(LONG_MAX))
        return LONG_MAX;
    return static_cast<long>(fs.f_bfree);
}

// enoughspace - false when a message of size bytes would leave fewer than
// MinBlocksFree blocks free on the queue file system; true without a
// threshold and when the free space is not known
bool enoughspace(long size) {
    if (MinBlocksFree <= 0 && size <= 0) {
        if (tTd(4, 80))
            printf("enoughspace: no threshold\n");
        return true;
    }

    long bsize = 0;
    long blocks = freespace(QueueDir, &bsize);
    if (blocks < 0) {
        if (tTd(4, 80))
            printf("enoughspace failure: min=%ld, need=%ld: %s\n", MinBlocksFree, size,
                   errstring(errno));
        return true;
    }
    if (bsize <= 0)
        bsize = 1;  // a file system that gives no block size counts bytes

    // The message's blocks, one more for the part of a block, and the
    // blocks to be kept free; a sum too large for a long is the largest.
    long need = size / bsize + 1;
    if (MinBlocksFree >= 0 && __builtin_add_overflow(need, MinBlocksFree, &need))
        need = LONG_MAX;
    if (tTd(4, 80))
        printf("enoughspace: bavail=%ld, need=%ld\n", blocks, need);

    if (blocks < need) {
        if (LogLevel > 0) {
            syslog(LOG_ALERT, "%s: low on space (have %ld, %s needs %ld in %s)", queueidof(), blocks,
                   CurHostName != nullptr ? CurHostName : "NO-HOST", need, QueueDir);
        }
        return false;
    }
    return true;
}

// lockfile - lock or unlock the whole file with a record lock; true on
// success, and for a file type that cannot be locked
bool lockfile(int fd, const char *name, const char *ext, int type) {
    if (ext == nullptr)
        ext = "";

    struct flock lfd = {};
    if (type & LOCK_UN)
        lfd.l_type = F_UNLCK;
    else if (type & LOCK_EX)
        lfd.l_type = F_WRLCK;
    else
        lfd.l_type = F_RDLCK;
    lfd.l_whence = SEEK_SET;
    lfd.l_start = 0;
    lfd.l_len = 0;  // to the end of the file, however it grows
    int action = (type & LOCK_NB) ? F_SETLK : F_SETLKW;

    if (tTd(55, 60))
        printf("lockfile(%s%s, action=%d, type=%d): ", name, ext, action, lfd.l_type);

    int rc;
    do
        rc = fcntl(fd, action, &lfd);
    while (rc < 0 && errno == EINTR);  // a waiting request waits until granted
    if (rc >= 0) {
        if (tTd(55, 60))
            printf("SUCCESS\n");
        return true;
    }

    int saveerrno = errno;
    if (tTd(55, 60))
        printf("(%s) ", errstring(saveerrno));
    if (saveerrno == EINVAL) {
        if (tTd(55, 60))
            printf("SUCCESS\n");
        return true;
    }
    if (tTd(55, 60))
        printf("FAIL\n");

    // Someone else holding the lock is no error for a request that does
    // not wait.
    if ((type & LOCK_NB) && (saveerrno == EACCES || saveerrno == EAGAIN)) {
        errno = saveerrno;
        return false;
    }
    int omode = fcntl(fd, F_GETFL, 0);
    errno = saveerrno;
    syserr("cannot lockf(%s%s, fd=%d, type=%o, omode=%o, euid=%d)", name, ext, fd, type, omode,
           static_cast<int>(geteuid()));
    errno = saveerrno;
    return false;
}

// setsignal - install handler with an empty mask and no flags; returns the
// previous handler, or SIG_ERR
void (*setsignal(int sig, void (*handler)(int)))(int) {
    struct sigaction n = {};
    struct sigaction o = {};
    n.sa_handler = handler;
    sigemptyset(&n.sa_mask);
    n.sa_flags = 0;
    if (sigaction(sig, &n, &o) < 0)
        return SIG_ERR;
    return o.sa_handler;
}

// setproctitle - show "quorvane: " and the text in process listings: the
// title is cut to the argument area (Argv[0] up to LastArgv) less two
// characters and written over its start, ended by a NUL; the rest of the
// area up to LastArgv is blanked (the byte at LastArgv keeps its NUL), and
// Argv[1] becomes null, since the pointer vector now holds the one title.
// Nothing happens while the area is not known.
void setproctitle(const char *fmt, ...) {
    if (Argv == nullptr || Argv[0] == nullptr || LastArgv == nullptr)
        return;
    char *area = Argv[0];
    const ptrdiff_t room = LastArgv - area - 2;  // characters the title may have
    if (room <= 0)
        return;

    char title[MAXLINE];
    size_t len = appendf(title, sizeof title, 0, "quorvane: ");
    va_list ap;
    va_start(ap, fmt);
    len = vappendf(title, sizeof title, len, fmt, ap);
    va_end(ap);
    if (static_cast<ptrdiff_t>(len) > room)
        len = static_cast<size_t>(room);

    // The NUL ends the line the kernel shows: a blank at the end of the
    // original arguments tells it that the area holds a title, which it
    // reads up to the first NUL; without the NUL the listings would show
    // every blank up to LastArgv.
    memcpy(area, title, len);
    area[len] = '\0';
    memset(area + len + 1, ' ', static_cast<size_t>(LastArgv - area) - len - 1);
    Argv[1] = nullptr;
}

// reapchild - child-exit signal handler: collect every finished child
// without waiting, at most MAXREAPS in one call; keeps errno
void reapchild(int) {
    const int saveerrno = errno;
    int reaped = 0;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (size_t i = 0; i < TrackedChildren.size(); i++) {
            if (TrackedChildren[i] == pid) {
                TrackedChildren[i] = TrackedChildren.back();
                TrackedChildren.pop_back();
                break;
            }
        }
        if (++reaped < MAXREAPS)
            continue;
        syslog(LOG_ALERT, "reapchild: waitpid loop: pid=%d, status=%x", static_cast<int>(pid),
               static_cast<unsigned>(status));
        break;
    }
    errno = saveerrno;
}

// trackchild - count pid among the running children until reapchild
// collects it
void trackchild(pid_t pid) {
    TrackedChildren.push_back(pid);
}

// trackedchildren - the counted children still running
int trackedchildren() {
    return static_cast<int>(TrackedChildren.size());
}

// dofork - fork with standard I/O flushed first (a child's exit must not
// write the parent's buffered output again); up to MAXFORKTRIES calls,
// sleeping 1, 2, 3 ... seconds after each failed one but the last (events
// keep running meanwhile).  0 in the child, the child's pid in the parent,
// or -1 with errno of the last failed call.
pid_t dofork() {
    for (int tries = 1;; tries++) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid >= 0 || tries >= MAXFORKTRIES)
            return pid;
        const int saveerrno = errno;
        sleep(static_cast<unsigned>(tries));
        errno = saveerrno;
    }
}

// getcfname - the configuration file given with -C, else the standard one
const char *getcfname() {
    if (ConfFile != nullptr)
        return ConfFile;
    return "/etc/quorvane.cf";
}

// username - login name of the invoking user, found once and kept
const char *username() {
    static char *myname;
    if (myname != nullptr)
        return myname;

    // The login name of the session counts when it belongs to the real
    // user, or when the real user is the superuser.
    const char *login = getlogin();
    if (login != nullptr && *login != '\0') {
        myname = newstr(login);
        const struct passwd *pw = getpwnam(myname);
        if (pw != nullptr && (RealUid == 0 || pw->pw_uid == RealUid))
            return myname;
    }

    // Otherwise the password entry of the real user decides.
    const struct passwd *pw = getpwuid(RealUid);
    if (pw != nullptr)
        myname = newstr(pw->pw_name);

    if (myname == nullptr || *myname == '\0') {
        errno = 0;  // no name is no system error
        syserr("554 Who are you?");
        myname = newstr("postmaster");
    }
    return myname;
}

// chownsafe - true when on the file system of fd only the superuser can
// give a file to another owner
bool chownsafe(int fd) {
    return fpathconf(fd, _PC_CHOWN_RESTRICTED) > 0;
}

// ttypath - the first of standard error, output and input that is a
// terminal, when its status can be read, others may write it and the
// process has a login name; null with errno cleared otherwise.  The name is
// valid until the next call.
const char *ttypath() {
    const int fds[] = {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO};
    int fd = -1;
    for (int f : fds) {
        if (isatty(f)) {
            fd = f;
            break;
        }
    }

    const char *path = nullptr;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & S_IWOTH) != 0 && getlogin() != nullptr)
        path = ttyname(fd);
    if (path == nullptr)
        errno = 0;
    return path;
}

// transienterror - true for error numbers worth retrying later
bool transienterror(int errnum) {
    switch (errnum) {
    case EIO:
    case ENXIO:
    case EAGAIN:
    case ENOMEM:
    case ENODEV:
    case ENFILE:
    case EMFILE:
    case ETXTBSY:
    case ENOSPC:
    case EDEADLK:
    case ENOSR:
    case EUSERS:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOBUFS:
    case EISCONN:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EALREADY:
    case EINPROGRESS:
    case ESTALE:
    case EDQUOT:
        return true;
    default:
        return false;
    }
}

// checkcompat - site hook deciding whether the sender may mail to; every
// recipient is allowed (0)
int checkcompat(Address *to, Envelope *e) {
    if (tTd(49, 1))
        printf("checkcompat(to=%s, from=%s)\n", to->ad_paddr != nullptr ? to->ad_paddr : "",
               e->e_from.ad_paddr != nullptr ? e->e_from.ad_paddr : "");
    return 0;
}
