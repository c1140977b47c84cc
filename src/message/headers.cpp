// headers.cpp - the header list of an envelope: the table of known header
// names, parsing of one header line from the configuration, a message or a
// control file, configured headers added by the program, look-up and copying.
//
// Error policy: a malformed header line is reported (usrerr for a missing
// second "?" of a condition, syserr for a missing colon or an empty name) and
// dropped; nothing else can fail, since storage comes from xalloc.  Names and
// values parsed by chompheader are fresh copies; copyheader shares them, so a
// value that is suppressed (set to null) is never freed.  No function returns
// static storage.
#include "message/headers.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/err.h"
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

// orempty - s, or the empty string for a null pointer in a trace line
static const char *orempty(const char *s) {
    return s != nullptr ? s : "";
}

// copyname - a fresh NUL-terminated copy of the len bytes at name
static char *copyname(const char *name, size_t len) {
    auto *s = static_cast<char *>(xalloc(static_cast<long>(len + 1)));
    memcpy(s, name, len);
    s[len] = '\0';
    return s;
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

    // CONFIGURED DEFAULTS of this name are suppressed unless they are kept.
    HeaderEntry **tail = &e->e_headers;
    for (HeaderEntry *h = e->e_headers; h != nullptr; h = h->hd_next) {
        if (samename(h->hd_name, name, namelen) && (h->hd_flags & HI_CONFIGURED) != 0 &&
            (h->hd_flags & HI_KEEPDEFAULT) == 0)
            h->hd_value = nullptr;
        tail = &h->hd_next;
    }

    // STORE the new header at the end of the list.
    auto *h = static_cast<HeaderEntry *>(xalloc(sizeof(HeaderEntry)));
    h->hd_name = copyname(name, namelen);
    h->hd_value = newstr(value);
    h->hd_next = nullptr;
    h->hd_flags = tableflags;
    if (def)
        h->hd_flags |= HI_CONFIGURED;
    if (hascond)
        h->hd_flags |= HI_HASCOND;
    h->hd_mailerflags = mopts;
    *tail = h;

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

    auto *h = static_cast<HeaderEntry *>(xalloc(sizeof(HeaderEntry)));
    h->hd_name = name;
    h->hd_value = newstr(value);
    h->hd_next = *hp;
    h->hd_flags = static_cast<uint16_t>((hi != nullptr ? hi->hi_flags : 0) | HI_CONFIGURED);
    h->hd_mailerflags = Bitmap{};
    *hp = h;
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
