// status.cpp - the reporting of delivery results: giveresponse turns a
// delivery status into a reply text, the envelope's error message, the exit
// status and a log line written by logdelivery.
//
// Error policy: results are reported through the reporting family and
// recorded in the envelope; nothing here ends the process.  No function
// returns static storage.
#include "delivery/deliver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sysexits.h>
#include <syslog.h>

#include "config/convtime.h"
#include "delivery/usersmtp.h"
#include "smtp/daemon.h"
#include "config/macro.h"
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
        len = appendf(buf, sizeof buf, len, ", relay=%s [%s]", mci->mci_host,
                      anynet_ntoa(&CurHostAddr));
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
        else if (SmtpError[0] != '\0')
            appendf(buf, bufsize, len, ": %s", SmtpError);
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
