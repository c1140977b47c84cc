// main.cpp - the program driver: the command line, the start-up sequence,
// the run modes, the address test dialogue and the end of a process
// (finis, the operator signals, detaching and the state dump).
// Errors are reported through the reporting family; the early exits of the
// start-up and finis end the process.  The operator signals are deferred:
// intsig and sigusr1 run at the program's wait points, not in a handler.
#include "driver/main.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/nameser.h>
#include <pwd.h>
#include <resolv.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/convtime.h"
#include "config/macro.h"
#include "address/map.h"
#include "address/parseaddr.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "message/arpadate.h"
#include "message/collect.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/sysexits.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "delivery/deliver.h"
#include "delivery/mci.h"
#include "queue/queue.h"
#include "recipients/recipient.h"
#include "smtp/daemon.h"
#include "smtp/srvrsmtp.h"

// Program driver globals.
char OpMode;
uid_t RealUid;
gid_t RealGid;
char RealUserName[MAXNAME];
char *CommandLineArgs;
char **Argv;
char *LastArgv;
char *UserEnviron[MAXUSERENVIRON + 2];
int DtableSize;
mode_t OldUmask;
bool FromFlag;
char *FullName;
bool GrabTo;
bool NoAlias;
char *ConfFile;
FILE *TrafficLogFile;
time_t QueueIntvl;
char *QueueLimitId;
char *QueueLimitRecipient;
char *QueueLimitSender;
char *MyHostName;
FILE *InChannel;
FILE *OutChannel;
bool DisConnected;
const char *CurHostName;
char *RealHostName;
const char *SmtpPhase;

// Core records.
Envelope BlankEnvelope;
Envelope MainEnvelope;
Envelope QueueEnvelope;
Envelope *CurEnv = &BlankEnvelope;
Address NullAddress;
MailerDef *Mailer[MAXMAILERS + 1];
int NextMailer;
MailerDef *LocalMailer;
MailerDef *ProgMailer;
MailerDef *FileMailer;
MailerDef *InclMailer;

// Start-up state local to the driver.
static bool queuemode;        // a -q flag was seen
static bool safecf = true;    // the configuration file is trusted
static bool warn_C_flag;      // -C was used by a non-superuser
static char *from;            // the sender given with -f or -r

// The flags of the command line; a colon marks a flag that takes a value.
// The leading "+" stops the parser at the first word that is not a flag.
static const char OPTIONS[] = "+B:b:C:cd:e:F:f:h:Iimno:p:q:r:sTtvX:";

constexpr int HOSTBUFSIZE = 64;     // the host's canonical name
constexpr int MAXMYHOSTNAME = 62;   // MyHostName, from macro j
constexpr int MAXCONFIGLEVEL = 5;   // highest configuration level understood
constexpr int AUTHWARNHOSTSIZE = 48;  // host name of authentication warnings
constexpr int AUTHWARNBUFSIZE = 2048;  // text of one authentication warning
constexpr int MAXPROTOTEXT = 255;   // protocol and host of -p
constexpr int DUMPSTATE_RULESET = 89;  // site hook of the state dump

// takesvalue - true when flag letter c takes a value
static bool takesvalue(int c) {
    const char *p = strchr(OPTIONS + 1, c);
    return c != ':' && p != nullptr && p[1] == ':';
}

// argfixup - supply the values that -C, -q and -d may leave out
void argfixup(int argc, char **argv) {
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            break;
        int c = arg[1];
        if (c == '\0' || !takesvalue(c) || arg[2] != '\0')
            continue;
        if (c != 'd' && i + 1 < argc && argv[i + 1][0] != '-') {
            i++;  // the next word is the value
            continue;
        }
        if (c == 'C')
            argv[i] = newstr("-Cquorvane.cf");
        else if (c == 'q')
            argv[i] = newstr("-q0");
        else if (c == 'd')
            argv[i] = newstr("-d0-99.1");
    }
}

// giveupprivileges - group, then user, to the real ids; a failure is fatal
static void giveupprivileges() {
    if (setgid(RealGid) < 0)
        syserr("!cannot setgid(%d)", (int)RealGid);
    if (setuid(RealUid) < 0)
        syserr("!cannot setuid(%d)", (int)RealUid);
}

// finis - end the process with ExitStat; a deferral counts as success
void finis() {
    if (tTd(2, 1))
        printf("\n====finis: stat %d e_flags %o, e_id=%s\n", ExitStat, CurEnv->e_flags,
               CurEnv->e_queueid == nullptr ? "NOQUEUE" : CurEnv->e_queueid);
    if (tTd(2, 9))
        printopenfds(false);

    CurEnv->e_curaddr = nullptr;
    dropenvelope(CurEnv);
    mci_flush(true, nullptr);
    if (LogLevel > 78)
        syslog(LOG_DEBUG, "finis, pid=%d", (int)getpid());
    if (ExitStat == EX_TEMPFAIL)
        ExitStat = EX_OK;
    if (setuid(RealUid) < 0)
        syslog(LOG_CRIT, "finis: cannot setuid(%d)", (int)RealUid);
    smtpend(ExitStat);
    exit(ExitStat);
}

// intsig - an operator's interrupt: leave the message in the queue,
// unlocked, for a later run
void intsig(int) {
    FileName = nullptr;
    unlockqueue(CurEnv);
    if (setuid(RealUid) < 0)
        syslog(LOG_CRIT, "intsig: cannot setuid(%d)", (int)RealUid);
    exit(EX_OK);
}

// sigusr1 - the operator asks for the state dump
void sigusr1(int) {
    dumpstate("user signal");
}

// dumpstate - write the process's state to the system log
void dumpstate(const char *when) {
    const char *j = macvalue('j', CurEnv);
    syslog(LOG_DEBUG, "--- dumping state on %s: $j = %s ---", when, j == nullptr ? "<NULL>" : j);
    if (j != nullptr) {
        if (!wordinclass(j, 'w'))
            syslog(LOG_DEBUG, "*** $j not in $=w ***");
    }
    syslog(LOG_DEBUG, "--- open file descriptors: ---");
    printopenfds(true);
    syslog(LOG_DEBUG, "--- connection cache: ---");
    mci_dump_all(true);
    if (RewriteRules[DUMPSTATE_RULESET] != nullptr) {
        char *pv[MAXATOM + 1] = {nullptr};
        int status = rewrite(pv, DUMPSTATE_RULESET, 0, CurEnv);
        syslog(LOG_DEBUG, "--- ruleset %d returns stat %d, pv: ---", DUMPSTATE_RULESET, status);
        for (char **pvp = pv; *pvp != nullptr; pvp++)
            syslog(LOG_DEBUG, "%s", *pvp);
    }
    syslog(LOG_DEBUG, "--- end of state dump ---");
}

// disconnect - detach from the terminal or peer: level 0 closes the peer
// streams, 1 also sends standard output and error to the transcript, 2 also
// leaves the controlling terminal
void disconnect(int level, Envelope *e) {
    if (tTd(52, 1))
        printf("disconnect: In %d Out %d, e=%lx\n", fileno(InChannel), fileno(OutChannel),
               (unsigned long)e);
    if (tTd(52, 5)) {
        printf("don't\n");
        return;
    }

    setsignal(SIGHUP, SIG_IGN);
    setsignal(SIGINT, SIG_IGN);
    setsignal(SIGQUIT, SIG_IGN);

    HoldErrs = true;
    CurEnv->e_errormode = 'm';
    Verbose = false;
    DisConnected = true;

    if (InChannel != stdin) {
        fclose(InChannel);
        InChannel = stdin;
    }
    if (freopen("/dev/null", "r", stdin) == nullptr)
        syserr("disconnect: cannot reopen standard input on /dev/null");
    if (OutChannel != stdout) {
        fclose(OutChannel);
        OutChannel = stdout;
    }

    if (level > 0) {
        int fd = e->e_transcript != nullptr ? fileno(e->e_transcript) : -1;
        bool opened = fd < 0;
        if (opened)
            fd = open("/dev/null", O_WRONLY, 0666);
        fflush(stdout);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (opened)
                close(fd);
        }
    }
    if (level > 1) {
        setsid();
        errno = 0;
    }

    checkfd012("disconnect");
    if (LogLevel > 71)
        syslog(LOG_DEBUG, "in background, pid=%d", (int)getpid());
    errno = 0;
}

// cleandescriptors - descriptors 0 to 2 on /dev/null when closed; all others closed
static void cleandescriptors() {
    int nullfd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++) {
        struct stat st;
        if (fstat(fd, &st) < 0 && errno != EOPNOTSUPP && nullfd >= 0)
            dup2(nullfd, fd);
    }
    if (nullfd > 2)
        close(nullfd);
    for (int fd = DtableSize - 1; fd > 2; fd--)
        close(fd);
}

// argumentareaend - the end of the argument and environment strings that
// follow argv[0] without a gap (the area the process title may use),
// found before argfixup puts copies of its own in argv; null without argv[0]
static char *argumentareaend(int argc, char **argv, char **envp) {
    if (argc <= 0 || argv[0] == nullptr)
        return nullptr;
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; i < argc; i++)
        if (argv[i] == end + 1)
            end = argv[i] + strlen(argv[i]);
    for (int i = 0; envp != nullptr && envp[i] != nullptr; i++)
        if (envp[i] == end + 1)
            end = envp[i] + strlen(envp[i]);
    return end;
}

// buildenviron - the inherited environment less "IFS=" and "LD_" entries,
// at most MAXUSERENVIRON of them, with room for a "TZ=" entry.  The kept
// entries are copied into one block held for the life of the process: the
// process title overwrites the inherited strings, and an entry that is
// later replaced or unset needs no freeing.
static void buildenviron(char **envp, char **argv) {
    static char *kepttext;  // the copied entries, one after the other
    int kept = 0;
    long textsize = 0;
    for (int i = 0; envp != nullptr && envp[i] != nullptr; i++) {
        if (kept >= MAXUSERENVIRON)
            continue;
        if (strncmp(envp[i], "IFS=", 4) == 0 || strncmp(envp[i], "LD_", 3) == 0)
            continue;
        UserEnviron[kept++] = envp[i];
        textsize += static_cast<long>(strlen(envp[i])) + 1;
    }
    UserEnviron[kept] = nullptr;
    kepttext = static_cast<char *>(xalloc(textsize > 0 ? textsize : 1));
    char *p = kepttext;
    for (int i = 0; i < kept; i++) {
        size_t n = strlen(UserEnviron[i]) + 1;
        memcpy(p, UserEnviron[i], n);
        UserEnviron[i] = p;
        p += n;
    }
    environ = UserEnviron;
    Argv = argv;
    if (tTd(0, 20))
        for (int i = 0; UserEnviron[i] != nullptr; i++)
            printf("environment: %s\n", UserEnviron[i]);
}

// catchoperatorsignals - interrupt, hang-up and terminate end the process;
// the first two stay ignored when they were ignored at start.  The child
// signal gets its default action whatever the caller left it at: ignored,
// the process could not wait for its own children.
static void catchoperatorsignals() {
    for (int sig : {SIGINT, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        catchstopsignal(sig, intsig);
    }
    catchstopsignal(SIGTERM, intsig);
    setsignal(SIGPIPE, SIG_IGN);
    setsignal(SIGCHLD, SIG_DFL);
}

// sethostidentity - macros w, j, m, k and classes w, m, k from the host's names
static void sethostidentity() {
    // The values live in static storage, so a configuration that defines
    // these macros again leaves nothing behind.
    static char jbuf[HOSTBUFSIZE], wvalue[HOSTBUFSIZE], jvalue[HOSTBUFSIZE];
    static char mvalue[HOSTBUFSIZE], kvalue[sizeof(utsname::nodename)];
    char **aliases = myhostname(jbuf, sizeof jbuf);
    if (jbuf[0] != '\0') {
        if (tTd(0, 4))
            printf("canonical name: %s\n", jbuf);
        snprintf(wvalue, sizeof wvalue, "%s", jbuf);
        snprintf(jvalue, sizeof jvalue, "%s", jbuf);
        define('w', wvalue, CurEnv);
        define('j', jvalue, CurEnv);
        setclass('w', jbuf);

        const char *dot = strchr(jbuf, '.');
        if (dot != nullptr && dot[1] != '\0') {
            snprintf(mvalue, sizeof mvalue, "%s", dot + 1);
            define('m', mvalue, CurEnv);
            setclass('m', dot + 1);
        }

        // Every leading part of the name that ends before a dot followed
        // by another dot: a.b for a.b.c.d, and a.
        for (const char *p = strchr(jbuf, '.'); p != nullptr; p = strchr(p + 1, '.')) {
            if (strchr(p + 1, '.') == nullptr)
                break;
            std::string prefix(jbuf, p - jbuf);
            setclass('w', prefix.c_str());
        }

        struct utsname uts;
        const char *node;
        if (uname(&uts) < 0) {
            if (tTd(0, 22))
                printf("uname failed (%s)\n", errstring(errno));
            makelower(jbuf);
            node = jbuf;
        } else {
            node = uts.nodename;
        }
        if (tTd(0, 4))
            printf(" UUCP nodename: %s\n", node);
        snprintf(kvalue, sizeof kvalue, "%s", node);
        define('k', kvalue, CurEnv);
        setclass('k', node);
        setclass('w', node);
    }
    for (char **ap = aliases; ap != nullptr && *ap != nullptr; ap++) {
        if (tTd(0, 4))
            printf("\ta.k.a.: %s\n", *ap);
        setclass('w', *ap);
        free(*ap);
    }
    free(aliases);
}

// setbodytype - -B: "7bit" or "8bitmime" in any case
static void setbodytype(const char *value) {
    if (strcasecmp(value, "7bit") == 0 || strcasecmp(value, "8bitmime") == 0)
        CurEnv->e_bodykind = newstr(value);
    else
        usrerr("Illegal body type %s", value);
}

// setopmode - -b: the run mode letter
static void setopmode(const char *value) {
    switch (value[0]) {
    case 'd':
        if (RealUid != 0) {
            usrerr("Permission denied");
            exit(EX_USAGE);
        }
        unsetenv("HOSTALIASES");
        OpMode = 'd';
        break;
    case 'i':
    case 'm':
    case 'p':
    case 's':
    case 't':
    case 'v':
        OpMode = value[0];
        break;
    case 'z':
        usrerr("Frozen configurations unsupported");
        ExitStat = EX_USAGE;
        break;
    default:
        usrerr("Invalid operation mode %c", value[0]);
        ExitStat = EX_USAGE;
        break;
    }
}

// setfullname - FullName becomes a copy of name (null for none); the copy
// it replaces is released
static void setfullname(const char *name) {
    char *copy = name == nullptr ? nullptr : newstr(name);
    free(FullName);
    FullName = copy;
}

// setprotocol - -p proto[:host]: macros r and s
static void setprotocol(const char *value) {
    const char *colon = strchr(value, ':');
    std::string proto = colon == nullptr ? std::string(value) : std::string(value, colon - value);
    char clean[MAXPROTOTEXT + 1];
    if (colon != nullptr && colon[1] != '\0') {
        cleanstrcpy(clean, colon + 1, sizeof clean);
        definecopy('s', clean, CurEnv);
    }
    if (!proto.empty()) {
        cleanstrcpy(clean, proto.c_str(), sizeof clean);
        definecopy('r', clean, CurEnv);
    }
}

// setqueuemode - -q: a limit on ids, recipients or senders, or an interval
static void setqueuemode(const char *value) {
    queuemode = true;
    unsetenv("HOSTALIASES");
    setfullname(nullptr);
    switch (value[0]) {
    case 'I':
        QueueLimitId = newstr(value + 1);
        break;
    case 'R':
        QueueLimitRecipient = newstr(value + 1);
        break;
    case 'S':
        QueueLimitSender = newstr(value + 1);
        break;
    default:
        QueueIntvl = convtime(value, 'm');
        break;
    }
}

// sethopcount - -h: a decimal number and nothing else
static void sethopcount(const char *value) {
    char *end;
    errno = 0;
    long hops = strtol(value, &end, 10);
    if (*end != '\0' || errno == ERANGE || hops < 0 || hops > UINT16_MAX) {
        usrerr("Bad hop count (%s)", value);
        ExitStat = EX_USAGE;
        return;
    }
    CurEnv->e_hops = static_cast<uint16_t>(hops);
}

// opentrafficlog - -X: append protocol traffic to a file, without privileges
static void opentrafficlog(const char *path) {
    giveupprivileges();
    TrafficLogFile = fopen(path, "a");
    if (TrafficLogFile == nullptr) {
        syserr("cannot open %s", path);
        return;
    }
    setvbuf(TrafficLogFile, nullptr, _IOLBF, 0);
}

// A flag that sets an option to "T" from the command line.
struct FlagOption {
    char fo_flag;    // the flag letter
    char fo_option;  // the option it sets
};

static const FlagOption FlagOptions[] = {
    {'c', 'c'}, {'i', 'i'}, {'m', 'm'}, {'s', 'f'}, {'T', 'T'}, {'v', 'v'},
};

// flagoption - the option that flag c sets, or null
static const FlagOption *flagoption(int c) {
    for (const FlagOption &fo : FlagOptions)
        if (fo.fo_flag == c)
            return &fo;
    return nullptr;
}

// parseflags - the second pass over the command line; returns the index of
// the first recipient word
static int parseflags(int argc, char **argv) {
    optind = 0;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, OPTIONS)) != -1) {
        switch (c) {
        case 'B':
            setbodytype(optarg);
            break;
        case 'b':
            setopmode(optarg);
            break;
        case 'C':
            ConfFile = newstr(optarg);  // the argument area may become the process title
            giveupprivileges();
            safecf = false;
            if (RealUid != 0)
                warn_C_flag = true;
            break;
        case 'd':
            break;  // acted on in the first pass
        case 'e':
            setoption('e', optarg, false, true, CurEnv);
            break;
        case 'F':
            setfullname(optarg);
            break;
        case 'f':
        case 'r':
            if (from != nullptr) {
                usrerr("More than one \"from\" person");
                ExitStat = EX_USAGE;
                break;
            }
            from = newstr(denlstring(optarg, true, true));
            FromFlag = true;
            break;
        case 'h':
            sethopcount(optarg);
            break;
        case 'n':
            NoAlias = true;
            break;
        case 'o':
            setoption(optarg[0], optarg[0] == '\0' ? optarg : optarg + 1, false, true, CurEnv);
            break;
        case 'p':
            setprotocol(optarg);
            break;
        case 'q':
            setqueuemode(optarg);
            break;
        case 't':
            GrabTo = true;
            break;
        case 'X':
            opentrafficlog(optarg);
            break;
        default:
            if (const FlagOption *fo = flagoption(c); fo != nullptr) {
                setoption(fo->fo_option, "T", false, true, CurEnv);
                break;
            }
            // unknown flags, and -I, which is accepted but not acted on
            ExitStat = EX_USAGE;
            finis();
        }
    }
    return optind;
}

// setdebugflags - the first pass over the command line, acting only on -d
static void setdebugflags(int argc, char **argv) {
    bool unbuffered = false;
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, OPTIONS)) != -1) {
        if (c != 'd')
            continue;
        tTsetup(tTdvect, DEBUGFLAGS, "0-99.1");
        tTflag(optarg);
        if (!unbuffered) {
            setvbuf(stdout, nullptr, _IONBF, 0);
            unbuffered = true;
        }
        printf("Version %s\n", Version);
    }
}

// auth_warning - add an X-Authentication-Warning header to e
void auth_warning(Envelope *e, const char *fmt, ...) {
    static char hostbuf[AUTHWARNHOSTSIZE];
    if ((PrivacyFlags & PRIV_AUTHWARNINGS) == 0)
        return;
    if (hostbuf[0] == '\0') {
        freevector(myhostname(hostbuf, sizeof hostbuf));
    }

    char buf[AUTHWARNBUFSIZE];
    size_t n = appendf(buf, sizeof buf, 0, "%s: ", hostbuf);
    va_list ap;
    va_start(ap, fmt);
    vappendf(buf, sizeof buf, n, fmt, ap);
    va_end(ap);
    addheader("X-Authentication-Warning", buf, e);
}

// printidentity - the host identity macros after the configuration
static void printidentity() {
    printf("SYSTEM IDENTITY (after readcf):");
    printf("\n\t    (short domain name) $w = ");
    xputs(macvalue('w', CurEnv));
    printf("\n\t(canonical domain name) $j = ");
    xputs(macvalue('j', CurEnv));
    printf("\n\t       (subdomain name) $m = ");
    xputs(macvalue('m', CurEnv));
    printf("\n\t            (node name) $k = ");
    xputs(macvalue('k', CurEnv));
    printf("\n");
}

// settimezone - option t: unset removes TZ, a value replaces or adds it,
// an empty value keeps the inherited one
static void settimezone() {
    if (TimeZoneSpec == nullptr) {
        unsetenv("TZ");
    } else if (TimeZoneSpec[0] != '\0') {
        std::string entry = std::string("TZ=") + TimeZoneSpec;
        int i = 0;
        while (UserEnviron[i] != nullptr && strncmp(UserEnviron[i], "TZ=", 3) != 0)
            i++;
        if (i < MAXUSERENVIRON + 1) {
            bool append = UserEnviron[i] == nullptr;
            UserEnviron[i] = newstr(entry.c_str());
            if (append)
                UserEnviron[i + 1] = nullptr;
        }
        environ = UserEnviron;
    }
    tzset();
}

// requiredmailer - a mailer the system needs, reported when missing
static MailerDef *requiredmailer(const char *name) {
    StabEntry *s = stab(name, SYM_MAILER, SYM_FIND);
    if (s == nullptr) {
        syserr("No %s mailer defined", name);
        return nullptr;
    }
    return s->s_value.sv_mailer;
}

// afterreadcf - the start-up steps that the configuration makes possible
static void afterreadcf() {
    if (tTd(0, 1))
        printidentity();
    if ((_res.options & RES_INIT) == 0)
        res_init();
    if (warn_C_flag)
        auth_warning(CurEnv, "Processed by %s with -C %s", RealUserName, ConfFile);
    if (Warn_Q_option)
        auth_warning(CurEnv, "Processed from queue %s", QueueDir);
    settimezone();

    if (ConfigLevel > MAXCONFIGLEVEL) {
        errno = 0;
        syserr("Warning: .cf version level (%d) exceeds program functionality (%d)",
               ConfigLevel, MAXCONFIGLEVEL);
    }
    if (MeToo)
        BlankEnvelope.e_flags |= EV_METOO;

    if (queuemode && RealUid != 0 && (PrivacyFlags & PRIV_RESTRICTQRUN) != 0) {
        struct stat st;
        if (QueueDir == nullptr || stat(QueueDir, &st) < 0) {
            syserr("main: cannot stat %s", QueueDir == nullptr ? "" : QueueDir);
        } else if (st.st_uid != RealUid) {
            usrerr("You do not have permission to process the queue");
            exit(EX_NOPERM);
        }
    }

    if (OpMode == 'd')
        setfullname(nullptr);
    else if (OpMode == 'i')
        Verbose = true;
    if (FullName != nullptr && strchr(FullName, '\n') != nullptr)
        setfullname(denlstring(FullName, true, true));
    if (Verbose) {
        setoption('c', "F", true, false, CurEnv);
        setoption('d', "", true, false, CurEnv);
    }
    if (ConfigLevel < 3)
        UseErrorsTo = true;

    char jbuf[MAXMYHOSTNAME + 1];
    const char jref[] = {static_cast<char>(META_MACRO), 'j', '\0'};
    expand(jref, jbuf, sizeof jbuf, CurEnv);
    MyHostName = newstr(jbuf);
    setclass('w', MyHostName);

    LocalMailer = requiredmailer("local");
    ProgMailer = requiredmailer("prog");
    FileMailer = requiredmailer("*file*");
    InclMailer = requiredmailer("*include*");

    if (OpMode != 't') {
        const char *dir = QueueDir == nullptr ? "" : QueueDir;
        if (chdir(dir) < 0) {
            syserr("cannot chdir(%s)", dir);
            ExitStat = EX_SOFTWARE;
        }
    }
}

// rulesetnumber - into *ruleset the decimal number an item of a ruleset list
// starts with, 0 when it starts with none; false (and reported) when the
// number does not fit, so that it cannot wrap into another ruleset
static bool rulesetnumber(const char *item, int *ruleset) {
    errno = 0;
    long n = strtol(item, nullptr, 10);
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        int len = static_cast<int>(strcspn(item, ","));
        usrerr("bad ruleset %.*s (%d max)", len < 20 ? len : 20, item, MAXRWSETS);
        return false;
    }
    *ruleset = static_cast<int>(n);
    return true;
}

// runrulesets - apply the rulesets of list, in order, to one token vector
static void runrulesets(char *list, char **pvp) {
    for (char *item = list; item != nullptr && *item != '\0';) {
        int ruleset = 0;
        int status = rulesetnumber(item, &ruleset) ? rewrite(pvp, ruleset, 0, CurEnv) : EX_CONFIG;
        if (status != EX_OK)
            printf("== Ruleset %s status %d\n", item, status);
        item = strchr(item, ',');
        if (item != nullptr)
            item++;
    }
}

// testmode - the address test dialogue: a ruleset list and addresses per
// line, until the end of input
[[noreturn]] static void testmode() {
    if (isatty(fileno(stdin)))
        Verbose = true;
    if (Verbose) {
        printf("ADDRESS TEST MODE (ruleset 3 NOT automatically invoked)\n");
        printf("Enter <ruleset> <address>\n");
    }
    for (;;) {
        char line[MAXLINE];
        if (Verbose)
            printf("> ");
        fflush(stdout);
        if (sfgets(line, sizeof line, stdin, 0, "address test") == nullptr)
            finis();
        if (!Verbose)
            printf("> %s", line);
        fixcrlf(line, true);
        if (line[0] == '#')
            continue;

        char *p = line;
        while (*p != '\0' && isascii(*p) && isspace(*p))
            p++;
        char *list = p;
        while (*p != '\0' && !(isascii(*p) && isspace(*p)))
            p++;
        if (*p == '\0') {
            printf("No address!\n");
            continue;
        }
        *p++ = '\0';
        if (invalidaddr(p, nullptr))
            continue;

        while (p != nullptr) {
            char tokbuf[PSBUFSIZE];
            const char *delim = nullptr;
            char **pvp = prescan(p, ',', tokbuf, sizeof tokbuf, &delim);
            if (pvp != nullptr)
                runrulesets(list, pvp);
            p = delim != nullptr && *delim == ',' ? const_cast<char *>(delim) + 1 : nullptr;
        }
    }
}

// joinargs - all arguments joined by single blanks
static char *joinargs(int argc, char **argv) {
    std::string all;
    for (int i = 0; i < argc; i++) {
        if (i > 0)
            all += ' ';
        all += argv[i];
    }
    return newstr(all.c_str());
}

// startprocess - the start-up steps before the flags: a known state of
// descriptors, log, defaults, identity, environment, signals and macros
static void startprocess(int argc, char **argv, char **envp) {
    static bool entered;
    if (entered) {
        syserr("main: reentered!");
        abort();
    }
    entered = true;

    init_md(argc, argv);

    DtableSize = getdtsize();
    if (DtableSize > MAXDTABLESIZE)
        DtableSize = MAXDTABLESIZE;
    cleandescriptors();
    // The state dump is caught once the descriptors are settled: deferred
    // signals need a pipe, which must not take the place of 0, 1 or 2.
    catchsignal(SIGUSR1, sigusr1);

    errno = 0;
    openlog("quorvane", LOG_PID, LOG_MAIL);

    BlankEnvelope.e_transcript = nullptr;
    BlankEnvelope.e_from = NullAddress;
    CurEnv = &BlankEnvelope;
    MainEnvelope.e_from = NullAddress;

    setdefaults(&BlankEnvelope);

    RealUid = getuid();
    RealGid = getgid();
    struct passwd *pw = getpwuid(RealUid);
    if (pw != nullptr)
        snprintf(RealUserName, sizeof RealUserName, "%s", pw->pw_name);
    else
        snprintf(RealUserName, sizeof RealUserName, "Unknown UID %d", (int)RealUid);

    CommandLineArgs = joinargs(argc, argv);
    LastArgv = argumentareaend(argc, argv, envp);
    argfixup(argc, argv);
    setdebugflags(argc, argv);

    InChannel = stdin;
    OutChannel = stdout;

    buildenviron(envp, argv);
    catchoperatorsignals();
    OldUmask = umask(022);

    OpMode = 'm';
    const char *name = getenv("NAME");
    setfullname(name);

    if (tTd(8, 8)) {
        res_init();
        _res.options |= RES_DEBUG;
    }

    errno = 0;
    initmacros(CurEnv);
    define('v', Version, CurEnv);
    sethostidentity();

    define('b', newstr(arpadate(nullptr)), CurEnv);
}

// identifycaller - macro _, the invoking user or the peer on standard
// input (with its identification query).  It waits for the configuration:
// the query's time-out is a configured one.
static void identifycaller() {
    const char *auth = getauthinfo(0);
    define('_', auth == nullptr ? nullptr : newstr(auth), CurEnv);
    errno = 0;  // standard input is no socket: no error for what follows
}

// setinvocationmode - the run mode that the name the program was called by
// selects; the flags may still change it
static void setinvocationmode(const char *argv0) {
    const char *invoked = strrchr(argv0, '/');
    invoked = invoked == nullptr ? argv0 : invoked + 1;
    if (strcmp(invoked, "newaliases") == 0)
        OpMode = 'i';
    else if (strcmp(invoked, "mailq") == 0)
        OpMode = 'p';
    else if (strcmp(invoked, "smtpd") == 0)
        OpMode = 'd';
}

// modemaps - the maps of the run mode: mode i rebuilds the alias databases
// and ends, the daemon opens none in this process, the others open them all
static void modemaps() {
    checkfd012("before main() initmaps");
    switch (OpMode) {
    case 'i':
        initmaps(true, CurEnv);
        giveupprivileges();
        exit(EX_OK);
    case 'p':
        dropenvelope(CurEnv);
        printqueue();
        giveupprivileges();
        exit(ExitStat);
    case 'd':
        break;
    default:
        initmaps(false, CurEnv);
        break;
    }
}

// startservice - become a background service: unless debug flag 0.1
// keeps it in the foreground, the invoking process exits 0 and a child goes
// on detached from the terminal; the start is logged with what the service
// does
static void startservice() {
    if (!tTd(0, 1)) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0)
            syserr("daemon: cannot fork");
        if (pid != 0) {
            giveupprivileges();
            exit(EX_OK);
        }
        disconnect(2, CurEnv);
    }
    char what[MAXLINE];
    size_t n = 0;
    if (OpMode == 'd')
        n = appendf(what, sizeof what, n, "+SMTP");
    if (QueueIntvl != 0)
        n = appendf(what, sizeof what, n, "+queueing@%s", pintvl(QueueIntvl, true));
    if (tTd(0, 1))
        n = appendf(what, sizeof what, n, "+debugging");
    syslog(LOG_INFO, "starting daemon (%s): %s", Version, n > 0 ? what + 1 : what);
}

// queueservice - the periodic queue runner without the daemon: a queue run
// now and every QueueIntvl, the process waiting for its events and signals
// in between; never returns
[[noreturn]] static void queueservice() {
    startservice();
    runqueue(true);
    for (;;)
        (void)waitfd(-1, 0, 0);
}

// backgroundservice - the daemon: detached (unless debugging), with its
// queue runs when -q was given, it listens and goes on in each connection
// child to the SMTP server; never returns
[[noreturn]] static void backgroundservice() {
    setdaemonoptions(DaemonOptions);
    startservice();
    if (queuemode)
        runqueue(true);
    dropenvelope(CurEnv);
    getrequests();

    // In the child of one accepted connection.  The client's identity goes
    // into the template too: every transaction's envelope starts from it.
    CurEnv = newenvelope(CurEnv, CurEnv);
    const char *auth = getauthinfo(fileno(OutChannel));
    char *client = auth == nullptr ? nullptr : newstr(auth);
    define('_', client, &BlankEnvelope);
    define('_', client, CurEnv);
    smtp(CurEnv);
}

// servicemodes - the modes that do not deliver the message of the command
// line: the address test, queue runs, the daemon and SMTP; the verify mode
// and delivery prepare the envelope and return
static void servicemodes() {
    if (OpMode == 't')
        testmode();
    if (queuemode && OpMode != 'd' && QueueIntvl == 0) {
        runqueue(false);
        finis();
    }
    if (OpMode != 'd' && QueueIntvl != 0)
        queueservice();
    switch (OpMode) {
    case 'd':
        backgroundservice();
    case 's':
        smtp(CurEnv);
    case 'v':
        CurEnv->e_deliverymode = 'v';
        CurEnv->e_errormode = 'q';
        break;
    default:
        CurEnv->e_flags |= EV_GLOBALERRS;
        break;
    }
}

// sendfromcommandline - verify or deliver the message of standard input to
// the recipients of the command line (and, with -t, of its headers); never
// returns
[[noreturn]] static void sendfromcommandline(char **recipients) {
    const bool norecipients = recipients[0] == nullptr;
    initsys(CurEnv);
    setsender(from, CurEnv, nullptr, false);
    if (macvalue('s', CurEnv) == nullptr)
        define('s', RealHostName, CurEnv);

    if (norecipients && !GrabTo) {
        CurEnv->e_curaddr = nullptr;  // the report is about the command line
        CurEnv->e_flags |= EV_GLOBALERRS;
        usrerr("Recipient names must be specified");
        if (OpMode != 'v')
            collect(false, false, CurEnv);
        finis();
    }

    sendtoargv(recipients, CurEnv);
    if (Errors > 0 && ExitStat == EX_OK)
        ExitStat = EX_USAGE;

    CurEnv->e_curaddr = nullptr;
    if (OpMode != 'v' || GrabTo) {
        CurEnv->e_flags |= EV_GLOBALERRS;
        collect(false, false, CurEnv);
    }

    errno = 0;
    if (tTd(1, 1))
        printf("From person = \"%s\"\n", CurEnv->e_from.ad_paddr);
    CurEnv->e_from.ad_flags |= QDONTSEND;
    if (tTd(1, 5)) {
        printf("main: QDONTSEND ");
        printaddr(&CurEnv->e_from, false);
    }

    CurEnv->e_curaddr = nullptr;
    sendall(CurEnv, 0);
    finis();
}

// quorvane_main - the start-up sequence and the run modes
int quorvane_main(int argc, char **argv, char **envp) {
    startprocess(argc, argv, envp);
    setinvocationmode(argv[0]);
    int firstrecipient = parseflags(argc, argv);

    checkfd012("before readcf");
    readcf(getcfname(), safecf, CurEnv);
    identifycaller();
    afterreadcf();
    if (ExitStat != EX_OK && OpMode != 't') {
        giveupprivileges();
        return ExitStat;
    }
    modemaps();

    if (tTd(0, 15)) {
        printrules();
        for (int i = 0; i < MAXMAILERS; i++)
            if (Mailer[i] != nullptr)
                printmailer(Mailer[i]);
    }
    CurEnv = newenvelope(&MainEnvelope, CurEnv);
    MainEnvelope.e_flags = BlankEnvelope.e_flags;

    servicemodes();
    sendfromcommandline(argv + firstrecipient);
}
