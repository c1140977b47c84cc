// parseaddr.cpp - address resolution: an address resolved by rulesets 3 and
// 0 to mailer, host and user with the address records it fills, comparing
// and printing records, and the rewriting of an address into the form a
// mailer wants.
//
// Error policy: faults of the data are reported with usrerr, faults of the
// configuration with syserr; the functions then return null, a sysexits
// status, or a record marked QFAILED.  remotename returns a static text
// valid until its next call; buildaddr leaves ad_user in a static buffer
// that the next resolution overwrites (PA_COPYPARTS copies it).

#include "address/parseaddr.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sysexits.h>

#include "config/macro.h"
#include "message/headers.h"
#include "recipients/recipient.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// --- Resolving an address -------------------------------------------------

// One symbolic name of the code part of "$#error $@ code $: text".
struct ErrorCode {
    const char *ec_name;
    int ec_code;
};

// The names the error mailer accepts; any other name gives EX_UNAVAILABLE.
static const ErrorCode ErrorCodes[] = {
    {"usage", EX_USAGE},       {"nouser", EX_NOUSER},
    {"nohost", EX_NOHOST},     {"unavailable", EX_UNAVAILABLE},
    {"software", EX_SOFTWARE}, {"tempfail", EX_TEMPFAIL},
    {"protocol", EX_PROTOCOL}, {"config", EX_CONFIG},
};

static MailerDef BadAddrMailer;  // the mailer of every bad address, set up on first use
static char BuildBuf[MAXNAME];   // the user (or :include: file) of the last resolution
static char EmptyString[1];      // the shared empty user or host of a record

static const char BareTemplate[] = {static_cast<char>(META_MACRO), 'g', '\0'};  // $g
static const char RouteTemplate[] = {'<', static_cast<char>(META_MACRO), 'g', '>', '\0'};  // <$g>

// ismeta - true when tok is the internal code token code
static bool ismeta(const char *tok, unsigned char code) {
    return tok != nullptr && static_cast<unsigned char>(*tok) == code;
}

// setexitstat - make code the exit status unless another failure set it already
static void setexitstat(int code) {
    if (ExitStat == EX_OK || ExitStat == EX_TEMPFAIL)
        ExitStat = code;
}

// badaddr - mark a as bad and hand it to the error mailer
static Address *badaddr(Address *a) {
    static char name[] = "*error*";
    static char path[] = "ERROR";
    static char arg0[] = "ERROR";
    static char *argv[] = {arg0, nullptr};
    if (BadAddrMailer.md_name == nullptr) {
        BadAddrMailer.md_name = name;
        BadAddrMailer.md_path = path;
        BadAddrMailer.md_argv = argv;
        BadAddrMailer.md_number = 0;
    }
    a->ad_flags |= QFAILED;
    a->ad_mailer = &BadAddrMailer;
    return a;
}

// findmailer - the mailer called name, ignoring case, or null
static MailerDef *findmailer(const char *name) {
    for (int i = 0; i < NextMailer && i < MAXMAILERS; i++)
        if (Mailer[i] != nullptr && strcasecmp(Mailer[i]->md_name, name) == 0)
            return Mailer[i];
    return nullptr;
}

// concattokens - the tokens from p up to a $: or the end, put together
// without separators into buf, which keeps at most size - 1 characters;
// returns where the tokens stopped; *cut tells whether text was left out
static char **concattokens(char **p, char *buf, size_t size, bool *cut) {
    size_t len = 0;
    *cut = false;
    for (; *p != nullptr && !ismeta(*p, META_USER); p++) {
        size_t n = strlen(*p);
        if (len + n > size - 1) {
            n = size - 1 - len;
            *cut = true;
        }
        memcpy(buf + len, *p, n);
        len += n;
    }
    buf[len] = '\0';
    return p;
}

// errorcode - the exit code a code token of the error mailer stands for.  A
// number outside the sysexits range (0 included: the address fails) counts
// as an unknown name, so that it can neither wrap in the exit status nor
// clear a failure.
static int errorcode(const char *tok) {
    if (*tok >= '0' && *tok <= '9') {
        long code = strtol(tok, nullptr, 10);  // LONG_MAX on overflow
        return code >= EX__BASE && code <= EX__MAX ? static_cast<int>(code) : EX_UNAVAILABLE;
    }
    for (const ErrorCode &ec : ErrorCodes)
        if (strcasecmp(ec.ec_name, tok) == 0)
            return ec.ec_code;
    return EX_UNAVAILABLE;
}

// errormailer - the form "$#error [$@ code] $: text" after the mailer name
// at p: set ExitStat from the code and report the text as a user error
static void errormailer(char **p) {
    int code = EX_UNAVAILABLE;
    if (ismeta(*p, META_HOST)) {
        p++;
        if (*p != nullptr && !ismeta(*p, META_USER))
            code = errorcode(*p++);
    }
    setexitstat(code);

    if (!ismeta(*p, META_USER)) {
        errno = 0;  // a fault of the configuration, not of the system
        syserr("554 buildaddr: error: no user");
    }
    if (*p != nullptr)
        p++;
    char text[MAXNAME];
    cataddr(p, nullptr, text, sizeof text, ' ');
    stripquotes(text);

    // A text that starts with a reply code is reported with that code.
    auto isdigitchar = [](char c) { return c >= '0' && c <= '9'; };
    if (isdigitchar(text[0]) && isdigitchar(text[1]) && isdigitchar(text[2]) && text[3] == ' ') {
        char fmt[sizeof "999 %s"];
        snprintf(fmt, sizeof fmt, "%.3s %%s", text);
        usrerr(fmt, text + 4);
    } else {
        usrerr("553 %s", text);
    }
}

// buildaddr - the record of a token vector resolved by ruleset 0; never
// null.  A null a gets a new record; the record is zero-filled first.
Address *buildaddr(char **tv, Address *a, int flags, Envelope *e) {
    if (tTd(24, 5)) {
        printf("buildaddr, flags=%o, tv=", static_cast<unsigned>(flags));
        printav(tv);
    }
    if (a == nullptr)
        a = xnew<Address>();
    else
        *a = Address{};

    // THE MAILER: "$#" and its name; the error mailer reports and fails.
    if (tv == nullptr || !ismeta(tv[0], META_NET)) {
        errno = 0;  // a fault of the configuration, not of the system
        syserr("554 buildaddr: no net");
        return badaddr(a);
    }
    const char *mname = tv[1] != nullptr ? tv[1] : "";
    char **p = tv[1] != nullptr ? tv + 2 : tv + 1;
    if (strcasecmp(mname, "error") == 0) {
        errormailer(p);
        return badaddr(a);
    }
    MailerDef *m = findmailer(mname);
    if (m == nullptr) {
        errno = 0;
        syserr("554 buildaddr: unknown mailer %s", mname);
        return badaddr(a);
    }

    // THE HOST: "$@" and the tokens up to "$:"; only local mailers go without.
    if (ismeta(*p, META_HOST)) {
        bool cut;
        p = concattokens(p + 1, BuildBuf, sizeof BuildBuf, &cut);
        if (cut) {
            errno = 0;
            syserr("554 buildaddr: host too long (%.40s...)", BuildBuf);
        }
        a->ad_host = newstr(BuildBuf);
    } else if (!bitnset('l', m->md_flags)) {
        errno = 0;
        syserr("554 buildaddr: no host");
        return badaddr(a);
    }
    if (!ismeta(*p, META_USER)) {
        errno = 0;
        syserr("554 buildaddr: no user");
        return badaddr(a);
    }
    p++;

    // SPECIAL LOCAL ADDRESSES: programs, files, include files, "@ user".
    if (m == LocalMailer && *p != nullptr) {
        const char *first = **p == '"' ? *p + 1 : *p;
        if (*first == '|') {
            m = ProgMailer;
        } else if (*first == '/') {
            m = FileMailer;
        } else if (*first == ':') {
            bool cut;
            concattokens(p, BuildBuf, sizeof BuildBuf, &cut);
            stripquotes(BuildBuf);
            if (strncasecmp(BuildBuf, ":include:", strlen(":include:")) == 0) {
                a->ad_mailer = InclMailer;
                a->ad_user = BuildBuf + strlen(":include:");
                return a;
            }
        } else if (strcmp(*p, "@") == 0) {
            p++;
            a->ad_flags |= QNOMAP;
        }
    }
    a->ad_mailer = m;

    // THE USER: rewritten for the mailer in a workspace of its own, then
    // folded to lower case as the mailer's flags say.
    define('h', a->ad_host, e);
    char *uvp[MAXATOM + 1];
    int n = 0;
    for (; p[n] != nullptr && n < MAXATOM; n++)
        uvp[n] = p[n];
    uvp[n] = nullptr;
    if ((flags & (PA_SENDER | PA_HEADER)) == 0) {
        (void)rewrite(uvp, 2, 0, e);
        if (m->md_envrcpt_rs > 0)
            (void)rewrite(uvp, m->md_envrcpt_rs, 0, e);
    }
    (void)rewrite(uvp, 4, 0, e);
    cataddr(uvp, nullptr, BuildBuf, sizeof BuildBuf, '\0');
    a->ad_user = BuildBuf;
    if (!bitnset('h', m->md_flags))
        makelower(a->ad_host);
    if (!bitnset('u', m->md_flags))
        makelower(a->ad_user);
    return a;
}

// allocaddr - set ad_paddr, default empty user and host, make the copies
// asked for.  A host set by buildaddr is a fresh copy already; only the
// empty default is copied for PA_COPYPARTS.
void allocaddr(Address *a, int flags, char *paddr) {
    if (tTd(24, 4))
        printf("allocaddr(flags=%o, paddr=%s)\n", static_cast<unsigned>(flags),
               orstr(paddr, "<null>"));
    a->ad_paddr = paddr;
    if (a->ad_user == nullptr)
        a->ad_user = EmptyString;
    if (a->ad_host == nullptr)
        a->ad_host = (flags & PA_COPYPARTS) != 0 ? newstr("") : EmptyString;
    if ((flags & PA_COPYPARTS) != 0 && a->ad_user != a->ad_paddr)
        a->ad_user = newstr(a->ad_user);
    if (a->ad_paddr == nullptr)
        a->ad_paddr = a->ad_user;
}

// parseaddr - resolve the first address of text to mailer, host and user;
// null when it cannot be tokenized or holds internal codes
Address *parseaddr(char *text, Address *a, int flags, int stopchar, const char **stopptr,
                   Envelope *e) {
    e->e_curaddr = text;
    if (tTd(20, 1))
        printf("\n--parseaddr(%s)\n", text);

    // TOKENS: the text up to the delimiter, without internal codes.
    char pvpbuf[PSBUFSIZE];
    const char *delimptr = nullptr;
    char **pvp = prescan(text, stopchar, pvpbuf, sizeof pvpbuf, &delimptr);
    if (stopptr != nullptr)
        *stopptr = delimptr;
    if (pvp == nullptr) {
        if (tTd(20, 1))
            printf("parseaddr-->NULL\n");
        return nullptr;
    }
    char *delim = text + (delimptr - text);  // prescan always says where it stopped
    if (invalidaddr(text, stopchar != '\0' ? delim : nullptr)) {
        if (tTd(20, 1))
            printf("parseaddr-->bad address\n");
        return nullptr;
    }
    char *paddr = text;
    if ((flags & PA_COPYTEXT) != 0) {
        char savedelim = *delim;
        *delim = '\0';
        paddr = newstr(text);
        *delim = savedelim;
        e->e_curaddr = paddr;
    }

    // RESOLUTION: rulesets 3 and 0, then the record.  A ruleset stopped by
    // a fault of the configuration (EX_CONFIG, already reported) leaves no
    // resolution, and the address is bad.
    bool queueup = false;
    int stat = rewrite(pvp, 3, 0, e);
    if (stat == EX_TEMPFAIL)
        queueup = true;
    if (stat != EX_CONFIG) {
        stat = rewrite(pvp, 0, 0, e);
        if (stat == EX_TEMPFAIL)
            queueup = true;
    }
    if (stat == EX_CONFIG) {
        if (a == nullptr)
            a = xnew<Address>();
        else
            *a = Address{};
        a = badaddr(a);
    } else {
        a = buildaddr(pvp, a, flags, e);
    }
    allocaddr(a, flags, paddr);

    // A ruleset that could not finish leaves a good address for later.
    if ((a->ad_flags & QFAILED) == 0 && queueup) {
        if (tTd(20, 1))
            printf("parseaddr: queuing message\n");
        message("Transient parse error -- message queued for future delivery");
        if (e->e_message == nullptr || e->e_message[0] == '\0') {
            free(e->e_message);
            e->e_message = newstr("Transient parse error -- message queued for future delivery");
        }
        a->ad_flags |= QDEFERRED;
    }
    if (tTd(20, 1)) {
        printf("parseaddr-->");
        printaddr(a, false);
    }
    return a;
}

// --- Comparing and printing records ---------------------------------------

// samestring - exact comparison of two strings that may be null
static bool samestring(const char *a, const char *b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// sameaddr - true when two records denote the same delivery: same mailer,
// user and host, and for programs no two different controlling users
bool sameaddr(Address *a, Address *b) {
    if (a->ad_mailer != b->ad_mailer)
        return false;
    if (!samestring(a->ad_user, b->ad_user))
        return false;
    if (a->ad_mailer == ProgMailer) {
        // A controlling address found always has QHAVEUID.
        Address *ca = getctladdr(a);
        Address *cb = getctladdr(b);
        if (ca != nullptr && cb != nullptr && ca->ad_uid != cb->ad_uid)
            return false;
    }
    if (a->ad_host == b->ad_host)
        return true;
    if (a->ad_host == nullptr || b->ad_host == nullptr)
        return false;
    return strcmp(a->ad_host, b->ad_host) == 0;
}

// printaddr - debug print of one record, or of the chain when follow is set
void printaddr(Address *a, bool follow) {
    if (a == nullptr) {
        printf("[NULL]\n");
        return;
    }
    for (; a != nullptr; a = a->ad_next) {
        const MailerDef *m = a->ad_mailer;
        printf("%lx=", ptrvalue(a));
        printf("%s:\n\tmailer %d (%s), host `%s', user `%s', ruser `%s'\n",
               orstr(a->ad_paddr, "(none)"), m != nullptr ? m->md_number : -1,
               m != nullptr ? m->md_name : "NULL", orstr(a->ad_host, "(none)"),
               orstr(a->ad_user, "(none)"), orstr(a->ad_ruser, "<null>"));
        printf("\tnext=%lx, flags=%o, alias %lx, uid %d, gid %d\n", ptrvalue(a->ad_next),
               static_cast<unsigned>(a->ad_flags), ptrvalue(a->ad_alias), a->ad_uid, a->ad_gid);
        printf("\towner=%s, home=\"%s\", fullname=\"%s\"\n", orstr(a->ad_owner, "(none)"),
               orstr(a->ad_home, "(none)"), orstr(a->ad_fullname, "(none)"));
        if (!follow)
            break;
    }
}

// --- Rewriting for a mailer -----------------------------------------------

// tempstatus - a temporary failure of a ruleset reaches *status
static void tempstatus(int stat, int *status) {
    if (stat == EX_TEMPFAIL && status != nullptr)
        *status = EX_TEMPFAIL;
}

// remotename - name rewritten for mailer m (static storage), or name itself
// when it cannot be tokenized.  PA_SENDER and PA_HEADER choose the rulesets;
// the text around the address is kept unless PA_CANONICAL or flag c asks
// for the bare address; PA_ADDDOMAIN appends the sender's domain to an
// address without "@".
char *remotename(char *name, MailerDef *m, int flags, int *status, Envelope *e) {
    static char result[MAXNAME];
    const char *oldg = e->e_macros[static_cast<int>('g')];
    if (tTd(12, 1))
        printf("remotename(%s)\n", name);

    // THE MAILER'S RULESET AND THE TEMPLATE.
    int rwset;
    if ((flags & PA_SENDER) != 0)
        rwset = (flags & PA_HEADER) != 0 ? m->md_hdrsender_rs : m->md_envsender_rs;
    else
        rwset = (flags & PA_HEADER) != 0 ? m->md_hdrrcpt_rs : m->md_envrcpt_rs;
    char fancy[CRACKADDRBUFSIZE];
    const char *tmpl = BareTemplate;
    if ((flags & PA_CANONICAL) == 0 && !bitnset('c', m->md_flags)) {
        // A template cut short could lose the address; the bare one serves then.
        int n = snprintf(fancy, sizeof fancy, "%s", crackaddr(name));
        if (n >= 0 && static_cast<size_t>(n) < sizeof fancy)
            tmpl = fancy;
    }

    // THE ADDRESS: ruleset 3, the sender's domain where it lacks one, then
    // the general, the mailer's and the final ruleset.
    char pvpbuf[PSBUFSIZE];
    char **pvp = prescan(name, '\0', pvpbuf, sizeof pvpbuf, nullptr);
    if (pvp == nullptr)
        return name;
    tempstatus(rewrite(pvp, 3, 0, e), status);
    if ((flags & PA_ADDDOMAIN) != 0 && e->e_senderdomain != nullptr &&
        e->e_senderdomain[0] != nullptr) {
        int n = 0;
        bool hasat = false;
        for (; pvp[n] != nullptr; n++)
            hasat = hasat || strcmp(pvp[n], "@") == 0;
        int d = 0;
        while (e->e_senderdomain[d] != nullptr)
            d++;
        // An address that would not fit the workspace with the domain goes
        // on without it.
        if (!hasat && n + d <= MAXATOM) {
            memcpy(pvp + n, e->e_senderdomain, static_cast<size_t>(d + 1) * sizeof(char *));
            tempstatus(rewrite(pvp, 3, 0, e), status);
        }
    }
    tempstatus(rewrite(pvp, (flags & PA_SENDER) != 0 ? 1 : 2, 0, e), status);
    if (rwset > 0)
        tempstatus(rewrite(pvp, rwset, 0, e), status);
    tempstatus(rewrite(pvp, 4, 0, e), status);

    // THE RESULT: the template with $g standing for the address.
    char addr[MAXNAME];
    cataddr(pvp, nullptr, addr, sizeof addr, '\0');
    define('g', addr, e);
    if ((flags & PA_CANONICAL) != 0 && addr[0] == '@')
        tmpl = RouteTemplate;
    expand(tmpl, result, sizeof result - 1, e);
    define('g', oldg, e);
    if (tTd(12, 1))
        printf("remotename => `%s'\n", result);
    return result;
}

// maplocaluser - apply ruleset 5 to the local user of a; a resolution to
// another delivery replaces a (which gets QDONTSEND) by a new record whose
// parent is a, entered into sendq with recipient.
void maplocaluser(Address *a, Address **sendq, Envelope *e) {
    if (tTd(29, 1)) {
        printf("maplocaluser: ");
        printaddr(a, false);
    }
    char pvpbuf[PSBUFSIZE];
    char **pvp = prescan(a->ad_user, '\0', pvpbuf, sizeof pvpbuf, nullptr);
    if (pvp == nullptr)
        return;
    (void)rewrite(pvp, 5, 0, e);
    if (!ismeta(pvp[0], META_NET))
        return;

    // The new record gets its copies before the comparison, so that a host
    // left out compares as the empty host of a.  The same delivery again
    // changes nothing.
    Address *a1 = buildaddr(pvp, nullptr, 0, e);
    allocaddr(a1, PA_COPYPARTS | PA_COPYTEXT, nullptr);
    if (sameaddr(a, a1)) {
        free(a1->ad_host);
        free(a1->ad_user);  // also its ad_paddr
        free(a1);
        return;
    }
    a->ad_flags |= QDONTSEND;
    if (tTd(29, 5)) {
        printf("maplocaluser: QDONTSEND ");
        printaddr(a, false);
    }
    a1->ad_alias = a;
    (void)recipient(a1, sendq, e);
}
