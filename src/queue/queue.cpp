// queue.cpp - queue ids and the files of the queue directory.  An id is
// claimed by creating its control file "qf" + id exclusively and locking it;
// the process then holds that lock until it gives the message up.  The
// working directory is the queue directory, so every name is relative.
//
// A control file is whole at every moment.  For a new message queueup
// writes it into the empty control file that reserves the id, its first
// byte QF_UNFINISHED; forces it to disk together with the data file; puts
// the "P" of its first line in place of that byte and forces the queue to
// disk again.  For a queued message it writes "tf" + id, forces it to disk,
// renames it onto "qf" + id and forces the queue to disk again.  After a
// crash the queue holds the empty or unfinished control file of a message
// never accepted (a reader removes it), the old control file, or the whole
// new one, naming a whole data file.  The new message's way creates no
// file beyond the two it keeps.  The control file is removed before the
// data file, so that no control file ever names a data file that is not
// whole.  Forcing to disk is a flush of the queue's file system that the
// processes writing the queue at the same moment share (flushqueue): one
// flush makes durable what all of them wrote before it started.
//
// Error policy: a control file that cannot be created, or no free id left,
// is reported through syserr and ends the process (69 and 71); a control
// file that cannot be written whole is a fatal syserr (the old one stays);
// a queue id too long for a file name is a fatal syserr.  A control file
// that cannot be read is reported and set aside as "Qf" + id.  queuename
// returns static storage valid until its next call.
#include "queue/queue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "address/parseaddr.h"
#include "config/macro.h"
#include "delivery/deliver.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "recipients/recipient.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

constexpr int MAXQFNAME = NAME_MAX + 1;  // a queue file name and its null

// The id sequence of this process: the hour letter and the two letters that
// run; IdPid tells whether the sequence was started by this very process.
static pid_t IdPid;
static char IdFirst;
static char IdSecond;
static char IdThird;

// --- New files ---------------------------------------------------------------

// A queue file is made as a file without a name, which is then given its
// name: the costly part, finding a free inode, happens outside the queue
// directory's lock, so that processes making queue files at the same time
// do not queue behind one another, and a control file is locked before its
// name appears.  Where the file system cannot make such a file, or the name
// cannot be given (no /proc and no right to link a descriptor), the file is
// created under its name.
//
// The first file made after the file system was flushed costs far more
// than the ones made right after it, so a process that forks the children
// which queue mail (the SMTP server, a child per transaction) makes spare
// unnamed files ahead, several at once (preparequeuefiles), and each child
// takes the first spare still untouched: without a name or content and
// not changed since it was made (a file named and removed again stays
// changed).  A child's own children take none (forgetqueuefiles): two
// processes never name the same file.

constexpr size_t MAXSPARES = 16;  // most spare files made at once
constexpr long SLOWSPAREUS = 50;   // a spare that took longer (microseconds) ends the making

// SpareFile - an unnamed file made ahead, and its change time then: a file
// a child has named, written or named and removed again is changed
struct SpareFile {
    int fd;
    struct timespec made;
};

static std::vector<SpareFile> SpareFiles;  // in the order they are taken
static size_t SpareBatch = 2;              // how many the next refill makes

// untouched - true when the spare is still as it was made: no name, no
// content, not changed since
static bool untouched(const SpareFile &spare) {
    struct stat st;
    return fstat(spare.fd, &st) == 0 && st.st_nlink == 0 && st.st_size == 0 &&
           st.st_ctim.tv_sec == spare.made.tv_sec && st.st_ctim.tv_nsec == spare.made.tv_nsec;
}

// newunnamed - a file of the queue directory made now without a name,
// open for writing; -1 when the file system makes none
static int newunnamed() {
    return open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, FileMode);
}

// anonymousfile - a new, unnamed file of the queue directory open for
// writing: the first spare still untouched, or a new one; -1 when the file
// system makes none
static int anonymousfile() {
    while (!SpareFiles.empty()) {
        SpareFile spare = SpareFiles.front();
        SpareFiles.erase(SpareFiles.begin());
        if (untouched(spare))
            return spare.fd;
        close(spare.fd);
    }
    return newunnamed();
}

// elapsedus - microseconds since *since, which becomes now
static long elapsedus(struct timespec *since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long us = (now.tv_sec - since->tv_sec) * 1000000 + (now.tv_nsec - since->tv_nsec) / 1000;
    *since = now;
    return us;
}

// preparequeuefiles - before forking a child that queues mail: drop the
// spares that a child named, and when fewer than two are left make more,
// twice as many as the last time up to MAXSPARES.  Making them stops early
// when one after the first is slow: the file system was flushed meanwhile
// (other processes are queueing), and every further one would cost as much.
void preparequeuefiles() {
    std::erase_if(SpareFiles, [](const SpareFile &spare) {
        if (untouched(spare))
            return false;
        close(spare.fd);
        return true;
    });
    if (SpareFiles.size() >= 2)
        return;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (size_t i = 0; i < SpareBatch; i++) {
        int fd = newunnamed();
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) < 0) {
            close(fd);
            fd = -1;
        }
        if (fd < 0)
            break;
        SpareFiles.push_back({fd, st.st_ctim});
        if (elapsedus(&start) > SLOWSPAREUS && i > 0)
            break;
    }
    SpareBatch = std::min(2 * SpareBatch, MAXSPARES);
}

// forgetqueuefiles - in a process forked by one that takes spare files:
// they are not this process's to take
void forgetqueuefiles() {
    for (const SpareFile &spare : SpareFiles)
        close(spare.fd);
    SpareFiles.clear();
}

// giveanonymousname - link the unnamed file fd under name; false with errno
// (EEXIST: the name is taken)
static bool giveanonymousname(int fd, const char *name) {
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
        return true;
    if (errno != ENOENT && errno != EPERM)
        return false;
    char path[sizeof "/proc/self/fd/" + 12];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

// createqueuefile - a new file name of the queue directory, open for
// writing; an old file of that name is replaced.  -1 with errno on failure.
static int createqueuefile(const char *name) {
    int fd = anonymousfile();
    if (fd >= 0) {
        if (giveanonymousname(fd, name) ||
            (errno == EEXIST && unlink(name) == 0 && giveanonymousname(fd, name)))
            return fd;
        close(fd);
    }
    return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FileMode);
}

// opendatafile - the new data file name of the queue directory, locked
// and open for writing (an old file of that name is replaced), or null with
// errno
FILE *opendatafile(const char *name) {
    int fd = createqueuefile(name);
    if (fd < 0)
        return nullptr;
    (void)lockfile(fd, name, nullptr, LOCK_EX);
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        const int saveerrno = errno;
        close(fd);
        errno = saveerrno;
    }
    return fp;
}

// startidsequence - fix the hour letter and restart the sequence at "AA"
static void startidsequence() {
    IdPid = getpid();
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    IdFirst = static_cast<char>('A' + local.tm_hour);
    IdSecond = 'A';
    IdThird = 'A' - 1;
}

// assignid - claim the next free id of this process for e, leaving its
// empty control file open and locked in e_lockstream; never returns on failure
static void assignid(Envelope *e) {
    if (IdPid != getpid())
        startidsequence();

    char qf[MAXQFNAME];
    static_assert(MAXQFNAME > sizeof "qfXAA-2147483648", "a control file name always fits");
    snprintf(qf, sizeof qf, "qf%cAA%05d", IdFirst, static_cast<int>(IdPid));

    // One unnamed file, locked, goes from name to name until one is free.
    int anonymous = anonymousfile();
    if (anonymous >= 0 && !lockfile(anonymous, QueueDir, nullptr, LOCK_EX | LOCK_NB)) {
        close(anonymous);
        anonymous = -1;
    }
    bool assigned = false;
    while (IdSecond < '~' || IdThird < 'Z') {
        if (IdThird >= 'Z') {
            IdSecond++;
            IdThird = 'A' - 1;
        }
        IdThird++;
        qf[3] = IdSecond;
        qf[4] = IdThird;
        if (tTd(7, 20))
            printf("queuename: trying \"%s\"\n", qf);

        int fd = -1;
        if (anonymous >= 0) {
            if (giveanonymousname(anonymous, qf)) {
                fd = anonymous;
                anonymous = -1;
            } else if (errno == EEXIST) {
                continue;
            } else {
                close(anonymous);
                anonymous = -1;
            }
        }
        if (fd < 0)
            fd = open(qf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FileMode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            syserr("queuename: Cannot create \"%s\" in \"%s\" (euid=%d)", qf, QueueDir,
                   static_cast<int>(geteuid()));
            exit(EX_UNAVAILABLE);
        }

        // A reader that found the new file first holds it: try the next id.
        if (!lockfile(fd, qf, nullptr, LOCK_EX | LOCK_NB)) {
            close(fd);
            continue;
        }
        e->e_lockstream = fdopen(fd, "w");
        if (e->e_lockstream == nullptr) {
            syserr("queuename: Cannot create \"%s\" in \"%s\" (euid=%d)", qf, QueueDir,
                   static_cast<int>(geteuid()));
            close(fd);
            exit(EX_UNAVAILABLE);
        }
        assigned = true;
        break;
    }
    if (anonymous >= 0)
        close(anonymous);
    if (!assigned) {
        syserr("queuename: Cannot create \"%s\" in \"%s\" (euid=%d)", qf, QueueDir,
               static_cast<int>(geteuid()));
        exit(EX_OSERR);
    }

    e->e_queueid = newstr(qf + 2);
    define('i', e->e_queueid, e);
    if (tTd(7, 1))
        printf("queuename: assigned id %s, env=%lx\n", e->e_queueid,
               ptrvalue(e));
    if (tTd(7, 9)) {
        printf("  lockfd=");
        dumpfd(fileno(e->e_lockstream), true, false);
    }
    if (LogLevel > 93)
        syslog(LOG_DEBUG, "%s: assigned id", e->e_queueid);
}

// queuename - letter + "f" + queue id, assigning and locking an id first;
// a letter of 0 only assigns the id and returns null
char *queuename(Envelope *e, int letter) {
    static char buf[MAXQFNAME];

    if (e->e_queueid == nullptr)
        assignid(e);
    if (letter == 0)
        return nullptr;

    int n = snprintf(buf, sizeof buf, "%cf%s", letter, e->e_queueid);
    if (n < 0 || n >= static_cast<int>(sizeof buf))
        syserr("!queuename: queue id \"%.40s\" too long", e->e_queueid);
    if (tTd(7, 2))
        printf("queuename: %s\n", buf);
    return buf;
}

// unlockqueue - give up the lock of e's control file and remove the transcript
void unlockqueue(Envelope *e) {
    const char *id = e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE";
    if (tTd(51, 4))
        printf("unlockqueue(%s)\n", id);

    // Closing the stream releases the lock.
    if (e->e_lockstream != nullptr)
        xfclose(e->e_lockstream, "unlockqueue", id);
    e->e_lockstream = nullptr;

    if (e->e_queueid == nullptr)
        return;
    if (LogLevel > 87)
        syslog(LOG_DEBUG, "%s: unlock", e->e_queueid);
    // A transcript kept for debugging is written out; one never written
    // out has no file to remove.
    if (tTd(51, 104)) {
        xscriptfile(e);
        return;
    }
    const char *xf = queuename(e, 'x');
    struct stat st;
    if (lstat(xf, &st) == 0)
        xunlink(xf);
}

// --- Writing the control file ------------------------------------------------

constexpr int MAXTFATTEMPTS = 128;  // tries at a temporary control file

// putfield - write a control line: letter and text, every newline of the
// text made a blank, so that outside text can never start a line of its own
static void putfield(FILE *fp, const char *prefix, const char *text) {
    fputs(prefix, fp);
    for (const char *p = orempty(text); *p != '\0'; p++)
        putc(*p == '\n' ? ' ' : *p, fp);
    putc('\n', fp);
}

// puthdrvalue - write "name: value" of a header; a line of the value that
// does not begin with a blank or a tab gets a tab, so that it stays a
// continuation of the header line
static void puthdrvalue(FILE *fp, const char *name, const char *value) {
    fprintf(fp, "%s: ", name);
    for (const char *p = value; *p != '\0'; p++) {
        putc(*p, fp);
        if (*p == '\n' && p[1] != ' ' && p[1] != '\t' && p[1] != '\0')
            putc('\t', fp);
    }
    putc('\n', fp);
}

// The controlling user of the last "C" line written.
static std::string CtlAddrText;
static int CtlAddrUid = -1;

// printctladdr - write a "C" line when a's controlling user differs from
// the current one; with a null address or stream, end the current one
void printctladdr(Address *a, FILE *fp) {
    if (a == nullptr || fp == nullptr || a->ad_alias == nullptr) {
        if (CtlAddrUid >= 0 && fp != nullptr)
            fprintf(fp, "C\n");
        CtlAddrUid = -1;
        CtlAddrText.clear();
        return;
    }
    Address *ctl = getctladdr(a);
    const int uid = ctl != nullptr ? ctl->ad_uid : 0;
    const char *parent = orempty(a->ad_alias->ad_paddr);
    if (uid == CtlAddrUid && CtlAddrText == parent)
        return;
    CtlAddrUid = uid;
    CtlAddrText = parent;
    const struct passwd *pw = uid != 0 ? getpwuid(static_cast<uid_t>(uid)) : nullptr;
    char prefix[MAXNAME + 3];
    snprintf(prefix, sizeof prefix, "C%s:", pw != nullptr ? pw->pw_name : "");
    putfield(fp, prefix, parent);
}

// staletempfile - true when the temporary control file tf is left by a
// process that ended while writing it (nobody holds its lock; the caller
// holds the control file's, so nobody else may be writing it), and it was
// removed
static bool staletempfile(const char *tf) {
    int fd = open(tf, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool stale = lockfile(fd, tf, nullptr, LOCK_EX | LOCK_NB) && unlink(tf) == 0;
    close(fd);
    return stale;
}

// opentempfile - the locked, open temporary control file of e; never
// returns without one
static FILE *opentempfile(Envelope *e, const char *tf) {
    int fd = -1;
    for (int attempt = 0; attempt < MAXTFATTEMPTS; attempt++) {
        fd = open(tf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FileMode);
        if (fd >= 0) {
            if (lockfile(fd, tf, nullptr, LOCK_EX | LOCK_NB))
                break;
            if (LogLevel > 0 && attempt % 32 == 0)
                syslog(LOG_ALERT, "queueup: cannot lock %s: %s", tf, errstring(errno));
            close(fd);
            fd = -1;
        } else if (errno != EEXIST) {
            break;
        } else if (staletempfile(tf)) {
            continue;
        } else if (LogLevel > 0 && attempt % 32 == 0) {
            syslog(LOG_ALERT, "queueup: cannot create %s, uid=%d: %s", tf,
                   static_cast<int>(geteuid()), errstring(EEXIST));
        }
        // A temporary file that stays locked by someone else is set aside.
        if (attempt % 32 == 31) {
            char aside[MAXQFNAME];
            snprintf(aside, sizeof aside, "Tf%s", e->e_queueid);
            (void)rename(tf, aside);
        } else {
            sleep(static_cast<unsigned int>(attempt % 32));
        }
    }
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr) {
        const int saveerrno = errno;
        printopenfds(true);
        errno = saveerrno;
        syserr("!queueup: cannot create queue temp file %s, uid=%d", tf,
               static_cast<int>(geteuid()));
    }
    return fp;
}

// writedatafile - the data file of a generated message, written through its
// body writer, which is putbody from then on
static void writedatafile(Envelope *e) {
    e->e_datafile = newstr(queuename(e, 'd'));
    FILE *dfp = opendatafile(e->e_datafile);
    if (dfp == nullptr) {
        syserr("!queueup: cannot create data temp file %s, uid=%d", e->e_datafile,
               static_cast<int>(geteuid()));
        return;  // not reached: the report ends the process
    }
    Mci mci{};
    mci.mci_out = dfp;
    mci.mci_mailer = FileMailer;
    e->e_bodywriter(&mci, e, nullptr);
    if (fflush(dfp) != 0 || ferror(dfp) || fsync(fileno(dfp)) < 0) {
        (void)unlink(e->e_datafile);
        syserr("!queueup: cannot create data temp file %s, uid=%d", e->e_datafile,
               static_cast<int>(geteuid()));
    }
    xfclose(dfp, "queueup", "dfp");
    e->e_bodywriter = putbody;
}

// putheaders - the "H" lines of e
static void putheaders(FILE *fp, Envelope *e) {
    define('g', "\201f", e);
    MailerDef queuemailer{};
    char name[] = "queue";
    char eol[] = "\n";
    queuemailer.md_name = name;
    queuemailer.md_eol = eol;
    queuemailer.md_hdrsender_rs = queuemailer.md_envsender_rs = -1;
    queuemailer.md_hdrrcpt_rs = queuemailer.md_envrcpt_rs = -1;
    Mci mci{};
    mci.mci_out = fp;
    mci.mci_mailer = &queuemailer;

    for (HeaderEntry *h = e->e_headers; h != nullptr; h = h->hd_next) {
        checkstop();
        if (h->hd_value == nullptr || h->hd_value[0] == '\0')
            continue;
        if ((h->hd_flags & HI_RESENTHDR) != 0 && (e->e_flags & EV_RESENT) == 0)
            continue;
        char buf[MAXLINE];
        const char *value = h->hd_value;
        if ((h->hd_flags & HI_CONFIGURED) != 0) {
            expand(h->hd_value, buf, sizeof buf, e);
            if (buf[0] == '\0')
                continue;
            value = buf;
        }
        fputc('H', fp);
        if ((h->hd_flags & (HI_HASCOND | HI_CONDONLY)) != 0 && !bitzerop(h->hd_mailerflags)) {
            fputc('?', fp);
            for (int c = 0; c < 128; c++)
                if (bitnset(c, h->hd_mailerflags))
                    fputc(c, fp);
            fputc('?', fp);
        }
        const bool addresses = (h->hd_flags & (HI_SENDERHDR | HI_RCPTLIST)) != 0;
        if ((h->hd_flags & HI_CONFIGURED) == 0 && addresses) {
            const bool oldstyle =
                (e->e_flags & EV_SPACELISTS) != 0 && (h->hd_flags & HI_SENDERHDR) == 0;
            FILE *traffic = TrafficLogFile;
            TrafficLogFile = nullptr;
            commaize(h, h->hd_value, oldstyle, &mci, e);
            TrafficLogFile = traffic;
        } else {
            puthdrvalue(fp, h->hd_name, value);
        }
    }
}

// putrecipients - the "E" and "R" lines of e, with their "C" lines
static void putrecipients(FILE *fp, Envelope *e, bool queueall, bool announce) {
    printctladdr(nullptr, nullptr);
    for (Address *q = e->e_errlist; q != nullptr; q = q->ad_next) {
        if ((q->ad_flags & (QDONTSEND | QFAILED)) != 0)
            continue;
        printctladdr(q, fp);
        putfield(fp, "E", q->ad_paddr);
    }
    for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next) {
        checkstop();
        const bool deferred = (q->ad_flags & QDEFERRED) != 0;
        if (!deferred && !(queueall && (q->ad_flags & (QDONTSEND | QFAILED | QDELIVERED)) == 0))
            continue;
        printctladdr(q, fp);
        putfield(fp, "R", q->ad_paddr);
        if (announce) {
            e->e_curaddr = q->ad_paddr;
            message("queued");
            if (LogLevel > 8)
                logdelivery(nullptr, nullptr, "queued", nullptr, e);
            e->e_curaddr = nullptr;
        }
        if (tTd(40, 1)) {
            printf("queueing ");
            printaddr(q, false);
        }
    }
    printctladdr(nullptr, fp);
}

// --- Forcing the queue to disk -------------------------------------------------

// QueueFlush - the state of the flushes that the processes writing the
// queue share, in the file QUEUEFLUSHFILE of the queue directory, mapped
// by each of them.  A process that needs what it wrote on disk takes a
// ticket (qf_arrived); a flush of the whole file system that starts after
// the ticket was taken covers it.  Under the file's lock, one process
// flushes for every ticket taken so far (qf_covered); those that waited
// for the lock meanwhile find their ticket covered and need no flush of
// their own.  A failed flush fails every ticket it was to cover
// (qf_failed), even when a later one succeeds: the data it lost stays lost.
struct QueueFlush {
    std::atomic<uint64_t> qf_arrived;
    std::atomic<uint64_t> qf_covered;
    std::atomic<uint64_t> qf_failed;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the flush state is shared memory");

constexpr char QUEUEFLUSHFILE[] = ".qflush";  // no queue file name begins with a dot
static QueueFlush *Flush;  // the mapped state, or null when it could not be had
static int FlushFd = -1;   // the state file, also the handle of the flushes

// openqueueflush - map the shared flush state of the queue directory; false
// when there is none to be had (the flushes are then this process's own)
static bool openqueueflush() {
    if (Flush != nullptr)
        return true;
    if (FlushFd < 0)
        FlushFd = open(QUEUEFLUSHFILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (FlushFd < 0)
        return false;
    struct stat st;
    if (fstat(FlushFd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    if (st.st_size < static_cast<off_t>(sizeof(QueueFlush)) &&
        ftruncate(FlushFd, sizeof(QueueFlush)) < 0)
        return false;
    void *mem = mmap(nullptr, sizeof(QueueFlush), PROT_READ | PROT_WRITE, MAP_SHARED, FlushFd, 0);
    if (mem == MAP_FAILED)
        return false;
    Flush = static_cast<QueueFlush *>(mem);
    return true;
}

// lockqueueflush - take (F_WRLCK) or give up (F_UNLCK) the flush lock
static bool lockqueueflush(short type) {
    struct flock lk = {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    while (fcntl(FlushFd, F_SETLKW, &lk) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

// flushqueue - force to disk everything this process wrote into the queue
// directory so far, sharing the flush with the other processes that need
// one at the same time; false (errno set) when it failed
static bool flushqueue() {
    if (!openqueueflush()) {
        int fd = FlushFd >= 0 ? FlushFd : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = syncfs(fd) == 0;
        if (fd != FlushFd) {
            const int saveerrno = errno;
            close(fd);
            errno = saveerrno;
        }
        return ok;
    }
    const uint64_t ticket = Flush->qf_arrived.fetch_add(1) + 1;
    if (!lockqueueflush(F_WRLCK))
        return false;
    // A state no sequence of flushes can leave (a damaged file) covers nothing.
    if (Flush->qf_covered.load() > Flush->qf_arrived.load() ||
        Flush->qf_failed.load() > Flush->qf_arrived.load()) {
        Flush->qf_covered.store(0);
        Flush->qf_failed.store(0);
    }
    bool ok;
    int flusherrno = EIO;
    if (Flush->qf_failed.load() >= ticket) {
        ok = false;
    } else if (Flush->qf_covered.load() >= ticket) {
        ok = true;
    } else {
        const uint64_t through = Flush->qf_arrived.load();
        ok = syncfs(FlushFd) == 0;
        if (ok) {
            Flush->qf_covered.store(through);
        } else {
            flusherrno = errno;
            Flush->qf_failed.store(through);
        }
    }
    (void)lockqueueflush(F_UNLCK);
    if (!ok)
        errno = flusherrno;
    return ok;
}

// controlfilefailed - the control file could not be written whole: the
// temporary one (tf, null when there is none) is removed, and so are the
// files of a message that was not in the queue yet (it is not accepted);
// the old control file of a queued one stays as it was.  Ends the process.
[[noreturn]] static void controlfilefailed(Envelope *e, const char *tf, const char *qf) {
    const int saveerrno = errno;
    if (tf != nullptr)
        (void)unlink(tf);
    const bool queued = (e->e_flags & EV_QUEUED) != 0;
    if (!queued) {
        (void)unlink(qf);
        if (e->e_datafile != nullptr)
            (void)unlink(e->e_datafile);
        (void)unlink(queuename(e, 'x'));
    }
    errno = saveerrno;
    if (queued)
        syserr("!452 Error writing control file %s", qf);
    syserr("!552 Error writing control file %s", qf);
    exit(EX_OSERR);  // not reached: the report ends the process
}

// reservedonly - true when lockfp is an id's control file as queuename
// made it: open, locked and still empty
static bool reservedonly(FILE *lockfp) {
    struct stat st;
    return lockfp != nullptr && fstat(fileno(lockfp), &st) == 0 && st.st_size == 0 &&
           ftell(lockfp) == 0;
}

// queueup - write e's control file: every recipient not yet done (queueall)
// or only the deferred ones; announce tells the user and the log that each
// written recipient is queued
void queueup(Envelope *e, bool queueall, bool announce) {
    const bool newid = e->e_queueid == nullptr;
    (void)queuename(e, 0);
    char tf[MAXQFNAME], qf[MAXQFNAME];
    snprintf(tf, sizeof tf, "tf%s", e->e_queueid);
    snprintf(qf, sizeof qf, "qf%s", e->e_queueid);
    if (tTd(40, 1))
        printf("\n>>>>> queueing %s%s >>>>>\n", e->e_queueid, newid ? " (new id)" : "");
    if (e->e_datafile == nullptr)
        writedatafile(e);

    // A new message's control file is written straight into the empty one
    // that holds its id, its first byte marking it unfinished until it and
    // the data file are on disk; a queued message's goes to a temporary file
    // that then takes the old one's place.  Either way a control file is
    // whole or plainly unfinished at every moment, a crash included.
    const bool direct = (e->e_flags & EV_QUEUED) == 0 && reservedonly(e->e_lockstream);
    FILE *tfp = direct ? e->e_lockstream : opentempfile(e, tf);

    // THE ENVELOPE.
    fprintf(tfp, "%c%ld\n", direct ? QF_UNFINISHED : 'P', e->e_priority);
    fprintf(tfp, "T%ld\n", static_cast<long>(e->e_created));
    if (e->e_bodykind != nullptr)
        putfield(tfp, "B", e->e_bodykind);
    putfield(tfp, "D", e->e_datafile);
    if (e->e_message != nullptr)
        putfield(tfp, "M", e->e_message);
    if ((e->e_flags & (EV_WARNED | EV_ERRORREPLY)) != 0) {
        fputc('F', tfp);
        if ((e->e_flags & EV_WARNED) != 0)
            fputc('w', tfp);
        if ((e->e_flags & EV_ERRORREPLY) != 0)
            fputc('r', tfp);
        fputc('\n', tfp);
    }
    for (char c : {'r', 's', '_'}) {
        const char *v = macvalue(c, e);
        if (v == nullptr)
            continue;
        const char prefix[3] = {'$', c, '\0'};
        putfield(tfp, prefix, v);
    }
    putfield(tfp, "S", e->e_from.ad_paddr);

    putrecipients(tfp, e, queueall, announce);
    putheaders(tfp, e);

    // ON DISK, whole, with the data file; then finished, or in place of the
    // old control file, and that on disk too.
    if (fflush(tfp) != 0 || ferror(tfp) || !flushqueue())
        controlfilefailed(e, direct ? nullptr : tf, qf);
    if (direct) {
        if (pwrite(fileno(tfp), "P", 1, 0) != 1 || !flushqueue())
            controlfilefailed(e, nullptr, qf);
    } else {
        if (rename(tf, qf) < 0) {
            const int saveerrno = errno;
            (void)unlink(tf);
            errno = saveerrno;
            syserr("!cannot rename(%s, %s), df=%s, uid=%d", tf, qf, e->e_datafile,
                   static_cast<int>(geteuid()));
        }
        if (!flushqueue()) {
            if ((e->e_flags & EV_QUEUED) != 0)
                syserr("!452 Error writing control file %s", qf);
            syserr("!552 Error writing control file %s", qf);
        }
        if (e->e_lockstream != nullptr)
            xfclose(e->e_lockstream, "queueup", "lockfp");
        e->e_lockstream = tfp;
    }

    errno = 0;
    e->e_flags |= EV_QUEUED;
    if (LogLevel > 79)
        syslog(LOG_DEBUG, "%s: queueup, qf=%s, df=%s\n", e->e_queueid, qf, e->e_datafile);
    if (tTd(40, 1))
        printf("<<<<< done queueing %s <<<<<\n\n", e->e_queueid);
}

// --- Reading the control file ------------------------------------------------

// setctluser - the controlling address of the text "user:address", or
// null for an empty text
Address *setctluser(const char *text) {
    if (text == nullptr || *text == '\0')
        return nullptr;
    const char *colon = strchr(text, ':');
    std::string user = colon != nullptr ? std::string(text, static_cast<size_t>(colon - text))
                                        : std::string(text);
    Address *a = xnew<Address>();
    const struct passwd *pw = !user.empty() ? getpwnam(user.c_str()) : nullptr;
    if (pw != nullptr) {
        a->ad_home = newstr(strcmp(pw->pw_dir, "/") == 0 ? "" : pw->pw_dir);
        a->ad_uid = static_cast<int>(pw->pw_uid);
        a->ad_gid = static_cast<int>(pw->pw_gid);
        a->ad_user = newstr(pw->pw_name);
        a->ad_flags |= QHAVEUID;
    } else {
        a->ad_user = newstr(orempty(DefUser));
    }
    a->ad_flags |= QORIGINAL;
    a->ad_mailer = LocalMailer;
    a->ad_paddr = newstr(colon != nullptr ? colon + 1 : user.c_str());
    return a;
}

// setaside - rename the control file of e to "Qf" + id, where no queue run
// looks at it again
static void setaside(Envelope *e, const char *qf) {
    char aside[MAXQFNAME];
    snprintf(aside, sizeof aside, "Qf%s", e->e_queueid);
    (void)rename(qf, aside);
}

// openqf - the locked, checked control file of e, or null
static FILE *openqf(Envelope *e, const char *qf) {
    FILE *qfp = fopen(qf, "r+e");
    if (qfp == nullptr) {
        if (tTd(40, 8))
            printf("readqf(%s): fopen failure (%s)\n", qf, errstring(errno));
        if (errno != ENOENT)
            syserr("readqf: no control file %s", qf);
        return nullptr;
    }
    if (!lockfile(fileno(qfp), qf, nullptr, LOCK_EX | LOCK_NB)) {
        if (tTd(40, 8))
            printf("readqf(%s): locked\n", qf);
        if (Verbose)
            printf("%s: locked\n", e->e_queueid);
        if (LogLevel > 19)
            syslog(LOG_DEBUG, "%s: locked", e->e_queueid);
        fclose(qfp);
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(qfp), &st) < 0) {
        if (tTd(40, 8))
            printf("readqf(%s): fstat failure (%s)\n", qf, errstring(errno));
        fclose(qfp);
        return nullptr;
    }
    if (st.st_uid != geteuid()) {
        if (LogLevel > 0)
            syslog(LOG_ALERT, "%s: bogus queue file, uid=%d, mode=%o", e->e_queueid,
                   static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode));
        if (tTd(40, 8))
            printf("readqf(%s): bogus file\n", qf);
        setaside(e, qf);
        fclose(qfp);
        return nullptr;
    }
    // An empty control file only reserved its id, and one still marked
    // unfinished was left by a process that ended while queueing a message
    // it never accepted: nobody will finish either.
    if (st.st_size == 0) {
        xunlink(qf);
        fclose(qfp);
        return nullptr;
    }
    int first = getc(qfp);
    if (first == QF_UNFINISHED) {
        if (LogLevel > 0)
            syslog(LOG_NOTICE, "%s: unfinished control file removed, message never accepted",
                   e->e_queueid);
        xunlink(qf);
        char df[MAXQFNAME];
        snprintf(df, sizeof df, "df%s", e->e_queueid);
        (void)unlink(df);
        fclose(qfp);
        return nullptr;
    }
    if (first != EOF)
        ungetc(first, qfp);
    if (st.st_nlink == 0) {
        fclose(qfp);
        return nullptr;
    }
    return qfp;
}

// readqfline - apply one logical line of a control file to e; false for a
// bad line
static bool readqfline(char *line, Envelope *e, Address **ctladdr) {
    char *rest = line + 1;
    switch (line[0]) {
    case '\0':
    case 'M':
        return true;
    case '$':
        if (rest[0] == '\0')
            return false;
        definecopy(rest[0], rest + 1, e);
        return true;
    case 'B':
        free(e->e_bodykind);
        e->e_bodykind = newstr(rest);
        return true;
    case 'C':
        *ctladdr = setctluser(rest);
        return true;
    case 'D': {
        // The data file is the message's own, in the queue directory: a
        // control file never chooses another path.
        if (strncmp(rest, "df", 2) != 0 || strcmp(rest + 2, e->e_queueid) != 0)
            return false;
        free(e->e_datafile);
        e->e_datafile = newstr(rest);
        if (e->e_datafp != nullptr)
            fclose(e->e_datafp);
        e->e_datafp = fopen(e->e_datafile, "re");
        struct stat st;
        if (e->e_datafp == nullptr || fstat(fileno(e->e_datafp), &st) < 0) {
            syserr("readqf: cannot open %s", e->e_datafile);
            e->e_size = -1;
        } else {
            e->e_size = static_cast<long>(st.st_size);
        }
        return true;
    }
    case 'E':
        (void)sendtolist(rest, *ctladdr, &e->e_errlist, e);
        return true;
    case 'F':
        for (char *p = rest; *p != '\0'; p++) {
            if (*p == 'r')
                e->e_flags |= EV_ERRORREPLY;
            else if (*p == 'w')
                e->e_flags |= EV_WARNED;
        }
        return true;
    case 'H':
        (void)chompheader(rest, false, e);
        return true;
    case 'P':
        e->e_priority = atol(rest) + WkTimeFact;
        return true;
    case 'R':
        (void)sendtolist(rest, *ctladdr, &e->e_rcptlist, e);
        return true;
    case 'S':
        setsender(rest, e, nullptr, true);
        return true;
    case 'T':
        e->e_created = static_cast<time_t>(atol(rest));
        return true;
    default:
        return false;
    }
}

// readqf - lock and read the control file of e's queue id into e; true when
// it was read, e then holding its lock
bool readqf(Envelope *e) {
    char qf[MAXQFNAME];
    snprintf(qf, sizeof qf, "qf%s", e->e_queueid);
    FILE *qfp = openqf(e, qf);
    if (qfp == nullptr)
        return false;

    e->e_lockstream = qfp;
    initsys(e);
    define('i', e->e_queueid, e);
    LineNumber = 0;
    e->e_flags |= EV_GLOBALERRS;
    OpMode = 'm';
    if (Verbose)
        printf("\nRunning %s\n", e->e_queueid);

    char buf[MAXLINE];
    char *line;
    bool anyline = false;
    Address *ctladdr = nullptr;
    FileName = qf;
    while ((line = fgetfolded(buf, sizeof buf, qfp)) != nullptr) {
        checkstop();
        anyline = true;
        if (tTd(40, 4))
            printf("+++++ %s\n", line);
        const bool ok = readqfline(line, e, &ctladdr);
        if (!ok) {
            syserr("readqf: %s: line %d: bad line \"%s\"", qf, LineNumber, line);
            if (line != buf)
                free(line);
            FileName = nullptr;
            e->e_lockstream = nullptr;
            fclose(qfp);
            setaside(e, qf);
            return false;
        }
        if (line != buf)
            free(line);
    }
    FileName = nullptr;
    if (!anyline) {
        errno = 0;
        e->e_flags |= EV_DISCARD | EV_FATALERRS | EV_ERRORREPLY;
    }
    return true;
}
