// envelope.cpp - the life of an envelope.  A fresh envelope is a copy of the
// template BlankEnvelope with a header list of its own, the sender of the
// envelope being worked on (or the empty sender) and its parent.  initsys
// gives it its transcript and per-message macros, setsender its sender, and
// dropenvelope ends its processing in this process: delay warnings and
// returns by age, removal of its queue files, release of its queue entry.
//
// Error policy: reports go through the reporting family.  A transcript that
// cannot be created, when it is opened or when it is written out, falls
// back to "/dev/null"; an unusable sender falls back
// to the invoking user, the $n name and "postmaster".  Only the loss of
// "/dev/null" or of the transcript stream, and a sender that cannot be
// tokenized, end the process.  A message whose errors could not be put
// anywhere stays in the queue for a later run.  The values of the macros
// p, c, t, d, b (and a) are static storage of this module, overwritten by
// the next initsys or settime of any envelope; setsender's values are fresh
// copies.  No function returns static storage.
#include "message/envelope.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "address/parseaddr.h"
#include "config/convtime.h"
#include "config/macro.h"
#include "delivery/deliver.h"
#include "message/arpadate.h"
#include "message/headers.h"
#include "message/savemail.h"
#include "queue/queue.h"
#include "recipients/recipient.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/stats.h"
#include "runtime/trace.h"
#include "runtime/util.h"

constexpr mode_t XSCRIPTMODE = 0644;  // mode of a new transcript file
constexpr int NUMBUFSIZE = 24;        // a decimal number of macros p and c
constexpr int TIMEBUFSIZE = 32;       // macro t, "%04d%02d%02d%02d%02d"
constexpr int CTIMEBUFSIZE = 64;      // a ctime text (26 bytes) with room to spare
constexpr int BADSENDERLEN = 83;      // characters of a bad sender in its log line

// --- Creating and resetting ------------------------------------------------

// newenvelope - make e a fresh envelope below parent; returns e
Envelope *newenvelope(Envelope *e, Envelope *parent) {
    if (e == parent && parent->e_parentenv != nullptr)
        parent = parent->e_parentenv;
    clearenvelope(e, true);
    e->e_from = e == CurEnv ? NullAddress : CurEnv->e_from;
    e->e_parentenv = parent;
    e->e_created = curtime();
    if (parent != nullptr)
        e->e_priority = parent->e_size;
    e->e_headerwriter = putheader;
    e->e_bodywriter = putbody;
    if (CurEnv->e_transcript != nullptr)
        fflush(CurEnv->e_transcript);
    return e;
}

// clearenvelope - reset e from BlankEnvelope; without fullclear its transcript
// and data streams are closed and its header records released first (their
// strings may be shared with the envelopes it was copied from, and stay)
void clearenvelope(Envelope *e, bool fullclear) {
    if (!fullclear) {
        if (e->e_transcript != nullptr)
            xfclose(e->e_transcript, "clearenvelope", "xfp");
        e->e_transcript = nullptr;
        if (e->e_datafp != nullptr)
            xfclose(e->e_datafp, "clearenvelope", "dfp");
        e->e_datafp = nullptr;
        freeheaders(e->e_headers);
    }

    *e = BlankEnvelope;
    // The texts an envelope owns are its own: an error reported while the
    // template was the current envelope stays the template's.
    e->e_message = nullptr;
    e->e_statustext = nullptr;
    e->e_boundary = nullptr;
    if (Verbose)
        e->e_deliverymode = 'i';
    e->e_headers = copyheader(BlankEnvelope.e_headers);
}

// --- Per-message macros and the transcript ---------------------------------

// initsys - open the transcript and set the per-message macros p, c and the dates
void initsys(Envelope *e) {
    static char pbuf[NUMBUFSIZE];
    static char cbuf[NUMBUFSIZE];

    openxscript(e);
    e->e_created = curtime();

    // A daemon's queue run has no peer: its messages go to the transcript.
    if (OpMode == 'd' && (e->e_flags & EV_QUEUERUN) != 0 && e->e_transcript != nullptr)
        OutChannel = e->e_transcript;

    snprintf(pbuf, sizeof pbuf, "%d", static_cast<int>(getpid()));
    define('p', pbuf, e);
    snprintf(cbuf, sizeof cbuf, "%d", e->e_hops);
    define('c', cbuf, e);
    settime(e);
}

// settime - set the date macros t, d, b (and a when it has no value)
void settime(Envelope *e) {
    static char tbuf[TIMEBUFSIZE];
    static char dbuf[CTIMEBUFSIZE];
    static char abuf[ARPADATESIZE];
    static char bbuf[ARPADATESIZE];
    time_t now = curtime();

    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr)
        utc = tm{};
    snprintf(tbuf, sizeof tbuf, "%04d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min);
    define('t', tbuf, e);

    if (ctime_r(&now, dbuf) == nullptr)
        dbuf[0] = '\0';  // arpadate then takes the current date itself
    dbuf[strcspn(dbuf, "\n")] = '\0';
    define('d', dbuf, e);

    snprintf(bbuf, sizeof bbuf, "%s", arpadate(dbuf));
    if (macvalue('a', e) == nullptr) {
        snprintf(abuf, sizeof abuf, "%s", bbuf);
        define('a', abuf, e);
    }
    define('b', bbuf, e);
}

// The transcript is kept in anonymous memory until its file is needed:
// most messages are queued or delivered without a line in it, and then no
// "xf" file is made at all.  xscriptfile writes it out, and whoever reads
// the file by name calls it first; processes that share the transcript
// after a fork (a mailer on its standard output among them) write into the
// same memory, at its end.  Where no such memory can be had, the file is
// made at once.

// inmemory - true when fd is a transcript still held in memory (a file
// without a name)
static bool inmemory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

// createxscript - the transcript file name opened for appending, or
// "/dev/null" when it cannot be created
static int createxscript(const char *name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, XSCRIPTMODE);
    if (fd < 0) {
        syserr("Can't create transcript file %s", name);
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC, XSCRIPTMODE);
        if (fd < 0)
            syserr("!Can't open /dev/null");
    }
    return fd;
}

// openxscript - open the transcript of e, "xf" + queue id (in memory until
// its file is needed), or "/dev/null" when it cannot be created
void openxscript(Envelope *e) {
    if (e->e_transcript != nullptr)
        return;

    char name[MAXNAME];
    snprintf(name, sizeof name, "%s", queuename(e, 'x'));
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        fd = createxscript(name);
    e->e_transcript = fdopen(fd, "a");
    if (e->e_transcript == nullptr)
        syserr("!Can't create transcript stream %s", name);
    if (tTd(46, 9)) {
        printf("openxscript(%s):\n  ", name);
        dumpfd(fileno(e->e_transcript), true, false);
    }
}

// tonull - the transcript on fd goes to "/dev/null" from now on
static void tonull(int fd) {
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0 || dup3(devnull, fd, O_CLOEXEC) < 0)
        syserr("!Can't open /dev/null");
    close(devnull);
}

// emptied - the transcript memory fd emptied, or, should that fail, given
// up for "/dev/null", so that no text of it is written out twice
static void emptied(int fd) {
    if (ftruncate(fd, 0) < 0)
        tonull(fd);
}

// xscriptfile - make the transcript file of e hold all that was written to
// the transcript; when it cannot be created the transcript goes to
// "/dev/null" from then on
void xscriptfile(Envelope *e) {
    if (e->e_transcript == nullptr)
        return;
    fflush(e->e_transcript);
    const int mem = fileno(e->e_transcript);
    if (!inmemory(mem))
        return;

    char name[MAXNAME];
    snprintf(name, sizeof name, "%s", queuename(e, 'x'));
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, XSCRIPTMODE);
    if (fd < 0) {
        const int saveerrno = errno;
        tonull(mem);
        errno = saveerrno;
        syserr("Can't create transcript file %s", name);
        return;
    }
    char buf[BUFSIZ];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(mem, buf, sizeof buf, off)) > 0 && writeall(fd, buf, static_cast<size_t>(n)))
        off += n;
    emptied(mem);
    close(fd);
}

// reopenxscript - start the transcript of e afresh, as a newly created
// file would
void reopenxscript(Envelope *e) {
    if (e->e_transcript == nullptr)
        return;
    fflush(e->e_transcript);
    if (inmemory(fileno(e->e_transcript))) {
        emptied(fileno(e->e_transcript));
        // A file written out before goes empty too.
        int fd = open(queuename(e, 'x'), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        return;
    }
    if (freopen(queuename(e, 'x'), "we", e->e_transcript) == nullptr)
        e->e_transcript = nullptr;
}

// closexscript - close the transcript, written out first when it holds text
void closexscript(Envelope *e) {
    if (e->e_transcript == nullptr)
        return;
    fflush(e->e_transcript);
    struct stat st;
    if (fstat(fileno(e->e_transcript), &st) == 0 && st.st_size > 0)
        xscriptfile(e);
    // A daemon's queue run may have made it the output channel.
    if (OutChannel == e->e_transcript)
        OutChannel = stdout;
    xfclose(e->e_transcript, "closexscript", "xfp");
    e->e_transcript = nullptr;
}

// --- Dropping --------------------------------------------------------------

// nullsender - true when the sender of e is the empty sender "<>"
bool nullsender(const Envelope *e) {
    return e->e_from.ad_paddr != nullptr && strcmp(e->e_from.ad_paddr, "<>") == 0;
}

// olderthan - true when e was created more than interval seconds before now
static bool olderthan(const Envelope *e, time_t now, time_t interval) {
    time_t age;
    if (__builtin_sub_overflow(now, e->e_created, &age))
        return e->e_created < now;
    return age > interval;
}

// xscript - append a formatted line to e's transcript when it is open
static void xscript(Envelope *e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void xscript(Envelope *e, const char *fmt, ...) {
    if (e->e_transcript == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(e->e_transcript, fmt, ap);
    va_end(ap);
}

// setmessage - make text the error text of e and show it
static void setmessage(Envelope *e, const char *text) {
    free(e->e_message);
    e->e_message = newstr(text);
    message("%s", e->e_message);
}

// markdeferred - add flag to every recipient of e that is QDEFERRED
static void markdeferred(Envelope *e, uint16_t flag) {
    for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next)
        if ((q->ad_flags & QDEFERRED) != 0)
            q->ad_flags |= flag;
}

// agewarnings - the return and warning time-outs of a message with queued
// recipients; true when errors are to be returned
static bool agewarnings(Envelope *e) {
    char text[MAXLINE];
    const time_t now = curtime();

    if (olderthan(e, now, TimeOuts.to_q_return)) {
        snprintf(text, sizeof text, "Cannot send message for %s",
                 pintvl(TimeOuts.to_q_return, false));
        setmessage(e, text);
        e->e_flags |= EV_DISCARD;
        xscript(e, "Message could not be delivered for %s\n", pintvl(TimeOuts.to_q_return, false));
        xscript(e, "Message will be deleted from queue\n");
        markdeferred(e, QFAILED);
        return true;
    }
    if (TimeOuts.to_q_warning <= 0 || !olderthan(e, now, TimeOuts.to_q_warning))
        return false;

    // The warning goes out once; the transcript of every run tells it again.
    bool returnerrors = false;
    if ((e->e_flags & (EV_WARNED | EV_ERRORREPLY)) == 0 && e->e_msgclass >= 0 && !nullsender(e)) {
        snprintf(text, sizeof text, "warning: cannot send message for %s",
                 pintvl(TimeOuts.to_q_warning, false));
        setmessage(e, text);
        e->e_flags |= EV_WARNED;
        returnerrors = true;
    }
    xscript(e, "Warning: message still undelivered after %s\n",
            pintvl(TimeOuts.to_q_warning, false));
    xscript(e, "Will keep trying until message is %s old\n", pintvl(TimeOuts.to_q_return, false));
    markdeferred(e, QNOTIFY);
    return returnerrors;
}

// dropenvelope - finish with e in this process: warnings and returns by age,
// removal or re-queueing of its files, release of its queue entry
void dropenvelope(Envelope *e) {
    if (tTd(50, 1)) {
        printf("dropenvelope %lx: id=", ptrvalue(e));
        xputs(e->e_queueid);
        printf(", flags=0x%x\n", e->e_flags);
        if (tTd(50, 10)) {
            printf("sendq=");
            printaddr(e->e_rcptlist, true);
        }
    }
    if (e->e_queueid == nullptr)
        return;

    // LOGGING AND STATISTICS.
    if (LogLevel > 4 && (e->e_flags & EV_LOGSENDER) != 0)
        logsender(e, nullptr);
    if (LogLevel > 84)
        syslog(LOG_DEBUG, "dropenvelope, id=%s, flags=0x%x, pid=%d", e->e_queueid, e->e_flags,
               static_cast<int>(getpid()));
    e->e_flags &= ~EV_LOGSENDER;
    poststats(StatFile);
    e->e_flags &= ~EV_QUEUERUN;

    // RECIPIENTS.  Bad ones without an owner owe the sender an error return.
    bool keep = false;  // the message's files must stay: its errors could not be put anywhere
    bool queued = false;
    bool owesender = false;
    for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next) {
        if ((q->ad_flags & QDEFERRED) != 0)
            queued = true;
        if ((q->ad_flags & (QFAILED | QDONTSEND)) == QFAILED && q->ad_owner == nullptr &&
            !nullsender(e))
            owesender = true;
    }
    if (owesender)
        sendtolist(e->e_from.ad_paddr, nullptr, &e->e_errlist, e);

    // WARNINGS AND RETURNS BY AGE.
    bool returnerrors = (e->e_flags & EV_FATALERRS) != 0;
    if (queued && agewarnings(e))
        returnerrors = true;

    // RECEIPTS, ERROR RETURNS AND THE POSTMASTER COPY.
    if (e->e_receiptaddr != nullptr && (e->e_flags & EV_RECEIPT) != 0 &&
        (PrivacyFlags & PRIV_NORECEIPTS) == 0) {
        Address *list = freshlist(e->e_receiptaddr, nullptr, e);
        (void)returntosender("Return receipt", list, false, e);
        freeaddrlist(list, e);
        e->e_flags &= ~EV_RECEIPT;
    }
    if (returnerrors && e->e_errormode != 'q' && !savemail(e))
        keep = true;
    if ((e->e_flags & EV_PMNOTIFY) != 0 && PostMasterCopy != nullptr &&
        (e->e_flags & EV_ERRORREPLY) == 0 && e->e_msgclass >= 0) {
        Address *list = freshlist(PostMasterCopy, nullptr, e);
        (void)returntosender(e->e_message, list, false, e);
        freeaddrlist(list, e);
    }

    // REMOVAL OR RE-QUEUEING.  The control file goes first: a crash between
    // the two leaves a data file that no control file names, never a
    // control file without its data.  A message whose errors could not be
    // put anywhere stays, its failed recipients written back for a later
    // run to try (and return) again.
    const bool done =
        (!queued && (e->e_flags & EV_KEEPQUEUE) == 0) || (e->e_flags & EV_DISCARD) != 0;
    if (done && !keep) {
        if (tTd(50, 1))
            printf("\n===== Dropping [dq]f%s =====\n\n", e->e_queueid);
        xunlink(queuename(e, 'q'));
        if (e->e_datafile != nullptr)
            xunlink(e->e_datafile);
        if (LogLevel > 10)
            syslog(LOG_INFO, "%s: done", e->e_queueid);
    } else if (done) {
        for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next)
            if ((q->ad_flags & (QFAILED | QDELIVERED)) == QFAILED)
                q->ad_flags = static_cast<uint16_t>((q->ad_flags & ~QFAILED) | QDEFERRED);
        queueup(e, false, false);
    } else if (queued || (e->e_flags & EV_QUEUED) == 0) {
        queueup(e, (e->e_flags & EV_KEEPQUEUE) != 0, false);
    }

    // RELEASE.
    closexscript(e);
    unlockqueue(e);
    if (e->e_datafp != nullptr)
        xfclose(e->e_datafp, "dropenvelope", "dfp");
    e->e_datafp = nullptr;
    free(e->e_datafile);  // always a private copy (see collect)
    e->e_datafile = nullptr;
    e->e_queueid = nullptr;
}

// --- The sender ------------------------------------------------------------

// parsesender - true when text parses into e's sender as a good address
// whose mailer is not the program, file or include mailer
static bool parsesender(char *text, Envelope *e, int delimchar, const char **delimptr) {
    Address *a = parseaddr(text, &e->e_from, PA_SENDER | PA_COPYPARTS | PA_COPYTEXT, delimchar,
                           delimptr, e);
    if (a == nullptr || (a->ad_flags & QFAILED) != 0)
        return false;
    return a->ad_mailer != ProgMailer && a->ad_mailer != FileMailer && a->ad_mailer != InclMailer;
}

// parsefallback - true when text parses into e's sender as a good address
static bool parsefallback(char *text, Envelope *e, int flags, int delimchar) {
    Address *a = parseaddr(text, &e->e_from, flags, delimchar, nullptr, e);
    return a != nullptr && (a->ad_flags & QFAILED) == 0;
}

// forgetsender - release the copies of a sender that is not taken, before
// the next text is parsed into the record
static void forgetsender(Envelope *e) {
    Address &a = e->e_from;
    if (e->e_curaddr == a.ad_paddr)
        e->e_curaddr = nullptr;
    if (a.ad_user != a.ad_paddr)
        free(a.ad_user);
    free(a.ad_paddr);
    free(a.ad_host);
    a = Address{};
    a.ad_flags = QFAILED;
}

// logbadsender - log a sender address that cannot be used, with where it came from
static void logbadsender(const char *from, const char *realname, Envelope *e) {
    if (LogLevel <= 2)
        return;
    char shortfrom[MAXSHORTSTR + 1];
    snprintf(shortfrom, sizeof shortfrom, "%s",
             denlstring(shortenstring(from, BADSENDERLEN), true, false));

    const char *relay = macvalue('_', e);
    char relaybuf[MAXLINE];
    if (relay == nullptr) {
        const char *host = RealHostName != nullptr ? RealHostName : MyHostName;
        snprintf(relaybuf, sizeof relaybuf, "%s@%s", realname,
                 host != nullptr ? host : "localhost");
        relay = relaybuf;
    }
    syslog(LOG_NOTICE, "setsender: %s: invalid or unparseable, received from %s", shortfrom,
           denlstring(relay, true, false));
}

// localsender - home, ids and full name of a sender of the local mailer
static void localsender(Envelope *e, bool internal) {
    if (!internal) {
        if (FullName != nullptr && FullName[0] == '\0')
            FullName = nullptr;
        const char *x = macvalue('x', e);
        if (FullName == nullptr && x != nullptr && x[0] != '\0')
            FullName = newstr(x);
    }

    const struct passwd *pw = e->e_from.ad_user == nullptr ? nullptr : getpwnam(e->e_from.ad_user);
    if (pw != nullptr) {
        e->e_from.ad_home = newstr(strcmp(pw->pw_dir, "/") == 0 ? "" : pw->pw_dir);
        define('z', e->e_from.ad_home, e);
        e->e_from.ad_uid = static_cast<int>(pw->pw_uid);
        e->e_from.ad_gid = static_cast<int>(pw->pw_gid);
        e->e_from.ad_flags |= QHAVEUID;
        if (FullName == nullptr && !internal && strcmp(pw->pw_name, e->e_from.ad_user) == 0) {
            char buf[MAXNAME];
            buildfname(pw->pw_gecos, pw->pw_name, buf, sizeof buf);
            if (buf[0] != '\0')
                FullName = newstr(buf);
        }
    }
    if (!internal && FullName != nullptr)
        define('x', FullName, e);
}

// setsender - set e's sender from the address text from (null: none);
// *delimptr (when not null) gets where parsing stopped; internal is true for
// text from the system itself (queue file, generated message, header)
void setsender(char *from, Envelope *e, const char **delimptr, bool internal) {
    if (tTd(45, 1))
        printf("setsender(%s)\n", from == nullptr ? "" : from);

    // THE FALLBACK NAME: the text itself where it came from a peer or the
    // queue, else the invoking user.
    const char *realname = nullptr;
    if ((e->e_flags & EV_QUEUERUN) != 0 || smtprunmode())
        realname = from;
    if (realname == nullptr || realname[0] == '\0')
        realname = username();

    if (ConfigLevel < 2)
        SuprErrs = true;

    // PARSING, with the fallbacks.
    e->e_from = Address{};
    e->e_from.ad_flags = QFAILED;
    const int delimchar = internal ? '\0' : ' ';
    char *owned = nullptr;      // copy of the fallback name, released at the end
    char fallback[MAXNAME];     // the $n name or "postmaster"
    if (from == nullptr || !parsesender(from, e, delimchar, delimptr)) {
        if (from != nullptr) {
            logbadsender(from, realname, e);
            if ((e->e_from.ad_flags & QFAILED) == 0)
                usrerr("553 Invalid sender address");
            SuprErrs = true;
        }
        forgetsender(e);
        bool last = from == realname;
        if (!last) {
            from = owned = newstr(realname);
            last = !parsefallback(from, e, PA_SENDER | PA_COPYPARTS | PA_COPYTEXT, delimchar);
        }
        if (last) {
            SuprErrs = true;
            forgetsender(e);
            expand("\x81n", fallback, sizeof fallback, e);
            from = fallback;
            if (!parsefallback(from, e, PA_COPYPARTS | PA_COPYTEXT, delimchar)) {
                forgetsender(e);
                snprintf(fallback, sizeof fallback, "postmaster");
                if (!parsefallback(from, e, PA_COPYPARTS | PA_COPYTEXT, delimchar))
                    syserr("553 setsender: can't even parse postmaster!");
            }
        }
    }

    e->e_from.ad_flags |= QDONTSEND;
    if (tTd(45, 5)) {
        printf("setsender: QDONTSEND ");
        printaddr(&e->e_from, false);
    }
    SuprErrs = false;

    // THE CONTROLLING USER.
    if (LocalMailer != nullptr && e->e_from.ad_mailer == LocalMailer) {
        localsender(e, internal);
    } else if (!internal && OpMode != 'd') {
        if (e->e_from.ad_home == nullptr) {
            const char *home = getenv("HOME");
            if (home != nullptr)
                e->e_from.ad_home = newstr(strcmp(home, "/") == 0 ? "" : home);
        }
        e->e_from.ad_uid = static_cast<int>(RealUid);
        e->e_from.ad_gid = static_cast<int>(RealGid);
        e->e_from.ad_flags |= QHAVEUID;
    }

    // THE EXTERNAL FORM: rulesets 3, 1 and 4.
    char pvpbuf[PSBUFSIZE];
    char **pvp = prescan(from, delimchar, pvpbuf, sizeof pvpbuf, nullptr);
    if (pvp == nullptr) {
        if (LogLevel > 2)
            syslog(LOG_NOTICE, "cannot prescan from (%s)",
                   denlstring(shortenstring(from, MAXSHORTSTR), true, false));
        finis();
    }
    (void)rewrite(pvp, 3, 0, e);
    (void)rewrite(pvp, 1, 0, e);
    (void)rewrite(pvp, 4, 0, e);
    char buf[MAXNAME];
    cataddr(pvp, nullptr, buf, sizeof buf, '\0');
    if (buf[0] == '@') {
        char routed[MAXNAME + 2];
        snprintf(routed, sizeof routed, "<%s>", buf);
        e->e_senderaddr = newstr(routed);
    } else {
        e->e_senderaddr = newstr(buf);
    }
    define('f', e->e_senderaddr, e);

    // The sender's domain, for mailers that add it to unqualified addresses.
    if (e->e_from.ad_mailer != nullptr && bitnset('C', e->e_from.ad_mailer->md_flags)) {
        char **at = pvp;
        while (*at != nullptr && strcmp(*at, "@") != 0)
            at++;
        if (*at != nullptr)
            e->e_senderdomain = copyplist(at, true);
    }

    // The current address stays the sender's text, unless that was a
    // buffer of this function.
    if (e->e_curaddr == fallback || (owned != nullptr && e->e_curaddr == owned))
        e->e_curaddr = nullptr;
    free(owned);
}
