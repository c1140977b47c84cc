// queuerun.cpp - queue runs and the queue listing: the scan of the queue
// directory into a work list ordered by priority, the handling of each
// message (in a child of its own when so configured), the removal of
// message files that a crash left without their control file, and the
// listing of mailq.
//
// Error policy: a directory that cannot be read is reported through syserr
// and gives an empty list; control files that vanish or are locked are
// skipped silently (another process has them).  A queue run ends its
// process through finis; so does a message handled in a child.
#include "queue/queue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <string>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "address/map.h"
#include "delivery/deliver.h"
#include "delivery/mci.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "smtp/daemon.h"

constexpr int QUEUESIZE = 1000;      // work items kept by one scan
constexpr int QFLINESIZE = 256;      // bytes of a control-file line the scan reads
constexpr int MAXQFNAMELEN = 255;    // longest name a bogus control file is set aside as
constexpr int MAXLISTGROUPS = 16;    // supplementary groups the listing looks at
constexpr int MAXLISTBODYTYPE = 255; // characters of a body type in the listing
constexpr int MINQFDIGITS = 5;       // digits that end a control file's name
constexpr time_t ORPHANAGE = 3600;   // age of leftovers when the data-block time-out is 0

WorkItem *WorkQ;

// --- Scanning --------------------------------------------------------------------

// freeworkitem - release one work item
static void freeworkitem(WorkItem *w) {
    free(w->wi_file);
    free(w);
}

// freeworkq - release the work list
static void freeworkq() {
    while (WorkItem *w = WorkQ) {
        WorkQ = w->wi_next;
        freeworkitem(w);
    }
}

// goodqfname - true when the name is "qf", an optional one- or two-letter
// prefix of upper-case letters, and at least MINQFDIGITS digits to its end
static bool goodqfname(const char *name) {
    size_t len = strlen(name);
    size_t digits = 2;
    if (len > 4 && isupper(static_cast<unsigned char>(name[2])) &&
        isupper(static_cast<unsigned char>(name[4])))
        digits = 5;
    else if (len > 3 && isupper(static_cast<unsigned char>(name[3])))
        digits = 4;
    if (len < digits + MINQFDIGITS)
        return false;
    for (size_t i = digits; i < len; i++)
        if (!isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// setasidebogus - rename a control file whose name is bogus to "Q..."
static void setasidebogus(const char *name) {
    if (Verbose)
        printf("orderq: bogus qf name %s\n", name);
    if (LogLevel > 3)
        syslog(LOG_CRIT, "orderq: bogus qf name %s", denlstring(name, true, false));
    char aside[MAXQFNAMELEN + 1];
    snprintf(aside, sizeof aside, "%s", name);
    aside[0] = 'Q';
    (void)rename(name, aside);
}

// nextline - the next line of the control file cf into line (size bytes),
// its line end removed; the rest of a longer line is skipped.  False at
// the end of the file.
static bool nextline(char *line, int size, FILE *cf) {
    if (fgets(line, size, cf) == nullptr)
        return false;
    if (strchr(line, '\n') == nullptr) {
        int c;
        while ((c = getc(cf)) != EOF && c != '\n') {
        }
    }
    fixcrlf(line, true);
    return true;
}

// ScanInfo - what the scan reads from one control file
struct ScanInfo {
    long priority = LONG_MAX;
    time_t created = 0;
    bool sendermatch;
    bool recipientmatch;
};

// scanqf - the priority, creation time and filter matches of an open
// control file
static ScanInfo scanqf(FILE *cf) {
    ScanInfo info;
    info.sendermatch = QueueLimitSender == nullptr;
    info.recipientmatch = QueueLimitRecipient == nullptr;
    char line[QFLINESIZE];
    while (nextline(line, sizeof line, cf)) {
        switch (line[0]) {
        case 'P':
            info.priority = atol(line + 1);
            break;
        case 'T':
            info.created = static_cast<time_t>(atol(line + 1));
            break;
        case 'S':
            if (QueueLimitSender != nullptr && strcontainedin(QueueLimitSender, line + 1))
                info.sendermatch = true;
            break;
        case 'R':
            if (QueueLimitRecipient != nullptr && strcontainedin(QueueLimitRecipient, line + 1))
                info.recipientmatch = true;
            break;
        default:
            break;
        }
    }
    return info;
}

// workcmpf - the order of two work items: smaller priority first
int workcmpf(const WorkItem *a, const WorkItem *b) {
    if (a->wi_priority < b->wi_priority)
        return -1;
    if (a->wi_priority > b->wi_priority)
        return 1;
    return 0;
}

// orderq - build WorkQ from the control files of the queue directory (the
// QUEUESIZE with the smallest priorities, in priority order); returns how
// many were eligible.
// doall takes also those that the load would postpone.
int orderq(bool doall) {
    if (tTd(41, 1)) {
        printf("orderq:\n");
        if (QueueLimitId != nullptr)
            printf("\tQueueLimitId = %s\n", QueueLimitId);
        if (QueueLimitSender != nullptr)
            printf("\tQueueLimitSender = %s\n", QueueLimitSender);
        if (QueueLimitRecipient != nullptr)
            printf("\tQueueLimitRecipient = %s\n", QueueLimitRecipient);
    }
    freeworkq();
    DIR *dir = opendir(".");
    if (dir == nullptr) {
        syserr("orderq: cannot open \"%s\" as \".\"", QueueDir);
        return 0;
    }

    const auto before = [](const WorkItem *a, const WorkItem *b) { return workcmpf(a, b) < 0; };
    std::vector<WorkItem *> kept;
    int count = 0;
    while (struct dirent *d = readdir(dir)) {
        const char *name = d->d_name;
        if (name[0] != 'q' || name[1] != 'f')
            continue;
        if (QueueLimitId != nullptr && !strcontainedin(QueueLimitId, name))
            continue;
        if (!goodqfname(name)) {
            setasidebogus(name);
            continue;
        }
        FILE *cf = fopen(name, "re");
        if (cf == nullptr) {
            if (tTd(41, 2))
                printf("orderq: cannot open %s (%d)\n", name, errno);
            errno = 0;
            continue;
        }
        ScanInfo info = scanqf(cf);
        fclose(cf);
        if (!doall && shouldqueue(info.priority, info.created))
            continue;
        if (!info.sendermatch || !info.recipientmatch)
            continue;
        count++;

        // The QUEUESIZE smallest priorities are kept, the largest of them
        // on top of a heap, where a smaller one replaces it.
        if (static_cast<int>(kept.size()) >= QUEUESIZE) {
            if (info.priority >= kept.front()->wi_priority)
                continue;
            std::pop_heap(kept.begin(), kept.end(), before);
            freeworkitem(kept.back());
            kept.pop_back();
        }
        auto *w = xnew<WorkItem>();
        w->wi_file = newstr(name);
        w->wi_priority = info.priority;
        w->wi_created = info.created;
        kept.push_back(w);
        std::push_heap(kept.begin(), kept.end(), before);
    }
    closedir(dir);

    std::sort_heap(kept.begin(), kept.end(), before);
    WorkItem **tail = &WorkQ;
    for (WorkItem *w : kept) {
        if (tTd(40, 1))
            printf("%32s: pri=%ld\n", w->wi_file, w->wi_priority);
        *tail = w;
        tail = &w->wi_next;
    }
    *tail = nullptr;
    return count;
}

// --- Leftovers of a crash ------------------------------------------------------

// removeleftover - remove the data, temporary or transcript file name whose
// control file is gone, when it is older than anything a living process
// could still be writing.  The message's id is reserved first (an empty
// control file, made exclusively as a new message's is), so that no new
// message can take the id while the file goes; the reservation goes after.
static void removeleftover(const char *name, time_t oldest) {
    char qf[MAXQFNAMELEN + 1];
    snprintf(qf, sizeof qf, "qf%s", name + 2);
    int fd = open(qf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FileMode);
    if (fd < 0)
        return;  // the message has its control file, or is being created
    // Locked, the reservation is not taken for an abandoned one.
    struct stat st;
    if (lockfile(fd, qf, nullptr, LOCK_EX | LOCK_NB) && lstat(name, &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_mtime < oldest && unlink(name) == 0 && LogLevel > 0)
        syslog(LOG_NOTICE, "%s: removed %s, left without its control file", name + 2, name);
    (void)unlink(qf);
    close(fd);
}

// removeleftovers - remove the files that a crash left without their
// control file: data files, temporary control files and transcripts older
// than the data-block time-out (the longest a collecting process may leave
// its data file untouched), or an hour when that is 0
static void removeleftovers() {
    const time_t age = TimeOuts.to_datablock > 0 ? TimeOuts.to_datablock : ORPHANAGE;
    const time_t oldest = curtime() - age;
    DIR *dir = opendir(".");
    if (dir == nullptr)
        return;
    std::vector<std::string> candidates;
    while (struct dirent *d = readdir(dir)) {
        const char *name = d->d_name;
        if ((name[0] == 'd' || name[0] == 't' || name[0] == 'x') && name[1] == 'f' &&
            name[2] != '\0')
            candidates.emplace_back(name);
    }
    closedir(dir);
    // A control file set aside ("Qf") keeps its message's files for the
    // administrator.
    for (const std::string &name : candidates) {
        std::string qf = "qf" + name.substr(2);
        std::string aside = "Qf" + name.substr(2);
        struct stat st;
        if (stat(qf.c_str(), &st) < 0 && errno == ENOENT && stat(aside.c_str(), &st) < 0 &&
            errno == ENOENT)
            removeleftover(name.c_str(), oldest);
    }
    errno = 0;
}

// --- Running -----------------------------------------------------------------------

// periodicrun - the timed event of periodic queue runs
static void periodicrun(int) {
    runqueue(true);
}

// rearm - set the next periodic queue run
static void rearm() {
    if (QueueIntvl != 0)
        (void)setevent(QueueIntvl, periodicrun, 0);
}

// runqueue - run the queue once; with forkflag in a child, the parent
// setting the next periodic run and returning
void runqueue(bool forkflag) {
    CurrentLA = getla();
    if (shouldqueue(0, curtime())) {
        if (Verbose)
            printf("Skipping queue run -- load average too high\n");
        if (forkflag)
            rearm();
        return;
    }
    if (forkflag) {
        (void)catchsignal(SIGCHLD, reapchild);
        pid_t pid = dofork();
        if (pid != 0) {
            if (pid < 0)
                syserr("runqueue: cannot fork");
            else
                mci_flush(false, nullptr);  // the run's child owns the connections now
            rearm();
            return;
        }
        setsignal(SIGCHLD, SIG_DFL);
    }

    setproctitle("running queue: %s", QueueDir);
    if (LogLevel >= 70)
        syslog(LOG_DEBUG, "runqueue %s, pid=%d, forkflag=%d", QueueDir,
               static_cast<int>(getpid()), forkflag ? 1 : 0);

    // THE RUN'S ENVELOPE; its parent is the template, whose macros the
    // configuration set.
    clrdaemon();
    NoConnect = false;
    Envelope *e = newenvelope(&QueueEnvelope, &BlankEnvelope);
    e->e_flags = BlankEnvelope.e_flags;
    CurEnv = e;
    initmaps(false, e);
    removeleftovers();
    (void)orderq(false);

    // THE WORK LIST, front to back.
    while (WorkItem *w = WorkQ) {
        WorkQ = w->wi_next;
        const char *id = w->wi_file + 2;
        if (shouldqueue(w->wi_priority, w->wi_created)) {
            if (Verbose)
                printf("\nSkipping %s\n", id);
        } else {
            pid_t pid = dowork(id, ForkQueueRuns, false, e);
            errno = 0;
            if (pid != 0)
                (void)waitfor(pid);
        }
        freeworkitem(w);
    }
    e->e_queueid = nullptr;
    finis();
}

// dowork - deliver the queued message id: in a child with forkflag (its pid
// is returned; 0 when the fork failed), else in this process (0); requeue
// writes the control file again before the delivery
pid_t dowork(const char *id, bool forkflag, bool requeue, Envelope *e) {
    if (tTd(40, 1))
        printf("dowork(%s)\n", id);
    if (forkflag) {
        pid_t pid = dofork();
        if (pid < 0) {
            syserr("dowork: cannot fork");
            return 0;
        }
        if (pid > 0) {
            mci_flush(false, nullptr);  // the child owns the connections now
            return pid;
        }
    }

    // THE ENVELOPE of the queued message, which the control file fills.
    clearenvelope(e, false);
    CurEnv = e;
    e->e_flags |= EV_QUEUERUN | EV_GLOBALERRS;
    e->e_errormode = 'm';
    e->e_queueid = newstr(id);
    GrabTo = false;
    UseErrorsTo = false;
    ExitStat = EX_OK;
    if (forkflag) {
        disconnect(1, e);
        OpMode = 'm';
    }
    if (LogLevel > 76)
        syslog(LOG_DEBUG, "%s: dowork, pid=%d", e->e_queueid, static_cast<int>(getpid()));
    freeheaders(e->e_headers);
    e->e_headers = nullptr;

    if (!readqf(e)) {
        if (tTd(40, 4))
            printf("readqf(%s) failed\n", e->e_queueid);
        if (forkflag)
            exit(EX_OK);
        e->e_queueid = nullptr;
        return 0;
    }
    e->e_flags |= EV_QUEUED;
    eatheader(e, requeue);
    if (requeue)
        queueup(e, true, false);
    sendall(e, 'i');

    if (forkflag)
        finis();
    dropenvelope(e);
    e->e_queueid = nullptr;
    return 0;
}

// --- The listing --------------------------------------------------------------------

// maylistqueue - true when the caller may see the queue: root, anyone
// without restrictmailq, else a member of the queue directory's group
static bool maylistqueue() {
    if ((PrivacyFlags & PRIV_RESTRICTMAILQ) == 0 || RealUid == 0)
        return true;
    struct stat st;
    if (stat(QueueDir, &st) < 0) {
        syserr("Cannot stat %s", QueueDir);
        return false;
    }
    gid_t groups[MAXLISTGROUPS];
    int n = getgroups(MAXLISTGROUPS, groups);
    for (int i = 0; i < n; i++)
        if (groups[i] == st.st_gid)
            return true;
    return false;
}

// ListedMessage - what the listing shows of one message besides its lines
struct ListedMessage {
    char bodytype[MAXLISTBODYTYPE + 1] = "";
    char message[MAXLINE] = "";
    long size = -1;
    time_t created = 0;
    bool warned = false;
};

// printsender - the sender line of a listed message, with its status
static void printsender(const WorkItem *w, const ListedMessage &m, const char *sender) {
    char date[32];
    if (ctime_r(&m.created, date) == nullptr)
        date[0] = '\0';
    if (Verbose)
        printf("%8ld %10ld%c%.12s %.38s", m.size, w->wi_priority, m.warned ? '+' : ' ', date + 4,
               sender);
    else
        printf("%8ld %.16s %.45s", m.size, date, sender);
    if (m.message[0] != '\0' || m.bodytype[0] != '\0') {
        printf("\n    %10.10s", m.bodytype);
        if (m.message[0] != '\0')
            printf("   (%.60s)", m.message);
    }
}

// printentry - the listing of one control file
static void printentry(const WorkItem *w) {
    printf("%8s", w->wi_file + 2);
    FILE *cf = fopen(w->wi_file, "re");
    if (cf == nullptr) {
        printf(" (job completed)\n");
        errno = 0;
        return;
    }
    if (!lockfile(fileno(cf), w->wi_file, nullptr, LOCK_SH | LOCK_NB))
        printf("*");
    else if (shouldqueue(w->wi_priority, w->wi_created))
        printf("X");
    else
        printf(" ");
    errno = 0;

    ListedMessage m;
    char line[MAXLINE];
    struct stat st;
    while (nextline(line, sizeof line, cf)) {
        const char *rest = line + 1;
        switch (line[0]) {
        case 'B':
            snprintf(m.bodytype, sizeof m.bodytype, "%.*s", MAXLISTBODYTYPE, rest);
            break;
        case 'C':
            if (Verbose)
                printf("\n\t\t\t\t      (---%.34s---)", rest);
            break;
        case 'D':
            if (stat(rest, &st) == 0)
                m.size = static_cast<long>(st.st_size);
            break;
        case 'F':
            if (strchr(rest, 'w') != nullptr)
                m.warned = true;
            break;
        case 'M':
            snprintf(m.message, sizeof m.message, "%.*s", MAXLINE - 1, rest);
            break;
        case 'R':
            if (Verbose)
                printf("\n\t\t\t\t\t  %.38s", rest);
            else
                printf("\n\t\t\t\t   %.45s", rest);
            break;
        case 'S':
            printsender(w, m, rest);
            break;
        case 'T':
            m.created = static_cast<time_t>(atol(rest));
            break;
        default:
            break;
        }
    }
    if (m.created == 0)
        printf(" (no control file)");
    printf("\n");
    fclose(cf);
}

// printqueue - the queue listing on standard output
void printqueue() {
    if (!maylistqueue()) {
        usrerr("510 You are not permitted to see the queue");
        if (ExitStat == EX_OK || ExitStat == EX_TEMPFAIL)
            ExitStat = EX_NOPERM;
        return;
    }
    int count = orderq(true);
    if (count == 0) {
        printf("Mail queue is empty\n");
        return;
    }
    CurrentLA = getla();
    printf("\t\tMail Queue (%d request%s", count, count == 1 ? "" : "s");
    if (count > QUEUESIZE)
        printf(", only %d printed", QUEUESIZE);
    if (Verbose)
        printf(")\n--Q-ID-- --Size-- -Priority- ---Q-Time--- -----------Sender/Recipient-----------\n");
    else
        printf(")\n--Q-ID-- --Size-- -----Q-Time----- ------------Sender/Recipient------------\n");
    for (WorkItem *w = WorkQ; w != nullptr; w = w->wi_next)
        printentry(w);
    freeworkq();
}
