// err.cpp - the reporting family.  Every line is built into MsgBuf with a
// three-digit reply code first; the first digit decides where the line goes
// (output channel, transcript, traffic log) and how it changes the error
// state (Errors, ExitStat, the envelope's e_message and e_flags).
//
// Error policy: these functions never fail.  Formatting is bounded: a text too
// long for its buffer is cut.  A "!" panic of syserr ends the process with
// EX_OSERR; while QuickAbort is set, usrerr and syserr end by throwing
// QuickAbortUnwind to the command loop's recovery point.
// errstring returns static storage valid until its next call.
#include "runtime/err.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/types.h>
#include <syslog.h>
#include <sysexits.h>
#include <unistd.h>

#include "delivery/mci.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

char MsgBuf[MSGBUFSIZE];
int ExitStat;
int Errors;
bool HoldErrs;
bool SuprErrs;
bool QuickAbort;
bool LogUsrErrs;

constexpr int MAXUIDNAME = 32;  // "UID" and a numeric user id

const char *queueidof() {
    if (CurEnv == nullptr || CurEnv->e_queueid == nullptr)
        return "NOQUEUE";
    return CurEnv->e_queueid;
}

// msgtext - the text of a line after its code and separator; empty when the
// line is shorter than four characters
static const char *msgtext(const char *msg) {
    for (int i = 0; i < 4; i++)
        if (msg[i] == '\0')
            return msg + i;
    return msg + 4;
}

// strip8 - clear the eighth bit of every character from p to end
static void strip8(char *p, char *end) {
    for (; p < end; p++)
        *p = static_cast<char>(*p & 0x7f);
}

// buildmessage - format one reply line into buf (at most bufsize bytes)
void buildmessage(char *buf, size_t bufsize, const char *to, const char *defaultcode,
                  int errnum, const char *fmt, va_list ap) {
    if (bufsize == 0)
        return;
    buf[0] = '\0';

    // Reply code: explicit at the head of the format, or the default.
    const char *code = defaultcode;
    if (isdigit(static_cast<unsigned char>(fmt[0])) && isdigit(static_cast<unsigned char>(fmt[1])) &&
        isdigit(static_cast<unsigned char>(fmt[2]))) {
        code = fmt;
        fmt += 3;
        if (*fmt != '\0')
            fmt++;
    }
    size_t len = appendf(buf, bufsize, 0, "%.3s%c", code, code[3] == '-' ? '-' : ' ');

    // Prefixes: the file being read, then the recipient.
    if (FileName != nullptr)
        len = appendf(buf, bufsize, len, "%s: line %d: ", FileName, LineNumber);
    if (to != nullptr && *to != '\0') {
        size_t start = len;
        len = appendf(buf, bufsize, len, "%s... ", shortenstring(to, MAXSHORTSTR));
        strip8(buf + start, buf + len);
    }

    // The caller's text, then the error suffix.
    size_t textstart = len;
    len = vappendf(buf, bufsize, len, fmt, ap);
    strip8(buf + textstart, buf + len);
    if (errnum != 0)
        len = appendf(buf, bufsize, len, ": %s", errstring(errnum));

    // The envelope's error text: the first temporary one, or any permanent one.
    if (CurEnv != nullptr &&
        (code[0] == '5' || code[0] == '6' || (code[0] == '4' && CurEnv->e_message == nullptr))) {
        free(CurEnv->e_message);
        CurEnv->e_message = newstr(buf + textstart);
    }
}

// putoutmsg - route one complete line; holdmsg means transcript only
void putoutmsg(char *msg, bool holdmsg) {
    if (tTd(54, 8))
        printf("--- %s%s\n", msg, holdmsg ? " (held)" : "");

    // The transcript keeps every failure line with its code unchanged.
    if (CurEnv != nullptr && CurEnv->e_transcript != nullptr &&
        (msg[0] == '4' || msg[0] == '5' || msg[0] == '6'))
        fprintf(CurEnv->e_transcript, "%s\n", msg);

    if (holdmsg)
        return;
    if (!Verbose && msg[0] == '0')
        return;
    if (msg[0] == '6')
        msg[0] = '5';

    // The peer sees the whole line; a terminal sees the text only.
    fflush(stdout);
    bool smtpmode = smtprunmode();
    if (OutChannel != nullptr) {
        if (!DisConnected && smtpmode)
            fprintf(OutChannel, "%s\r\n", msg);
        else
            fprintf(OutChannel, "%s\n", msgtext(msg));
    }
    if (TrafficLogFile != nullptr)
        fprintf(TrafficLogFile, "%05d >>> %s\n", static_cast<int>(getpid()),
                smtpmode ? msg : msgtext(msg));
    if (OutChannel == nullptr)
        return;
    if (msg[0] != '\0' && msg[1] != '\0' && msg[2] != '\0' && msg[3] == ' ')
        fflush(OutChannel);

    // A failed output channel stops further error output, unless the peer
    // has gone away or the line was the closing reply.
    if (ferror(OutChannel) && !DisConnected &&
        (InChannel == nullptr || (!feof(InChannel) && !ferror(InChannel))) &&
        strncmp(msg, "221", 3) != 0) {
        int saveerrno = errno;
        HoldErrs = true;
        if (LogLevel > 0)
            syslog(LOG_CRIT,
                   "%s: SYSERR: putoutmsg (%s): error on output channel sending \"%s\": %s",
                   queueidof(), CurHostName != nullptr ? CurHostName : "NO-HOST", msg,
                   errstring(saveerrno));
    }
}

// puterrmsg - route an error line and update the error state
void puterrmsg(char *msg) {
    char msgcode = msg[0];
    putoutmsg(msg, HoldErrs);
    Errors++;
    if (CurEnv == nullptr)
        return;
    if (msgcode == '6')
        CurEnv->e_flags |= EV_PMNOTIFY;
    else if (msgcode == '5' && (CurEnv->e_flags & EV_GLOBALERRS) != 0)
        CurEnv->e_flags |= EV_FATALERRS;
}

// syserr - report a system or configuration error; "!" first ends the process
void syserr(const char *fmt, ...) {
    bool panic = fmt[0] == '!';
    if (panic)
        fmt++;
    int saveerrno = errno;

    va_list ap;
    va_start(ap, fmt);
    buildmessage(MsgBuf, sizeof MsgBuf, nullptr, saveerrno != 0 ? "451" : "554", saveerrno, fmt,
                 ap);
    va_end(ap);
    puterrmsg(MsgBuf);

    if (ExitStat == 0) {
        ExitStat = saveerrno != 0 ? EX_OSERR : EX_SOFTWARE;
        if (tTd(54, 1))
            printf("syserr: ExitStat = %d\n", ExitStat);
    }

    // The real user, for the log line.
    char uidname[MAXUIDNAME];
    const char *user;
    struct passwd *pw = getpwuid(getuid());
    if (pw != nullptr) {
        user = pw->pw_name;
    } else {
        snprintf(uidname, sizeof uidname, "UID%d", static_cast<int>(getuid()));
        user = uidname;
    }
    if (LogLevel > 0)
        syslog(panic ? LOG_ALERT : LOG_CRIT, "%s: SYSERR(%s): %s", queueidof(), user,
               msgtext(MsgBuf));

    if (saveerrno == EMFILE) {
        printopenfds(true);
        mci_dump_all(true);
    }
    if (panic)
        exit(EX_OSERR);

    errno = 0;
    if (QuickAbort)
        throw QuickAbortUnwind{};
}

// usrerr - report an error caused by the user or the data
void usrerr(const char *fmt, ...) {
    if (SuprErrs)
        return;

    va_list ap;
    va_start(ap, fmt);
    buildmessage(MsgBuf, sizeof MsgBuf, CurEnv != nullptr ? CurEnv->e_curaddr : nullptr, "501",
                 0, fmt, ap);
    va_end(ap);
    puterrmsg(MsgBuf);

    if (LogLevel > 3 && LogUsrErrs)
        syslog(LOG_NOTICE, "%s: %s", queueidof(), msgtext(MsgBuf));
    if (QuickAbort)
        throw QuickAbortUnwind{};
}

// message - report a progress or reply line, prefixed by the current recipient
void message(const char *fmt, ...) {
    errno = 0;
    va_list ap;
    va_start(ap, fmt);
    buildmessage(MsgBuf, sizeof MsgBuf, CurEnv != nullptr ? CurEnv->e_curaddr : nullptr, "050",
                 0, fmt, ap);
    va_end(ap);
    putoutmsg(MsgBuf, false);
}

// nmessage - report a progress or reply line without the recipient prefix
void nmessage(const char *fmt, ...) {
    errno = 0;
    va_list ap;
    va_start(ap, fmt);
    buildmessage(MsgBuf, sizeof MsgBuf, nullptr, "050", 0, fmt, ap);
    va_end(ap);
    putoutmsg(MsgBuf, false);
}

// systext - the system's own text for an error number, or null when the
// system does not know the number
static const char *systext(int errnum) {
    if (errnum <= 0)
        return nullptr;
    return strerrordesc_np(errnum);
}

// errstring - text for an error number; valid until the next call
const char *errstring(int errnum) {
    static char buf[ERRSTRINGSIZE];
    const char *text = systext(errnum);
    size_t len;

    switch (errnum) {
    case EPERM:
        return "Operation not permitted";

    case ECONNRESET:
    case ETIMEDOUT:
        len = appendf(buf, sizeof buf, 0, "%s", text);
        if (SmtpPhase != nullptr)
            len = appendf(buf, sizeof buf, len, " during %s", SmtpPhase);
        if (CurHostName != nullptr)
            appendf(buf, sizeof buf, len, " with %s", CurHostName);
        return buf;

    case ECONNREFUSED:
        if (CurHostName == nullptr)
            return text;
        appendf(buf, sizeof buf, 0, "Connection refused by %s", CurHostName);
        return buf;

    case EHOSTDOWN:
        if (CurHostName == nullptr)
            return text;
        appendf(buf, sizeof buf, 0, "Host %s is down", CurHostName);
        return buf;

    case ERR_OPENTIMEOUT:
        return "Timeout on file open";

    case ERR_NOTREGULAR:
        return "not a regular file";

    case ERR_DNSBASE + 1:
    case ERR_DNSBASE + 2:
    case ERR_DNSBASE + 3:
    case ERR_DNSBASE + 4: {
        static const char *const dnstext[] = {
            "host not found",
            "host name lookup failure",
            "non-recoverable error",
            "no data known",
        };
        len = appendf(buf, sizeof buf, 0, "Name server: ");
        if (CurHostName != nullptr)
            len = appendf(buf, sizeof buf, len, "%s: ", CurHostName);
        appendf(buf, sizeof buf, len, "%s", dnstext[errnum - ERR_DNSBASE - 1]);
        return buf;
    }

    default:
        if (text != nullptr)
            return text;
        appendf(buf, sizeof buf, 0, "Error %d", errnum);
        return buf;
    }
}
