// savemail.cpp - error returns.  savemail walks the states of its error
// mode until the errors of a message are somewhere: written to the
// sender's terminal, mailed back to the sender, appended to the sender's
// dead.letter, mailed to the postmaster, or appended to the last-resort
// file "/usr/tmp/dead.letter".  returntosender builds the returned message
// (an error return, warning or receipt) as an envelope of its own whose
// body errbody writes, and delivers it; pruneroute shortens the source
// routes of the addresses it goes to.
//
// Error policy: reports go through syserr, usrerr and message, which never
// unwind from here (QuickAbort is held off while a return is made).  When
// no place at all takes the errors, savemail reports "554 savemail: cannot
// save rejected email anywhere" and returns false without ending the
// process, so that its caller keeps the message in the queue for a later
// run.  Only a sender record that cannot be made from "Postmaster" ends
// the process.  A generated envelope and the address lists made for it are
// released before the call that made them returns.  No function returns
// static storage; the resolver's answer for pruneroute is kept in a static
// buffer.
#include "message/savemail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "address/domain.h"
#include "address/parseaddr.h"
#include "config/macro.h"
#include "delivery/deliver.h"
#include "message/arpadate.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "queue/queue.h"
#include "recipients/recipient.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/stats.h"
#include "runtime/trace.h"
#include "runtime/util.h"

constexpr int MAXRETURNNESTING = 6;     // nested returntosender calls
constexpr int MAXSUBJECTTEXT = 236;     // characters of msg in the subject
constexpr int CTIMESIZE = 64;           // a ctime text (26 bytes) with room to spare
constexpr char TMPDEADLETTER[] = "/usr/tmp/dead.letter";  // the last resort

// The states of savemail.
enum ReturnState {
    RS_TERMINAL = 0,    // write the errors to the sender's terminal
    RS_MAILBACK = 1,    // mail an error return to the sender
    RS_CHOOSE = 2,      // dead.letter for a local sender, mail otherwise
    RS_DEADLETTER = 3,  // append the message to the sender's dead.letter
    RS_POSTMASTER = 4,  // mail an error return to the postmaster
    RS_TMPFILE = 5,     // append the message to "/usr/tmp/dead.letter"
    RS_NOWHERE = 6,     // nowhere left to put it
    RS_FINISHED = 7,    // done
};

static int ReturnNesting;        // depth of nested returntosender calls
static bool IncludeBody;         // errbody appends the original body
static Envelope *BounceEnvelope;  // the envelope of the message being generated

// --- Address lists made for a return -------------------------------------------

// freshlist - the recipients of text, expanded into a list of their own
// with ctladdr (or none) as controlling address; e's recipient count and
// first recipient stay as they were, since the list is not the message's,
// and a bad address is reported without unwinding
Address *freshlist(char *text, Address *ctladdr, Envelope *e) {
    char *firstrcpt = e->e_firstrcpt;
    const int rcptcount = e->e_rcptcount;
    const bool quickabort = QuickAbort;
    QuickAbort = false;
    Address *list = nullptr;
    (void)sendtolist(text, ctladdr, &list, e);
    QuickAbort = quickabort;
    e->e_firstrcpt = firstrcpt;
    e->e_rcptcount = rcptcount;
    return list;
}

// freeaddrlist - release a list made by freshlist.  Owner texts are shared
// between its records and a user part may be the address text itself, so
// every string is released once; e's macros and current address that
// point into the list are cleared.
void freeaddrlist(Address *list, Envelope *e) {
    std::set<void *> owned;
    for (Address *a = list; a != nullptr;) {
        Address *next = a->ad_next;
        for (char *p : {a->ad_paddr, a->ad_user, a->ad_host, a->ad_ruser, a->ad_home,
                        a->ad_fullname, a->ad_owner})
            if (p != nullptr)
                owned.insert(p);
        free(a);
        a = next;
    }
    for (int c = 0; c < MAXMACROS; c++)
        if (e->e_macros[c] != nullptr && owned.count(const_cast<char *>(e->e_macros[c])) != 0)
            define(c, nullptr, e);
    if (owned.count(e->e_curaddr) != 0)
        e->e_curaddr = nullptr;
    for (void *p : owned)
        free(p);
}

// deliverable - true when list holds an address that may still get mail
static bool deliverable(const Address *list) {
    for (const Address *q = list; q != nullptr; q = q->ad_next)
        if ((q->ad_flags & (QDONTSEND | QFAILED)) == 0)
            return true;
    return false;
}

// --- The states of savemail ------------------------------------------------------

// toterminal - RS_TERMINAL: the errors and the transcript on the sender's
// terminal, which becomes standard output; the next state
static int toterminal(Envelope *e) {
    const char *tty = ttypath();
    const int fd = tty != nullptr ? open(tty, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0)
        return RS_MAILBACK;
    fflush(stdout);
    const int dup = dup2(fd, STDOUT_FILENO);
    close(fd);
    if (dup < 0)
        return RS_MAILBACK;

    char buf[MAXLINE];
    expand("\201n", buf, sizeof buf, e);
    printf("\r\nMessage from %s...\r\n", buf);
    printf("Errors occurred while sending mail.\r\n");

    xscriptfile(e);
    char name[MAXNAME];
    snprintf(name, sizeof name, "%s", queuename(e, 'x'));
    FILE *xf = fopen(name, "re");
    if (xf == nullptr) {
        syserr("Cannot open %s", name);
        printf("Transcript of session is unavailable.\r\n");
    } else {
        printf("Transcript follows:\r\n");
        while (fgets(buf, sizeof buf, xf) != nullptr && !ferror(stdout))
            fputs(buf, stdout);
        xfclose(xf, "savemail transcript", name);
    }
    printf("Original message will be saved in dead.letter.\r\n");
    fflush(stdout);
    return RS_DEADLETTER;
}

// mailback - RS_MAILBACK: an error return to the error list, which gets the
// sender (and the postmaster after a configuration or software error); the
// next state
static int mailback(Envelope *e) {
    // The error list is the message's own: what the two expansions do to its
    // recipient count and first recipient is undone once, after both.
    char postmaster[] = "postmaster";
    char *firstrcpt = e->e_firstrcpt;
    const int rcptcount = e->e_rcptcount;
    if (ExitStat == EX_CONFIG || ExitStat == EX_SOFTWARE)
        (void)sendtolist(postmaster, nullptr, &e->e_errlist, e);
    if (!nullsender(e) && e->e_from.ad_paddr != nullptr)
        (void)sendtolist(e->e_from.ad_paddr, nullptr, &e->e_errlist, e);
    e->e_firstrcpt = firstrcpt;
    e->e_rcptcount = rcptcount;
    e->e_flags |= EV_PMNOTIFY;

    if (deliverable(e->e_errlist) &&
        returntosender(e->e_message, e->e_errlist, e->e_msgclass >= 0, e) == 0)
        return RS_FINISHED;
    return RS_POSTMASTER;
}

// deadletter - RS_DEADLETTER: the message appended to dead.letter in the
// home directory of a local sender, as that sender; the next state
static int deadletter(Envelope *e) {
    if (LocalMailer == nullptr || e->e_from.ad_mailer != LocalMailer || e->e_datafp == nullptr)
        return RS_MAILBACK;
    const char *home = e->e_from.ad_home;
    if (home == nullptr && e->e_from.ad_user != nullptr) {
        const struct passwd *pw = getpwnam(e->e_from.ad_user);
        if (pw != nullptr)
            home = pw->pw_dir;
    }
    if (home == nullptr)
        return RS_MAILBACK;

    definecopy('z', home, e);
    char path[MAXLINE];
    expand("\201z/dead.letter", path, sizeof path, e);
    const bool oldverbose = Verbose;
    Verbose = true;
    message("Saving message in %s", path);
    Verbose = oldverbose;

    // The file is a recipient of its own, written as the sender.
    e->e_curaddr = path;
    Address *list = freshlist(path, &e->e_from, e);
    int state = RS_MAILBACK;
    if (list != nullptr && (list->ad_flags & QFAILED) == 0) {
        (void)deliver(e, list);
        if ((list->ad_flags & QDELIVERED) != 0)
            state = RS_FINISHED;
    }
    e->e_curaddr = nullptr;
    freeaddrlist(list, e);
    return state;
}

// topostmaster - RS_POSTMASTER: an error return to the postmaster; the
// next state
static int topostmaster(Envelope *e) {
    char postmaster[] = "postmaster";
    Address *list = freshlist(postmaster, nullptr, e);
    int state;
    if (deliverable(list)) {
        state = returntosender(e->e_message, list, e->e_msgclass >= 0, e) == 0 ? RS_FINISHED
                                                                               : RS_TMPFILE;
    } else {
        errno = 0;
        syserr("553 cannot parse postmaster!");
        ExitStat = EX_SOFTWARE;
        state = RS_TMPFILE;
    }
    freeaddrlist(list, e);
    return state;
}

// totmpfile - RS_TMPFILE: the message appended to the last-resort file,
// unless its class is negative; the next state, with *failerrno set to
// the error number of a failure.  A symbolic link there is not followed.
static int totmpfile(Envelope *e, int *failerrno) {
    if (e->e_msgclass < 0)
        return RS_FINISHED;
    errno = 0;
    FILE *fp = nullptr;
    if (FileMailer != nullptr && writable(TMPDEADLETTER, nullptr, SAFE_NOLINK))
        fp = dfopen(TMPDEADLETTER, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY,
                    FileMode);
    if (fp == nullptr) {
        *failerrno = errno;
        return RS_NOWHERE;
    }
    writemessage(fp, e);
    int state = RS_FINISHED;
    if (fflush(fp) != 0 || ferror(fp)) {
        *failerrno = errno;
        state = RS_NOWHERE;
    }
    xfclose(fp, "savemail", TMPDEADLETTER);
    return state;
}

// firststate - the state that error mode of e starts in, or RS_FINISHED
// when nothing is to be returned
static int firststate(Envelope *e) {
    int state;
    switch (e->e_errormode) {
    case 'w':
        state = RS_TERMINAL;
        break;
    case 'e':
        ExitStat = EX_OK;
        state = RS_MAILBACK;
        break;
    case 'm':
        state = RS_MAILBACK;
        break;
    case 'p':
    case 0:
        state = RS_CHOOSE;
        break;
    case 'q':
        return RS_FINISHED;
    default:
        errno = 0;
        syserr("554 savemail: bogus errormode x%x", static_cast<unsigned>(e->e_errormode));
        state = RS_MAILBACK;
        break;
    }

    // An error about an error about an error is dropped; an error about an
    // error goes to the postmaster.
    if ((e->e_flags & EV_ERRORREPLY) != 0) {
        if (e->e_parentenv != nullptr && (e->e_parentenv->e_flags & EV_ERRORREPLY) != 0)
            return RS_FINISHED;
        state = RS_POSTMASTER;
    }
    return state;
}

// returnerrors - the body of savemail
static bool returnerrors(Envelope *e) {
    if (tTd(6, 1)) {
        printf("\nsavemail, errormode = %c, id = %s, ExitStat = %d\n  e_from=", e->e_errormode,
               orstr(e->e_queueid, "NONE"), ExitStat);
        printaddr(&e->e_from, false);
    }
    if (e->e_queueid == nullptr)
        return true;

    // THE SENDER: a message without one is the postmaster's.  Should even
    // that fail, the message stays in the queue and its errors are not
    // tried again on the way out.
    if (e->e_from.ad_paddr == nullptr) {
        static char postmaster[] = "Postmaster";
        e->e_senderaddr = postmaster;
        if (parseaddr(postmaster, &e->e_from, PA_SENDER | PA_COPYPARTS, '\0', nullptr, e) ==
            nullptr) {
            errno = 0;
            syserr("553 Cannot parse Postmaster!");
            ExitStat = EX_SOFTWARE;
            e->e_flags |= EV_KEEPQUEUE;
            e->e_errormode = 'q';
            finis();
        }
    }

    // THE STATES, until the errors are somewhere.
    e->e_curaddr = nullptr;
    int state = firststate(e);
    int failerrno = 0;
    for (;;) {
        if (tTd(6, 5))
            printf("  state %d\n", state);
        switch (state) {
        case RS_CHOOSE:
            state = LocalMailer != nullptr && e->e_from.ad_mailer == LocalMailer ? RS_DEADLETTER
                                                                                   : RS_MAILBACK;
            break;
        case RS_TERMINAL:
            state = toterminal(e);
            break;
        case RS_MAILBACK:
            state = mailback(e);
            break;
        case RS_DEADLETTER:
            state = deadletter(e);
            break;
        case RS_POSTMASTER:
            state = topostmaster(e);
            break;
        case RS_TMPFILE:
            state = totmpfile(e, &failerrno);
            break;
        case RS_NOWHERE:
            // The message is kept for a later run instead of being lost.
            errno = failerrno;
            syserr("554 savemail: cannot save rejected email anywhere");
            return false;
        default:
            return true;
        }
    }
}

// savemail - return the errors of e as its error mode says; true when they
// were put somewhere or nothing was to be done, false when no place at all
// would take them (the caller then keeps the message's files)
bool savemail(Envelope *e) {
    const bool quickabort = QuickAbort;
    QuickAbort = false;
    const bool saved = returnerrors(e);
    QuickAbort = quickabort;
    return saved;
}

// --- The returned message --------------------------------------------------------

// sharedvalue - true when value is the value of one of the template's headers
static bool sharedvalue(const char *value) {
    for (const HeaderEntry *h = BlankEnvelope.e_headers; h != nullptr; h = h->hd_next)
        if (h->hd_value == value)
            return true;
    return false;
}

// freereturn - release a generated envelope once it is dropped: its header
// records and the values that are its own, its sender's parts (when they
// were parsed), its error list, texts and queue id
static void freereturn(Envelope *ee, bool senderparsed) {
    for (HeaderEntry *h = ee->e_headers; h != nullptr;) {
        HeaderEntry *next = h->hd_next;
        if (!sharedvalue(h->hd_value))
            free(h->hd_value);
        free(h);
        h = next;
    }
    if (senderparsed) {
        if (ee->e_from.ad_user != ee->e_from.ad_paddr)
            free(ee->e_from.ad_user);
        free(ee->e_from.ad_paddr);
        free(ee->e_from.ad_host);
    }
    freeaddrlist(ee->e_errlist, ee);
    free(ee->e_message);
    free(ee->e_statustext);
    free(ee->e_boundary);
    const int id = 'i';
    if (ee->e_macros[id] != BlankEnvelope.e_macros[id])
        free(const_cast<char *>(ee->e_macros[id]));
    free(ee);
}

// eatreturnheaders - eatheader of a generated envelope.  eatheader replaces
// each configured value by a copy of its expansion and keeps the old one,
// which may be the template's; the values added here are the envelope's
// own and are released once replaced.
static void eatreturnheaders(Envelope *ee) {
    std::vector<std::pair<HeaderEntry *, char *>> own;
    for (HeaderEntry *h = ee->e_headers; h != nullptr; h = h->hd_next)
        if (h->hd_value != nullptr && !sharedvalue(h->hd_value))
            own.emplace_back(h, h->hd_value);
    eatheader(ee, true);
    for (auto &[h, value] : own)
        if (h->hd_value != value)
            free(value);
}

// addrecipients - count the recipients of list in ee, shorten their routes
// and give those not produced by an expansion a To header
static void addrecipients(Address *list, Envelope *ee) {
    for (Address *q = list; q != nullptr; q = q->ad_next) {
        if ((q->ad_flags & QFAILED) != 0)
            continue;
        if ((q->ad_flags & QDONTSEND) == 0)
            ee->e_rcptcount++;

        // A shortened route is resolved again; the record keeps its place.
        if (!DontPruneRoutes && pruneroute(q->ad_paddr)) {
            Address a{};
            if (parseaddr(q->ad_paddr, &a, PA_COPYPARTS, '\0', nullptr, ee) != nullptr &&
                (a.ad_flags & QFAILED) == 0) {
                if (q->ad_user != q->ad_paddr)
                    free(q->ad_user);
                free(q->ad_host);
                q->ad_user = a.ad_user;
                q->ad_host = a.ad_host;
                q->ad_mailer = a.ad_mailer;
            } else {
                if (a.ad_user != a.ad_paddr)
                    free(a.ad_user);
                free(a.ad_host);
                define('h', nullptr, ee);  // the resolution pointed it at that host
            }
        }
        if (q->ad_alias == nullptr)
            addheader("To", q->ad_paddr, ee);
    }
}

// mimeheaders - the MIME headers of a returned message and its boundary
static void mimeheaders(Envelope *ee) {
    addheader("MIME-Version", "1.0", ee);
    char boundary[MAXLINE];
    (void)appendf(boundary, sizeof boundary, 0, "%s.%ld/%s", ee->e_queueid,
                  static_cast<long>(curtime()), orempty(MyHostName));
    ee->e_boundary = newstr(boundary);
    char buf[MAXLINE];
    (void)appendf(buf, sizeof buf, 0, "multipart/mixed; boundary=\"%s\"", boundary);
    addheader("Content-Type", buf, ee);
}

// makereturn - the body of returntosender
static int makereturn(const char *msg, Address *list, bool sendbody, Envelope *e) {
    if (list == nullptr)
        return -1;
    if (msg == nullptr)
        msg = "Unable to deliver mail";
    if (tTd(6, 1)) {
        printf("Return To Sender: msg=\"%s\", depth=%d, e=%lx, returnq=", msg, ReturnNesting,
               ptrvalue(e));
        printaddr(list, true);
    }

    // NESTING: the counter stays raised on this path, so that the process
    // makes no further returns.
    if (++ReturnNesting >= MAXRETURNNESTING) {
        if (ReturnNesting > MAXRETURNNESTING) {
            errno = 0;
            syserr("554 returntosender: infinite recursion on %s", list->ad_paddr);
        }
        return 0;
    }
    IncludeBody = sendbody;
    define('g', e->e_from.ad_paddr, e);
    define('u', nullptr, e);

    // THE NEW ENVELOPE below e, written by putheader and errbody.
    Envelope *const outer = BounceEnvelope;
    Envelope *ee = newenvelope(xnew<Envelope>(), e);
    BounceEnvelope = ee;
    define('a', "\201b", ee);
    define('r', "internal", ee);
    define('s', "localhost", ee);
    define('_', "localhost", ee);
    ee->e_headerwriter = putheader;
    ee->e_bodywriter = errbody;
    ee->e_flags |= EV_ERRORREPLY | EV_METOO;
    if ((e->e_flags & EV_SPACELISTS) == 0)
        ee->e_flags &= ~EV_SPACELISTS;
    ee->e_size = 100 + (NoReturn ? 0 : e->e_size);
    ee->e_rcptlist = list;
    initsys(ee);

    // RECIPIENTS AND HEADERS.
    addrecipients(list, ee);
    if (LogLevel > 5)
        syslog(LOG_INFO, "%s: %s: return to sender: %s", orstr(e->e_queueid, "NOQUEUE"),
               ee->e_queueid, denlstring(msg, true, false));
    char subject[MAXLINE];
    (void)appendf(subject, sizeof subject, 0, "Returned mail: %.*s", MAXSUBJECTTEXT, msg);
    addheader("Subject", subject, ee);
    if (SendMIMEErrors)
        mimeheaders(ee);

    // THE SENDER, the configured error-sender name.
    char sender[MAXNAME];
    expand("\201n", sender, sizeof sender, e);
    Address *from = parseaddr(sender, &ee->e_from, PA_SENDER | PA_COPYPARTS | PA_COPYTEXT, '\0',
                              nullptr, ee);
    if (from == nullptr || (from->ad_flags & QFAILED) != 0) {
        errno = 0;
        syserr("553 Can't parse myself!");
        ExitStat = EX_SOFTWARE;
        ReturnNesting--;
        // The envelope lets go of the queue id it was given.
        ee->e_rcptlist = nullptr;
        dropenvelope(ee);
        freereturn(ee, from != nullptr);
        BounceEnvelope = outer;
        return -1;
    }
    ee->e_senderaddr = ee->e_from.ad_paddr;

    // DELIVERY, as the current envelope.
    Envelope *const saved = CurEnv;
    CurEnv = ee;
    define('f', "\201n", ee);
    define('x', "Mail Delivery Subsystem", ee);
    eatreturnheaders(ee);
    markstats(ee, nullptr);
    sendall(ee, 0);
    dropenvelope(ee);

    CurEnv = saved;
    ReturnNesting--;
    freereturn(ee, true);
    BounceEnvelope = outer;
    return 0;
}

// returntosender - send a new message about e, with subject msg, to list;
// sendbody asks for the original body; 0 when it was handed to delivery (or
// the nesting limit was met), -1 when list is empty or the generated sender
// cannot be parsed
int returntosender(const char *msg, Address *list, bool sendbody, Envelope *e) {
    const bool quickabort = QuickAbort;
    QuickAbort = false;
    const int stat = makereturn(msg, list, sendbody, e);
    QuickAbort = quickabort;
    return stat;
}

// --- The body of the returned message ---------------------------------------

// putstr - putline of a text that putline may not change
static void putstr(const std::string &text, Mci *mci) {
    std::string line = text;
    putline(line.data(), mci);
}

// warningonly - true when p has no failed recipient and no fatal error:
// what is returned is a warning
static bool warningonly(const Envelope *p) {
    for (const Address *q = p->e_rcptlist; q != nullptr; q = q->ad_next)
        if ((q->ad_flags & QFAILED) != 0)
            return false;
    return (p->e_flags & (EV_RECEIPT | EV_FATALERRS)) == 0;
}

// translatedollars - in place, "$$" becomes "$" and every other "$" the
// macro code, as in the configuration file
static void translatedollars(char *text) {
    char *q = text;
    for (char *p = text; *p != '\0'; p++) {
        if (*p == '$' && p[1] == '$')
            *q++ = *p++;
        else if (*p == '$')
            *q++ = static_cast<char>(META_MACRO);
        else
            *q++ = *p;
    }
    *q = '\0';
}

// explanation - the ErrMsgFile text, or the lines of the file it names,
// macro-expanded in e, and an empty line; nothing for a file that cannot
// be opened
static void explanation(Mci *mci, Envelope *e) {
    char buf[MAXLINE];
    char line[MAXLINE];
    if (ErrMsgFile[0] != '/') {
        expand(ErrMsgFile, buf, sizeof buf, e);
        putline(buf, mci);
        putstr("", mci);
        return;
    }
    FILE *fp = fopen(ErrMsgFile, "re");
    if (fp == nullptr)
        return;
    while (fgets(line, sizeof line, fp) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        translatedollars(line);
        expand(line, buf, sizeof buf, e);
        putline(buf, mci);
    }
    fclose(fp);
    putstr("", mci);
}

// problemlist - the failed recipients of p and those listed in a warning,
// each with where it came from
static void problemlist(Mci *mci, Envelope *p) {
    bool any = false;
    for (Address *q = p->e_rcptlist; q != nullptr; q = q->ad_next) {
        if ((q->ad_flags & (QFAILED | QNOTIFY)) == 0)
            continue;
        if (!any)
            putstr("   ----- The following addresses had delivery problems -----", mci);
        any = true;
        std::string line = orempty(q->ad_paddr);
        line += (q->ad_flags & QFAILED) != 0 ? "  (unrecoverable error)" : "  (transient failure)";
        putstr(line, mci);
        if (q->ad_alias != nullptr)
            putstr(std::string("    (expanded from: ") + orempty(q->ad_alias->ad_paddr) + ")", mci);
    }
    if (any)
        putstr("", mci);
}

// transcriptpart - the transcript of p's session, or the note that it is
// unavailable
static void transcriptpart(Mci *mci, Envelope *p) {
    fflush(stdout);
    xscriptfile(p);
    char name[MAXNAME] = "xf";
    if (p->e_queueid != nullptr)
        snprintf(name, sizeof name, "%s", queuename(p, 'x'));
    FILE *xf = p->e_queueid != nullptr ? fopen(name, "re") : nullptr;
    if (xf == nullptr) {
        syserr("Cannot open %s", name);
        putstr("   ----- Transcript of session is unavailable -----\n", mci);
        return;
    }
    putstr("   ----- Transcript of session follows -----\n", mci);
    char buf[MAXLINE];
    while (fgets(buf, sizeof buf, xf) != nullptr) {
        buf[strcspn(buf, "\n")] = '\0';
        putline(buf, mci);
    }
    xfclose(xf, "errbody xscript", name);
}

// originalpart - the original message of p: its headers, and its body
// unless that is not to be returned
static void originalpart(Mci *mci, Envelope *p, const char *boundary) {
    if (p->e_datafile == nullptr && p->e_datafp == nullptr) {
        putstr("  ----- No message was collected -----\n", mci);
        return;
    }
    putstr(IncludeBody ? "   ----- Original message follows -----\n"
                       : "   ----- Message header follows -----\n",
           mci);
    fflush(mci->mci_out);
    if (boundary != nullptr) {
        putstr("", mci);
        putstr(std::string("--") + boundary, mci);
        putstr("Content-Type: message/rfc822", mci);
        putstr("", mci);
    }
    putheader(mci, p);
    putstr("", mci);
    if (IncludeBody)
        putbody(mci, p, boundary);
    else
        putstr("   ----- Message body suppressed -----", mci);
}

// errbody - the body writer of a generated message e: the explanation, the
// problem list and the transcript of its parent, then the parent's message
void errbody(Mci *mci, Envelope *e, const char *) {
    Envelope *p = e->e_parentenv;
    if (p == nullptr) {
        errno = 0;
        syserr("errbody: null parent");
        putstr("   ----- Original message lost -----\n", mci);
        return;
    }
    const char *boundary = e->e_boundary;
    if (boundary != nullptr) {
        putstr("This is a MIME-encapsulated message", mci);
        putstr("", mci);
        putstr(std::string("--") + boundary, mci);
        putstr("", mci);
    }

    // THE INTRODUCTION: the warning banner, where the message came from,
    // the configured explanation.
    if (warningonly(p)) {
        putstr("    **********************************************", mci);
        putstr("    **      THIS IS A WARNING MESSAGE ONLY      **", mci);
        putstr("    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **", mci);
        putstr("    **********************************************", mci);
        putstr("", mci);
    }
    const time_t created = p->e_created;
    char ctimebuf[CTIMESIZE];
    if (ctime_r(&created, ctimebuf) == nullptr)
        ctimebuf[0] = '\0';
    ctimebuf[strcspn(ctimebuf, "\n")] = '\0';
    putstr(std::string("The original message was received at ") + arpadate(ctimebuf), mci);
    putstr(std::string("from ") + orempty(macvalue('_', p)), mci);
    putstr("", mci);
    if (ErrMsgFile != nullptr)
        explanation(mci, e);

    // THE PROBLEMS AND THE TRANSCRIPT.
    problemlist(mci, p);
    transcriptpart(mci, p);

    // THE ORIGINAL MESSAGE.
    errno = 0;
    if (NoReturn)
        IncludeBody = false;
    putstr("", mci);
    originalpart(mci, p, boundary);
    if (boundary != nullptr) {
        putstr("", mci);
        putstr(std::string("--") + boundary + "--", mci);
    }
    putstr("", mci);
    if (errno != 0)
        syserr("errbody: I/O error");
}

// --- Source routes -----------------------------------------------------------------

// routehost - the host of the text from begin up to end into buf; false
// when it does not fit
static bool routehost(const char *begin, const char *end, char *buf, size_t bufsize) {
    const size_t len = static_cast<size_t>(end - begin);
    if (len >= bufsize)
        return false;
    memcpy(buf, begin, len);
    buf[len] = '\0';
    return true;
}

// pruneroute - shorten the source route of the address text "<@...:...>"
// in place to its last host that has MX records; true when it changed.
// The hosts are tried from the final address back to the second route
// element; the first element itself is never tried.
bool pruneroute(char *addr) {
    const size_t len = strlen(addr);
    if (len < 3 || strncmp(addr, "<@", 2) != 0 || addr[len - 1] != '>')
        return false;
    char *colon = strchr(addr, ':');
    char *at = strrchr(addr, '@');
    if (colon == nullptr || at < colon)
        return false;

    char host[MAXNAME];
    bool have = routehost(at + 1, addr + len - 1, host, sizeof host);
    for (char *pos = colon;;) {
        if (have && hasmxrecords(host)) {
            memmove(addr + 1, pos + 1, strlen(pos + 1) + 1);
            return true;
        }
        // The route element before pos: "@host" after a ",".
        char *comma = pos - 1;
        while (comma > addr && *comma != ',')
            comma--;
        if (comma <= addr || comma[1] != '@')
            return false;
        have = routehost(comma + 2, pos, host, sizeof host);
        pos = comma;
    }
}
