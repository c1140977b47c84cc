// headers.cpp - the header list of an envelope: the table of known header
// names, parsing of one header line from the configuration, a message or a
// control file, configured headers added by the program, look-up and copying;
// drawing envelope information from the collected headers, the sender log
// line, precedence classes, address templates and writing the headers for
// one mailer.
//
// Error policy: a malformed header line is reported (usrerr for a missing
// second "?" of a condition, syserr for a missing colon or an empty name) and
// dropped; an address that cannot be tokenized while headers are written is
// reported by the tokenizer and written as it stands; nothing else can fail,
// since storage comes from xalloc.  Names and values parsed by chompheader
// are fresh copies; copyheader shares them, so a value that is suppressed
// (set to null) or replaced by its expansion is never freed.  crackaddr
// returns static storage valid until its next call.
//
// chompheader remembers where the list it appended to last ends, so that a
// message of many headers is read in linear time.  The place stays right
// because a list is only ever grown, its records are not freed while the
// envelope holds it, and a list that replaces another starts with another
// record: a caller that frees a list starts the next one from an empty
// e_headers.
#include "message/headers.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <sysexits.h>

#include "address/parseaddr.h"
#include "config/macro.h"
#include "recipients/recipient.h"
#include "runtime/clock.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

const HeaderInfo HdrInfo[] = {
    {"resent-sender", HI_SENDERHDR | HI_RESENTHDR},
    {"resent-from", HI_SENDERHDR | HI_RESENTHDR},
    {"resent-reply-to", HI_SENDERHDR | HI_RESENTHDR},
    {"sender", HI_SENDERHDR},
    {"from", HI_SENDERHDR},
    {"reply-to", HI_SENDERHDR},
    {"full-name", HI_CONDONLY},
    {"return-receipt-to", HI_SENDERHDR | HI_RECEIPTHDR},
    {"errors-to", HI_SENDERHDR | HI_ERRORSHDR},
    {"to", HI_RCPTLIST},
    {"resent-to", HI_RCPTLIST | HI_RESENTHDR},
    {"cc", HI_RCPTLIST},
    {"resent-cc", HI_RCPTLIST | HI_RESENTHDR},
    {"bcc", HI_RCPTLIST | HI_CONDONLY},
    {"resent-bcc", HI_RCPTLIST | HI_RESENTHDR | HI_CONDONLY},
    {"apparently-to", HI_RCPTLIST},
    {"message-id", 0},
    {"resent-message-id", HI_RESENTHDR},
    {"message", HI_BODYSTART},
    {"text", HI_BODYSTART},
    {"date", 0},
    {"resent-date", HI_RESENTHDR},
    {"received", HI_TRACEHDR | HI_KEEPDEFAULT},
    {"x400-received", HI_TRACEHDR | HI_KEEPDEFAULT},
    {"via", HI_TRACEHDR | HI_KEEPDEFAULT},
    {"mail-from", HI_TRACEHDR | HI_KEEPDEFAULT},
    {"comments", HI_KEEPDEFAULT},
    {"return-path", HI_CONDONLY | HI_KEEPDEFAULT},
    {nullptr, 0},
};

// samename - true when field name s equals the len bytes at name, case-blind
static bool samename(const char *s, const char *name, size_t len) {
    return strncasecmp(s, name, len) == 0 && s[len] == '\0';
}

// findheader - the HdrInfo row of the len-byte field name, or null
static const HeaderInfo *findheader(const char *name, size_t len) {
    for (const HeaderInfo *hi = HdrInfo; hi->hi_name != nullptr; hi++) {
        if (samename(hi->hi_name, name, len))
            return hi;
    }
    return nullptr;
}

// isnamechar - true for the ASCII letters, digits and punctuation of a name
static bool isnamechar(unsigned char c) {
    return c < 0x80 && c != ':' && (isalnum(c) || ispunct(c));
}

// copyname - a fresh NUL-terminated copy of the len bytes at name
static char *copyname(const char *name, size_t len) {
    auto *s = static_cast<char *>(xalloc(static_cast<long>(len + 1)));
    memcpy(s, name, len);
    s[len] = '\0';
    return s;
}

// The place in the list of one envelope where chompheader appended last.
// Every record of the list with HI_CONFIGURED is at or before hp_lastdef:
// configured headers are appended by chompheader, which moves the mark, or
// inserted by addheader, which forgets the place.
struct HeaderPlace {
    const Envelope *hp_env;      // whose list, null when none is known
    const HeaderEntry *hp_head;  // the list's first record then
    HeaderEntry *hp_tail;        // its last record
    HeaderEntry *hp_lastdef;     // its last configured record, or null
};
static HeaderPlace LastPlace;

// findplace - the place of e's list: the remembered one when it is still
// e's list (walking on to the end should anything have been appended
// since), or found by one walk over the list
static HeaderPlace findplace(Envelope *e) {
    HeaderPlace pl = LastPlace;
    HeaderEntry *h = nullptr;
    if (pl.hp_env == e && e->e_headers != nullptr && pl.hp_head == e->e_headers) {
        h = pl.hp_tail;
    } else {
        pl = HeaderPlace{e, e->e_headers, nullptr, nullptr};
        h = e->e_headers;
    }
    for (; h != nullptr; h = h->hd_next) {
        checkstop();
        if ((h->hd_flags & HI_CONFIGURED) != 0)
            pl.hp_lastdef = h;
        pl.hp_tail = h;
    }
    return pl;
}

// chompheader - parse one header line into e's list; the header's flags, 0 on a
// syntax error; def is true for configuration H lines
uint16_t chompheader(char *line, bool def, Envelope *e) {
    if (tTd(31, 6))
        printf("chompheader: %s\n", line);

    // CONDITION: "?letters?" before the name sets one bit per letter.
    Bitmap mopts{};
    bool hascond = false;
    const char *p = line;
    if (*p == '?') {
        hascond = true;
        const char *end = strchr(p + 1, '?');
        if (end == nullptr) {
            usrerr("553 header syntax error, line \"%s\"", line);
        } else {
            for (const char *c = p + 1; c < end; c++)
                setbitn(static_cast<unsigned char>(*c), mopts);
            p = end + 1;
        }
    }

    // FIELD NAME, optional white space, then the colon.
    const char *name = p;
    while (isnamechar(static_cast<unsigned char>(*p)))
        p++;
    const size_t namelen = static_cast<size_t>(p - name);
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p != ':' || namelen == 0) {
        errno = 0;  // a syntax error has no system cause to append
        syserr("553 header syntax error, line \"%s\"", line);
        return 0;
    }

    // VALUE: after the colon and at most one blank.
    p++;
    if (*p == ' ')
        p++;
    const char *value = p;

    const HeaderInfo *hi = findheader(name, namelen);
    const uint16_t tableflags = hi != nullptr ? hi->hi_flags : 0;
    if (tTd(31, 9)) {
        if (hi != nullptr)
            printf("header match, hi_flags=%o\n", static_cast<unsigned>(tableflags));
        else
            printf("no header match\n");
    }

    if (!def && (tableflags & HI_RESENTHDR) != 0)
        e->e_flags |= EV_RESENT;
    if ((tableflags & HI_BODYSTART) != 0)
        return tableflags;

    // A message From: naming the sender gives way to the configured one.
    if (!def && (e->e_flags & EV_QUEUERUN) == 0 &&
        samename((e->e_flags & EV_RESENT) != 0 ? "resent-from" : "from", name, namelen)) {
        const char *paddr = e->e_from.ad_paddr;
        const char *user = e->e_from.ad_user;
        if (tTd(31, 2))
            printf("comparing header from (%s) against default (%s or %s)\n", value,
                   orempty(paddr), orempty(user));
        if ((paddr != nullptr && strcmp(value, paddr) == 0) ||
            (user != nullptr && strcmp(value, user) == 0))
            return tableflags;
    }

    // CONFIGURED DEFAULTS of this name are suppressed unless they are kept;
    // none stands after the last configured record.
    HeaderPlace pl = findplace(e);
    for (HeaderEntry *h = pl.hp_lastdef != nullptr ? e->e_headers : nullptr; h != nullptr;
         h = h->hd_next) {
        checkstop();
        if (samename(h->hd_name, name, namelen) && (h->hd_flags & HI_CONFIGURED) != 0 &&
            (h->hd_flags & HI_KEEPDEFAULT) == 0)
            h->hd_value = nullptr;
        if (h == pl.hp_lastdef)
            break;
    }

    // STORE the new header at the end of the list.
    auto *h = xnew<HeaderEntry>();
    h->hd_name = copyname(name, namelen);
    h->hd_value = newstr(value);
    h->hd_flags = tableflags;
    if (def)
        h->hd_flags |= HI_CONFIGURED;
    if (hascond)
        h->hd_flags |= HI_HASCOND;
    h->hd_mailerflags = mopts;
    if (pl.hp_tail != nullptr)
        pl.hp_tail->hd_next = h;
    else
        e->e_headers = h;
    pl.hp_head = e->e_headers;
    pl.hp_tail = h;
    if (def)
        pl.hp_lastdef = h;
    LastPlace = pl;

    // Address lists written with commas and the like are not old style.
    if (!def && (h->hd_flags & (HI_SENDERHDR | HI_RCPTLIST)) != 0 &&
        strpbrk(value, ",(<;") != nullptr)
        e->e_flags &= ~EV_SPACELISTS;

    return h->hd_flags;
}

// addheader - insert a configured header before the first of the same name;
// name is kept by reference, value is copied
void addheader(const char *name, const char *value, Envelope *e) {
    const HeaderInfo *hi = findheader(name, strlen(name));

    HeaderEntry **hp = &e->e_headers;
    while (*hp != nullptr && strcasecmp((*hp)->hd_name, name) != 0)
        hp = &(*hp)->hd_next;

    auto *h = xnew<HeaderEntry>();
    h->hd_name = name;
    h->hd_value = newstr(value);
    h->hd_next = *hp;
    h->hd_flags = static_cast<uint16_t>((hi != nullptr ? hi->hi_flags : 0) | HI_CONFIGURED);
    *hp = h;

    // A configured record may now stand after the remembered mark.
    if (LastPlace.hp_env == e)
        LastPlace.hp_env = nullptr;
}

// hvalue - the value of the first non-configured header called name, or null
char *hvalue(const char *name, Envelope *e) {
    for (HeaderEntry *h = e->e_headers; h != nullptr; h = h->hd_next) {
        if ((h->hd_flags & HI_CONFIGURED) == 0 && strcasecmp(h->hd_name, name) == 0)
            return h->hd_value;
    }
    return nullptr;
}

// isheader - true when line has the shape "name:" of a header; the name is any
// run of characters above the blank, eighth-bit characters included
bool isheader(const char *line) {
    const auto *p = reinterpret_cast<const unsigned char *>(line);
    while (*p > ' ' && *p != ':')
        p++;
    while (isspace(*p))
        p++;
    return *p == ':';
}

// copyheader - a new list of copies of the records of list; strings are shared
HeaderEntry *copyheader(const HeaderEntry *list) {
    HeaderEntry *head = nullptr;
    HeaderEntry **tail = &head;
    for (const HeaderEntry *h = list; h != nullptr; h = h->hd_next) {
        auto *copy = static_cast<HeaderEntry *>(xalloc(sizeof(HeaderEntry)));
        *copy = *h;
        copy->hd_next = nullptr;
        *tail = copy;
        tail = &copy->hd_next;
    }
    return head;
}

// freeheaders - release the records of a header list; their strings stay,
// since copies of a list share them
void freeheaders(HeaderEntry *list) {
    while (list != nullptr) {
        HeaderEntry *next = list->hd_next;
        free(list);
        list = next;
    }
}

// --- Envelope information from the headers ---------------------------------

// tracecollected - debug print of the collected header list
static void tracecollected(const Envelope *e) {
    printf("----- collected header -----\n");
    for (const HeaderEntry *h = e->e_headers; h != nullptr; h = h->hd_next) {
        if (h->hd_value == nullptr) {
            printf("%s: <NULL>\n", h->hd_name);
            continue;
        }
        printf("%s: ", h->hd_name);
        xputs(h->hd_value);
        printf("\n");
    }
    printf("----------------------------\n");
}

// eatheader - draw envelope information from the collected headers; full is
// false when the message is only examined again to be queued
void eatheader(Envelope *e, bool full) {
    // MACROS known before the headers are looked at.
    define('f', e->e_senderaddr, e);
    define('g', e->e_senderaddr, e);
    const char *firstrcpt = e->e_firstrcpt;
    define('u', firstrcpt != nullptr && *firstrcpt != '\0' ? firstrcpt : nullptr, e);
    if (const char *fullname = hvalue("full-name", e); fullname != nullptr)
        define('x', fullname, e);

    if (tTd(32, 1))
        tracecollected(e);

    // EACH HEADER: configured values are expanded, trace headers counted;
    // with -t the recipients of the message's own recipient headers join the
    // recipient list (of a resent message only those of its Resent- headers),
    // and with option l the Errors-To addresses join the error list.
    const bool resent = (e->e_flags & EV_RESENT) != 0;
    int hopcnt = 0;
    const char *msgid = nullptr;
    for (HeaderEntry *h = e->e_headers; h != nullptr; h = h->hd_next) {
        if (h->hd_value == nullptr)
            continue;
        // A configured default never gives recipients, even once expanded.
        const bool configured = (h->hd_flags & HI_CONFIGURED) != 0;
        if (configured) {
            char buf[MAXLINE];
            expand(h->hd_value, buf, sizeof buf, e);
            if (buf[0] != '\0') {
                h->hd_value = newstr(buf);
                h->hd_flags &= ~HI_CONFIGURED;
            }
        }
        if ((h->hd_flags & HI_TRACEHDR) != 0)
            hopcnt++;
        if (GrabTo && !configured && (h->hd_flags & HI_RCPTLIST) != 0 &&
            (!resent || (h->hd_flags & HI_RESENTHDR) != 0))
            sendtolist(h->hd_value, nullptr, &e->e_rcptlist, e);
        if (full && strcasecmp(h->hd_name, "message-id") == 0) {
            msgid = h->hd_value;
            while (isspace(static_cast<unsigned char>(*msgid)))
                msgid++;
        }
        if ((h->hd_flags & HI_RECEIPTHDR) != 0)
            e->e_receiptaddr = h->hd_value;
        if (UseErrorsTo && (h->hd_flags & HI_ERRORSHDR) != 0)
            sendtolist(h->hd_value, nullptr, &e->e_errlist, e);
    }

    // In verify mode nothing is delivered: the rest does not matter.
    if (OpMode == 'v')
        return;

    if (hopcnt > e->e_hops)
        e->e_hops = static_cast<uint16_t>(hopcnt > UINT16_MAX ? UINT16_MAX : hopcnt);

    // CLASS AND PRIORITY.
    if (const char *p = hvalue("precedence", e); p != nullptr)
        e->e_msgclass = static_cast<int16_t>(priencode(p));
    if (full)
        e->e_priority = e->e_size + e->e_rcptcount * WkRecipFact - e->e_msgclass * WkClassFact;

    // DATE of the message, for macro a.
    const char *date = hvalue("posted-date", e);
    if (date == nullptr)
        date = hvalue("date", e);
    if (date != nullptr)
        define('a', date, e);

    if (full && LogLevel > 4)
        logsender(e, msgid != nullptr ? msgid : "<none>");
    e->e_flags &= ~EV_LOGSENDER;
}

constexpr int RELAYBUFSIZE = 256;     // the relay text of a sender line, cut when longer
constexpr int SENDERLINESIZE = 512;   // the sender line: every field has a fixed width

// logsender - log the sender line of e; messageid may be null
void logsender(Envelope *e, const char *messageid) {
    // RELAY: where the message came from.
    char relay[RELAYBUFSIZE];
    const char *name = RealHostName;
    const char *ident = macvalue('_', e);
    if ((e->e_flags & EV_ERRORREPLY) != 0)
        snprintf(relay, sizeof relay, "[RESPONSE]");
    else if (ident != nullptr)
        snprintf(relay, sizeof relay, "%s", denlstring(ident, true, false));
    else if (name == nullptr)
        snprintf(relay, sizeof relay, "localhost");
    else if (name[0] == '[')
        snprintf(relay, sizeof relay, "%s", name);
    else if (RealHostAddr.sa.sa_family != AF_UNSPEC)
        snprintf(relay, sizeof relay, "%.80s (%s)", name, anynet_ntoa(&RealHostAddr));
    else
        snprintf(relay, sizeof relay, "%.80s", name);

    // THE LINE, field by field; texts from outside lose their newlines.
    char line[SENDERLINESIZE];
    const char *from = e->e_from.ad_paddr != nullptr ? e->e_from.ad_paddr : "";
    size_t len = appendf(line, sizeof line, 0, "from=%.200s, size=%ld, class=%d, pri=%ld, nrcpts=%d",
                         denlstring(from, true, false), e->e_size, e->e_msgclass, e->e_priority,
                         e->e_rcptcount);
    auto append = [&](const char *fmt, const char *value) {
        len = appendf(line, sizeof line, len, fmt, denlstring(value, true, false));
    };
    if (messageid != nullptr)
        append(", msgid=%.100s", messageid);
    if (e->e_bodykind != nullptr)
        append(", bodytype=%.20s", e->e_bodykind);
    if (const char *proto = macvalue('r', e); proto != nullptr)
        append(", proto=%.20s", proto);

    syslog(LOG_INFO, "%s: %s, relay=%s", e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE",
           line, relay);
}

// priencode - the class of precedence name, 0 when it is not configured
int priencode(const char *name) {
    for (int i = 0; i < NumPriorities; i++) {
        if (strcasecmp(name, Priorities[i].p_name) == 0)
            return Priorities[i].p_value;
    }
    return 0;
}

// --- Address templates -----------------------------------------------------

// Ordinary text of a template stays below CRACKADDRLIMIT, which drops by one
// for every comment whose ")" is owed; the five bytes above it hold the
// closing quote, the closing ">", the two-byte reference to macro g and the
// null, so that what is open can always be closed.
constexpr int CRACKADDRLIMIT = CRACKADDRBUFSIZE - 5;

// The template being built.
struct CrackOut {
    char *co_buf;   // the static buffer
    int co_len;     // bytes written
    int co_limit;   // end of ordinary text
    bool co_full;   // ordinary text reached the limit: nothing more of it
};

// crackput - append n bytes of ordinary text, all or none; false (and no
// ordinary text from now on) when they do not fit
static bool crackput(CrackOut &o, const char *s, int n) {
    if (o.co_full || o.co_len + n > o.co_limit) {
        o.co_full = true;
        return false;
    }
    memcpy(o.co_buf + o.co_len, s, static_cast<size_t>(n));
    o.co_len += n;
    return true;
}

// crackopen - append the n bytes that open a comment and keep a byte for its
// ")"; false when they do not fit
static bool crackopen(CrackOut &o, const char *s, int n) {
    if (o.co_full || o.co_len + n + 1 > o.co_limit) {
        o.co_full = true;
        return false;
    }
    crackput(o, s, n);
    o.co_limit--;
    return true;
}

// crackkept - append one byte from the room kept for closing and the macro
static void crackkept(CrackOut &o, char c) {
    o.co_buf[o.co_len++] = c;
}

// crackphrase - start the template again at a "<": the phrase before it,
// quoted when quoteit, its trailing white space and the "<"; a phrase that
// does not fit is left out
static void crackphrase(CrackOut &o, const char *start, const char *angle, bool quoteit) {
    const char *textend = angle;
    while (textend > start && isspace(static_cast<unsigned char>(textend[-1])))
        textend--;
    const bool quote = quoteit && textend > start;
    int need = static_cast<int>(angle - start) + 1;
    if (quote) {
        need += 2;
        for (const char *q = start; q < textend; q++) {
            if (*q == '"')
                need++;
        }
    }

    o.co_len = 0;
    o.co_limit = CRACKADDRLIMIT;
    o.co_full = false;
    if (need <= o.co_limit) {
        if (quote) {
            crackput(o, "\"", 1);
            for (const char *q = start; q < textend; q++) {
                if (*q == '"')
                    crackput(o, "\\", 1);
                crackput(o, q, 1);
            }
            crackput(o, "\"", 1);
            start = textend;
        }
        crackput(o, start, static_cast<int>(angle - start));
    }
    crackput(o, "<", 1);
}

// crackaddr - the template of an address header in which the address proper
// is the reference to macro g while comments and the phrase are kept; static
// storage valid until the next call
char *crackaddr(char *addr) {
    static char buf[CRACKADDRBUFSIZE];
    CrackOut o{buf, 0, CRACKADDRLIMIT, false};

    if (tTd(33, 1))
        printf("crackaddr(%s)\n", addr);
    const char *start = addr;
    while (isspace(static_cast<unsigned char>(*start)))
        start++;

    int cmtlev = 0;         // comment depth
    int countedcmt = 0;     // open comments whose ")" is owed (the outermost ones)
    int copylev = 0;        // characters are copied while this is positive
    int bracklev = 0;       // an angle bracket is owed its ">"
    bool qmode = false;     // inside a quoted string
    bool quoteowed = false;  // a copied opening quote awaits its closing one
    bool quoteit = false;   // the phrase must be quoted
    bool gotangle = false;  // an angle bracket was seen
    bool putgmac = false;   // the macro reference has been written

    // addresschar - an address character: the macro stands for it
    auto addresschar = [&]() {
        if (copylev <= 0 && !putgmac) {
            crackkept(o, static_cast<char>(META_MACRO));
            crackkept(o, 'g');
            putgmac = true;
        }
    };

    for (const char *p = start; *p != '\0'; p++) {
        const char c = *p;
        const bool copying = copylev > 0;

        // ESCAPES take the next character with them; a backslash that ends
        // the text is dropped so that it cannot escape a closing character.
        if (c == '\\') {
            if (cmtlev <= 0 && !qmode)
                quoteit = true;
            if (p[1] == '\0') {
                addresschar();
                break;
            }
            if (copying)
                crackput(o, p, 2);
            p++;
            addresschar();
            continue;
        }

        // QUOTED STRINGS.
        if (c == '"' && cmtlev <= 0) {
            qmode = !qmode;
            if (qmode && copying && crackput(o, p, 1)) {
                quoteowed = true;
            } else if (!qmode && quoteowed) {
                crackkept(o, '"');
                quoteowed = false;
            }
            continue;
        }
        if (qmode) {
            if (copying)
                crackput(o, p, 1);
            addresschar();
            continue;
        }

        // COMMENTS are copied, with a blank before one that starts outside
        // the copied text.
        if (c == '(') {
            cmtlev++;
            if (copying ? crackopen(o, "(", 1) : crackopen(o, " (", 2))
                countedcmt++;
            copylev++;
            continue;
        }
        if (cmtlev > 0) {
            if (c == ')') {
                if (cmtlev <= countedcmt) {
                    crackkept(o, ')');
                    o.co_limit++;
                    countedcmt--;
                }
                cmtlev--;
                copylev--;
            } else if (copying) {
                crackput(o, p, 1);
            }
            continue;
        }
        if (c == ')') {
            // an unmatched ")" is left out of the template
            quoteit = true;
            addresschar();
            continue;
        }
        if (strchr(".'@,;:[]", c) != nullptr)  // backslashes and parentheses came above
            quoteit = true;

        // ANGLE BRACKETS: the text before "<" is the phrase.
        if (c == '<') {
            if (gotangle)
                quoteit = true;
            crackphrase(o, start, p, quoteit);
            copylev = 0;
            quoteit = false;
            putgmac = false;
            bracklev = 1;
            gotangle = true;
            continue;
        }
        if (c == '>') {
            if (bracklev > 0) {
                bracklev = 0;
                crackkept(o, '>');
                copylev++;
            } else {
                quoteit = true;  // an unmatched ">" is left out
            }
            continue;
        }

        if (copying)
            crackput(o, p, 1);
        addresschar();
    }

    // CLOSE what is still open.
    if (quoteowed)
        crackkept(o, '"');
    for (; countedcmt > 0; countedcmt--)
        crackkept(o, ')');
    if (bracklev > 0)
        crackkept(o, '>');
    buf[o.co_len] = '\0';

    if (tTd(33, 1)) {
        printf("crackaddr=>`");
        xputs(buf);
        printf("'\n");
    }
    return buf;
}

// --- Writing headers -------------------------------------------------------

constexpr int MAXHDRWIDTH = 78;  // folding width of address headers

// Where the headers of a Korean message being sent stand.
struct KoreanLabels {
    bool mime = false;       // MIME-Version was written
    bool converted = false;  // a Content-Type was relabelled; its encoding is next
};

// koreanlabel - the value to write for header h of a Korean message in the
// SMTP client's data phase: an EUC-KR text Content-Type relabelled
// ISO-2022-KR and the next transfer encoding 7bit (the stored headers stay
// as they are: the message is EUC-KR in the queue and for other mailers)
static std::string koreanlabel(const HeaderEntry *h, const char *value, KoreanLabels &state) {
    std::string text(value);
    if (strcmp(h->hd_name, "MIME-Version") == 0)
        state.mime = true;
    if (state.mime && strcmp(h->hd_name, "Content-Type") == 0) {
        std::istringstream words(text);
        std::string type, charset;
        words >> type >> charset;
        if (type == "text/plain;" && strcasecmp(charset.c_str(), "charset=euc-kr") == 0) {
            text = "text/plain; charset=iso-2022-kr";
            state.converted = true;
        }
    } else if (state.converted && strcmp(h->hd_name, "Content-Transfer-Encoding") == 0) {
        const size_t eight = text.find('8');
        if (eight != std::string::npos)
            text[eight] = '7';
        state.converted = false;
    }
    return text;
}

// appendline - append s to the line buffer of commaize; text beyond the
// buffer is dropped
static void appendline(char *buf, size_t &len, const char *s) {
    const size_t room = COMMAIZEBUFSIZE - 1 - len;
    size_t n = strlen(s);
    if (n > room)
        n = room;
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
}

// addressend - the end of the address that starts at p: up to a comma, or in
// old style up to a blank where an at-sign joins user and host across blanks
static char *addressend(char *p, bool oldstyle) {
    char tokbuf[PSBUFSIZE];
    const int delim = oldstyle ? ' ' : ',';
    for (;;) {
        // The address ends where the scan stopped, an error included; a scan
        // that did not move takes the rest of the text.
        const char *end = nullptr;
        prescan(p, delim, tokbuf, sizeof tokbuf, &end);
        char *stop = end != nullptr && end > p ? const_cast<char *>(end) : p + strlen(p);
        if (!oldstyle)
            return stop;
        char *q = stop;
        while (isspace(static_cast<unsigned char>(*q)))
            q++;
        if (*q != '@')
            return stop;
        q++;
        while (isspace(static_cast<unsigned char>(*q)))
            q++;
        if (*q == '\0')
            return q;
        p = q;
    }
}

// commaize - write the address header h, whose value is value, with each
// address rewritten for the mailer and the lines folded; oldstyle lists are
// separated by blanks
void commaize(HeaderEntry *h, char *value, bool oldstyle, Mci *mci, Envelope *e) {
    if (tTd(14, 2))
        printf("commaize(%s: %s)\n", h->hd_name, value);

    MailerDef *m = mci->mci_mailer;
    int width = m->md_linelimit - 2;
    if (width < 0 || width > MAXHDRWIDTH)
        width = MAXHDRWIDTH;
    int flags = PA_HEADER | PA_ADDDOMAIN;
    if ((h->hd_flags & HI_SENDERHDR) != 0)
        flags |= PA_SENDER;

    char obuf[COMMAIZEBUFSIZE];
    size_t olen = 0;
    obuf[0] = '\0';
    appendline(obuf, olen, h->hd_name);
    appendline(obuf, olen, ": ");
    size_t linewidth = strlen(h->hd_name) + 2;  // of the line as composed, dropped text included
    bool firstone = true;

    char *p = value;
    while (*p != '\0') {
        // FIND the next address and cut it off for a moment.
        while (*p != '\0' && (isspace(static_cast<unsigned char>(*p)) || *p == ','))
            p++;
        if (*p == '\0')
            break;
        char *stop = addressend(p, oldstyle);
        char *end = stop;
        while (end > p && (isspace(static_cast<unsigned char>(end[-1])) || end[-1] == ','))
            end--;
        const char saved = *end;
        *end = '\0';
        int status = EX_OK;
        const char *name = remotename(p, m, flags, &status, e);

        // FOLD before an address that would make the line too long; an
        // empty result is left out.
        if (const size_t namelen = strlen(name); namelen > 0) {
            if (!firstone && linewidth + 2 + namelen > static_cast<size_t>(width)) {
                appendline(obuf, olen, ",");
                puthdrl(obuf, mci);
                olen = 0;
                obuf[0] = '\0';
                appendline(obuf, olen, "        ");
                linewidth = 8;
            } else if (!firstone) {
                appendline(obuf, olen, ", ");
                linewidth += 2;
            }
            appendline(obuf, olen, name);
            linewidth += namelen;
            firstone = false;
        }
        *end = saved;  // name may be the address itself: it is copied by now
        p = stop;
    }
    puthdrl(obuf, mci);
}

// putheader - write the headers of e for the connection's mailer
void putheader(Mci *mci, Envelope *e) {
    MailerDef *m = mci->mci_mailer;
    if (tTd(34, 1))
        printf("--- putheader, mailer = %s ---\n", m->md_name);

    const bool korean = KoreanOutput && indataphase(mci);
    KoreanLabels labels;
    std::string labelled;
    for (HeaderEntry *h = e->e_headers; h != nullptr; h = h->hd_next) {
        char *p = h->hd_value;
        if (tTd(34, 11)) {
            printf("  %s: ", h->hd_name);
            xputs(p);
        }

        // SKIP what this mailer and envelope are not to see.
        const char *skipped = nullptr;
        char buf[MAXLINE];
        if (p == nullptr) {
            skipped = " (skipped -- null value)\n";
        } else if ((h->hd_flags & (HI_HASCOND | HI_CONDONLY)) != 0 &&
                   !bitintersect(h->hd_mailerflags, m->md_flags)) {
            skipped = " (skipped)\n";
        } else if ((h->hd_flags & HI_RESENTHDR) != 0 && (e->e_flags & EV_RESENT) == 0) {
            skipped = " (skipped (resent))\n";
        } else if ((h->hd_flags & HI_RECEIPTHDR) != 0 && (e->e_flags & EV_SPLIT) != 0) {
            skipped = " (skipped (receipt))\n";
        } else if ((h->hd_flags & HI_CONFIGURED) != 0) {
            expand(p, buf, sizeof buf, e);
            p = buf;
            if (*p == '\0')
                skipped = " (skipped -- null value)\n";
        }
        if (skipped != nullptr) {
            if (tTd(34, 11))
                printf("%s", skipped);
            continue;
        }
        if (tTd(34, 11))
            printf("\n");

        // ADDRESS HEADERS are rewritten for the mailer.
        if ((h->hd_flags & (HI_SENDERHDR | HI_RCPTLIST)) != 0) {
            const bool oldstyle =
                (e->e_flags & EV_SPACELISTS) != 0 && (h->hd_flags & HI_SENDERHDR) == 0;
            commaize(h, p, oldstyle, mci, e);
            continue;
        }

        // OTHER HEADERS: "name: " and the value, a line for each piece of
        // it; an empty piece would end the header section and is left out.
        if (korean) {
            labelled = koreanlabel(h, p, labels);
            p = labelled.data();
        }
        std::string line(h->hd_name);
        line += ": ";
        for (;;) {
            char *nl = strchr(p, '\n');
            if (nl == nullptr) {
                line += p;
                puthdrl(line.data(), mci);
                break;
            }
            line.append(p, static_cast<size_t>(nl - p));
            puthdrl(line.data(), mci);
            p = nl + 1;
            while (*p == '\n')
                p++;
            if (*p == '\0')
                break;
            line.clear();
        }
    }
}
