// err.h - the reporting family: every diagnostic, progress note and protocol
// reply is built here as one line that begins with a three-digit reply code,
// kept in MsgBuf and routed to the output channel, the transcript, the
// traffic log and the system log.
#pragma once

#include <cstdarg>
#include <cstddef>

constexpr int ERRSTRINGSIZE = 2048;  // size of the errstring buffer

constexpr int ERR_OPENTIMEOUT = 256;  // time-out while opening a file
constexpr int ERR_NOTREGULAR = 257;   // a file that must be regular is not
constexpr int ERR_DNSBASE = 276;      // plus the resolver's error code

// QuickAbortUnwind - thrown by usrerr and syserr while QuickAbort is set;
// caught only at the recovery point of the SMTP command loop.
struct QuickAbortUnwind {};

// queueidof - the current envelope's queue id for log lines, or "NOQUEUE"
const char *queueidof();
// syserr - report a system or configuration error; "!" first ends the process
void syserr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// usrerr - report an error caused by the user or the data
void usrerr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// message - report a progress or reply line, prefixed by the current recipient
void message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// nmessage - report a progress or reply line without the recipient prefix
void nmessage(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// putoutmsg - route one complete line; holdmsg means transcript only
void putoutmsg(char *msg, bool holdmsg);
// puterrmsg - route an error line and update the error state
void puterrmsg(char *msg);
// buildmessage - format one reply line into buf (at most bufsize bytes)
void buildmessage(char *buf, size_t bufsize, const char *to, const char *defaultcode,
                  int errnum, const char *fmt, va_list ap)
    __attribute__((format(printf, 6, 0)));
// errstring - text for an error number; valid until the next call
const char *errstring(int errnum);
