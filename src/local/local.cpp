// local.cpp - the local delivery agent, installed as
// /usr/libexec/quorvane/local and run by the MTA as the local mailer:
//
//     local [-f sender] [-s spooldir] [-w seconds] -d user...
//
// It reads the whole message from standard input into an unlinked
// temporary file in /tmp, framed for an mbox mailbox, then appends it to
// SPOOLDIR/USER (default /var/mail) of each user in turn, under a dot-lock
// and an fcntl lock waited for at most -w seconds (default 60, 0 tries
// once).  See local/mailbox.h for the rules of each step.
//
// Error policy: its output is standard error, which reaches the sender
// (the user's terminal or the message's transcript): one line "local: ..."
// per failure.  Exit status 0 when every user got the message, else the
// status of the first failure (64 usage, 67 unknown or refused user name,
// 73 a mailbox refused, 74 a read error, 75 a temporary failure, 77 another
// user's mailbox when not root).  Each user is delivered independently;
// but since the MTA sees one status, a temporary failure for one of
// several users makes it try all of them again, so the bundled
// configuration gives the agent one user per run.  SIGHUP, SIGINT, SIGQUIT
// and SIGTERM only set a flag: a lock wait or an append then ends, the
// mailbox as it was and the dot-lock removed, with status 75.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "local/mailbox.h"

static constexpr const char *DEFAULTSPOOL = "/var/mail";
static constexpr int DEFAULTLOCKWAIT = 60;   // seconds
static constexpr const char *TEMPDIR = "/tmp";  // where the message is spooled

static volatile sig_atomic_t Stop;  // the signal that asked the agent to stop

// onstop - remember a signal asking the agent to stop
static void onstop(int sig) {
    Stop = sig;
}

// setsignals - stop signals set the flag (no restart, so waits wake up);
// a file size limit and a closed pipe become error returns
static void setsignals() {
    struct sigaction sa = {};
    sa.sa_handler = onstop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaction(sig, &sa, nullptr);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

// keepstdfds - give each closed standard descriptor /dev/null, so that no
// mailbox or lock file is opened as one; false when standard input was
// closed (there is no message) or one could not be filled
static bool keepstdfds(bool *inputclosed) {
    *inputclosed = false;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == 0)
            *inputclosed = true;
        if (open("/dev/null", O_RDWR) != fd)
            return false;
    }
    return true;
}

// usage - the usage line; returns EX_USAGE
static int usage() {
    fprintf(stderr, "local: usage: local [-f sender] [-s spooldir] [-w seconds] -d user...\n");
    return EX_USAGE;
}

// parsewait - the seconds of -w, 0 to MAXLOCKWAIT; -1 when not such a number
static int parsewait(const char *s) {
    if (*s < '0' || *s > '9')
        return -1;
    char *end;
    errno = 0;
    long n = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || n > MAXLOCKWAIT)
        return -1;
    return static_cast<int>(n);
}

int main(int argc, char **argv) {
    setsignals();
    bool inputclosed;
    if (!keepstdfds(&inputclosed))
        return EX_OSERR;
    if (inputclosed) {
        fprintf(stderr, "local: standard input is closed: there is no message\n");
        return EX_IOERR;
    }

    // ARGUMENTS: the options stop at the first word that is not one, and a
    // word after -d is a user even when it begins with '-'.
    const char *sender = nullptr;
    DeliverySettings ds;
    ds.spooldir = DEFAULTSPOOL;
    ds.lockwait = DEFAULTLOCKWAIT;
    ds.stop = &Stop;
    std::vector<const char *> users;
    bool sawd = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+:f:s:w:d:")) != -1) {
        switch (c) {
        case 'f':
            if (strlen(optarg) > MAXSENDERLEN) {
                fprintf(stderr, "local: -f: sender longer than %d characters\n", MAXSENDERLEN);
                return EX_USAGE;
            }
            sender = optarg;
            break;
        case 's':
            if (*optarg == '\0' || strlen(optarg) > MAXSPOOLDIRLEN) {
                fprintf(stderr, "local: -s: spool directory empty or longer than %d characters\n",
                        MAXSPOOLDIRLEN);
                return EX_USAGE;
            }
            ds.spooldir = optarg;
            break;
        case 'w':
            ds.lockwait = parsewait(optarg);
            if (ds.lockwait < 0) {
                fprintf(stderr, "local: -w: not a number of seconds from 0 to %d: %.40s\n",
                        MAXLOCKWAIT, optarg);
                return EX_USAGE;
            }
            break;
        case 'd':
            sawd = true;
            users.push_back(optarg);
            break;
        case ':':
            fprintf(stderr, "local: option -%c needs a value\n", optopt);
            return usage();
        default:
            if (optopt > ' ' && optopt < 0x7f)
                fprintf(stderr, "local: unknown option -%c\n", optopt);
            else
                fprintf(stderr, "local: unknown option\n");
            return usage();
        }
    }
    if (!sawd)
        return usage();
    for (int i = optind; i < argc; i++)
        users.push_back(argv[i]);

    // SPOOL the message once, framed.
    MboxFramer framer;
    framer.fromline = makefromline(sender, time(nullptr));
    int spool = -1;
    off_t len = 0;
    std::string why;
    if (int st = spoolmessage(0, TEMPDIR, framer, &Stop, &spool, &len, why); st != 0) {
        fprintf(stderr, "local: %s\n", why.c_str());
        return st;
    }

    // DELIVER to each user; the first failure gives the exit status.
    int status = 0;
    for (const char *name : users) {
        MailUser user;
        why.clear();
        int st;
        if (Stop != 0) {
            why = "not delivered: the agent was stopped by a signal";
            st = EX_TEMPFAIL;
        } else {
            st = finduser(name, &user, why);
            if (st == 0)
                st = delivermailbox(ds, user, spool, len, why);
        }
        if (st == 0)
            continue;
        fprintf(stderr, "local: %s: %s\n", shownname(name).c_str(), why.c_str());
        if (status == 0)
            status = st;
        if (st == EX_OSERR)
            break;  // the ids of the process are not to be trusted any more
    }
    close(spool);
    return status;
}
