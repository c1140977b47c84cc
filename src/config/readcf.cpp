// readcf.cpp - the configuration: the reader of the configuration file
// (rules compiled into token vectors, classes, macros, precedences, map
// declarations, the version level), the mailers of M lines and the built-in
// ones, the configuration globals and the option setter: which source may set
// an option (the command line wins over the configuration file), what an
// untrusted source may do (it gives up the process's privileges), and the
// effect of every option letter on its global.
//
// Error policy: a malformed line or a bad option value is reported with
// syserr, which puts "FILE: line N: " in front while a file is read, and
// reading goes on; a configuration file that cannot be opened, is not a plain
// file or cannot be read ends the process with EX_OSFILE, an unknown delivery
// mode ends it with EX_USAGE, and a failed change of user or group id ends it
// through a "!" syserr.  munchstring returns static storage valid until its
// next call; DefUser points to a static buffer that setdefuser rewrites.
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
#include <sys/stat.h>
#include <syslog.h>
#include <sysexits.h>
#include <unistd.h>

#include <netinet/in.h>
#include <resolv.h>

#include "address/map.h"
#include "address/parseaddr.h"
#include "config/convtime.h"
#include "config/macro.h"
#include "config/stab.h"
#include "message/headers.h"
#include "recipients/alias.h"
#include "runtime/err.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// --- Globals of the configuration reader -----------------------------------

char *FileName;
int LineNumber;
RewriteRule *RewriteRules[MAXRWSETS];
PrecedenceEntry Priorities[MAXPRIORITIES];
int NumPriorities;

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
};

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

// optstring - a private copy of val, or dflt when val is empty
static char *optstring(const char *val, const char *dflt) {
    return newstr(*val == '\0' ? dflt : val);
}

// --- Options with their own syntax --------------------------------------------

// setaliasfile - option A: declare the alias databases it names
static void setaliasfile(const char *val) {
    char *text = optstring(val, "aliases");  // setalias cuts it into items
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

        const ResolverFlag *rf = nullptr;
        for (const ResolverFlag &f : ResolverFlags)
            if (strcasecmp(word, f.rf_name) == 0)
                rf = &f;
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
        const PrivacyValue *pv = nullptr;
        for (const PrivacyValue &v : PrivacyValues)
            if (strcasecmp(word, v.pv_name) == 0)
                pv = &v;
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
        define(name, newstr(val + 1), CurEnv);
        return;
    }
    char clean[MAXMACROVALUE + 1];
    cleanstrcpy(clean, val + 1, sizeof clean);
    define(name, newstr(clean), CurEnv);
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
            ErrMsgFile = newstr(val);
        break;
    case 'e': seterrormode(val, e); break;
    case 'F': FileMode = static_cast<mode_t>(atooct(val)) & 0777; break;
    case 'f': SaveFrom = atobool(val); break;
    case 'G': MatchGecos = atobool(val); break;
    case 'g': setdefgid(val); break;
    case 'H': HelpFile = optstring(val, "quorvane.hf"); break;
    case 'h': MaxHopCount = optint(val); break;
    case 'I': setresolver(val); break;
    case 'i': IgnrDot = atobool(val); break;
    case 'J': ForwardPath = newstr(val); break;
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
    case 'O': DaemonOptions = newstr(val); break;
    case 'o': setspacelists(val); break;
    case 'P': PostMasterCopy = newstr(val); break;
    case 'p': setprivacy(val); break;
    case 'Q':
        QueueDir = optstring(val, "mqueue");
        if (!safe)
            Warn_Q_option = true;
        break;
    case 'q': QueueFactor = optlong(val); break;
    case 'R': DontPruneRoutes = atobool(val); break;
    case 'r': settimeouts(val); break;
    case 'S': StatFile = optstring(val, "quorvane.st"); break;
    case 's': SuperSafe = atobool(val); break;
    case 'T': setqueuetimeouts(val); break;
    case 't': TimeZoneSpec = newstr(val); break;
    case 'U': UdbSpec = newstr(val); break;
    case 'u': setdefuid(val); break;
    case 'V': FallBackMX = newstr(val); break;
    case 'v': Verbose = atobool(val); break;
    case 'w': TryNullMXList = atobool(val); break;
    case 'X': RefuseLA = optint(val); break;
    case 'x': QueueLA = optint(val); break;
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
            const TimeoutName *tn = nullptr;
            for (const TimeoutName &n : TimeoutNames)
                if (strcasecmp(item, n.tn_name) == 0)
                    tn = &n;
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

// --- The configuration file reader ---------------------------------------------

constexpr int NUMPRINTRULESETS = 10;  // rulesets shown by printrules
static const char VendorCode[] = "Tamrisca";  // the only vendor word a V line may name

// Where the R lines of the current S section go.
struct RuleSection {
    int rs_ruleset;         // the current ruleset
    RewriteRule **rs_tail;  // where the next rule goes; null before the first R line
};

// An internal code and the way it is written in the configuration.
struct MetaText {
    unsigned char mt_code;
    const char *mt_text;
};

// Operators that have no meaning on a left-hand side.
static const MetaText LhsForbidden[] = {
    {META_LOOKUPBEGIN, "$("}, {META_LOOKUPEND, "$)"}, {META_REPL, "$0-$9"},
    {META_NET, "$#"},         {META_USER, "$:"},      {META_CALL, "$>"},
    {META_IF, "$?"},          {META_ELSE, "$|"},      {META_FI, "$."},
    {META_HOSTBEGIN, "$["},   {META_HOSTEND, "$]"},
};

// Operators that have no meaning on a right-hand side.
static const MetaText RhsForbidden[] = {
    {META_STAR, "$*"},  {META_PLUS, "$+"},   {META_MINUS, "$-"},
    {META_CLASS, "$="}, {META_NCLASS, "$~"},
};

// isblankchar - a blank or a tab
static bool isblankchar(char c) {
    return c == ' ' || c == '\t';
}

// isspacechar - any white space
static bool isspacechar(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// skipspace - the first character at or after p that is not white space
static char *skipspace(char *p) {
    while (isspacechar(*p))
        p++;
    return p;
}

// cflong - an optional sign and decimal digits at *pp, held within the
// range of a long; *pp moves past them; no digits give 0
static long cflong(const char **pp) {
    constexpr long LIMIT = std::numeric_limits<long>::max();
    const char *p = *pp;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    long n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        int digit = *p - '0';
        n = n > (LIMIT - digit) / 10 ? LIMIT : n * 10 + digit;
    }
    *pp = p;
    return negative ? -n : n;
}

// cfnumber - cflong held within the range of an int
static int cfnumber(const char **pp) {
    long n = cflong(pp);
    if (n > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (n < -std::numeric_limits<int>::max())
        return -std::numeric_limits<int>::max();
    return static_cast<int>(n);
}

// afterletter - the text after the letter that follows a line's first
// character (the class, macro or option name); empty when there is none
static char *afterletter(char *line) {
    return line[1] == '\0' ? &line[1] : &line[2];
}

// nulltext - s, or "(null)" for a missing text
static const char *nulltext(const char *s) {
    return s == nullptr ? "(null)" : s;
}

// convertline - in place: remove in-line comments (level 3 on) and turn
// "$$" into "$" and every other "$" into META_MACRO
static void convertline(char *line) {
    char *q = line;         // write position
    bool lastmeta = false;  // the character written last is a converted "$"
    for (char *p = line; *p != '\0';) {
        if (*p == '#' && p != line && ConfigLevel >= 3) {
            if (lastmeta) {
                *q++ = *p++;  // "$#" is the resolve operator
                lastmeta = false;
                continue;
            }
            if (q > line && q[-1] == '\\') {
                q[-1] = '#';  // an escaped hash sign stays
                p++;
                continue;
            }
            // The comment goes with the blanks before it, up to the end of
            // its physical line.
            while (q > line && isblankchar(q[-1]))
                q--;
            while (*p != '\0' && *p != '\n')
                p++;
            continue;
        }
        if (*p == '$' && p[1] == '$') {
            *q++ = '$';
            p += 2;
            lastmeta = false;
        } else if (*p == '$') {
            *q++ = static_cast<char>(META_MACRO);
            p++;
            lastmeta = true;
        } else {
            *q++ = *p++;
            lastmeta = false;
        }
    }
    *q = '\0';
}

// freevector - release a token vector and its strings
static void freevector(char **vp) {
    if (vp == nullptr)
        return;
    for (char **p = vp; *p != nullptr; p++)
        free(*p);
    free(vp);
}

// freerules - release a chain of rules
void freerules(RewriteRule *r) {
    while (r != nullptr) {
        RewriteRule *next = r->r_next;
        freevector(r->r_lhs);
        freevector(r->r_rhs);
        free(r);
        r = next;
    }
}

// compileside - expand one side of a rule and tokenize it into a vector of
// copies; null when it holds no token (or the tokenizer refused it)
static char **compileside(const char *text, Envelope *e) {
    char exbuf[MAXLINE];
    char tokbuf[RULEBUFSIZE];
    expand(text, exbuf, sizeof exbuf, e);
    char **pvp = prescan(exbuf, '\t', tokbuf, sizeof tokbuf, nullptr);
    return pvp == nullptr ? nullptr : copyplist(pvp, true);
}

// forbiddenuse - the written form of tok's operator when it is in table
template <size_t N>
static const char *forbiddenuse(const char *tok, const MetaText (&table)[N]) {
    for (const MetaText &mt : table)
        if (static_cast<unsigned char>(tok[0]) == mt.mt_code)
            return mt.mt_text;
    return nullptr;
}

// ruleline - an R line: compile both sides and append the rule to the
// current ruleset; a rule with a side that did not compile is dropped
static void ruleline(char *line, RuleSection &rs, Envelope *e) {
    char *tab = strchr(line + 1, '\t');
    if (tab == nullptr) {
        errno = 0;
        syserr("invalid rewrite line \"%s\" (tab expected)", line);
        return;
    }

    // The first rule of a section replaces what the ruleset had.
    if (rs.rs_tail == nullptr) {
        freerules(RewriteRules[rs.rs_ruleset]);
        RewriteRules[rs.rs_ruleset] = nullptr;
        rs.rs_tail = &RewriteRules[rs.rs_ruleset];
    }

    // LEFT-HAND SIDE: the text up to the tab.
    *tab = '\0';
    char **lhs = compileside(line + 1, e);
    if (lhs == nullptr) {
        errno = 0;
        syserr("R line: null LHS");
        return;
    }
    for (char **tp = lhs; *tp != nullptr; tp++) {
        if (const char *text = forbiddenuse(*tp, LhsForbidden); text != nullptr) {
            errno = 0;
            syserr("Inappropriate use of %s on LHS", text);
        }
    }
    int nmatch = countwildcards(lhs);
    if (nmatch > MAXMATCH) {
        errno = 0;
        syserr("554 R line: more than %d wildcards on LHS", MAXMATCH);
        freevector(lhs);
        return;
    }

    // RIGHT-HAND SIDE: after further tabs, up to the next tab (what follows
    // is a comment).
    char *rhstext = tab + 1;
    while (*rhstext == '\t')
        rhstext++;
    if (char *end = strchr(rhstext, '\t'); end != nullptr)
        *end = '\0';
    char **rhs = compileside(rhstext, e);
    if (rhs == nullptr) {
        errno = 0;
        syserr("R line: null RHS");
        freevector(lhs);
        return;
    }
    for (char **tp = rhs; *tp != nullptr; tp++) {
        if (const char *text = forbiddenuse(*tp, RhsForbidden); text != nullptr) {
            errno = 0;
            syserr("Inappropriate use of %s on RHS", text);
        } else if (static_cast<unsigned char>((*tp)[0]) == META_REPL &&
                   ((*tp)[1] < '1' || (*tp)[1] > '0' + nmatch)) {
            errno = 0;
            syserr("replacement $%c out of bounds", (*tp)[1]);
        }
    }

    auto *r = static_cast<RewriteRule *>(xalloc(sizeof(RewriteRule)));
    r->r_lhs = lhs;
    r->r_rhs = rhs;
    r->r_next = nullptr;
    *rs.rs_tail = r;
    rs.rs_tail = &r->r_next;
}

// rulesetline - an S line: start the section of a ruleset
static void rulesetline(char *line, RuleSection &rs) {
    const char *p = skipspace(line + 1);
    if (!isdigit(static_cast<unsigned char>(*p))) {
        errno = 0;
        syserr("invalid argument to S line: \"%.20s\"", line + 1);
        return;
    }
    int n = cfnumber(&p);
    if (n >= MAXRWSETS) {
        errno = 0;
        syserr("bad ruleset %d (%d max)", n, MAXRWSETS);
        n = 0;
    }
    rs.rs_ruleset = n;
    rs.rs_tail = nullptr;
}

// classline - a C line: expand the words and add each to the class
static void classline(char *line, Envelope *e) {
    char exbuf[MAXLINE];
    expand(afterletter(line), exbuf, sizeof exbuf, e);
    char *p = exbuf;
    for (;;) {
        p = skipspace(p);
        if (*p == '\0')
            break;
        char *word = p;
        while (*p != '\0' && !isspacechar(*p))
            p++;
        if (*p != '\0')
            *p++ = '\0';
        setclass(static_cast<unsigned char>(line[1]), word);
    }
}

// fileclassline - an F line: class, optional "-o", file name and format
static void fileclassline(char *line, bool safe) {
    char *p = skipspace(afterletter(line));
    bool optional = false;
    if (p[0] == '-' && p[1] == 'o') {
        optional = true;
        while (*p != '\0' && !isspacechar(*p))
            p++;
        p = skipspace(p);
    }
    char *file = p;
    while (*p != '\0' && !isspacechar(*p))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    p = skipspace(p);
    fileclass(static_cast<unsigned char>(line[1]), file, *p == '\0' ? "%s" : p, safe, optional);
}

// precedenceline - a P line: "name=value" (or a tab for the equals sign)
static void precedenceline(char *line) {
    char *sep = strpbrk(line + 1, "=\t");
    if (sep == nullptr) {
        errno = 0;
        syserr("unknown control line \"%s\"", line);
        return;
    }
    if (NumPriorities >= MAXPRIORITIES) {
        toomany('P', MAXPRIORITIES);
        return;
    }
    *sep = '\0';
    const char *value = sep + 1;
    Priorities[NumPriorities].p_name = newstr(line + 1);
    Priorities[NumPriorities].p_value = cfnumber(&value);
    NumPriorities++;
}

// versionline - a V line: the level, and an optional vendor after a slash
static void versionline(char *line, Envelope *e) {
    const char *p = skipspace(line + 1);
    if (!isdigit(static_cast<unsigned char>(*p))) {
        errno = 0;
        syserr("invalid argument to V line: \"%.20s\"", line + 1);
        return;
    }
    ConfigLevel = cfnumber(&p);

    // From level 5 on, $w is the short host name.  Its value is always a
    // private copy (host identity, D line, option M), so it is cut in place.
    if (ConfigLevel >= 5) {
        if (const char *w = macvalue('w', e); w != nullptr) {
            if (char *dot = strchr(const_cast<char *>(w), '.'); dot != nullptr)
                *dot = '\0';
        }
    }

    if (*p == '/') {
        char *vendor = &line[p + 1 - line];  // p points into line
        char *end = vendor;
        while (isalpha(static_cast<unsigned char>(*end)))
            end++;
        *end = '\0';
        if (!setvendor(vendor)) {
            errno = 0;
            syserr("invalid V line vendor code: \"%s\"", vendor);
        }
    }
}

// controlline - dispatch one converted logical line on its first character
static void controlline(char *line, bool safe, RuleSection &rs, Envelope *e) {
    switch (line[0]) {
    case '\0':
    case '#':
    case 'T':
        break;  // empty lines, comments and the old trusted-user lines
    case 'C':
        classline(line, e);
        break;
    case 'D':
        define(static_cast<unsigned char>(line[1]), newstr(munchstring(afterletter(line), nullptr)), e);
        break;
    case 'F':
        fileclassline(line, safe);
        break;
    case 'H':
        chompheader(line + 1, true, e);
        break;
    case 'K':
        makemapentry(line + 1);
        break;
    case 'M':
        makemailer(line + 1);
        break;
    case 'O':
        setoption(static_cast<unsigned char>(line[1]), afterletter(line), safe, false, e);
        break;
    case 'P':
        precedenceline(line);
        break;
    case 'R':
        ruleline(line, rs, e);
        break;
    case 'S':
        rulesetline(line, rs);
        break;
    case 'V':
        versionline(line, e);
        break;
    default:
        errno = 0;
        syserr("unknown control line \"%s\"", line);
        break;
    }
}

// readcf - read the configuration file path; safe allows the options
// reserved to trusted files; the D lines define macros in e.  Ends the
// process with EX_OSFILE when the file cannot be used.
void readcf(const char *path, bool safe, Envelope *e) {
    FileName = newstr(path);
    LineNumber = 0;

    // THE FILE: a readable plain file; a warning when others may write it.
    FILE *cf = fopen(path, "r");
    if (cf == nullptr) {
        syserr("cannot open");
        exit(EX_OSFILE);
    }
    struct stat st;
    if (fstat(fileno(cf), &st) < 0) {
        syserr("cannot fstat");
        exit(EX_OSFILE);
    }
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        syserr("not a plain file");
        exit(EX_OSFILE);
    }
    if (OpMode != 't' && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // A daemon's operator sees this on the terminal that started it.
        if (OpMode == 'd')
            fprintf(stderr, "%s: WARNING: dangerous write permissions\n", FileName);
        if (LogLevel > 0)
            syslog(LOG_CRIT, "%s: WARNING: dangerous write permissions", FileName);
    }

    // THE LINES: one logical line at a time; a long one arrives in a
    // larger buffer of its own.
    RuleSection rs{0, nullptr};
    char buf[MAXLINE];
    char *line;
    while ((line = fgetfolded(buf, sizeof buf, cf)) != nullptr) {
        if (line[0] != '#') {
            convertline(line);
            errno = 0;
            controlline(line, safe, rs, e);
        }
        if (line != buf)
            free(line);
    }
    if (ferror(cf)) {
        syserr("I/O read error");
        exit(EX_OSFILE);
    }
    fclose(cf);
    free(FileName);
    FileName = nullptr;

    // THE HOST MAP: always there; from level 2 on its answers end in a dot.
    if (stab("host", SYM_MAP, SYM_FIND) == nullptr) {
        char hostline[] = "host host -a.";
        if (ConfigLevel < 2)
            hostline[strlen("host host")] = '\0';
        makemapentry(hostline);
    }
}

// setclass - add word to class c (class names are 7-bit characters)
void setclass(int c, const char *word) {
    if (tTd(37, 8))
        printf("setclass(%c, %s)\n", c, word);
    StabEntry *s = stab(word, SYM_CLASS, SYM_ENTER);
    setbitn(c & 0x7f, s->s_value.sv_class);
}

// fileclass - add every word of the file path to class c; format is traced
// only; optional: a missing file is no error
void fileclass(int c, const char *path, const char *format, bool safe, bool optional) {
    if (tTd(37, 2))
        printf("fileclass(%s, fmt=%s)\n", path, format);
    if (path[0] == '|') {
        errno = 0;
        syserr("fileclass: pipes (F%c%s) not supported due to security problems", c, path);
        return;
    }

    struct stat st;
    if (stat(path, &st) < 0) {
        int saveerrno = errno;
        if (tTd(37, 2))
            printf("  cannot stat (%s)\n", errstring(saveerrno));
        if (!optional) {
            errno = saveerrno;
            syserr("fileclass: cannot stat %s", path);
        }
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        syserr("fileclass: %s not a regular file", path);
        return;
    }
    if (!safe && access(path, R_OK) < 0) {
        syserr("fileclass: access denied on %s", path);
        return;
    }
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        syserr("fileclass: cannot open %s", path);
        return;
    }

    char buf[MAXLINE];
    while (fgets(buf, sizeof buf, fp) != nullptr) {
        char *p = buf;
        for (;;) {
            p = skipspace(p);
            if (*p == '\0')
                break;
            char *word = p;
            while (*p != '\0' && !isspacechar(*p))
                p++;
            if (*p != '\0')
                *p++ = '\0';
            setclass(c, word);
        }
    }
    fclose(fp);
}

// makemapentry - declare a map from the text of a K line without its "K":
// name, class and the arguments for the class's parser
void makemapentry(char *line) {
    // NAME and CLASS: runs of letters and digits, each ended by one
    // separating character.
    char *p = skipspace(line);
    if (!isalnum(static_cast<unsigned char>(*p))) {
        errno = 0;
        syserr("readcf: config K line: no map name");
        return;
    }
    char *mapname = p;
    while (isalnum(static_cast<unsigned char>(*p)))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    p = skipspace(p);
    if (!isalnum(static_cast<unsigned char>(*p))) {
        errno = 0;
        syserr("readcf: config K line, map %s: no map class", mapname);
        return;
    }
    char *classname = p;
    while (isalnum(static_cast<unsigned char>(*p)))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    p = skipspace(p);

    StabEntry *cs = stab(classname, SYM_MAPCLASS, SYM_FIND);
    if (cs == nullptr) {
        errno = 0;
        syserr("readcf: map %s: class %s not available", mapname, classname);
        return;
    }

    // THE MAP: a redeclared name starts again from an empty record.
    StabEntry *s = stab(mapname, SYM_MAP, SYM_ENTER);
    Map *map = s->s_value.sv_map;
    if (map == nullptr) {
        map = static_cast<Map *>(xalloc(sizeof(Map)));
        s->s_value.sv_map = map;
    } else {
        free(map->mp_name);
        free(map->mp_file);
        free(map->mp_app);
        free(map->mp_rebuild);
    }
    *map = Map{};
    map->mp_class = cs->s_value.sv_mapclass;
    map->mp_name = newstr(mapname);
    if (map->mp_class->mc_parse(map, p))
        map->mp_flags |= MAP_DEFINED;

    if (tTd(37, 5)) {
        printf("map %s, class %s, flags %x, file %s,\n", map->mp_name, map->mp_class->mc_name,
               static_cast<unsigned>(map->mp_flags), nulltext(map->mp_file));
        // Maps carry no domain of their own.
        printf("\tapp %s, domain %s, rebuild %s\n", nulltext(map->mp_app), nulltext(nullptr),
               nulltext(map->mp_rebuild));
    }
}

// toomany - report more than max lines of kind c
void toomany(int c, int max) {
    errno = 0;
    syserr("too many %c lines, %d max", c, max);
}

// munchstring - the value that starts at text: up to the end or a comma
// outside double quotes; quotes are dropped, backslash escapes processed.
// A value longer than the static buffer is cut.  *end gets the stopping
// comma or null.
char *munchstring(const char *text, const char **end) {
    static char buf[MAXLINE];
    size_t n = 0;
    bool quoted = false;
    const char *p = text;
    for (; *p != '\0'; p++) {
        char c = *p;
        if (c == '\\') {
            if (p[1] == '\0') {
                p++;  // a backslash at the end escapes nothing
                break;
            }
            c = *++p;
            switch (c) {
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            default: break;
            }
        } else if (c == '"') {
            quoted = !quoted;
            continue;
        } else if (c == ',' && !quoted) {
            break;
        }
        if (n + 1 < sizeof buf)
            buf[n++] = c;
    }
    buf[n] = '\0';
    if (end != nullptr)
        *end = p;
    return buf;
}

// setvendor - true when word names the vendor of this configuration language
bool setvendor(const char *word) {
    return strcasecmp(word, VendorCode) == 0;
}

// printrules - debug print of rulesets 0 to 9
void printrules() {
    for (int ruleset = 0; ruleset < NUMPRINTRULESETS; ruleset++) {
        if (RewriteRules[ruleset] == nullptr)
            continue;
        printf("\n----Rule Set %d:", ruleset);
        for (RewriteRule *r = RewriteRules[ruleset]; r != nullptr; r = r->r_next) {
            printf("\nLHS:");
            printav(r->r_lhs);
            printf("RHS:");
            printav(r->r_rhs);
        }
    }
}

// --- Mailer definitions ----------------------------------------------------------

constexpr int MAXARGVWORDS = 40;         // words of a mailer's argument vector
constexpr int DEFAULT_LINELIMIT = 990;   // line limit implied by flag L

// The built-in mailers, in the order that gives them the numbers 0 to 2;
// "$" is a macro reference as in the configuration file.
static const char *const BuiltinMailers[] = {
    "prog, P=/bin/sh, F=lsD, A=sh -c $u",
    "*file*, P=/dev/null, F=lsDFMPEu, A=FILE",
    "*include*, P=/dev/null, F=su, A=INCLUDE",
};

// freemailer - release a mailer record and everything it owns
static void freemailer(MailerDef *m) {
    free(m->md_name);
    free(m->md_path);
    freevector(m->md_argv);
    free(m->md_eol);
    free(m->md_execdir);
    free(m);
}

// setrulesets - "n" or "n/m" into the envelope and header rulesets; false
// (reported) for a number outside 0 to 99
static bool setrulesets(const char *value, int16_t *envrs, int16_t *hdrrs) {
    const char *p = value;
    int first = cfnumber(&p);
    int second = first;
    if (*p == '/') {
        p++;
        second = cfnumber(&p);
    }
    if (first < 0 || first >= MAXRWSETS || second < 0 || second >= MAXRWSETS) {
        errno = 0;
        syserr("invalid rewrite set, %d max", MAXRWSETS);
        return false;
    }
    *envrs = static_cast<int16_t>(first);
    *hdrrs = static_cast<int16_t>(second);
    return true;
}

// replacestr - free *field and set it to a copy of value
static void replacestr(char **field, const char *value) {
    free(*field);
    *field = newstr(value);
}

// setmailerfield - store one field of an M line; false when the line is
// to be abandoned (reported)
static bool setmailerfield(MailerDef *m, int field, const char *value) {
    switch (field) {
    case 'P':
        replacestr(&m->md_path, value);
        break;
    case 'A':
        freevector(m->md_argv);
        m->md_argv = makeargv(value);
        break;
    case 'F':
        for (const char *p = value; *p != '\0'; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x80 && !isspace(c))  // the set holds 7-bit letters only
                setbitn(c, m->md_flags);
        }
        break;
    case 'S':
        return setrulesets(value, &m->md_envsender_rs, &m->md_hdrsender_rs);
    case 'R':
        return setrulesets(value, &m->md_envrcpt_rs, &m->md_hdrrcpt_rs);
    case 'E':
        replacestr(&m->md_eol, value);
        break;
    case 'M': {
        const char *p = value;
        m->md_maxsize = cflong(&p);
        break;
    }
    case 'L': {
        const char *p = value;
        m->md_linelimit = cfnumber(&p);
        break;
    }
    case 'D':
        replacestr(&m->md_execdir, value);
        break;
    default:
        break;  // other letters are accepted and ignored
    }
    return true;
}

// makemailer - declare a mailer from the text of an M line without its
// "M"; a faulty line is reported and declares nothing
void makemailer(char *line) {
    auto *m = static_cast<MailerDef *>(xalloc(sizeof(MailerDef)));
    *m = MailerDef{};
    m->md_eol = newstr("\n");

    // NAME: up to the first comma or white space.
    char *p = line;
    while (*p != '\0' && *p != ',' && !isspacechar(*p))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    m->md_name = newstr(line);

    // FIELDS: letter, further letters, "=", the value.
    const char *fp = p;
    for (;;) {
        while (*fp == ',' || isspacechar(*fp))
            fp++;
        if (*fp == '\0')
            break;
        int field = static_cast<unsigned char>(*fp);
        while (*fp != '\0' && *fp != '=' && *fp != ',')
            fp++;
        if (*fp != '=') {
            errno = 0;
            syserr("mailer %s: `=' expected", m->md_name);
            freemailer(m);
            return;
        }
        fp++;
        while (isspacechar(*fp))
            fp++;
        const char *value = munchstring(fp, &fp);
        if (!setmailerfield(m, field, value)) {
            freemailer(m);
            return;
        }
    }

    // DEFAULTS AND REQUIRED FIELDS.
    if (bitnset('L', m->md_flags)) {
        if (m->md_linelimit == 0)
            m->md_linelimit = DEFAULT_LINELIMIT;
        if (ConfigLevel < 2)
            setbitn('7', m->md_flags);
    }
    if (m->md_argv == nullptr) {
        errno = 0;
        syserr("M%s: A= argument required", m->md_name);
        freemailer(m);
        return;
    }
    if (m->md_path == nullptr) {
        errno = 0;
        syserr("M%s: P= argument required", m->md_name);
        freemailer(m);
        return;
    }
    if (NextMailer >= MAXMAILERS) {
        errno = 0;
        syserr("too many mailers defined (%d max)", MAXMAILERS);
        freemailer(m);
        return;
    }

    // ENTRY: a redefinition takes over the number of the mailer it replaces.
    StabEntry *s = stab(m->md_name, SYM_MAILER, SYM_ENTER);
    if (MailerDef *old = s->s_value.sv_mailer; old != nullptr) {
        m->md_number = old->md_number;
        freemailer(old);
    } else {
        m->md_number = static_cast<int16_t>(NextMailer++);
    }
    Mailer[m->md_number] = m;
    s->s_value.sv_mailer = m;
}

// setupmailers - declare the built-in mailers prog, *file* and *include*
void setupmailers() {
    for (const char *def : BuiltinMailers) {
        char buf[MAXLINE];
        size_t n = 0;
        for (const char *p = def; *p != '\0' && n + 1 < sizeof buf; p++)
            buf[n++] = *p == '$' ? static_cast<char>(META_MACRO) : *p;
        buf[n] = '\0';
        makemailer(buf);
    }
}

// makeargv - a new vector of copies of the first 40 words of text, ending
// with null; further words are ignored
char **makeargv(const char *text) {
    char *words[MAXARGVWORDS + 1];
    int n = 0;
    const char *p = text;
    while (n < MAXARGVWORDS) {
        while (isspacechar(*p))
            p++;
        if (*p == '\0')
            break;
        const char *start = p;
        while (*p != '\0' && !isspacechar(*p))
            p++;
        size_t len = static_cast<size_t>(p - start);
        words[n] = static_cast<char *>(xalloc(static_cast<long>(len + 1)));
        memcpy(words[n], start, len);
        words[n][len] = '\0';
        n++;
    }
    words[n] = nullptr;
    auto **av = static_cast<char **>(xalloc(static_cast<long>((n + 1) * sizeof(char *))));
    memcpy(av, words, (static_cast<size_t>(n) + 1) * sizeof(char *));
    return av;
}

// printmailer - the debug line of one mailer
void printmailer(MailerDef *m) {
    printf("mailer %d (%s): P=%s S=%d/%d R=%d/%d M=%ld F=", m->md_number, m->md_name,
           m->md_path, m->md_envsender_rs, m->md_hdrsender_rs, m->md_envrcpt_rs,
           m->md_hdrrcpt_rs, m->md_maxsize);
    for (int c = 0; c < 128; c++)
        if (bitnset(c, m->md_flags))
            putchar(c);
    printf(" E=");
    xputs(m->md_eol);
    if (m->md_argv != nullptr) {
        printf(" A=");
        for (char **av = m->md_argv; *av != nullptr; av++) {
            if (av != m->md_argv)
                printf(" ");
            xputs(*av);
        }
    }
    printf("\n");
}
