// util.h - small I/O and string routines: reading lines with time-outs,
// writing message lines under a mailer's line rules, opening and closing
// files safely, cleaning outside text, debug and state output.
// shortenstring and denlstring return static storage valid until their next
// call.  xalloc either succeeds or ends the process.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <cstdarg>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

#include "runtime/quorvane.h"

constexpr int MAXSHORTSTR = 203;  // longest result of shortenstring
constexpr size_t INCHANNELBUFSIZE = 65536;  // read-ahead of the SMTP input channel

// Reading
char *sfgets(char *buf, int size, FILE *fp, time_t timeout, const char *during);
void sfgetset(time_t interval);
// sfgetstext - sfgets with the NUL bytes of the input dropped
char *sfgetstext(char *buf, int size, FILE *fp, time_t timeout, const char *during);
char *fgetfolded(char *buf, int size, FILE *fp);
// openinchannel - the SMTP input channel on fd, whose read-ahead the
// server's transaction children share; null (errno set) on failure
FILE *openinchannel(int fd);

// Writing
void putline(char *text, Mci *mci);
void xputs(const char *s);
void printav(char **av);
// writeall - write n bytes, resuming after a partial write; false with
// errno (0 for a write of nothing) on failure
bool writeall(int fd, const char *p, size_t n);
void dumpfd(int fd, bool printclosed, bool logit);
void printopenfds(bool logit);

// Files and processes
FILE *dfopen(const char *path, int flags, mode_t mode);
// openregular - open a file that must be regular: -1 with *notregular set
// when it is not (a FIFO or device is never waited for), -1 and errno when
// it cannot be opened, else the descriptor
int openregular(const char *path, int flags, bool *notregular);
// fopenregular - the stream of openregular (read, or read and write for
// O_RDWR), or null
FILE *fopenregular(const char *path, int flags, bool *notregular);
void xfclose(FILE *fp, const char *what, const char *where);
void xunlink(const char *path);
void checkfd012(const char *where);
int waitfor(pid_t pid);
time_t curtime();

// Strings and memory
// appendf, vappendf - format at buf + len, cut at the end of the buffer of
// bufsize bytes; return the new length
size_t appendf(char *buf, size_t bufsize, size_t len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
size_t vappendf(char *buf, size_t bufsize, size_t len, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
void *xalloc(long size);
// xnew - a new zero-filled record; like xalloc it never returns empty-handed
template <typename T>
T *xnew() {
    T *p = static_cast<T *>(xalloc(sizeof(T)));
    *p = T{};
    return p;
}
char *newstr(const char *s);
char **copyplist(char **list, bool copycontents);
// freevector - release a null-terminated vector and its strings; null is ignored
void freevector(char **vp);
Address *copyqueue(Address *list);
void stripquotes(char *s);
void fixcrlf(char *line, bool stripnewline);
int lower(int c);
void makelower(char *s);
void buildfname(const char *gecos, const char *login, char *buf, size_t bufsize);
const char *shortenstring(const char *s, int max);
void cleanstrcpy(char *dst, const char *src, int size);
const char *denlstring(const char *s, bool strict, bool logattacks);
bool strcontainedin(const char *a, const char *b);
bool atobool(const char *s);
int atooct(const char *s);
bool bitintersect(const Bitmap &a, const Bitmap &b);
bool bitzerop(const Bitmap &a);

// Small predicates and conversions written inline, used by every module
// isblankchar - a blank or a tab
inline bool isblankchar(char c) {
    return c == ' ' || c == '\t';
}
// isspacechar - any white space
inline bool isspacechar(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}
// smtprunmode - true when the process speaks SMTP on its input: the SMTP
// server on standard input (-bs) or the daemon
inline bool smtprunmode() {
    return OpMode == 's' || OpMode == 'd';
}
// orstr - s, or text for a null pointer
inline const char *orstr(const char *s, const char *text) {
    return s != nullptr ? s : text;
}
// orempty - s, or the empty string for a null pointer
inline const char *orempty(const char *s) {
    return orstr(s, "");
}
// ptrvalue - a pointer as the number the debug lines print
inline unsigned long ptrvalue(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// --- Korean text at the SMTP edges ------------------------------------------------
//
// Inside the host Korean text is EUC-KR; over SMTP bodies are ISO-2022-KR
// and headers carry encoded words.

constexpr char ISO2022KR_DESIGNATOR[] = "\033$)C";  // starts ISO-2022-KR text

// KoreanOutput - the message being sent by the SMTP client is Korean text
// (koreanmessage): its headers and body are converted in the data phase
extern bool KoreanOutput;

// base64_to_string - the bytes of base64 text into out (a character outside
// the alphabet counts as 0, a final partial group is dropped); 0
int base64_to_string(std::string &out, std::string_view in);
// string_to_base64 - the base64 text of the bytes of in, padded, into out; 0
int string_to_base64(std::string &out, std::string_view in);
// euckrtext - whether text is ASCII and EUC-KR characters (two bytes
// 0xA1-0xFE) only; *eightbit tells whether there was one of the latter
bool euckrtext(std::string_view text, bool *eightbit);
// namesothercharset - whether the header text (name and value) is a
// Content-Type naming a charset other than EUC-KR
bool namesothercharset(std::string_view text);
// indataphase - the SMTP client is sending the message text over mci
bool indataphase(const Mci *mci);
// puthdrl - write one header line; in the data phase of a Korean message
// its 8-bit runs (with the blanks between them) become encoded words
void puthdrl(char *line, Mci *mci);
// putbodl - write one EUC-KR body line in ISO-2022-KR, after the
// designator when designate (the first such line of a body)
void putbodl(char *line, Mci *mci, bool designate);
// decodekoreanwords - text with its EUC-KR encoded words decoded
std::string decodekoreanwords(std::string_view text);
// KoreanShift - where ISO-2022-KR text being read stands
struct KoreanShift {
    bool shifted = false;  // within SO ... SI
    bool pair = false;     // the second byte of a character comes next
};
// unshiftkorean - ISO-2022-KR text into EUC-KR in place; state carries on
// from one piece of a line to the next
void unshiftkorean(char *text, KoreanShift &state);
