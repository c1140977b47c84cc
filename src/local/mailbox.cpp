// mailbox.cpp - the mailbox logic of the local delivery agent: mbox framing,
// spooling the message, the user, the dot-lock and the fcntl lock, opening
// a mailbox under the refusal rules and appending a message whole.
//
// Error policy: every step returns a sysexits status with the reason in its
// why argument and prints nothing; a lock or file it made is removed on
// every path.  A mailbox never holds part of a message: a failed append is
// cut back to the size the mailbox had.  Lock waits sleep in steps of
// LOCKPOLLMS and use no timer signal; a signal that sets the caller's stop
// flag ends a wait or an append early.  When root, the agent opens an
// existing mailbox and writes it with the user's ids (groups, gid, uid as
// effective ids), so that the user's quota and the file's permissions apply
// and root's reserve of disk space does not; the lock files and a new
// mailbox are made as root, since only root can write the spool directory.
#include "local/mailbox.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "runtime/util.h"

static constexpr char FROMSPACE[] = "From ";
static constexpr size_t FROMLEN = sizeof FROMSPACE - 1;
static constexpr size_t COPYCHUNK = 64 * 1024;  // bytes read or written at a time
static constexpr int MAXQUICKRETRY = 3;  // lock attempts right after a vanished or stale lock
static constexpr int MAXHOSTPART = 64;   // characters of the host name in a unique lock file name

// --- Framing -------------------------------------------------------------------

// MboxFramer::feed - frame n bytes; the start of a line is held until it is
// known whether it begins with "From "
void MboxFramer::feed(const char *p, size_t n, std::string &out) {
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        if (!atbol) {
            out += c;
            atbol = c == '\n';
            continue;
        }
        held += c;
        if (memcmp(held.data(), FROMSPACE, held.size()) == 0) {
            if (held.size() < FROMLEN)
                continue;
            // A whole "From ": the envelope line when first, else escaped.
            if (decided)
                out += '>';
            decided = true;
            out += held;
            held.clear();
            atbol = false;
            continue;
        }
        if (!decided)
            out += fromline;
        decided = true;
        out += held;
        held.clear();
        atbol = c == '\n';
    }
}

// MboxFramer::finish - the From line of an input too short to have had one,
// what is held, the final newline and the empty line that ends the message
void MboxFramer::finish(std::string &out) {
    if (!decided)
        out += fromline;
    decided = true;
    if (!held.empty()) {
        out += held;
        held.clear();
        atbol = false;
    }
    if (!atbol)
        out += '\n';
    out += '\n';
    atbol = true;
}

// makefromline - the From line of a message that came without one
std::string makefromline(const char *sender, time_t now) {
    std::string line = "From ";
    if (sender == nullptr || *sender == '\0')
        sender = "MAILER-DAEMON";
    for (const char *s = sender; *s != '\0'; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        line += c <= ' ' || c == 0x7f ? '_' : *s;
    }
    char date[64];
    if (ctime_r(&now, date) == nullptr)
        strcpy(date, "Thu Jan  1 00:00:00 1970\n");
    line += ' ';
    line.append(date, strcspn(date, "\n"));
    line += '\n';
    return line;
}

// --- Small helpers ---------------------------------------------------------------

// monotonicms - milliseconds since an arbitrary start, never going back
int64_t monotonicms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// napms - sleep ms milliseconds, or less when a signal comes
static void napms(int64_t ms) {
    if (ms <= 0)
        return;
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// stopped - whether the caller's stop flag is set
static bool stopped(const volatile sig_atomic_t *stop) {
    return stop != nullptr && *stop != 0;
}

// waitstep - after a failed lock attempt: false when the wait is over
// (stopped or past the deadline), else sleep one step and return true
static bool waitstep(const LockWait &w) {
    if (stopped(w.stop))
        return false;
    int64_t left = w.deadline - monotonicms();
    if (left <= 0)
        return false;
    napms(std::min<int64_t>(left, LOCKPOLLMS));
    return !stopped(w.stop);
}

// errtext - the text of an error number; 0 stands for a short write
static std::string errtext(int errnum) {
    return errnum == 0 ? "short write" : strerror(errnum);
}

// shownname - a user name cleaned and cut for a message
std::string shownname(const char *name) {
    if (*name == '\0')
        return "\"\"";
    std::string s;
    for (const char *p = name; *p != '\0'; p++) {
        if (s.size() >= MAXSHOWNNAME) {
            s += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        s += c < ' ' || c == 0x7f ? '?' : *p;
    }
    return s;
}

// --- The user --------------------------------------------------------------------

// finduser - the name rules first, so that no refused name reaches a path
// or the password database
int finduser(const char *name, MailUser *user, std::string &why) {
    if (*name == '\0') {
        why = "empty user name";
        return EX_NOUSER;
    }
    if (strlen(name) > MAXUSERNAMELEN) {
        why = "user name longer than " + std::to_string(MAXUSERNAMELEN) + " characters";
        return EX_NOUSER;
    }
    if (strchr(name, '/') != nullptr) {
        why = "user name contains '/'";
        return EX_NOUSER;
    }
    if (name[0] == '.') {
        why = "user name begins with '.'";
        return EX_NOUSER;
    }
    errno = 0;
    struct passwd *pw = getpwnam(name);
    if (pw == nullptr) {
        why = "unknown user";
        if (errno != 0 && errno != ENOENT && errno != ESRCH)
            why += std::string(" (") + strerror(errno) + ")";
        return EX_NOUSER;
    }
    if (geteuid() != 0 && (pw->pw_uid != geteuid() || getuid() != geteuid())) {
        why = "not running as root: only the invoking user's own mailbox may be delivered";
        return EX_NOPERM;
    }
    user->name = name;
    user->uid = pw->pw_uid;
    user->gid = pw->pw_gid;
    return 0;
}

// --- Spooling ---------------------------------------------------------------------

// maketemp - an unlinked temporary file in dir, open for reading and
// writing; -1 with errno on failure
static int maketemp(const char *dir) {
    int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR))
        return fd;
    // A file system or kernel without O_TMPFILE: a named file, unlinked at once.
    std::string name = std::string(dir) + "/quorvane-local.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(name.c_str());
    return fd;
}

// spoolmessage - read and frame all of in into a temporary file
int spoolmessage(int in, const char *tmpdir, MboxFramer &framer,
                 const volatile sig_atomic_t *stop, int *fdp, off_t *lenp, std::string &why) {
    int fd = maketemp(tmpdir);
    if (fd < 0) {
        why = std::string("cannot make a temporary file in ") + tmpdir + ": " + strerror(errno);
        return EX_TEMPFAIL;
    }
    std::vector<char> buf(COPYCHUNK);
    std::string out;
    off_t len = 0;
    bool ended = false;
    while (!ended) {
        out.clear();
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR && !stopped(stop))
            continue;
        if (stopped(stop)) {
            why = "interrupted by a signal while reading the message";
            close(fd);
            return EX_TEMPFAIL;
        }
        if (n < 0) {
            why = std::string("read error on standard input: ") + strerror(errno);
            close(fd);
            return EX_IOERR;
        }
        if (n == 0) {
            framer.finish(out);
            ended = true;
        } else {
            framer.feed(buf.data(), static_cast<size_t>(n), out);
        }
        if (!writeall(fd, out.data(), out.size())) {
            why = std::string("cannot write the temporary file in ") + tmpdir + ": " +
                  errtext(errno);
            close(fd);
            return EX_TEMPFAIL;
        }
        len += static_cast<off_t>(out.size());
    }
    *fdp = fd;
    *lenp = len;
    return 0;
}

// --- Identity -----------------------------------------------------------------------

// The effective ids and groups of the process while it acts as a user.
struct SavedIds {
    uid_t euid = 0;
    gid_t egid = 0;
    std::vector<gid_t> groups;
};

// becomeuser - take the user's groups, group id and user id as the
// effective ones; false with why when a step fails, the steps done undone
static bool becomeuser(const MailUser &user, SavedIds *saved, std::string &why) {
    saved->euid = geteuid();
    saved->egid = getegid();
    int n = getgroups(0, nullptr);
    if (n >= 0) {
        saved->groups.resize(static_cast<size_t>(n));
        n = getgroups(n, saved->groups.data());
    }
    if (n < 0) {
        why = std::string("cannot read the supplementary groups: ") + strerror(errno);
        return false;
    }
    saved->groups.resize(static_cast<size_t>(n));
    if (setgroups(1, &user.gid) < 0) {
        why = "cannot take the groups of the user: " + std::string(strerror(errno));
        return false;
    }
    if (setegid(user.gid) < 0) {
        why = "cannot take the group id of the user: " + std::string(strerror(errno));
        if (setgroups(saved->groups.size(), saved->groups.data()) < 0)
            why += "; the groups could not be taken back either";
        return false;
    }
    if (seteuid(user.uid) < 0) {
        why = "cannot take the user id of the user: " + std::string(strerror(errno));
        if (setegid(saved->egid) < 0 || setgroups(saved->groups.size(), saved->groups.data()) < 0)
            why += "; the group ids could not be taken back either";
        return false;
    }
    return true;
}

// becomeroot - take back the ids saved by becomeuser; false with why
static bool becomeroot(const SavedIds &saved, std::string &why) {
    if (seteuid(saved.euid) < 0 || setegid(saved.egid) < 0 ||
        setgroups(saved.groups.size(), saved.groups.data()) < 0) {
        why = "cannot take back the ids of root: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

// --- The dot-lock ----------------------------------------------------------------------

// hostpart - the host name as it may stand in a file name
static std::string hostpart() {
    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof host) < 0)
        strcpy(host, "localhost");
    host[HOST_NAME_MAX] = '\0';
    std::string s;
    for (const char *p = host; *p != '\0' && s.size() < MAXHOSTPART; p++)
        s += isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.' ? *p : '_';
    return s;
}

// servertime - the current time as the file system holding fd tells it
// (on NFS the server's clock, which stamped the other lock files)
static time_t servertime(int fd) {
    struct stat st;
    if (futimens(fd, nullptr) == 0 && fstat(fd, &st) == 0)
        return st.st_mtime;
    return time(nullptr);
}

// DotLock::take - link a file of a name no other process uses to USER.lock;
// the link count of that file, not link's status, tells whether it worked
// (an NFS reply can be lost after the link was made)
int DotLock::take(const std::string &spooldir, const std::string &user, const LockWait &w,
                  std::string &why) {
    path = spooldir + "/" + user + ".lock";
    std::string unique = spooldir + "/.lk." + std::to_string(getpid()) + "." + hostpart();
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = open(unique.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Left by an ended process that had our process id on this host.
        unlink(unique.c_str());
        fd = open(unique.c_str(), flags, 0644);
    }
    if (fd < 0) {
        why = "cannot create a lock file in " + spooldir + ": " + strerror(errno);
        return EX_TEMPFAIL;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (write(fd, pid.data(), pid.size()) < 0) {
        // The content is a courtesy to a reader; an empty lock file locks as well.
    }

    int status = EX_TEMPFAIL;
    int quick = 0;
    for (;;) {
        // ATTEMPT
        int linkerr = link(unique.c_str(), path.c_str()) == 0 ? 0 : errno;
        struct stat st;
        if (lstat(unique.c_str(), &st) == 0 && st.st_nlink == 2) {
            held = true;
            ino = st.st_ino;
            status = 0;
            break;
        }
        if (linkerr != 0 && linkerr != EEXIST) {
            why = "cannot create lock file " + path + ": " + strerror(linkerr);
            break;
        }

        // STALE LOCK: one older than STALELOCKAGE is removed, if it is
        // still the file that was judged.
        struct stat ls;
        if (lstat(path.c_str(), &ls) < 0) {
            if (errno == ENOENT && quick++ < MAXQUICKRETRY)
                continue;
        } else if (servertime(fd) - ls.st_mtime > STALELOCKAGE) {
            struct stat again;
            if (lstat(path.c_str(), &again) == 0 && again.st_ino == ls.st_ino &&
                again.st_mtime == ls.st_mtime && unlink(path.c_str()) == 0 &&
                quick++ < MAXQUICKRETRY)
                continue;
        }

        // WAIT
        if (!waitstep(w)) {
            if (stopped(w.stop))
                why = "interrupted by a signal while waiting for lock file " + path;
            else
                why = "mailbox is locked: lock file " + path +
                      " is held by another process; gave up after " +
                      std::to_string(w.seconds) + " seconds";
            break;
        }
    }
    close(fd);
    unlink(unique.c_str());
    // The lock's change time after the unique name went tells it from a
    // later lock file that got the same inode number.
    struct stat st;
    if (held && lstat(path.c_str(), &st) == 0 && st.st_ino == ino)
        ctime = st.st_ctim;
    return status;
}

// DotLock::release - remove the lock file when it is still ours (same
// inode number and change time as when it was taken)
void DotLock::release() {
    if (!held)
        return;
    held = false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_ino == ino &&
        st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec)
        unlink(path.c_str());
}

// --- The mailbox --------------------------------------------------------------------------

// checkmailbox - the refusal rules of an existing mailbox
int checkmailbox(const char *path, const struct stat &st, uid_t uid, std::string &why) {
    if (S_ISLNK(st.st_mode))
        why = std::string("mailbox ") + path + " is a symbolic link";
    else if (!S_ISREG(st.st_mode))
        why = std::string("mailbox ") + path + " is not a regular file";
    else if (st.st_nlink != 1)
        why = std::string("mailbox ") + path + " has " + std::to_string(st.st_nlink) + " links";
    else if (st.st_uid != uid)
        why = std::string("mailbox ") + path + " is owned by uid " + std::to_string(st.st_uid) +
              ", not by the user (uid " + std::to_string(uid) + ")";
    else
        return 0;
    why += "; not delivered";
    return EX_CANTCREAT;
}

static constexpr int MBOXFLAGS = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// syncdirectory - fsync the directory holding path, so that a new name in
// it lasts; false with errno
static bool syncdirectory(const char *path) {
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    int saveerrno = errno;
    close(fd);
    errno = saveerrno;
    return ok;
}

// createmailbox - make a missing mailbox, mode 0600, owned by the user and
// the user's primary group, its name synced to the disk; -1 with errno (the
// new file removed again when a step after the open fails)
static int createmailbox(const char *path, const MailUser &user) {
    int fd = open(path, MBOXFLAGS | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return -1;
    if (fchown(fd, user.uid, user.gid) < 0 || fchmod(fd, 0600) < 0 || !syncdirectory(path)) {
        int saveerrno = errno;
        unlink(path);
        close(fd);
        errno = saveerrno;
        return -1;
    }
    return fd;
}

// openexisting - open a mailbox that lstat found, as the user when
// switchids; -1 with errno, or -2 with why for a failed switch
static int openexisting(const char *path, const MailUser &user, bool switchids,
                        std::string &why) {
    SavedIds saved;
    if (switchids && !becomeuser(user, &saved, why))
        return -2;
    int fd = open(path, MBOXFLAGS | O_NONBLOCK);
    int saveerrno = errno;
    if (switchids && !becomeroot(saved, why)) {
        if (fd >= 0)
            close(fd);
        return -2;
    }
    errno = saveerrno;
    return fd;
}

// openmailbox - lstat, create or open, fstat, and compare the two
int openmailbox(const char *path, const MailUser &user, bool switchids, int *fdp,
                std::string &why) {
    for (int tries = 0;; tries++) {
        struct stat before;
        bool created = false;
        int fd;
        if (lstat(path, &before) == 0) {
            if (int st = checkmailbox(path, before, user.uid, why); st != 0)
                return st;
            fd = openexisting(path, user, switchids, why);
            if (fd == -2)
                return EX_OSERR;
            if (fd < 0 && errno == ENOENT && tries < 2)
                continue;  // removed between lstat and open: look again
            if (fd < 0 && (errno == ELOOP || errno == ENXIO)) {
                why = std::string("mailbox ") + path +
                      " was replaced by a symbolic link or a special file; not delivered";
                return EX_CANTCREAT;
            }
            if (fd < 0) {
                why = std::string("cannot open mailbox ") + path + ": " + strerror(errno);
                return EX_TEMPFAIL;
            }
        } else if (errno == ENOENT) {
            fd = createmailbox(path, user);
            if (fd < 0 && errno == EEXIST && tries < 2)
                continue;  // made by someone else meanwhile: check it
            if (fd < 0) {
                why = std::string("cannot create mailbox ") + path + ": " + strerror(errno);
                return EX_TEMPFAIL;
            }
            created = true;
        } else {
            why = std::string("cannot examine mailbox ") + path + ": " + strerror(errno);
            return EX_TEMPFAIL;
        }

        // The file opened must be the one examined, and pass the rules.
        struct stat after;
        if (fstat(fd, &after) < 0) {
            why = std::string("cannot examine mailbox ") + path + ": " + strerror(errno);
            close(fd);
            return EX_TEMPFAIL;
        }
        if (int st = checkmailbox(path, after, user.uid, why); st != 0) {
            close(fd);
            return st;
        }
        if (!created && (after.st_dev != before.st_dev || after.st_ino != before.st_ino)) {
            why = std::string("mailbox ") + path + " changed while it was opened; not delivered";
            close(fd);
            return EX_CANTCREAT;
        }
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
            why = std::string("cannot set up mailbox ") + path + ": " + strerror(errno);
            close(fd);
            return EX_TEMPFAIL;
        }
        *fdp = fd;
        return 0;
    }
}

// lockmailbox - try the fcntl write lock until it is had or the wait is over
int lockmailbox(int fd, const char *path, const LockWait &w, std::string &why) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return 0;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            why = std::string("cannot lock mailbox ") + path + ": " + strerror(errno);
            return EX_TEMPFAIL;
        }
        if (!waitstep(w)) {
            if (stopped(w.stop))
                why = std::string("interrupted by a signal while waiting for the lock of ") + path;
            else
                why = std::string("mailbox ") + path +
                      " is locked by another process; gave up after " +
                      std::to_string(w.seconds) + " seconds";
            return EX_TEMPFAIL;
        }
    }
}

// appendmessage - copy the spooled message to the end of the mailbox; the
// mailbox is cut back to its old size when anything fails
int appendmessage(int fd, const char *path, int spool, off_t len,
                  const volatile sig_atomic_t *stop, std::string &why) {
    struct stat st;
    if (fstat(fd, &st) < 0) {
        why = std::string("cannot examine mailbox ") + path + ": " + strerror(errno);
        return EX_TEMPFAIL;
    }
    off_t size = st.st_size;
    std::vector<char> buf(COPYCHUNK);
    off_t done = 0;
    std::string failure;
    while (done < len && failure.empty()) {
        if (stopped(stop)) {
            failure = "interrupted by a signal";
            break;
        }
        size_t want = static_cast<size_t>(std::min<off_t>(len - done, COPYCHUNK));
        ssize_t n = pread(spool, buf.data(), want, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure = "cannot read the temporary file: " +
                      (n == 0 ? std::string("it ended early") : std::string(strerror(errno)));
            break;
        }
        // After a short write the rest is written again, so that the error
        // that cut it short (a full disk, a quota, a size limit) is the one
        // reported; a write of nothing is an error too.
        if (!writeall(fd, buf.data(), static_cast<size_t>(n)))
            failure = "write error on mailbox " + std::string(path) + ": " + errtext(errno);
        done += n;
    }
    if (failure.empty() && fsync(fd) < 0)
        failure = "write error on mailbox " + std::string(path) + " (fsync): " + strerror(errno);
    if (failure.empty())
        return 0;

    // CUT BACK: the mailbox gets its old size again, on the disk too.
    why = failure;
    if (ftruncate(fd, size) < 0)
        why += "; it could not be cut back to its former size: " + std::string(strerror(errno));
    else if (fsync(fd) < 0)
        why += "; it was cut back to its former size, but fsync failed: " +
               std::string(strerror(errno));
    else
        why += "; the mailbox is left as it was";
    return EX_TEMPFAIL;
}

// --- One delivery -----------------------------------------------------------------------------

// Fd - a descriptor closed when it goes
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// delivermailbox - dot-lock, open, fcntl lock, append, as the user when
// root; the mailbox is closed (its fcntl lock going with it) before the
// dot-lock is removed
int delivermailbox(const DeliverySettings &ds, const MailUser &user, int spool, off_t len,
                   std::string &why) {
    std::string path = ds.spooldir + "/" + user.name;
    bool switchids = geteuid() == 0;
    LockWait w;
    w.seconds = ds.lockwait;
    w.deadline = monotonicms() + static_cast<int64_t>(ds.lockwait) * 1000;
    w.stop = ds.stop;

    DotLock lock;
    if (int st = lock.take(ds.spooldir, user.name, w, why); st != 0)
        return st;
    Fd mbox;
    if (int st = openmailbox(path.c_str(), user, switchids, &mbox.fd, why); st != 0)
        return st;
    if (int st = lockmailbox(mbox.fd, path.c_str(), w, why); st != 0)
        return st;

    SavedIds saved;
    if (switchids && !becomeuser(user, &saved, why))
        return EX_OSERR;
    int status = appendmessage(mbox.fd, path.c_str(), spool, len, ds.stop, why);
    if (switchids && !becomeroot(saved, why))
        return EX_OSERR;
    return status;
}
