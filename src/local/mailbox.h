// mailbox.h - the mailbox logic of the local delivery agent: the mbox framing
// of a message, spooling standard input, finding the user, locking a
// user's mailbox (dot-lock and fcntl lock), opening it under the refusal
// rules and appending a message whole or not at all.
//
// Every step returns a sysexits status (0 when it succeeded) and puts the
// reason of a failure, one line without a newline, into its why argument;
// nothing is printed.  EX_OSERR means an identity switch failed: the caller
// must then stop delivering.  A process using appendmessage ignores
// SIGXFSZ, so that a file size limit is a write error and not the end.
#pragma once

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

constexpr int MAXUSERNAMELEN = 256;   // longest user name after -d
constexpr int MAXSENDERLEN = 256;     // longest sender of -f
constexpr int MAXSPOOLDIRLEN = 1024;  // longest spool directory of -s
constexpr int MAXLOCKWAIT = 3600;     // largest lock wait of -w, seconds
constexpr int STALELOCKAGE = 300;     // a dot-lock older than this (seconds) is stale
constexpr int LOCKPOLLMS = 200;       // step of a lock wait, milliseconds
constexpr int MAXSHOWNNAME = 64;      // longest piece of a user name echoed in a message
static_assert(MAXSPOOLDIRLEN + MAXUSERNAMELEN + 128 < PATH_MAX,
              "a spool directory and a user name leave room for the lock file names");

// MboxFramer - turns the bytes of a message, fed in pieces of any size, into
// the bytes appended to a mailbox: a From line first when the input has
// none, ">From " for "From " at the start of every later line, a newline
// at the end when the last line has none, then one empty line.
struct MboxFramer {
    std::string fromline;  // written first when the input does not begin with "From "
    bool decided = false;  // the first line has been examined
    bool atbol = true;     // the next byte starts a line
    std::string held;      // the start of a line that may still become "From "

    // feed - frame n bytes at p, appending the result to out
    void feed(const char *p, size_t n, std::string &out);
    // finish - end the message, appending what is left to out
    void finish(std::string &out);
};

// makefromline - "From SENDER DATE\n" with the date as ctime writes it in
// local time; blanks and control characters of sender become '_', and an
// empty or null sender is MAILER-DAEMON
std::string makefromline(const char *sender, time_t now);

// The user a mailbox belongs to.
struct MailUser {
    std::string name;  // as given after -d; names the mailbox
    uid_t uid = 0;
    gid_t gid = 0;  // primary group
};

// The bound of the lock waits of one delivery.
struct LockWait {
    int64_t deadline = 0;  // on the clock of monotonicms
    int seconds = 0;       // the wait as given, for the messages
    const volatile sig_atomic_t *stop = nullptr;  // nonzero: give up at once
};

// monotonicms - milliseconds on a clock that never goes back
int64_t monotonicms();

// shownname - a user name as messages echo it: control characters as '?',
// cut after MAXSHOWNNAME characters, "" for an empty one
std::string shownname(const char *name);

// finduser - check a name after -d and look the user up: EX_NOUSER for an
// empty name, one with '/', one beginning with '.', one too long or an
// unknown user; EX_NOPERM when a process not running as root is asked for
// another user's mailbox
[[nodiscard]] int finduser(const char *name, MailUser *user, std::string &why);

// spoolmessage - read all of in, framed, into an unlinked temporary file in
// tmpdir: *fdp (open for reading) and *lenp, the bytes to append.
// EX_IOERR for a read error, EX_TEMPFAIL when the temporary file fails or
// stop became nonzero
[[nodiscard]] int spoolmessage(int in, const char *tmpdir, MboxFramer &framer,
                               const volatile sig_atomic_t *stop, int *fdp, off_t *lenp,
                               std::string &why);

// DotLock - the lock file USER.lock in the spool directory, created by a
// hard link of a uniquely named file so that it is safe on NFS
struct DotLock {
    std::string path;   // SPOOL/USER.lock
    bool held = false;
    ino_t ino = 0;      // of the lock file while held
    struct timespec ctime = {};  // its change time once taken

    // take - create the lock, breaking one older than STALELOCKAGE and
    // waiting until w.deadline for a held one: EX_TEMPFAIL when it could not
    [[nodiscard]] int take(const std::string &spooldir, const std::string &user,
                           const LockWait &w, std::string &why);
    // release - remove the lock file, if it is still the one taken
    void release();
    DotLock() = default;
    DotLock(const DotLock &) = delete;
    DotLock &operator=(const DotLock &) = delete;
    ~DotLock() { release(); }
};

// checkmailbox - the refusal rules on the status of an existing mailbox:
// EX_CANTCREAT when it is a symbolic link, not a regular file, has more than
// one link or is not owned by uid
[[nodiscard]] int checkmailbox(const char *path, const struct stat &st, uid_t uid,
                               std::string &why);

// openmailbox - open path for appending, creating it (mode 0600, owned by
// the user) when missing; an existing one is opened with the user's ids
// when switchids is set, and must pass checkmailbox both before and after
// the open, as the same file.  EX_CANTCREAT for a refused mailbox,
// EX_TEMPFAIL for an error of the system, EX_OSERR for a failed switch
[[nodiscard]] int openmailbox(const char *path, const MailUser &user, bool switchids, int *fdp,
                              std::string &why);

// lockmailbox - a write lock (fcntl) on the whole mailbox, waiting until
// w.deadline: EX_TEMPFAIL when it could not be had
[[nodiscard]] int lockmailbox(int fd, const char *path, const LockWait &w, std::string &why);

// appendmessage - append len bytes of spool to the mailbox fd and fsync it;
// on any failure the mailbox is cut back to its size before and
// EX_TEMPFAIL returned; a short write is resumed, so that the error that
// ended it is the one told
[[nodiscard]] int appendmessage(int fd, const char *path, int spool, off_t len,
                                const volatile sig_atomic_t *stop, std::string &why);

// The settings of every delivery of one run.
struct DeliverySettings {
    std::string spooldir;  // the directory of the mailboxes
    int lockwait = 60;     // seconds, 0 to try once
    const volatile sig_atomic_t *stop = nullptr;
};

// delivermailbox - append the spooled message (len bytes of spool) to the
// user's mailbox under both locks; the locks are gone when it returns
[[nodiscard]] int delivermailbox(const DeliverySettings &ds, const MailUser &user, int spool,
                                 off_t len, std::string &why);
