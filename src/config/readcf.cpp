// readcf.cpp - the reader of the configuration file: rules compiled into
// token vectors, classes and class files, macros, precedences, map
// declarations and the version level.
//
// Error policy: a malformed line is reported with syserr, which puts
// "FILE: line N: " in front while a file is read, and reading goes on; a
// configuration file that cannot be opened, is not a plain file or cannot be
// read ends the process with EX_OSFILE.  munchstring returns static storage
// valid until its next call.

#include "config/readcf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <syslog.h>
#include <sysexits.h>
#include <unistd.h>

#include "address/map.h"
#include "address/parseaddr.h"
#include "config/cfparse.h"
#include "config/macro.h"
#include "config/stab.h"
#include "message/headers.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// --- Globals of the configuration reader -----------------------------------

char *FileName;
int LineNumber;
RewriteRule *RewriteRules[MAXRWSETS];
PrecedenceEntry Priorities[MAXPRIORITIES];
int NumPriorities;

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

// skipspace - the first character at or after p that is not white space
static char *skipspace(char *p) {
    while (isspacechar(*p))
        p++;
    return p;
}

// cflong - an optional sign and decimal digits at *pp, held within the
// range of a long; *pp moves past them; no digits give 0
long cflong(const char **pp) {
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
int cfnumber(const char **pp) {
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

    auto *r = xnew<RewriteRule>();
    r->r_lhs = lhs;
    r->r_rhs = rhs;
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

// setclasswords - add every word of text, separated by white space, to
// class c; text is cut into its words in place
static void setclasswords(int c, char *text) {
    char *p = text;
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

// classline - a C line: expand the words and add each to the class
static void classline(char *line, Envelope *e) {
    char exbuf[MAXLINE];
    expand(afterletter(line), exbuf, sizeof exbuf, e);
    // An expansion that fills the buffer may end inside a word: that
    // fragment never joins the class.
    if (size_t len = strlen(exbuf); len == sizeof exbuf - 1) {
        while (len > 0 && !isspacechar(exbuf[len - 1]))
            len--;
        exbuf[len] = '\0';
        errno = 0;
        syserr("C line: class %c: longer than %d characters, the rest ignored", line[1],
               MAXLINE - 1);
    }
    setclasswords(static_cast<unsigned char>(line[1]), exbuf);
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
        definecopy(static_cast<unsigned char>(line[1]), munchstring(afterletter(line), nullptr), e);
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

    // THE FILE: a readable plain file, examined on the open descriptor (the
    // open does not wait for a FIFO's writer); a warning when others may
    // write it.
    bool notregular = false;
    FILE *cf = fopenregular(path, O_RDONLY, &notregular);
    if (cf == nullptr) {
        if (notregular)
            errno = 0;
        syserr(notregular ? "not a plain file" : "cannot open");
        exit(EX_OSFILE);
    }
    struct stat st;
    if (fstat(fileno(cf), &st) < 0) {
        syserr("cannot fstat");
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

// wordinclass - true when word is a member of class c
bool wordinclass(const char *word, int c) {
    const StabEntry *s = stab(word, SYM_CLASS, SYM_FIND);
    return s != nullptr && bitnset(c & 0x7f, s->s_value.sv_class);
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
    while (fgets(buf, sizeof buf, fp) != nullptr)
        setclasswords(c, buf);
    fclose(fp);
}

// alnumword - the run of letters and digits at p, ended with a null that
// replaces the one character after it; p moves past that character; null
// when no letter or digit stands at p
static char *alnumword(char *&p) {
    if (!isalnum(static_cast<unsigned char>(*p)))
        return nullptr;
    char *word = p;
    while (isalnum(static_cast<unsigned char>(*p)))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    return word;
}

// makemapentry - declare a map from the text of a K line without its "K":
// name, class and the arguments for the class's parser
void makemapentry(char *line) {
    // NAME and CLASS: runs of letters and digits, each ended by one
    // separating character.
    char *p = skipspace(line);
    char *mapname = alnumword(p);
    if (mapname == nullptr) {
        errno = 0;
        syserr("readcf: config K line: no map name");
        return;
    }
    p = skipspace(p);
    char *classname = alnumword(p);
    if (classname == nullptr) {
        errno = 0;
        syserr("readcf: config K line, map %s: no map class", mapname);
        return;
    }
    p = skipspace(p);

    StabEntry *cs = stab(classname, SYM_MAPCLASS, SYM_FIND);
    if (cs == nullptr) {
        errno = 0;
        syserr("readcf: map %s: class %s not available", mapname, classname);
        return;
    }

    // THE MAP: a redeclared name starts again from an empty record.
    Map *map = mapentry(mapname);
    map->mp_class = cs->s_value.sv_mapclass;
    map->mp_name = newstr(mapname);
    if (map->mp_class->mc_parse(map, p))
        map->mp_flags |= MAP_DEFINED;

    if (tTd(37, 5)) {
        printf("map %s, class %s, flags %x, file %s,\n", map->mp_name, map->mp_class->mc_name,
               static_cast<unsigned>(map->mp_flags), orstr(map->mp_file, "(null)"));
        // Maps carry no domain of their own.
        printf("\tapp %s, domain %s, rebuild %s\n", orstr(map->mp_app, "(null)"), "(null)",
               orstr(map->mp_rebuild, "(null)"));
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
