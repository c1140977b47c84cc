// mailer.cpp - mailer execution: deliver gathers the recipients that can
// share one mailer invocation, builds the argument vector from the mailer's
// template, runs the mailer program in a prepared child on a pipe (or hands
// files to mailfile), writes the message and records the one status on
// every recipient of the batch.  endmailer closes a piped mailer and waits
// for it.
//
// A network mailer ([IPC], [TCP]) speaks SMTP to the hosts of the
// recipients' host signature in turn, through the connection cache: one
// transaction per host with every recipient of the batch.  A program that
// speaks SMTP (no $u in its template) gets the same transaction on a pair
// of pipes, as does this program's own standard input and output ([LPC]).
//
// Error policy: every failure to run a mailer becomes one exit-code status
// for the whole batch, reported through giveresponse and recorded with
// markfailure; nothing here ends the process.  A mailer child leaves with
// _exit when it cannot exec.  The sender macro g refers to static storage
// while deliver runs and is cleared when it returns.
#include "delivery/deliver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include "address/parseaddr.h"
#include "config/macro.h"
#include "delivery/mci.h"
#include "delivery/usersmtp.h"
#include "message/headers.h"
#include "recipients/recipient.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/stats.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "smtp/daemon.h"

constexpr int MAXPV = 40;            // argument vector entries (and the terminator)
constexpr int MAXPVBEFOREU = 37;     // entries allowed before the recipient element
constexpr int MAXPVBATCH = 38;       // entries at which batching stops
constexpr size_t TOBUFSIZE = 768;    // the recipient text of one invocation
constexpr size_t PVELEMSIZE = 256;   // one expanded template element
constexpr int MAXMAILERENV = 100;    // environment entries of a mailer, terminator included

// The sender rewritten for the mailer of the current deliver call; macro g
// refers to it until deliver returns.
static char SenderBuf[MAXLINE];

// --- The user of a child ---------------------------------------------------------

// switchuser - in a child that acts for a user: supplementary groups of name
// (only gid when name is null), then group gid, then user uid, each checked;
// false after a report when a switch failed.  A process without the
// privilege to switch stays as it is.
bool switchuser(const char *name, uid_t uid, gid_t gid) {
    if (geteuid() != 0)
        return true;
    const int groups = name != nullptr ? initgroups(name, gid) : setgroups(1, &gid);
    if (groups < 0 || setgid(gid) < 0 || setuid(uid) < 0) {
        syserr("cannot become user %s (%d/%d)", orstr(name, "(none)"), static_cast<int>(uid),
               static_cast<int>(gid));
        return false;
    }
    return true;
}

// --- Argument vector -------------------------------------------------------------

// ArgVector - the argument vector of one invocation; entries after the
// first are private copies
struct ArgVector {
    char *av[MAXPV + 1];
    int n;
};

// addarg - append a copy of arg
static void addarg(ArgVector *pv, const char *arg) {
    pv->av[pv->n++] = newstr(arg);
    pv->av[pv->n] = nullptr;
}

// freeargs - release the copies of pv
static void freeargs(ArgVector *pv) {
    for (int i = 1; i < pv->n; i++)
        free(pv->av[i]);
    pv->n = 0;
}

// addexpanded - append the expansion of template element text
static void addexpanded(ArgVector *pv, const char *text, Envelope *e) {
    char buf[PVELEMSIZE];
    expand(text, buf, sizeof buf, e);
    addarg(pv, buf);
}

// isuserelement - true for the template element that holds $u
static bool isuserelement(const char *text) {
    return strstr(text, "\201u") != nullptr;
}

// --- Opening and closing a program mailer ------------------------------------------

// mailerenv - the environment of a mailer: AGENT, then this program's TZ,
// ISP and SYSTYPE entries
static void mailerenv(char **env) {
    int n = 0;
    env[n++] = const_cast<char *>("AGENT=quorvane");
    for (char **ep = environ; ep != nullptr && *ep != nullptr && n < MAXMAILERENV - 1; ep++) {
        if (strncmp(*ep, "TZ=", 3) == 0 || strncmp(*ep, "ISP=", 4) == 0 ||
            strncmp(*ep, "SYSTYPE=", 8) == 0)
            env[n++] = *ep;
    }
    env[n] = nullptr;
}

// execmailer - the mailer child: user, directory, descriptors, environment
// and session, then exec; never returns.  frommailer is the pipe that
// carries the replies of a mailer speaking SMTP, -1 for any other.
[[noreturn]] static void execmailer(MailerDef *m, char **pv, int tomailer, int frommailer,
                                    Address *ctladdr, Envelope *e) {
    QuickAbort = false;  // errors here end this child, never unwind it

    // LOCK AND SIGNALS.
    if (e->e_lockstream != nullptr)
        (void)close(fileno(e->e_lockstream));
    (void)setsignal(SIGINT, SIG_IGN);
    (void)setsignal(SIGHUP, SIG_IGN);
    (void)setsignal(SIGTERM, SIG_DFL);
    (void)setsignal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);

    // USER: the control address's, else the default user; flag S keeps ours.
    if (!bitnset('S', m->md_flags)) {
        bool ok = ctladdr != nullptr && ctladdr->ad_uid != 0
                      ? switchuser(orstr(ctladdr->ad_ruser, ctladdr->ad_user),
                                   static_cast<uid_t>(ctladdr->ad_uid),
                                   static_cast<gid_t>(ctladdr->ad_gid))
                      : switchuser(DefUser, DefUid, DefGid);
        if (!ok)
            _exit(EX_OSERR);
    }
    if (tTd(11, 2))
        printf("openmailer: running as r/euid=%d/%d\n", static_cast<int>(getuid()),
               static_cast<int>(geteuid()));

    // DIRECTORY: the first element of D= that expands and can be entered.
    if (m->md_execdir != nullptr) {
        char dirs[MAXLINE];
        snprintf(dirs, sizeof dirs, "%s", m->md_execdir);
        for (char *dir = strtok(dirs, ":"); dir != nullptr; dir = strtok(nullptr, ":")) {
            char buf[MAXLINE];
            expand(dir, buf, sizeof buf, e);
            if (tTd(11, 20))
                printf("openmailer: trydir %s\n", buf);
            if (buf[0] != '\0' && chdir(buf) >= 0)
                break;
        }
    }

    // DESCRIPTORS: output to our reply pipe for a mailer speaking SMTP,
    // else to the transcript where nobody watches; error output with it,
    // input from our pipe.
    if (frommailer >= 0) {
        if (dup2(frommailer, STDOUT_FILENO) < 0) {
            syserr("%s... openmailer(%s): cannot dup pipe %d for stdout", orempty(e->e_curaddr),
                   m->md_name, frommailer);
            _exit(EX_OSERR);
        }
    } else if (smtprunmode() || HoldErrs || DisConnected) {
        if (e->e_transcript == nullptr || dup2(fileno(e->e_transcript), STDOUT_FILENO) < 0) {
            syserr("%s... openmailer(%s): cannot dup xscript %d for stdout",
                   orempty(e->e_curaddr), m->md_name,
                   e->e_transcript != nullptr ? fileno(e->e_transcript) : -1);
            _exit(EX_OSERR);
        }
    }
    if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
        syserr("%s... openmailer(%s): cannot dup stdout for stderr", orempty(e->e_curaddr),
               m->md_name);
        _exit(EX_OSERR);
    }
    if (dup2(tomailer, STDIN_FILENO) < 0) {
        syserr("%s... openmailer(%s): cannot dup pipe %d for stdin", orempty(e->e_curaddr),
               m->md_name, tomailer);
        _exit(EX_OSERR);
    }
    for (int fd = 3; fd < DtableSize; fd++) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0)
            (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }

    // ENVIRONMENT, SESSION, EXEC.
    char *env[MAXMAILERENV];
    mailerenv(env);
    (void)setsid();
    execve(m->md_path, pv, env);
    const int saveerrno = errno;
    syserr("Cannot exec %s", m->md_path);
    fflush(stdout);
    _exit(m == LocalMailer || transienterror(saveerrno) ? EX_OSERR : EX_UNAVAILABLE);
}

// openprogram - run the mailer program with the argument vector pv on a
// pipe, and a second one for its replies when it is clever (speaks SMTP);
// the connection record, or null with *stat set
static Mci *openprogram(MailerDef *m, char **pv, bool clever, Address *ctladdr, Envelope *e,
                        int *stat) {
    if (TrafficLogFile != nullptr) {
        fprintf(TrafficLogFile, "%05d === EXEC", static_cast<int>(getpid()));
        for (char **av = pv; *av != nullptr; av++)
            fprintf(TrafficLogFile, " %s", *av);
        fprintf(TrafficLogFile, "\n");
    }

    // The pipes are close-on-exec, so that no later child holds them open.
    int tomailer[2];
    int frommailer[2] = {-1, -1};
    if (pipe2(tomailer, O_CLOEXEC) < 0) {
        syserr("%s... openmailer(%s): pipe (to mailer)", orempty(e->e_curaddr), m->md_name);
        if (tTd(11, 1))
            printf("openmailer: NULL\n");
        *stat = EX_OSERR;
        return nullptr;
    }
    if (clever && pipe2(frommailer, O_CLOEXEC) < 0) {
        syserr("%s... openmailer(%s): pipe (from mailer)", orempty(e->e_curaddr), m->md_name);
        close(tomailer[0]);
        close(tomailer[1]);
        if (tTd(11, 1))
            printf("openmailer: NULL\n");
        *stat = EX_OSERR;
        return nullptr;
    }
    const auto closepipes = [&] {
        const int fds[] = {tomailer[0], tomailer[1], frommailer[0], frommailer[1]};
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    };

    // dofork flushes every stream first, the transcript among them.
    (void)setsignal(SIGCHLD, SIG_DFL);
    const pid_t pid = dofork();
    if (pid < 0) {
        syserr("%s... openmailer(%s): cannot fork", orempty(e->e_curaddr), m->md_name);
        closepipes();
        *stat = EX_OSERR;
        return nullptr;
    }
    if (pid == 0)
        execmailer(m, pv, tomailer[0], frommailer[1], ctladdr, e);

    close(tomailer[0]);
    if (frommailer[1] >= 0)
        close(frommailer[1]);
    Mci *mci = xnew<Mci>();
    mci->mci_mailer = m;
    mci->mci_state = clever ? MCI_OPENING : MCI_OPEN;
    mci->mci_pid = pid;
    mci->mci_out = fdopen(tomailer[1], "w");
    if (mci->mci_out == nullptr) {
        syserr("deliver: cannot create mailer output channel, fd=%d", tomailer[1]);
        close(tomailer[1]);
        if (frommailer[0] >= 0)
            close(frommailer[0]);
        (void)waitfor(pid);
        free(mci);
        *stat = EX_OSERR;
        return nullptr;
    }
    if (!clever) {
        mci->mci_flags = MCF_TEMP;
        return mci;
    }
    mci->mci_in = fdopen(frommailer[0], "r");
    if (mci->mci_in == nullptr) {
        syserr("deliver: cannot create mailer input channel, fd=%d", frommailer[0]);
        close(frommailer[0]);
        fclose(mci->mci_out);
        (void)waitfor(pid);
        free(mci);
        *stat = EX_OSERR;
        return nullptr;
    }
    return mci;
}

// openloopback - the connection of the [LPC] mailer: this program's own
// standard input and output
static Mci *openloopback(MailerDef *m, bool clever) {
    Mci *mci = xnew<Mci>();
    mci->mci_mailer = m;
    mci->mci_state = clever ? MCI_OPENING : MCI_OPEN;
    mci->mci_in = stdin;
    mci->mci_out = stdout;
    mci->mci_flags = MCF_TEMP;
    return mci;
}

// closestream - close one stream of a mailer connection; the standard
// streams of the loop-back mailer are only flushed
static void closestream(FILE *fp, MailerDef *m, const char *which) {
    if (fp == nullptr)
        return;
    if (fp == stdin || fp == stdout)
        fflush(fp);
    else
        xfclose(fp, m->md_name, which);
}

// endmailer - close a piped mailer's streams and wait for it; its exit code
int endmailer(Mci *mci, Envelope *e, char **argv) {
    MailerDef *m = mci->mci_mailer;
    closestream(mci->mci_in, m, "mci_in");
    closestream(mci->mci_out, m, "mci_out");
    mci->mci_in = nullptr;
    mci->mci_out = nullptr;
    mci->mci_state = MCI_CLOSED;
    if (mci->mci_pid == 0)
        return EX_OK;

    const int status = waitfor(mci->mci_pid);
    if (status == -1) {
        syserr("endmailer %s: wait", argv != nullptr ? argv[0] : m->md_name);
        return EX_SOFTWARE;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);

    syserr("451 mailer %s died with signal %o", m->md_name, static_cast<unsigned>(status));
    if (argv != nullptr && e->e_transcript != nullptr) {
        fprintf(e->e_transcript, "Arguments:");
        for (char **av = argv; *av != nullptr; av++)
            fprintf(e->e_transcript, " %s", *av);
        fprintf(e->e_transcript, "\n");
    }
    ExitStat = EX_TEMPFAIL;
    return EX_TEMPFAIL;
}

// --- deliver --------------------------------------------------------------------

// skipped - true for a recipient that no mailer is to be run for
static bool skipped(const Address *q) {
    return (q->ad_flags & (QDONTSEND | QFAILED | QDEFERRED)) != 0;
}

// queueexpensive - with NoConnect, mark every recipient of the expensive
// mailer m from first on for the queue instead of connecting
static void queueexpensive(Envelope *e, Address *first, MailerDef *m) {
    for (Address *q = first; q != nullptr; q = q->ad_next) {
        if (skipped(q) || q->ad_mailer != m)
            continue;
        q->ad_flags |= QDEFERRED;
        e->e_curaddr = q->ad_paddr;
        message("queued");
        if (LogLevel > 8)
            logdelivery(m, nullptr, "queued", nullptr, e);
    }
    e->e_curaddr = nullptr;
}

// The state of one deliver call while it gathers its batch.
struct Batch {
    MailerDef *m;
    ArgVector pv;
    int userelement;       // index in md_argv of the $u element, or -1 (clever)
    char tobuf[TOBUFSIZE];  // ",addr,addr..."
    Address *chain;        // batched recipients, newest first
    Address *ctladdr;      // whose user a program or file runs as
    Mci *mci;              // the connection the batch went through, or null
};

// senderargs - entry 0, the sender options and the elements before $u; false
// (after the report) when they overflow the vector
static bool senderargs(Batch *b, Envelope *e) {
    MailerDef *m = b->m;
    b->pv.n = 0;
    b->pv.av[b->pv.n++] = m->md_argv[0];
    b->pv.av[b->pv.n] = nullptr;
    if (FromFlag && (bitnset('f', m->md_flags) || bitnset('r', m->md_flags))) {
        addarg(&b->pv, bitnset('f', m->md_flags) ? "-f" : "-r");
        addarg(&b->pv, SenderBuf);
    }
    b->userelement = -1;
    for (int i = 1; m->md_argv[i] != nullptr; i++) {
        if (isuserelement(m->md_argv[i])) {
            b->userelement = i;
            break;
        }
        addexpanded(&b->pv, m->md_argv[i], e);
        if (b->pv.n >= MAXPVBEFOREU) {
            syserr("554 Too many parameters to %s before $u", b->pv.av[0]);
            return false;
        }
    }
    return true;
}

// addrecipient - check one recipient that may join the batch and add it (or
// deliver it at once to its file); false when the batch is full
static bool addrecipient(Batch *b, Address *to, Envelope *e) {
    MailerDef *m = b->m;
    if (tTd(10, 1)) {
        printf("\nsend to ");
        printaddr(to, false);
    }
    if (m == ProgMailer || m == FileMailer)
        b->ctladdr = getctladdr(to);
    char *user = to->ad_user;
    e->e_curaddr = to->ad_paddr;
    to->ad_flags |= QDONTSEND;
    if (tTd(10, 5)) {
        printf("deliver: QDONTSEND ");
        printaddr(to, false);
    }

    // SIZE LIMIT AND SITE POLICY.
    if (m->md_maxsize > 0 && e->e_size > m->md_maxsize) {
        NoReturn = true;
        usrerr("552 Message is too large; %ld bytes max", m->md_maxsize);
        giveresponse(EX_UNAVAILABLE, m, nullptr, b->ctladdr, e);
        return true;
    }
    if (int stat = checkcompat(to, e); stat != EX_OK) {
        markfailure(e, to, stat);
        giveresponse(stat, m, nullptr, b->ctladdr, e);
        return true;
    }
    if (bitnset('s', m->md_flags)) {
        stripquotes(user);
        stripquotes(to->ad_host);
    }
    if (m == ProgMailer && *user == '|')
        user++;
    if ((to->ad_flags & (QFAILED | QDEFERRED)) != 0)
        return true;
    markstats(e, to);

    // FILES are written one recipient at a time.  A failure is recorded on
    // the recipient, so that a temporary one keeps it for a later try.
    if (m == FileMailer) {
        const int stat = mailfile(user, b->ctladdr, e);
        giveresponse(stat, m, nullptr, b->ctladdr, e);
        if (stat == EX_OK)
            to->ad_flags |= QDELIVERED;
        else
            markfailure(e, to, stat);
        return true;
    }

    // INTO THE BATCH.
    to->ad_sendlink = b->chain;
    b->chain = to;
    size_t len = strlen(b->tobuf);
    snprintf(b->tobuf + len, sizeof b->tobuf - len, ",%s", to->ad_paddr);
    define('u', user, e);
    const char *home = to->ad_home;
    if (home == nullptr && b->ctladdr != nullptr)
        home = b->ctladdr->ad_home;
    define('z', home, e);
    if (b->userelement >= 0) {
        addexpanded(&b->pv, m->md_argv[b->userelement], e);
        if (b->pv.n >= MAXPVBATCH)
            return false;
    }
    return true;
}

// gather - the recipients from first on that share the invocation
static void gather(Batch *b, Address *first, const char *host, Envelope *e) {
    MailerDef *m = b->m;
    const char *sig = hostsignature(m, host, e);
    for (Address *to = first; to != nullptr; to = to->ad_next) {
        checkstop();
        if (b->tobuf[0] != '\0' && !bitnset('m', m->md_flags))
            break;
        if (skipped(to) || to->ad_mailer != m ||
            strcmp(hostsignature(to->ad_mailer, orempty(to->ad_host), e), sig) != 0)
            continue;
        if (strlen(to->ad_paddr) + strlen(b->tobuf) + 2 > TOBUFSIZE)
            break;
        if (!addrecipient(b, to, e))
            break;
    }
}

// trailingargs - the template elements after $u
static void trailingargs(Batch *b, Envelope *e) {
    MailerDef *m = b->m;
    if (b->userelement < 0)
        return;
    for (int i = b->userelement + 1; m->md_argv[i] != nullptr; i++) {
        if (b->pv.n >= MAXPV) {
            syserr("554 deliver: pv overflow after $u for %s", b->pv.av[0]);
            break;
        }
        addexpanded(&b->pv, m->md_argv[i], e);
    }
}

// --- Network mailers -------------------------------------------------------------

constexpr size_t MAXHOSTNAME = 255;  // longest host name tried

// sendsmtp - one SMTP transaction for the batch on the open connection
// mci: every recipient offered, the message sent when one was accepted;
// the status.  A refused recipient is recorded on its own; the recipient
// text ends up listing those accepted.
static int sendsmtp(Batch *b, Mci *mci, Envelope *e) {
    MailerDef *m = b->m;
    int stat = smtpmailfrom(m, mci, e);
    if (stat == EX_OK) {
        b->tobuf[0] = '\0';
        for (Address *to = b->chain; to != nullptr; to = to->ad_sendlink) {
            e->e_curaddr = to->ad_paddr;
            const int rstat = smtprcpt(to, m, mci, e);
            if (rstat != EX_OK) {
                markfailure(e, to, rstat);
                giveresponse(rstat, m, mci, b->ctladdr, e);
                continue;
            }
            size_t len = strlen(b->tobuf);
            snprintf(b->tobuf + len, sizeof b->tobuf - len, ",%s", to->ad_paddr);
        }
        if (b->tobuf[0] == '\0') {
            e->e_curaddr = nullptr;
            if ((mci->mci_flags & MCF_CACHED) != 0 && mci->mci_state == MCI_ACTIVE)
                smtprset(m, mci, e);
        } else {
            e->e_curaddr = b->tobuf + 1;
            stat = smtpdata(m, mci, e);
        }
    }
    if ((mci->mci_flags & MCF_CACHED) == 0 && mci->mci_state != MCI_CLOSED)
        (void)smtpquit(m, mci, e);
    return stat;
}

// unusable - the status of a connection that did not come open, with the
// errors of its attempt restored
static int unusable(Mci *mci, const char *sig) {
    int stat = mci->mci_exitstat;
    errno = mci->mci_errno;
    h_errno = mci->mci_herrno;
    if (stat == EX_OK) {
        syserr("554 deliver: rcode=%d, mci_state=%d, sig=%s", stat, mci->mci_state, sig);
        stat = EX_SOFTWARE;
    }
    return stat;
}

// greet - smtpinit on the connection of a mailer that speaks SMTP; whether
// it came open
static bool greet(MailerDef *m, Mci *mci, Envelope *e) {
    smtpinit(m, mci, e);
    if (tTd(11, 1)) {
        printf("openmailer: ");
        mci_dump(mci, false);
    }
    return mci->mci_state == MCI_OPEN;
}

// opennetwork - the record of host for mailer m with a connection: the
// cached one, or a new one made now; the record stays closed (*stat set)
// when the host failed before in this process or cannot be reached.  Null
// only for a mailer the cache cannot take.
static Mci *opennetwork(const char *host, int port, MailerDef *m, Envelope *e, int *stat) {
    Mci *mci = mci_get(host, m);
    if (mci == nullptr) {
        *stat = EX_SOFTWARE;
        return nullptr;
    }
    if (mci->mci_state != MCI_CLOSED) {
        if (tTd(11, 1)) {
            printf("openmailer: ");
            mci_dump(mci, false);
        }
        CurHostName = mci->mci_host;
        return mci;
    }
    mci->mci_mailer = m;
    if (mci->mci_exitstat != EX_OK) {  // failed earlier in this process
        *stat = mci->mci_exitstat;
        return mci;
    }

    setproctitle("%s %s: %s", orstr(e->e_queueid, "NOQUEUE"), host, "user open");
    message("Connecting to %s (%s)...", host, m->md_name);
    const int rc = makeconnection(host, port, mci, bitnset('R', m->md_flags));
    mci->mci_exitstat = static_cast<int16_t>(rc);
    mci->mci_errno = static_cast<int16_t>(errno);
    mci->mci_herrno = static_cast<int16_t>(h_errno);
    if (rc != EX_OK) {
        if (tTd(11, 1))
            printf("openmailer: makeconnection => stat=%d, errno=%d\n", rc, errno);
        if (ExitStat == EX_OK || ExitStat == EX_TEMPFAIL)
            ExitStat = rc;
        *stat = rc;
        return mci;
    }
    mci->mci_state = MCI_OPENING;
    mci_cache(mci);
    if (TrafficLogFile != nullptr)
        fprintf(TrafficLogFile, "%05d == CONNECT %s\n", static_cast<int>(getpid()), host);
    return mci;
}

// sendnetwork - the batch by SMTP to the hosts of its signature, one after
// the other until one takes it; the status
static int sendnetwork(Batch *b, Envelope *e) {
    MailerDef *m = b->m;
    char **pv = b->pv.av;
    if (pv[1] == nullptr || pv[1][0] == '\0') {
        syserr("null host name for %s mailer", m->md_path);
        return EX_CONFIG;
    }
    CurHostName = pv[1];
    const char *sig = hostsignature(m, pv[1], e);
    if (sig == nullptr || sig[0] == '\0') {
        syserr("null host signature for %s", pv[1]);
        return EX_CONFIG;
    }
    if (b->userelement >= 0) {
        syserr("554 non-clever IPC");
        return EX_CONFIG;
    }
    const int port = pv[2] != nullptr ? atoi(pv[2]) : 0;

    // The host tried stays named (CurHostName) after the call.
    static char host[MAXHOSTNAME + 1];
    int stat = EX_OK;
    bool anyhost = false;
    for (const char *p = sig; *p != '\0';) {
        if (*p == ':') {
            syserr("deliver: null host name in signature");
            p++;
            continue;
        }
        const size_t len = strcspn(p, ":");
        snprintf(host, sizeof host, "%.*s", static_cast<int>(len < MAXHOSTNAME ? len : MAXHOSTNAME), p);
        p += len;
        if (*p == ':')
            p++;
        anyhost = true;
        CurHostName = host;

        // The batch is reported with the last record tried, failed or not.
        Mci *mci = opennetwork(host, port, m, e, &stat);
        if (mci == nullptr)
            continue;
        b->mci = mci;
        if (mci->mci_state == MCI_CLOSED)
            continue;
        if (!greet(m, mci, e)) {
            stat = unusable(mci, sig);
            if (stat == EX_TEMPFAIL && *p != '\0')
                continue;
            break;
        }
        stat = sendsmtp(b, mci, e);
        if (stat != EX_OK && *p != '\0')
            continue;
        break;
    }
    if (!anyhost) {
        syserr("deliver: no host name");
        stat = EX_OSERR;
    }
    return stat;
}

// sendmessage - run the mailer of the batch and write the message to it;
// the status
static int sendmessage(Batch *b, Envelope *e) {
    MailerDef *m = b->m;
    if (tTd(11, 1)) {
        printf("openmailer:");
        printav(b->pv.av);
    }
    errno = 0;
    CurHostName = m->md_path;
    SmtpPhase = nullptr;
    char where[MAXLINE];
    snprintf(where, sizeof where, "%s... openmailer(%s)", orempty(e->e_curaddr), m->md_name);
    checkfd012(where);

    if (strcmp(m->md_path, "[IPC]") == 0 || strcmp(m->md_path, "[TCP]") == 0)
        return sendnetwork(b, e);

    int stat = EX_OK;
    const bool clever = b->userelement < 0;
    Mci *mci = strcmp(m->md_path, "[LPC]") == 0
                   ? openloopback(m, clever)
                   : openprogram(m, b->pv.av, clever, b->ctladdr, e, &stat);
    if (mci == nullptr)
        return stat;
    if (tTd(11, 1))
        printf("openmailer: pid=%d\n", static_cast<int>(mci->mci_pid));

    // A mailer speaking SMTP on pipes: one transaction, then QUIT (the
    // record is never cached), which reaps the program.
    if (clever) {
        stat = greet(m, mci, e) ? sendsmtp(b, mci, e) : unusable(mci, m->md_path);
        free(mci);
        return stat;
    }

    char empty[1] = "";
    putfromline(mci, e);
    (e->e_headerwriter != nullptr ? e->e_headerwriter : putheader)(mci, e);
    putline(empty, mci);
    (e->e_bodywriter != nullptr ? e->e_bodywriter : putbody)(mci, e, nullptr);
    stat = endmailer(mci, e, b->pv.av);
    free(mci);
    return stat;
}

// finishbatch - report the status once for the batch and record it on each
// of its recipients
static void finishbatch(Batch *b, int stat, Envelope *e) {
    MailerDef *m = b->m;
    if (b->tobuf[0] != '\0')
        giveresponse(stat, m, b->mci, b->ctladdr, e);
    for (Address *to = b->chain; to != nullptr; to = to->ad_sendlink) {
        // A recipient that the server refused on its own was recorded then.
        if ((to->ad_flags & (QFAILED | QDEFERRED)) != 0)
            continue;
        if (stat != EX_OK) {
            markfailure(e, to, stat);
            continue;
        }
        to->ad_flags |= QDELIVERED;
        e->e_sentcount++;
        if (e->e_receiptaddr != nullptr && bitnset('l', m->md_flags) && e->e_transcript != nullptr)
            fprintf(e->e_transcript, "%s... Successfully delivered\n", to->ad_paddr);
    }
}

// deliver - one mailer invocation for first and every later recipient that
// can share it; the exit-code status, -1 when the argument template
// overflows before $u
int deliver(Envelope *e, Address *first) {
    errno = 0;
    if (skipped(first))
        return EX_OK;
    if (smtprunmode()) {
        if ((_res.options & RES_INIT) == 0)
            (void)res_init();
        _res.retrans = 30;
        _res.retry = 2;
    }

    MailerDef *m = first->ad_mailer;
    const char *host = orempty(first->ad_host);
    CurEnv = e;
    free(e->e_statustext);
    e->e_statustext = nullptr;
    SmtpError[0] = '\0';
    if (tTd(10, 1))
        printf("\n--deliver, id=%s, mailer=%s, host=`%s', first user=`%s'\n",
               orstr(e->e_queueid, "NOQUEUE"), m->md_name, host, first->ad_user);
    if (tTd(10, 100))
        printopenfds(false);

    if (NoConnect && bitnset('e', m->md_flags) && !Verbose) {
        queueexpensive(e, first, m);
        return EX_OK;
    }

    // SENDER for this mailer, and the arguments before the recipients.
    int rstat = EX_OK;
    snprintf(SenderBuf, sizeof SenderBuf, "%s",
             remotename(e->e_from.ad_paddr, m, PA_SENDER | PA_CANONICAL, &rstat, e));
    define('g', SenderBuf, e);
    define('h', host, e);
    Errors = 0;

    Batch b{};
    b.m = m;
    if (!senderargs(&b, e)) {
        freeargs(&b.pv);
        define('g', nullptr, e);
        return -1;
    }

    // BATCH the recipients that share the invocation.
    e->e_curaddr = b.tobuf;
    gather(&b, first, host, e);
    if (b.tobuf[0] == '\0') {
        freeargs(&b.pv);
        e->e_curaddr = nullptr;
        define('g', nullptr, e);
        return EX_OK;
    }
    e->e_curaddr = b.tobuf + 1;
    trailingargs(&b, e);
    if (b.ctladdr == nullptr && m != ProgMailer && (e->e_from.ad_flags & QHAVEUID) != 0)
        b.ctladdr = &e->e_from;

    // SEND, then record the status.
    int stat;
    {
        const FullNamesOnly fullnames;
        stat = sendmessage(&b, e);
    }
    if (stat == EX_OK && e->e_receiptaddr != nullptr && bitnset('l', m->md_flags))
        e->e_flags |= EV_RECEIPT;
    finishbatch(&b, stat, e);

    char where[MAXLINE];
    snprintf(where, sizeof where, "%s... end of deliver(%s)", orstr(e->e_curaddr, "NO-TO-LIST"),
             m->md_name);
    checkfd012(where);
    freeargs(&b.pv);
    e->e_curaddr = nullptr;  // the recipient text lives only during the call
    errno = 0;
    define('g', nullptr, e);
    return stat;
}
