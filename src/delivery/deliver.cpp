// deliver.cpp - the delivery driver.  sendall takes an envelope whose
// recipient list is built, refuses it when it has travelled too many hops,
// removes the sender from its recipients, splits it into one envelope per
// mailing-list owner and delivers each (mode i) or prints what would be done
// (mode v).  The host signature decides which recipients share a mailer
// invocation.
//
// Modes q and b, and mode i with SuperSafe, write the message to the queue
// first.  Mode b then needs a queue-run child, which is still to come: the
// message stays in the queue and sendall reports that it is not sent.
//
// Error policy: faults are reported through syserr and usrerr, results are
// recorded in the address and envelope flags; nothing here ends the process.
// Envelopes split off a message stay chained from its e_siblingenv after
// they are dropped.  No function returns static storage.
#include "delivery/deliver.h"

#include <netdb.h>
#include <resolv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "address/domain.h"
#include "address/parseaddr.h"
#include "config/stab.h"
#include "delivery/mci.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "queue/queue.h"
#include "recipients/recipient.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// --- The delivery driver -----------------------------------------------------

// toomanyhops - true (after the report) when e has passed the hop limit;
// a message that is not only verified is queued first, so that it is kept
// until its error return has been made
static bool toomanyhops(Envelope *e, int mode, bool announce) {
    if (e->e_hops <= MaxHopCount)
        return false;
    errno = 0;
    if (mode != 'v')
        queueup(e, true, announce);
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
static Envelope *splitenvelope(Envelope *e, char *owner, int mode) {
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

    // The split envelope's data file is a link to the parent's, so that
    // either can be removed on its own.
    if (e->e_datafile != nullptr && mode != 'v') {
        ee->e_datafile = newstr(queuename(ee, 'd'));
        if (link(e->e_datafile, ee->e_datafile) < 0)
            syserr("sendall: link(%s, %s)", e->e_datafile, ee->e_datafile);
    }

    if (LogLevel > 4)
        syslog(LOG_INFO, "%s: clone %s, owner=%s", ee->e_queueid,
               e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE", owner);
    return ee;
}

// checkpoint - every CheckpointInterval deliveries the control file is
// written without the recipients delivered so far, so that a crash does not
// deliver to them again
static void checkpoint(Envelope *e) {
    queueup(e, true, false);
    e->e_sentcount = 0;
}

// verifyline - the "deliverable" line of one recipient in mode v
static void verifyline(Envelope *e, Address *q) {
    e->e_curaddr = q->ad_paddr;
    if ((q->ad_flags & (QDONTSEND | QFAILED)) != 0)
        return;
    if (q->ad_host != nullptr && q->ad_host[0] != '\0')
        message("deliverable: mailer %s, host %s, user %s", q->ad_mailer->md_name, q->ad_host,
                q->ad_user);
    else
        message("deliverable: mailer %s, user %s", q->ad_mailer->md_name, q->ad_user);
}

// sendenvelope - the per-envelope step: deliver every recipient (mode i),
// report what would be done (mode v), leave the message in the queue (mode
// q) or hand it to a background child (mode b)
static void sendenvelope(Envelope *e, int mode) {
    if ((e->e_flags & EV_FATALERRS) != 0 && smtprunmode()) {
        e->e_flags |= EV_DISCARD;
        return;
    }
    if (mode == 'q') {
        e->e_flags |= EV_QUEUED | EV_KEEPQUEUE;
        return;
    }
    // Background: the queued message is handed to a queue-run child, which
    // reads it again and delivers while this process goes on.
    if (mode == 'b') {
        if (e->e_transcript != nullptr)
            fflush(e->e_transcript);
        e->e_flags |= EV_QUEUED | EV_KEEPQUEUE;
        char *id = newstr(e->e_queueid);
        dropenvelope(e);
        (void)dowork(id, true, false, e);
        free(id);
        return;
    }

    const bool oldverbose = Verbose;
    if (mode == 'v')
        Verbose = true;
    e->e_sentcount = 0;
    e->e_flags |= EV_GLOBALERRS;
    for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next) {
        checkstop();
        char where[MAXLINE];
        snprintf(where, sizeof where, "sendall(%s)", q->ad_paddr);
        checkfd012(where);
        if (mode == 'v') {
            verifyline(e, q);
            continue;
        }
        if ((q->ad_flags & (QDONTSEND | QFAILED)) != 0)
            continue;
        if (e->e_sentcount >= CheckpointInterval)
            checkpoint(e);
        (void)deliver(e, q);
    }
    Verbose = oldverbose;
    checkfd012("end of sendenvelope");
}

// queuefirst - true when the message is written to the queue before the
// per-envelope step
static bool queuefirst(int mode) {
    return mode == 'q' || mode == 'b' || (mode != 'v' && SuperSafe);
}

// sendall - deliver or queue the envelope; mode is a delivery-mode letter or 0
void sendall(Envelope *e, int mode) {
    if ((e->e_flags & EV_FATALERRS) != 0 && smtprunmode()) {
        e->e_flags |= EV_DISCARD;
        return;
    }
    CurrentLA = getla();
    bool announce = false;  // queue writes tell that each recipient is queued
    if (mode == 0) {
        mode = e->e_deliverymode != 0 ? e->e_deliverymode : 'i';  // unset means interactive
        if (mode != 'v' && shouldqueue(e->e_priority, e->e_created))
            mode = 'q';
        announce = mode == 'q';
    }
    if (tTd(13, 1)) {
        printf("\n===== SENDALL: mode %c, id %s, e_from ", mode,
               e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE");
        printaddr(&e->e_from, false);
        printf("sendqueue:\n");
        printaddr(e->e_rcptlist, true);
    }
    CurEnv = e;

    // HOP LIMIT.  The error return reports it; the message is not delivered.
    if (toomanyhops(e, mode, announce))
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
        Envelope *ee = splitenvelope(e, owner, mode);
        ee->e_siblingenv = splitenv;
        splitenv = ee;
        owner = lastowner(e, &others);
    }
    if (owner != nullptr) {
        takeowner(e, owner, "sendall(owner)");
        e->e_flags |= EV_SPLIT;
    }
    e->e_siblingenv = splitenv;

    // QUEUEING before delivery, of the message and its split envelopes.
    if (queuefirst(mode) && (e->e_flags & EV_QUEUED) == 0)
        for (Envelope *ee = e; ee != nullptr; ee = ee->e_siblingenv)
            queueup(ee, true, announce);

    // DELIVERY of the split envelopes, then of e itself.
    if (splitenv != nullptr) {
        if (tTd(13, 1)) {
            printf("\nsendall: Split queue; remaining queue:\n");
            printaddr(e->e_rcptlist, true);
        }
        for (Envelope *ee = splitenv; ee != nullptr; ee = ee->e_siblingenv) {
            CurEnv = ee;
            if (mode != 'v')
                openxscript(ee);
            sendenvelope(ee, mode);
            dropenvelope(ee);
        }
        CurEnv = e;
    }
    sendenvelope(e, mode);
}

// markfailure - record a failed delivery status on one address: 71, 74 and
// 75 keep it for a later try, other failures are permanent
void markfailure(Envelope *, Address *q, int stat) {
    switch (stat) {
    case EX_OK:
        break;
    case EX_OSERR:
    case EX_IOERR:
    case EX_TEMPFAIL:
        q->ad_flags |= QDEFERRED;
        break;
    default:
        q->ad_flags |= QFAILED;
        break;
    }
}

FullNamesOnly::FullNamesOnly() : oldoptions_(_res.options) {
    if (ConfigLevel < 2)
        _res.options &= ~static_cast<decltype(_res.options)>(RES_DEFNAMES | RES_DNSRCH);
}

FullNamesOnly::~FullNamesOnly() {
    if (ConfigLevel < 2)
        _res.options = oldoptions_;
}

// hostsignature - the hosts, colon-separated and lower-cased, that mail for
// host by mailer m is tried at: the exchangers of each colon-separated
// element in turn, or the element itself when it has none (the reason kept
// in its connection record, so that the host is not tried); recipients
// with equal signatures are batched.  Computed once per host text and
// process.
const char *hostsignature(MailerDef *m, const char *host, Envelope *) {
    if (strcmp(m->md_path, "[IPC]") != 0 && strcmp(m->md_path, "[TCP]") != 0)
        return host;
    StabEntry *s = stab(host, SYM_HOSTSIG, SYM_ENTER);
    if (s->s_value.sv_hostsig != nullptr)
        return s->s_value.sv_hostsig;

    const FullNamesOnly fullnames;
    std::string sig;
    const std::string_view hosts(host);
    for (size_t start = 0; start <= hosts.size();) {
        size_t end = hosts.find(':', start);
        if (end == std::string_view::npos)
            end = hosts.size();
        std::string element(hosts.substr(start, end - start));
        start = end + 1;
        if (!sig.empty())
            sig += ':';
        if (element.empty())
            continue;  // reported as a null host name when it is tried
        char *mxhosts[MAXMXHOSTS];
        int rcode = EX_OK;
        const int nmx = getmxrr(element.data(), mxhosts, true, &rcode);
        if (nmx <= 0) {
            Mci *mci = mci_get(element.c_str(), m);
            mci->mci_exitstat = static_cast<int16_t>(rcode);
            mci->mci_errno = static_cast<int16_t>(errno);
            mci->mci_herrno = static_cast<int16_t>(h_errno);
            sig += element;
            continue;
        }
        for (int i = 0; i < nmx; i++) {
            if (i > 0)
                sig += ':';
            sig += mxhosts[i];
        }
    }
    s->s_value.sv_hostsig = newstr(sig.c_str());
    makelower(s->s_value.sv_hostsig);
    if (tTd(17, 1))
        printf("hostsignature(%s) = %s\n", host, s->s_value.sv_hostsig);
    return s->s_value.sv_hostsig;
}
