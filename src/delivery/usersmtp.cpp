// usersmtp.cpp - the client side of SMTP over a connection record: to a
// server reached through the network, to a program that speaks SMTP on
// pipes, or over this program's own standard input and output.  Each step
// returns an exit-code status and keeps the connection's state, and why it
// failed, in the record; reply reads and judges one reply, smtpmessage
// sends one command line.
//
// Error policy: refusals and failures become exit-code statuses (75 for
// what may succeed later); a read failure or a time-out closes the
// connection without QUIT, a 421 reply with QUIT.  Protocol errors are
// logged at critical level.  Nothing here ends the process.  The buffers
// SmtpMsgBuffer, SmtpReplyBuffer and SmtpError are static storage
// overwritten by the next command or reply.
#include "delivery/usersmtp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include "config/macro.h"
#include "delivery/deliver.h"
#include "delivery/mci.h"
#include "message/headers.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

char SmtpMsgBuffer[SMTPLINESIZE];
char SmtpReplyBuffer[SMTPLINESIZE];
char SmtpError[SMTPLINESIZE];
bool SmtpNeedIntro;
bool CheckLoopBack = true;  // a greeting with our own name is a loop, not a peer

constexpr long MINWRITETIMEOUT = 60;      // least time allowed for writing a message
constexpr long WRITETIMEPERRCPT = 90;     // more time for each recipient
constexpr long WRITEBYTESPERSECOND = 16;  // the slowest rate a peer is expected to read at

// replycode - the number a reply line begins with (0 when none)
static int replycode(const char *line) {
    return atoi(line);
}

// lineend - the line end of the connection's mailer, CR LF without one
static const char *lineend(const MailerDef *m) {
    if (m == nullptr)
        return "\r\n";
    return m->md_eol != nullptr ? m->md_eol : "\n";
}

// setphase - the phase of the conversation, in the record and the process title
static void setphase(Mci *mci, const char *phase, Envelope *e) {
    SmtpPhase = mci->mci_phase = phase;
    setproctitle("%s %s: %s", orstr(e->e_queueid, "NOQUEUE"), orstr(CurHostName, "NULL"), phase);
}

// --- Sending and reading ------------------------------------------------------

// smtpmessage - send one command line (formatted) to the peer of mci
void smtpmessage(const char *fmt, MailerDef *m, Mci *mci, ...) {
    va_list ap;
    va_start(ap, mci);
    vsnprintf(SmtpMsgBuffer, sizeof SmtpMsgBuffer, fmt, ap);
    va_end(ap);
    if (tTd(18, 1) || Verbose)
        nmessage(">>> %s", SmtpMsgBuffer);
    if (TrafficLogFile != nullptr)
        fprintf(TrafficLogFile, "%05d >>> %s\n", static_cast<int>(getpid()), SmtpMsgBuffer);
    if (mci->mci_out != nullptr)
        fprintf(mci->mci_out, "%s%s", SmtpMsgBuffer, lineend(m));
    else if (tTd(18, 1))
        printf("smtpmessage: NULL mci_out\n");
}

// transcribe - put a failure line of the peer into the transcript of e, with
// the connection's introduction and the command it answers the first time
static void transcribe(const char *line, Envelope *e) {
    if (e->e_transcript == nullptr)
        return;
    if (!(line[0] == '4' || (line[0] == '5' && strncasecmp(SmtpMsgBuffer, "EHLO", 4) != 0)))
        return;
    if (SmtpNeedIntro) {
        fprintf(e->e_transcript, "... while talking to %s:\n", orstr(CurHostName, "NULL"));
        SmtpNeedIntro = false;
    }
    if (SmtpMsgBuffer[0] != '\0') {
        fprintf(e->e_transcript, ">>> %s\n", SmtpMsgBuffer);
        SmtpMsgBuffer[0] = '\0';
    }
    fprintf(e->e_transcript, "<<< %s\n", line);
}

// readfailed - a reply could not be read: the connection is given up
// without QUIT; always -1
static int readfailed(MailerDef *m, Mci *mci, Envelope *e) {
    // Without an error number the peer either ended the connection or
    // kept silent past the time-out (which leaves the stream clear).
    if (errno == 0)
        errno = feof(mci->mci_in) || ferror(mci->mci_in) ? ECONNRESET : ETIMEDOUT;
    mci->mci_errno = static_cast<int16_t>(errno);
    mci->mci_exitstat = EX_TEMPFAIL;
    const bool oldholderrs = HoldErrs;
    HoldErrs = true;
    usrerr("451 reply: read error from %s", orstr(mci->mci_host, orstr(CurHostName, "NULL")));
    if (tTd(18, 100))
        pause();
    mci->mci_state = MCI_ERROR;
    smtpquit(m, mci, e);
    char where[MAXLINE];
    snprintf(where, sizeof where, "%s%sreply(%s) during %s", orempty(e->e_curaddr),
             e->e_curaddr != nullptr ? "... " : "", orstr(mci->mci_host, "NULL"),
             orstr(SmtpPhase, "NULL"));
    checkfd012(where);
    HoldErrs = oldholderrs;
    return -1;
}

// reply - read one reply with a time-out in seconds, calling linefn for
// each line after the first; the reply code, or -1 when reading failed
int reply(MailerDef *m, Mci *mci, Envelope *e, long timeout, void (*linefn)(char *, Mci *)) {
    if (mci->mci_out != nullptr)
        fflush(mci->mci_out);
    if (tTd(18, 1))
        printf("reply\n");

    char scratch[SMTPLINESIZE];
    char *line = SmtpReplyBuffer;
    bool first = true;
    for (;;) {
        if (e->e_transcript != nullptr)
            fflush(e->e_transcript);
        if (mci->mci_out != nullptr)
            fflush(mci->mci_out);
        if (mci->mci_state == MCI_CLOSED || mci->mci_in == nullptr)
            return 421;

        errno = 0;
        char *got = sfgets(line, SMTPLINESIZE, mci->mci_in, timeout, orstr(SmtpPhase, "reply"));
        mci->mci_lastuse = curtime();
        if (got == nullptr)
            return readfailed(m, mci, e);
        fixcrlf(line, true);

        transcribe(line, e);
        if (Verbose)
            nmessage("050 %s", line);
        if (!first && linefn != nullptr)
            linefn(line, mci);

        // A continuation line, or a line without a reply number, is
        // followed by more.
        const bool numbered = line[0] >= '0' && line[0] <= '9' && replycode(line) >= 100;
        if (!numbered || line[3] == '-') {
            first = false;
            line = scratch;
            continue;
        }
        break;
    }

    const int code = replycode(line);
    if (SmtpReplyBuffer[0] == '4' && SmtpError[0] == '\0')
        snprintf(SmtpError, sizeof SmtpError, "%s", SmtpReplyBuffer);
    if (code == 421 && mci->mci_state != MCI_SHUTDOWN) {
        mci->mci_state = MCI_SHUTDOWN;
        smtpquit(m, mci, e);
    }
    return code;
}

// --- The greeting --------------------------------------------------------------

// greetingline - a greeting line after the first that says ESMTP
static void greetingline(char *line, Mci *mci) {
    if (strlen(line) >= 5 && strncmp(line + 4, "ESMTP ", 6) == 0)
        mci->mci_flags |= MCF_ESMTP;
}

// ehloline - a keyword line of the EHLO reply
static void ehloline(char *line, Mci *mci) {
    if (strlen(line) < 5)
        return;
    char *keyword = line + 4;
    char *arg = strchr(keyword, ' ');
    if (arg != nullptr)
        *arg++ = '\0';
    if (strcasecmp(keyword, "size") == 0) {
        mci->mci_flags |= MCF_SIZE;
        if (arg != nullptr)
            mci->mci_maxsize = atol(arg);
    } else if (strcasecmp(keyword, "8bitmime") == 0) {
        mci->mci_flags |= MCF_8BITMIME;
        mci->mci_flags &= ~MCF_7BIT;
    } else if (strcasecmp(keyword, "expn") == 0) {
        mci->mci_flags |= MCF_EXPN;
    }
}

// tempfail - smtpinit could go no further for now: status 75, the
// connection closed
static void tempfail(MailerDef *m, Mci *mci, Envelope *e) {
    mci->mci_exitstat = EX_TEMPFAIL;
    if (mci->mci_errno == 0)
        mci->mci_errno = static_cast<int16_t>(errno);
    if (mci->mci_state != MCI_CLOSED)
        smtpquit(m, mci, e);
}

// refused - smtpinit was refused for good: status 69, the connection closed
static void refused(MailerDef *m, Mci *mci, Envelope *e) {
    mci->mci_exitstat = EX_UNAVAILABLE;
    mci->mci_errno = static_cast<int16_t>(errno);
    smtpquit(m, mci, e);
}

// smtpinit - bring the connection mci to MCI_OPEN: the greeting and
// HELO/EHLO for a new one, RSET for one left in a transaction; a failure is
// left in mci (mci_exitstat, mci_errno) with the connection closed
void smtpinit(MailerDef *m, Mci *mci, Envelope *e) {
    if (tTd(18, 1)) {
        printf("smtpinit ");
        mci_dump(mci, false);
    }
    SmtpError[0] = '\0';
    CurHostName = mci->mci_host;
    SmtpNeedIntro = true;

    switch (mci->mci_state) {
    case MCI_OPEN:
        return;
    case MCI_ACTIVE:
        smtprset(m, mci, e);
        return;
    case MCI_SHUTDOWN:
    case MCI_ERROR:
        smtpquit(m, mci, e);
        syserr("451 smtpinit: state CLOSED");
        return;
    case MCI_CLOSED:
        syserr("451 smtpinit: state CLOSED");
        return;
    default:
        break;
    }

    // THE GREETING.
    mci->mci_state = MCI_OPENING;
    setphase(mci, "client greeting", e);
    int r = reply(m, mci, e, TimeOuts.to_initial, greetingline);
    if (r < 0 || r / 100 == 4) {
        tempfail(m, mci, e);
        return;
    }
    if (r / 100 != 2) {
        refused(m, mci, e);
        return;
    }

    // HELO OR EHLO, once falling back from EHLO to HELO.
    if (bitnset('a', m->md_flags))
        mci->mci_flags |= MCF_ESMTP;
    for (;;) {
        const bool ehlo = (mci->mci_flags & MCF_ESMTP) != 0;
        smtpmessage(ehlo ? "EHLO %s" : "HELO %s", m, mci, MyHostName);
        setphase(mci, ehlo ? "client EHLO" : "client HELO", e);
        r = reply(m, mci, e, TimeOuts.to_helo, ehlo ? ehloline : nullptr);
        if (r < 0) {
            tempfail(m, mci, e);
            return;
        }
        if (r / 100 == 5) {
            if (ehlo) {
                mci->mci_flags &= ~MCF_ESMTP;
                continue;
            }
            refused(m, mci, e);
            return;
        }
        if (r / 100 != 2) {
            tempfail(m, mci, e);
            return;
        }
        break;
    }

    // A SERVER THAT IS THIS HOST: the mail would loop.
    char word[SMTPLINESIZE];
    snprintf(word, sizeof word, "%s", strlen(SmtpReplyBuffer) > 4 ? SmtpReplyBuffer + 4 : "");
    word[strcspn(word, " ")] = '\0';
    if (CheckLoopBack && MyHostName != nullptr && strcasecmp(word, MyHostName) == 0) {
        syserr("553 %s config error: mail loops back to myself", MyHostName);
        mci->mci_exitstat = EX_CONFIG;
        mci->mci_errno = 0;
        smtpquit(m, mci, e);
        return;
    }

    // Another instance of this program is asked to be verbose.
    if (bitnset('I', m->md_flags)) {
        smtpmessage("VERB", m, mci);
        if (reply(m, mci, e, TimeOuts.to_misc, nullptr) < 0) {
            tempfail(m, mci, e);
            return;
        }
    }

    if (mci->mci_state != MCI_CLOSED) {
        mci->mci_state = MCI_OPEN;
        return;
    }
    tempfail(m, mci, e);
}

// --- The transaction -------------------------------------------------------------

// protocolerror - log a reply that the step does not know
static void protocolerror(const char *step, Envelope *e) {
    if (LogLevel > 1)
        syslog(LOG_CRIT, "%s: SMTP %s protocol error: %s", orstr(e->e_queueid, "NOQUEUE"), step,
               SmtpReplyBuffer);
}

// smtpmailfrom - MAIL with the return path of e; an exit-code status
int smtpmailfrom(MailerDef *m, Mci *mci, Envelope *e) {
    if (tTd(18, 2))
        printf("smtpmailfrom: CurHost=%s\n", orstr(CurHostName, "NULL"));

    char params[64] = "";
    if ((mci->mci_flags & MCF_SIZE) != 0 && e->e_size > 0)
        snprintf(params, sizeof params, " SIZE=%ld", e->e_size);
    mci->mci_state = MCI_ACTIVE;

    // THE RETURN PATH: the sender as this mailer writes it, or none for an
    // error report through a mailer that does not take one.
    char path[MAXNAME];
    if ((e->e_flags & EV_ERRORREPLY) != 0 && !bitnset('g', m->md_flags))
        path[0] = '\0';
    else
        expand("\201g", path, sizeof path, e);
    char *returnpath = path;
    if (*returnpath == '<') {
        returnpath++;
        size_t len = strlen(returnpath);
        if (len > 0 && returnpath[len - 1] == '>')
            returnpath[len - 1] = '\0';
    }
    if (e->e_from.ad_mailer != LocalMailer && bitnset('p', m->md_flags))
        smtpmessage("MAIL From:<@%s%c%s>%s", m, mci, MyHostName, returnpath[0] == '@' ? ',' : ':',
                    returnpath, params);
    else
        smtpmessage("MAIL From:<%s>%s", m, mci, returnpath, params);

    setphase(mci, "client MAIL", e);
    const int r = reply(m, mci, e, TimeOuts.to_mail, nullptr);
    if (r < 0 || r / 100 == 4) {
        mci->mci_exitstat = EX_TEMPFAIL;
        mci->mci_errno = static_cast<int16_t>(errno);
        smtpquit(m, mci, e);
        return EX_TEMPFAIL;
    }
    if (r == 250) {
        mci->mci_exitstat = EX_OK;
        return EX_OK;
    }
    if (r == 552) {
        mci->mci_exitstat = EX_UNAVAILABLE;
        smtpquit(m, mci, e);
        return EX_UNAVAILABLE;
    }
    protocolerror("MAIL", e);
    smtpquit(m, mci, e);
    mci->mci_exitstat = EX_PROTOCOL;
    return EX_PROTOCOL;
}

// smtprcpt - RCPT for to; an exit-code status for that recipient
int smtprcpt(Address *to, MailerDef *m, Mci *mci, Envelope *e) {
    smtpmessage("RCPT To:<%s>", m, mci, to->ad_user);
    setphase(mci, "client RCPT", e);
    const int r = reply(m, mci, e, TimeOuts.to_rcpt, nullptr);
    if (r < 0 || r / 100 == 4)
        return EX_TEMPFAIL;
    if (r / 100 == 2)
        return EX_OK;
    if (r == 550 || r == 551 || r == 553)
        return EX_NOUSER;
    if (r == 552 || r == 554)
        return EX_UNAVAILABLE;
    protocolerror("RCPT", e);
    return EX_PROTOCOL;
}

// writetimeout - how long writing the message of e may take, in seconds
static long writetimeout(const Envelope *e) {
    long t = e->e_size / WRITEBYTESPERSECOND;
    if (t < MINWRITETIMEOUT)
        t = MINWRITETIMEOUT;
    return t + WRITETIMEPERRCPT * e->e_rcptcount;
}

// boundwrites - let no single write to the peer of mci block for longer
// than seconds (0: no bound); the output of a program on a pipe is left
static void boundwrites(Mci *mci, long seconds) {
    if (mci->mci_out == nullptr)
        return;
    struct timeval tv = {};
    tv.tv_sec = seconds;
    (void)setsockopt(fileno(mci->mci_out), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// smtpdata - DATA, the message and the final dot; an exit-code status
int smtpdata(MailerDef *m, Mci *mci, Envelope *e) {
    // DATA, answered by 354.
    smtpmessage("DATA", m, mci);
    setphase(mci, "client DATA 354", e);
    int r = reply(m, mci, e, TimeOuts.to_datainit, nullptr);
    if (r < 0 || r / 100 == 4) {
        smtpquit(m, mci, e);
        return EX_TEMPFAIL;
    }
    if (r == 554) {
        smtprset(m, mci, e);
        return EX_UNAVAILABLE;
    }
    if (r != 354) {
        protocolerror("DATA-1", e);
        smtprset(m, mci, e);
        return EX_PROTOCOL;
    }

    // THE MESSAGE, within its time: a write that blocks past it fails, and
    // so does the whole once it has taken longer.
    const long allowed = writetimeout(e);
    const time_t start = curtime();
    boundwrites(mci, allowed);
    char empty[1] = "";
    KoreanOutput = koreanmessage(e);  // EUC-KR text goes out in the 7-bit Korean forms
    (e->e_headerwriter != nullptr ? e->e_headerwriter : putheader)(mci, e);
    putline(empty, mci);
    (e->e_bodywriter != nullptr ? e->e_bodywriter : putbody)(mci, e, nullptr);
    KoreanOutput = false;
    // The final dot leaves with the end of the message: written on its own
    // it would wait for the peer to acknowledge the rest, which a peer
    // with nothing to say delays.
    fprintf(mci->mci_out, ".%s", lineend(m));
    fflush(mci->mci_out);
    const bool writefailed = ferror(mci->mci_out) != 0;
    if ((writefailed && (errno == EAGAIN || errno == EWOULDBLOCK)) ||
        curtime() - start > allowed) {
        mci->mci_errno = static_cast<int16_t>(errno);
        mci->mci_exitstat = EX_TEMPFAIL;
        mci->mci_state = MCI_ERROR;
        syserr("451 timeout writing message to %s", orstr(mci->mci_host, "NULL"));
        smtpquit(m, mci, e);
        return EX_TEMPFAIL;
    }
    boundwrites(mci, 0);
    if (writefailed) {
        mci->mci_errno = EIO;
        mci->mci_exitstat = EX_IOERR;
        mci->mci_state = MCI_ERROR;
        smtpquit(m, mci, e);
        return EX_IOERR;
    }

    // THE FINAL DOT's reply.
    if (TrafficLogFile != nullptr)
        fprintf(TrafficLogFile, "%05d >>> .\n", static_cast<int>(getpid()));
    if (Verbose)
        nmessage(">>> .");
    setphase(mci, "client DATA 250", e);
    r = reply(m, mci, e, TimeOuts.to_datafinal, nullptr);
    if (r < 0) {
        smtpquit(m, mci, e);
        return EX_TEMPFAIL;
    }
    mci->mci_state = MCI_OPEN;
    free(e->e_statustext);
    e->e_statustext = newstr(strlen(SmtpReplyBuffer) > 4 ? SmtpReplyBuffer + 4 : "");
    if (r / 100 == 4)
        return EX_TEMPFAIL;
    if (r == 250)
        return EX_OK;
    if (r == 552 || r == 554)
        return EX_UNAVAILABLE;
    protocolerror("DATA-2", e);
    return EX_PROTOCOL;
}

// --- Ending -----------------------------------------------------------------------

// smtpquit - QUIT and close; the exit status of a piped mailer
int smtpquit(MailerDef *m, Mci *mci, Envelope *e) {
    // A connection already closed keeps the phase in which it was lost:
    // it names the failure in the deferral's reason.
    if (mci->mci_state == MCI_CLOSED)
        return EX_OK;
    const bool oldsuprerrs = SuprErrs;
    SuprErrs = true;
    if (mci->mci_state != MCI_ERROR) {
        setphase(mci, "client QUIT", e);
        smtpmessage("QUIT", m, mci);
        (void)reply(m, mci, e, TimeOuts.to_quit, nullptr);
        SuprErrs = oldsuprerrs;
        if (mci->mci_state == MCI_CLOSED)
            return EX_OK;
    }
    const int stat = endmailer(mci, e, nullptr);
    SuprErrs = oldsuprerrs;
    return stat;
}

// smtprset - end the current transaction
void smtprset(MailerDef *m, Mci *mci, Envelope *e) {
    setphase(mci, "client RSET", e);
    smtpmessage("RSET", m, mci);
    const int r = reply(m, mci, e, TimeOuts.to_rset, nullptr);
    if (r < 0) {
        mci->mci_state = MCI_ERROR;
        return;
    }
    if (r / 100 == 2) {
        mci->mci_state = MCI_OPEN;
        return;
    }
    smtpquit(m, mci, e);
}

// smtpprobe - RSET as a test that a cached connection still lives; the
// reply code (the connection is closed when it is not 2xx)
int smtpprobe(Mci *mci) {
    MailerDef *m = mci->mci_mailer;
    Envelope *e = &BlankEnvelope;
    setphase(mci, "client probe", e);
    smtpmessage("RSET", m, mci);
    const int r = reply(m, mci, e, TimeOuts.to_misc, nullptr);
    if (r < 0 || r / 100 != 2)
        smtpquit(m, mci, e);
    return r;
}
