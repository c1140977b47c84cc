// options.cpp - the option globals and the option setter: which source may
// set an option (the command line wins over the configuration file), what an
// untrusted source may do (it gives up the process's privileges), and the
// effect of every option letter on its global; the time-out keywords of
// option r and the default user.
//
// Error policy: a bad option value is reported with syserr and the option
// keeps its value; an unknown delivery mode ends the process with EX_USAGE,
// and a failed change of user or group id ends it through a "!" syserr.
// DefUser points to a static buffer that setdefuser rewrites.

#include "config/readcf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <limits>
#include <pwd.h>
#include <string>
#include <sysexits.h>
#include <unistd.h>

#include <netinet/in.h>
#include <resolv.h>

#include "config/convtime.h"
#include "config/macro.h"
#include "recipients/alias.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "smtp/daemon.h"

// --- Option globals ---------------------------------------------------------

bool Verbose;
int LogLevel;
bool SevenBit;
char *QueueDir;

TimeoutValues TimeOuts;
Bitmap StickyOpts;
int ConfigLevel;
int PrivacyFlags;
bool Warn_Q_option;
bool MeToo;
bool UseErrorsTo;
char *TimeZoneSpec;
bool SaveFrom;
bool IgnrDot;
bool NoConnect;
bool SuperSafe;
bool MatchGecos;
bool AutoRebuild;
bool CheckAliases;
bool SendMIMEErrors;
bool DontPruneRoutes;
bool ForkQueueRuns;
bool TryNullMXList;
bool UseNameServer;
char SpaceSub;
time_t SafeAlias;
long MinBlocksFree;
long MaxMessageSize;
int CheckpointInterval;
int MaxHopCount;
int MaxMciCache;
time_t MciCacheTimeout;
mode_t FileMode;
uid_t DefUid;
gid_t DefGid;
char *DefUser;
int QueueLA;
int RefuseLA;
long QueueFactor;
long WkRecipFact;
long WkClassFact;
long WkTimeFact;
char *ErrMsgFile;
char *HelpFile;
char *ForwardPath;
char *PostMasterCopy;
char *StatFile;
char *UdbSpec;
char *FallBackMX;
char *DaemonOptions;

// --- Tables -------------------------------------------------------------------

constexpr int MAXMACROVALUE = 255;  // macro value set by an untrusted source
constexpr int DEFAULT_SAFEALIAS = 300;  // option a given without a value

// Options an untrusted source may set without giving up privileges.
static const char SafeOptions[] = "bCdeijLmoprsvw7";

// A keyword of option p and its privacy bits.
struct PrivacyValue {
    const char *pv_name;
    int pv_flag;
};

static const PrivacyValue PrivacyValues[] = {
    {"public", PRIV_PUBLIC},
    {"needmailhelo", PRIV_NEEDMAILHELO},
    {"needexpnhelo", PRIV_NEEDEXPNHELO},
    {"needvrfyhelo", PRIV_NEEDVRFYHELO},
    {"noexpn", PRIV_NOEXPN},
    {"novrfy", PRIV_NOVRFY},
    {"restrictmailq", PRIV_RESTRICTMAILQ},
    {"restrictqrun", PRIV_RESTRICTQRUN},
    {"authwarnings", PRIV_AUTHWARNINGS},
    {"noreceipts", PRIV_NORECEIPTS},
    {"goaway", PRIV_GOAWAY},
};

// A keyword of option I and its bit in the resolver's option word.  The
// values are the resolver's own bits, written as numbers because some of
// their names are deprecated in the system headers.
struct ResolverFlag {
    const char *rf_name;
    unsigned long rf_bits;
};

static const ResolverFlag ResolverFlags[] = {
    {"debug", 0x002},   {"aaonly", 0x004},   {"usevc", 0x008},
    {"primary", 0x010}, {"igntc", 0x020},    {"recurse", 0x040},
    {"defnames", 0x080}, {"stayopen", 0x100}, {"dnsrch", 0x200},
    {"true", 0x000},
};

// An attempt to connect lasts this long unless option r says otherwise: a
// host that drops packets would otherwise hold a queue run for the two
// minutes the system allows each address.
constexpr time_t DEFAULTCONNECTTIMEOUT = 30;

// A keyword of option r and the time-out it sets.
struct TimeoutName {
    const char *tn_name;
    time_t TimeoutValues::*tn_field;
};

static const TimeoutName TimeoutNames[] = {
    {"initial", &TimeoutValues::to_initial},
    {"mail", &TimeoutValues::to_mail},
    {"rcpt", &TimeoutValues::to_rcpt},
    {"datainit", &TimeoutValues::to_datainit},
    {"datablock", &TimeoutValues::to_datablock},
    {"datafinal", &TimeoutValues::to_datafinal},
    {"command", &TimeoutValues::to_command},
    {"rset", &TimeoutValues::to_rset},
    {"helo", &TimeoutValues::to_helo},
    {"quit", &TimeoutValues::to_quit},
    {"misc", &TimeoutValues::to_misc},
    {"ident", &TimeoutValues::to_ident},
    {"connect", &TimeoutValues::to_connect},
};

// findkeyword - the row of table whose keyword (the field name) is word,
// case ignored; null when there is none
template <typename Row, size_t N>
static const Row *findkeyword(const Row (&table)[N], const char *const Row::*name,
                              const char *word) {
    for (const Row &row : table)
        if (strcasecmp(word, row.*name) == 0)
            return &row;
    return nullptr;
}

// --- Value conversions --------------------------------------------------------

// optlong - the leading decimal number of val, 0 when there is none
static long optlong(const char *val) {
    long n = strtol(val, nullptr, 10);
    errno = 0;  // an out-of-range number stays at the end of the range
    return n;
}

// optint - optlong held within the range of an int
static int optint(const char *val) {
    long n = optlong(val);
    if (n > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (n < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(n);
}

// optstring - val, or dflt when val is empty
static const char *optstring(const char *val, const char *dflt) {
    return *val == '\0' ? dflt : val;
}

// The copies setstringoption made, by option letter.
static char *OptionCopies[128];

// setstringoption - the string option opt (its global var) becomes a
// private copy of text; the copy made for opt before, when var still holds
// it, is released, so that an option set again leaves nothing behind
static void setstringoption(int opt, char *&var, const char *text) {
    char *&copy = OptionCopies[opt & 0x7f];
    if (copy != nullptr && var == copy)
        free(copy);
    copy = newstr(text);
    var = copy;
}

// --- Options with their own syntax --------------------------------------------

// setaliasfile - option A: declare the alias databases it names
static void setaliasfile(const char *val) {
    char *text = newstr(optstring(val, "aliases"));  // setalias cuts it into items
    setalias(text);
    free(text);
}

// setdeliverymode - option d; an unknown mode ends the process
static void setdeliverymode(const char *val, Envelope *e) {
    switch (*val) {
    case '\0':
        e->e_deliverymode = 'i';
        break;
    case 'b':
    case 'i':
    case 'q':
        e->e_deliverymode = static_cast<unsigned char>(*val);
        break;
    default:
        errno = 0;  // a configuration fault, not a system error
        syserr("Unknown delivery mode %c", *val);
        exit(EX_USAGE);
    }
}

// seterrormode - option e; the modes that do not print at once hold errors
static void seterrormode(const char *val, Envelope *e) {
    switch (*val) {
    case 'e':
    case 'm':
    case 'q':
    case 'w':
        HoldErrs = true;
        e->e_errormode = static_cast<unsigned char>(*val);
        break;
    case 'p':
        e->e_errormode = 'p';
        break;
    default:
        break;
    }
}

// setdefgid - option g: a group id or a group name
static void setdefgid(const char *val) {
    if (isdigit(static_cast<unsigned char>(*val))) {
        DefGid = static_cast<gid_t>(optlong(val));
        return;
    }
    const struct group *gr = getgrnam(val);
    if (gr == nullptr) {
        DefGid = static_cast<gid_t>(-1);
        errno = 0;  // a configuration fault, not a system error
        syserr("readcf: option g: unknown group %s", val);
        return;
    }
    DefGid = gr->gr_gid;
}

// setdefuid - option u: a user id or a login name, then DefUser
static void setdefuid(const char *val) {
    if (isdigit(static_cast<unsigned char>(*val))) {
        DefUid = static_cast<uid_t>(optlong(val));
    } else {
        const struct passwd *pw = getpwnam(val);
        if (pw == nullptr) {
            DefUid = static_cast<uid_t>(-1);
            errno = 0;  // a configuration fault, not a system error
            syserr("readcf: option u: unknown user %s", val);
        } else {
            DefUid = pw->pw_uid;
        }
    }
    setdefuser();
}

// nextword - the next word of the text at p: the run of characters that
// inword accepts, after skipping the others; the word is ended in place and p
// moved past it.  Null when the text is used up.
static char *nextword(char *&p, bool (*inword)(unsigned char)) {
    while (*p != '\0' && !inword(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0')
        return nullptr;
    char *word = p;
    while (*p != '\0' && inword(static_cast<unsigned char>(*p)))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    return word;
}

// notblank - a character of a blank-separated word
static bool notblank(unsigned char c) {
    return c != ' ' && c != '\t';
}

// alnum - a character of a word of letters and digits
static bool alnum(unsigned char c) {
    return isalnum(c) != 0;
}

// setresolver - option I: set or clear resolver option bits by keyword
static void setresolver(const char *val) {
    UseNameServer = true;
    if ((_res.options & RES_INIT) == 0)
        res_init();

    std::string words(val);
    char *p = words.data();
    while (char *word = nextword(p, notblank)) {
        bool clear = false;
        if (*word == '+' || *word == '-')
            clear = *word++ == '-';

        const ResolverFlag *rf = findkeyword(ResolverFlags, &ResolverFlag::rf_name, word);
        if (rf == nullptr) {
            errno = 0;  // a configuration fault, not a system error
            syserr("readcf: I option value %s unrecognized", word);
            continue;
        }
        if (clear)
            _res.options &= ~rf->rf_bits;
        else
            _res.options |= rf->rf_bits;
    }
    if (tTd(8, 2))
        printf("_res.options = %x\n", static_cast<unsigned>(_res.options));
}

// setprivacy - option p: add the bits of each word to PrivacyFlags
static void setprivacy(const char *val) {
    std::string words(val);
    char *p = words.data();
    while (char *word = nextword(p, alnum)) {
        const PrivacyValue *pv = findkeyword(PrivacyValues, &PrivacyValue::pv_name, word);
        if (pv == nullptr) {
            errno = 0;  // a configuration fault, not a system error
            syserr("readcf: Op line: %s unrecognized", word);
        } else {
            PrivacyFlags |= pv->pv_flag;
        }
    }
}

// setmacro - option M: define the macro named by the first character; an
// untrusted value is cleaned first
static void setmacro(const char *val, bool safe) {
    if (*val == '\0')
        return;  // no macro name
    int name = static_cast<unsigned char>(val[0]);
    if (safe) {
        definecopy(name, val + 1, CurEnv);
        return;
    }
    char clean[MAXMACROVALUE + 1];
    cleanstrcpy(clean, val + 1, sizeof clean);
    definecopy(name, clean, CurEnv);
}

// setqueuetimeouts - option T: return time[/warning time]
static void setqueuetimeouts(const char *val) {
    const char *slash = strchr(val, '/');
    if (slash == nullptr) {
        TimeOuts.to_q_return = convtime(val, 'h');
        return;
    }
    std::string first(val, static_cast<size_t>(slash - val));
    TimeOuts.to_q_return = convtime(first.c_str(), 'h');
    TimeOuts.to_q_warning = convtime(slash + 1, 'd');
}

// setspacelists - option o: old-style blank-separated address lists
static void setspacelists(const char *val) {
    if (atobool(val))
        CurEnv->e_flags |= EV_SPACELISTS;
    else
        CurEnv->e_flags &= ~EV_SPACELISTS;
}

// --- The option setter ----------------------------------------------------------

// applyoption - the effect of one option letter on its global
static void applyoption(int opt, const char *val, bool safe, Envelope *e) {
    switch (opt) {
    case '7': SevenBit = atobool(val); break;
    case 'A': setaliasfile(val); break;
    case 'a': SafeAlias = *val == '\0' ? DEFAULT_SAFEALIAS : convtime(val, 'm'); break;
    case 'B': SpaceSub = *val == '\0' ? ' ' : *val; break;
    case 'b': {
        MinBlocksFree = optlong(val);
        const char *slash = strchr(val, '/');
        if (slash != nullptr)
            MaxMessageSize = optlong(slash + 1);
        break;
    }
    case 'C': CheckpointInterval = optint(val); break;
    case 'c': NoConnect = atobool(val); break;
    case 'D': AutoRebuild = atobool(val); break;
    case 'd': setdeliverymode(val, e); break;
    case 'E':
        if (*val != '\0')
            setstringoption(opt, ErrMsgFile, val);
        break;
    case 'e': seterrormode(val, e); break;
    case 'F': FileMode = static_cast<mode_t>(atooct(val)) & 0777; break;
    case 'f': SaveFrom = atobool(val); break;
    case 'G': MatchGecos = atobool(val); break;
    case 'g': setdefgid(val); break;
    case 'H': setstringoption(opt, HelpFile, optstring(val, "quorvane.hf")); break;
    case 'h': MaxHopCount = optint(val); break;
    case 'I': setresolver(val); break;
    case 'i': IgnrDot = atobool(val); break;
    case 'J': setstringoption(opt, ForwardPath, val); break;
    case 'j': SendMIMEErrors = atobool(val); break;
    case 'K': MciCacheTimeout = convtime(val, 'm'); break;
    case 'k': {
        int size = optint(val);
        MaxMciCache = size < 0 ? 0 : size;
        break;
    }
    case 'L': {
        int level = optint(val);
        if (safe || level > LogLevel)
            LogLevel = level;
        break;
    }
    case 'l': UseErrorsTo = atobool(val); break;
    case 'M': setmacro(val, safe); break;
    case 'm': MeToo = atobool(val); break;
    case 'n': CheckAliases = atobool(val); break;
    case 'O': setstringoption(opt, DaemonOptions, val); break;
    case 'o': setspacelists(val); break;
    case 'P': setstringoption(opt, PostMasterCopy, val); break;
    case 'p': setprivacy(val); break;
    case 'Q':
        setstringoption(opt, QueueDir, optstring(val, "mqueue"));
        if (!safe)
            Warn_Q_option = true;
        break;
    case 'q': QueueFactor = optlong(val); break;
    case 'R': DontPruneRoutes = atobool(val); break;
    case 'r': settimeouts(val); break;
    case 'S': setstringoption(opt, StatFile, optstring(val, "quorvane.st")); break;
    case 's': SuperSafe = atobool(val); break;
    case 'T': setqueuetimeouts(val); break;
    case 't': setstringoption(opt, TimeZoneSpec, val); break;
    case 'U': setstringoption(opt, UdbSpec, val); break;
    case 'u': setdefuid(val); break;
    case 'V': setstringoption(opt, FallBackMX, val); break;
    case 'v': Verbose = atobool(val); break;
    case 'w': TryNullMXList = atobool(val); break;
    case 'X': RefuseLA = optint(val); break;
    case 'x': QueueLA = optint(val); break;
    case 'W': {
        static char *pidfile;  // the daemon's pid file, when the option names one
        setstringoption(opt, pidfile, optstring(val, DEFAULTPIDFILE));
        PidFile = pidfile;
        break;
    }
    case 'Y': ForkQueueRuns = atobool(val); break;
    case 'y': WkRecipFact = optlong(val); break;
    case 'Z': WkTimeFact = optlong(val); break;
    case 'z': WkClassFact = optlong(val); break;
    default: break;  // letters without a meaning are accepted and ignored
    }
}

// giveupprivileges - set the group id, then the user id, to the real ones
static void giveupprivileges() {
    if (setgid(RealGid) < 0)
        syserr("!setoption: setgid(%d) failure (real=%d, eff=%d)", static_cast<int>(RealGid),
               static_cast<int>(getgid()), static_cast<int>(getegid()));
    if (setuid(RealUid) < 0 || geteuid() != RealUid)
        syserr("!setoption: setuid(%d) failure (real=%d, eff=%d)", static_cast<int>(RealUid),
               static_cast<int>(getuid()), static_cast<int>(geteuid()));
}

// setoption - apply one option letter with its value.  safe: the source is
// trusted; sticky: the source is the command line, which later sources
// cannot override.
void setoption(int opt, const char *val, bool safe, bool sticky, Envelope *e) {
    if (val == nullptr)
        val = "";
    if (tTd(37, 1))
        printf("setoption %c=%s", opt, val);

    // PRECEDENCE: an option given on the command line stays.
    if (!sticky && bitnset(opt, StickyOpts)) {
        if (tTd(37, 1))
            printf(" (ignored)\n");
        return;
    }

    // SAFETY: an untrusted source may set the options of the safe list (and
    // the protocol and sender-host macros); anything else costs the
    // process its privileges before the option takes effect.
    if (!safe && RealUid == 0)
        safe = true;
    bool safeletter = opt > 0 && opt < 0x80 && strchr(SafeOptions, opt) != nullptr;
    bool safemacro = opt == 'M' && (val[0] == 'r' || val[0] == 's');
    if (!safe && !safeletter && !safemacro) {
        if (tTd(37, 1))
            printf(" (unsafe)");
        if (geteuid() != RealUid) {
            if (tTd(37, 1))
                printf("(Resetting uid)");
            giveupprivileges();
        }
    }
    if (tTd(37, 1))
        printf("\n");

    applyoption(opt, val, safe, e);

    if (sticky && opt != 'M')
        setbitn(opt, StickyOpts);
}

// settimeouts - null sets the time-out defaults, else parses option r:
// "interval" or "keyword=interval" items separated by commas
void settimeouts(const char *text) {
    if (text == nullptr) {
        TimeOuts.to_initial = 300;
        TimeOuts.to_mail = 600;
        TimeOuts.to_rcpt = 3600;
        TimeOuts.to_datainit = 300;
        TimeOuts.to_datablock = 3600;
        TimeOuts.to_datafinal = 3600;
        TimeOuts.to_command = 3600;
        TimeOuts.to_rset = 300;
        TimeOuts.to_helo = 300;
        TimeOuts.to_quit = 120;
        TimeOuts.to_misc = 120;
        TimeOuts.to_ident = 30;
        TimeOuts.to_connect = DEFAULTCONNECTTIMEOUT;
        return;
    }

    std::string items(text);
    char *p = items.data();
    for (;;) {
        char *item = p;
        char *comma = strchr(p, ',');
        if (comma != nullptr)
            *comma = '\0';
        while (isspace(static_cast<unsigned char>(*item)))
            item++;

        if (isdigit(static_cast<unsigned char>(*item))) {
            // A bare interval covers the waits of one mail transaction.
            time_t t = convtime(item, 'm');
            TimeOuts.to_mail = t;
            TimeOuts.to_rcpt = t;
            TimeOuts.to_datainit = t;
            TimeOuts.to_datablock = t;
            TimeOuts.to_datafinal = t;
            TimeOuts.to_command = t;
        } else if (char *eq = strchr(item, '='); eq != nullptr) {
            *eq = '\0';
            const TimeoutName *tn = findkeyword(TimeoutNames, &TimeoutName::tn_name, item);
            if (tn == nullptr) {
                errno = 0;  // a configuration fault, not a system error
                syserr("settimeouts: invalid timeout %s", item);
            } else {
                TimeOuts.*(tn->tn_field) = convtime(eq + 1, 'm');
            }
        }

        if (comma == nullptr)
            break;
        p = comma + 1;
    }
}

// setdefuser - DefUser from the password entry of DefUid, or "nobody"
void setdefuser() {
    static char defuserbuf[MAXNAME];

    const struct passwd *pw = getpwuid(DefUid);
    const char *name = pw == nullptr ? "nobody" : pw->pw_name;
    int n = snprintf(defuserbuf, sizeof defuserbuf, "%s", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof defuserbuf)
        snprintf(defuserbuf, sizeof defuserbuf, "nobody");  // no login name is that long
    DefUser = defuserbuf;
}
