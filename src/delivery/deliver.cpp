// deliver.cpp - the delivery driver and the reporting of delivery results.
// sendall takes an envelope whose recipient list is built, refuses it when
// it has travelled too many hops, removes the sender from its recipients and
// splits it into one envelope per mailing-list owner; giveresponse turns a
// delivery status into a reply text, the envelope's error message, the exit
// status and a log line written by logdelivery.
//
// So far only the verify mode is delivered: it prints one "deliverable" line
// per recipient and queues nothing.  Every other mode needs the queue writer
// and the mailer execution, which are still to come: sendall reports such a
// message with "451 sendall: message %s not sent (delivery mode %c is not
// built yet)" and keeps its files (EV_KEEPQUEUE).  A connection record
// names its relay in the log line by host only, until the connection cache
// keeps the address of the host it is connected to.
//
// Error policy: faults are reported through syserr and usrerr, results are
// recorded in the address and envelope flags; nothing here ends the process.
// Envelopes split off a message stay chained from its e_siblingenv after
// they are dropped.  No function returns static storage.
#include "delivery/deliver.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sysexits.h>
#include <syslog.h>

#include "address/parseaddr.h"
#include "config/convtime.h"
#include "config/macro.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "queue/queue.h"
#include "recipients/recipient.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

constexpr int LOGBUFSIZE = 512;      // the fixed part of a delivery log line
constexpr int LOGCTLADDRLEN = 83;    // characters of the control address logged
constexpr size_t LOGCUTAT = 290;     // a fixed part this long is cut ...
constexpr size_t LOGCUTTO = 292;     // ... to at most this many characters
constexpr int LOGLINEROOM = 924;     // recipients and fixed part of one log line

// --- Status texts and log lines ----------------------------------------------

// logdelivery - write the log lines of a delivery to e_curaddr
void logdelivery(MailerDef *m, Mci *mci, const char *stat, Address *ctladdr, Envelope *e) {
    char buf[LOGBUFSIZE];
    size_t len = 0;
    buf[0] = '\0';

    // THE FIXED PART: control address, delay, mailer, relay.
    if (ctladdr != nullptr) {
        len = appendf(buf, sizeof buf, len, ", ctladdr=%s",
                      shortenstring(ctladdr->ad_paddr, LOGCTLADDRLEN));
        if ((ctladdr->ad_flags & QHAVEUID) != 0)
            len = appendf(buf, sizeof buf, len, " (%d/%d)", ctladdr->ad_uid, ctladdr->ad_gid);
    }
    len = appendf(buf, sizeof buf, len, ", delay=%s", pintvl(curtime() - e->e_created, true));
    if (m != nullptr)
        len = appendf(buf, sizeof buf, len, ", mailer=%s", m->md_name);
    const char *relay = macvalue('h', e);
    if (mci != nullptr && mci->mci_host != nullptr)
        len = appendf(buf, sizeof buf, len, ", relay=%s", mci->mci_host);
    else if (strcmp(stat, "queued") != 0 && relay != nullptr && relay[0] != '\0')
        len = appendf(buf, sizeof buf, len, ", relay=%s", relay);

    // A fixed part this long leaves room for the status only when cut.
    if (len >= LOGCUTAT) {
        if (len > LOGCUTTO)
            len = LOGCUTTO;
        buf[len] = '\0';
        len = appendf(buf, sizeof buf, len, "...");
    }
    len = appendf(buf, sizeof buf, len, ", stat=%s", shortenstring(stat, MAXSHORTSTR));

    // THE RECIPIENTS: a long list goes out in pieces that end after a comma.
    const char *id = e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE";
    const char *p = e->e_curaddr != nullptr ? e->e_curaddr : "";
    const size_t room = LOGLINEROOM - len;
    while (strlen(p) >= room) {
        const char *comma = strchr(p + room, ',');
        if (comma == nullptr)
            break;
        comma++;
        syslog(LOG_INFO, "%s: to=%.*s [more]%s", id, static_cast<int>(comma - p), p, buf);
        p = comma;
    }
    syslog(LOG_INFO, "%s: to=%s%s", id, p, buf);
}

// statustext - the reply text of stat into buf; returns it (buf or a
// constant) and sets *stat to the status it stands for
static const char *statustext(int *stat, int saveerrno, char *buf, size_t bufsize, Envelope *e) {
    if (*stat == EX_OK) {
        if (e->e_statustext == nullptr)
            return "250 Sent";
        appendf(buf, bufsize, 0, "%s (%s)", "250 Sent", e->e_statustext);
        return buf;
    }
    if (*stat < EX__BASE || *stat >= EX__BASE + N_SysEx) {
        appendf(buf, bufsize, 0, "554 unknown mailer error %d", *stat);
        *stat = EX_UNAVAILABLE;
        return buf;
    }

    const char *entry = SysExMsg[*stat - EX__BASE];
    const char *text = entry + 1;
    if (*stat == EX_TEMPFAIL) {
        size_t len = appendf(buf, bufsize, 0, "%s", text);
        if (h_errno == TRY_AGAIN)
            appendf(buf, bufsize, len, ": %s", errstring(ERR_DNSBASE + TRY_AGAIN));
        else if (saveerrno != 0)
            appendf(buf, bufsize, len, ": %s", errstring(saveerrno));
        return buf;
    }
    if (*stat == EX_NOHOST && h_errno != 0) {
        appendf(buf, bufsize, 0, "%s (%s)", text, errstring(ERR_DNSBASE + h_errno));
        return buf;
    }
    // Without an error number there is nothing to append to a ":" entry.
    if (entry[0] == ':' && saveerrno != 0) {
        appendf(buf, bufsize, 0, "%s: %s", text, errstring(saveerrno));
        return buf;
    }
    return text;
}

// giveresponse - report one delivery status
void giveresponse(int stat, MailerDef *m, Mci *mci, Address *ctladdr, Envelope *e) {
    const int saveerrno = errno;
    char buf[MAXLINE];
    buf[0] = '\0';
    const char *statmsg = statustext(&stat, saveerrno, buf, sizeof buf, e);

    // REPORT: successes and deferrals as progress lines, the rest as errors
    // whose reply code is the text's own.
    if (stat == EX_OK || stat == EX_TEMPFAIL) {
        message("%s", &statmsg[4]);
        if (stat == EX_TEMPFAIL && e->e_transcript != nullptr)
            fprintf(e->e_transcript, "%s\n", &MsgBuf[4]);
    } else {
        char fmt[8];
        snprintf(fmt, sizeof fmt, "%.3s %%s", statmsg);
        Errors++;
        usrerr(fmt, &statmsg[4]);
    }

    // LOG.
    if ((stat == EX_OK && LogLevel >= 8) || (stat == EX_TEMPFAIL && LogLevel >= 9) ||
        (stat != EX_OK && stat != EX_TEMPFAIL && LogLevel >= 7))
        logdelivery(m, mci, &statmsg[4], ctladdr, e);

    if (tTd(11, 2))
        printf("giveresponse: stat=%d, e->e_message=%s\n", stat,
               e->e_message == nullptr ? "<NULL>" : e->e_message);

    // EXIT STATUS AND ERROR MESSAGE: the first temporary reason survives
    // later ones; a permanent failure always replaces it.
    if (stat != EX_TEMPFAIL && (ExitStat == EX_OK || ExitStat == EX_TEMPFAIL))
        ExitStat = stat;
    if (stat != EX_OK && (stat != EX_TEMPFAIL || e->e_message == nullptr)) {
        free(e->e_message);
        e->e_message = newstr(&statmsg[4]);
    }
    errno = 0;
    h_errno = 0;
}

// --- The delivery driver -----------------------------------------------------

// smtpserver - true when the process runs the SMTP server
static bool smtpserver() {
    return OpMode == 's' || OpMode == 'd';
}

// toomanyhops - true (after the report) when e has passed the hop limit
static bool toomanyhops(Envelope *e) {
    if (e->e_hops <= MaxHopCount)
        return false;
    errno = 0;
    e->e_flags |= EV_PMNOTIFY | EV_FATALERRS | EV_DISCARD;
    syserr("554 too many hops %d (%d max): from %s via %s, to %s", e->e_hops, MaxHopCount,
           e->e_from.ad_paddr, RealHostName != nullptr ? RealHostName : "localhost",
           e->e_rcptlist != nullptr ? e->e_rcptlist->ad_paddr : "(none)");
    return true;
}

// resolveowners - give each recipient the nearest owner on its alias chain,
// except an owner that is the sender itself
static void resolveowners(Envelope *e) {
    for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next) {
        for (Address *a = q; a != nullptr; a = a->ad_alias) {
            if (a->ad_owner != nullptr) {
                q->ad_owner = a->ad_owner;
                break;
            }
        }
        if (q->ad_owner != nullptr && (q->ad_flags & QDONTSEND) == 0 &&
            e->e_from.ad_paddr != nullptr && strcmp(q->ad_owner, e->e_from.ad_paddr) == 0)
            q->ad_owner = nullptr;
    }
}

// lastowner - the owner of the last owned deliverable recipient, or null;
// *others counts the recipients that do not share it.  Owners of equal text
// are made the same pointer, so that later comparisons are by pointer.
static char *lastowner(Envelope *e, int *others) {
    char *owner = nullptr;
    *others = 0;
    for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next) {
        if ((q->ad_flags & QDONTSEND) != 0)
            continue;
        if (q->ad_owner == nullptr) {
            (*others)++;
        } else if (owner == nullptr) {
            owner = q->ad_owner;
        } else if (q->ad_owner != owner) {
            if (strcmp(q->ad_owner, owner) == 0)
                q->ad_owner = owner;
            else
                (*others)++;
            owner = q->ad_owner;
        }
    }
    return owner;
}

// takeowner - make owner the sender of e, with errors mailed back
static void takeowner(Envelope *e, char *owner, const char *what) {
    setsender(owner, e, nullptr, true);
    e->e_from.ad_flags |= QDONTSEND;
    if (tTd(13, 5)) {
        printf("%s: QDONTSEND ", what);
        printaddr(&e->e_from, false);
    }
    e->e_errormode = 'm';
}

// dontsend - in list, mark QDONTSEND every recipient whose owner pointer is
// (same true) or is not (same false) owner
static void dontsend(Address *list, const char *owner, bool same) {
    for (Address *q = list; q != nullptr; q = q->ad_next) {
        if ((q->ad_owner == owner) == same) {
            q->ad_flags |= QDONTSEND;
            q->ad_flags &= ~QDEFERRED;
        }
    }
}

// splitenvelope - a new envelope for the recipients of e that owner owns,
// which leave e's list; returns it
static Envelope *splitenvelope(Envelope *e, char *owner) {
    auto *ee = static_cast<Envelope *>(xalloc(sizeof(Envelope)));
    *ee = *e;
    ee->e_queueid = nullptr;
    (void)queuename(ee, 0);
    if (tTd(13, 1))
        printf("sendall: split %s into %s\n", e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE",
               ee->e_queueid);

    ee->e_headers = copyheader(e->e_headers);
    ee->e_rcptlist = copyqueue(e->e_rcptlist);
    ee->e_errlist = copyqueue(e->e_errlist);
    ee->e_message = e->e_message != nullptr ? newstr(e->e_message) : nullptr;
    ee->e_flags = (e->e_flags & ~(EV_QUEUED | EV_DISCARD | EV_RECEIPT | EV_FATALERRS)) | EV_SPLIT;
    takeowner(ee, owner, "sendall(split)");
    ee->e_datafile = nullptr;
    ee->e_datafp = nullptr;
    ee->e_transcript = nullptr;

    dontsend(e->e_rcptlist, owner, true);
    dontsend(ee->e_rcptlist, owner, false);

    if (LogLevel > 4)
        syslog(LOG_INFO, "%s: clone %s, owner=%s", ee->e_queueid,
               e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE", owner);
    return ee;
}

// sendenvelope - the per-envelope step of the verify mode: one
// "deliverable" line for each recipient that is neither excluded nor bad
static void sendenvelope(Envelope *e) {
    if ((e->e_flags & EV_FATALERRS) != 0 && smtpserver()) {
        e->e_flags |= EV_DISCARD;
        return;
    }

    const bool oldverbose = Verbose;
    Verbose = true;
    e->e_sentcount = 0;
    e->e_flags |= EV_GLOBALERRS;
    for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next) {
        char where[MAXLINE];
        snprintf(where, sizeof where, "sendall(%s)", q->ad_paddr);
        checkfd012(where);

        e->e_curaddr = q->ad_paddr;
        if ((q->ad_flags & (QDONTSEND | QFAILED)) != 0)
            continue;
        if (q->ad_host != nullptr && q->ad_host[0] != '\0')
            message("deliverable: mailer %s, host %s, user %s", q->ad_mailer->md_name, q->ad_host,
                    q->ad_user);
        else
            message("deliverable: mailer %s, user %s", q->ad_mailer->md_name, q->ad_user);
    }
    Verbose = oldverbose;
    checkfd012("end of sendenvelope");
}

// sendall - deliver or queue the envelope; mode is a delivery-mode letter or 0
void sendall(Envelope *e, int mode) {
    if ((e->e_flags & EV_FATALERRS) != 0 && smtpserver()) {
        e->e_flags |= EV_DISCARD;
        return;
    }
    if (mode == 0)
        mode = e->e_deliverymode != 0 ? e->e_deliverymode : 'i';  // unset means interactive
    if (tTd(13, 1)) {
        printf("\n===== SENDALL: mode %c, id %s, e_from ", mode,
               e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE");
        printaddr(&e->e_from, false);
        printf("sendqueue:\n");
        printaddr(e->e_rcptlist, true);
    }
    CurEnv = e;
    if (mode != 'v') {
        // The message stays in the queue until its delivery mode exists.
        e->e_flags |= EV_KEEPQUEUE;
        notbuilt("sendall: message %s not sent: delivery mode %c", orstr(e->e_queueid, "NOQUEUE"),
                 mode);
        return;
    }

    // HOP LIMIT.  A verified message is not queued, so nothing is kept.
    if (toomanyhops(e))
        return;

    // SENDER REMOVAL: the sender's entry in the list is marked do-not-send.
    if ((e->e_flags & EV_METOO) == 0 && (e->e_from.ad_flags & QDEFERRED) == 0) {
        e->e_from.ad_flags |= QDONTSEND;
        if (tTd(13, 5)) {
            printf("sendall: QDONTSEND ");
            printaddr(&e->e_from, false);
        }
        (void)recipient(&e->e_from, &e->e_rcptlist, e);
    }

    // OWNER SPLITTING: one envelope per owner while other recipients remain;
    // the chain is pushed on its head, so it is walked newest first.
    resolveowners(e);
    Envelope *splitenv = nullptr;
    int others = 0;
    char *owner = lastowner(e, &others);
    while (owner != nullptr && others > 0) {
        Envelope *ee = splitenvelope(e, owner);
        ee->e_siblingenv = splitenv;
        splitenv = ee;
        owner = lastowner(e, &others);
    }
    if (owner != nullptr) {
        takeowner(e, owner, "sendall(owner)");
        e->e_flags |= EV_SPLIT;
    }
    e->e_siblingenv = splitenv;

    // VERIFICATION of the split envelopes, then of e itself.
    if (splitenv != nullptr) {
        if (tTd(13, 1)) {
            printf("\nsendall: Split queue; remaining queue:\n");
            printaddr(e->e_rcptlist, true);
        }
        for (Envelope *ee = splitenv; ee != nullptr; ee = ee->e_siblingenv) {
            CurEnv = ee;
            sendenvelope(ee);
            dropenvelope(ee);
        }
        CurEnv = e;
    }
    sendenvelope(e);
}
