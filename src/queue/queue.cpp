// queue.cpp - queue ids and the files of the queue directory.  An id is
// claimed by creating its control file "qf" + id exclusively and locking it;
// the process then holds that lock until it gives the message up.  The
// working directory is the queue directory, so every name is relative.
//
// Error policy: a control file that cannot be created, or no free id left,
// is reported through syserr and ends the process (69 and 71); a queue id
// too long for a file name is a fatal syserr.  queuename returns static
// storage valid until its next call.
#include "queue/queue.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include "config/macro.h"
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

        int fd = open(qf, O_WRONLY | O_CREAT | O_EXCL, FileMode);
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
    if (!tTd(51, 104))
        xunlink(queuename(e, 'x'));
}
