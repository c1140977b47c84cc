// collect.cpp - reading one message, from standard input or from an SMTP
// client after DATA: the headers go into the envelope's list, the body into
// the data file "df" + queue id, which is left open for reading in e_datafp.
//
// Error policy: an over-long header line, a header longer than MAXHEADERLEN
// or a failed write of the data file is remembered in CollectErrorMessage and
// CollectErrno and reported once the message has been read; so is a message
// over the maximum size, of which nothing beyond the limit is kept (the rest
// is read and dropped).  A data file that cannot be created, written or
// reopened, and SMTP input that breaks off before the final ".", end the
// process through finis.  No function returns static storage; the date that
// eatfrom gives macro a stays valid until its next call.
#include "message/collect.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/macro.h"
#include "message/arpadate.h"
#include "message/headers.h"
#include "queue/queue.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/stats.h"
#include "runtime/trace.h"
#include "runtime/util.h"

bool NoReturn;
bool InChild;
const char *CollectErrorMessage;
unsigned char CollectErrno;

constexpr size_t FROMDATELEN = 24;   // "Sun Sep 16 01:03:52 1973"
constexpr size_t FROMDATEMIN = 17;   // characters up to the second colon
constexpr size_t DESIGNATORLEN = sizeof ISO2022KR_DESIGNATOR - 1;

static const char *const DowList[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", nullptr};
static const char *const MonthList[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                        "Aug", "Sep", "Oct", "Nov", "Dec", nullptr};

// The data file was given up after a write error: its stream writes to
// /dev/null and is no longer synced.
static bool DataDiscarded;

// overlimit - true when n more bytes take e past the maximum message size;
// e_size counts all that was read, kept or not
static bool overlimit(const Envelope *e, long n) {
    return MaxMessageSize > 0 && e->e_size + n > MaxMessageSize;
}

// getpiece - the next line, or the next MAXLINE - 1 bytes of a longer one,
// from fp into buf (MAXLINE bytes) under the data-block time-out, with the
// NUL bytes of the input dropped, so that a "." line after one is seen.
// False at end of input, on error and on time-out.
static bool getpiece(char *buf, FILE *fp, const char *phase) {
    return sfgetstext(buf, MAXLINE, fp, TimeOuts.to_datablock, phase) != nullptr;
}

// readline - the next piece of the message into buf (MAXLINE bytes)
static bool readline(char *buf, const char *phase) {
    return getpiece(buf, InChannel, phase);
}

// flusheol - discard the rest of an over-long line; false when the input ended
bool flusheol(char *line, FILE *fp) {
    if (strchr(line, '\n') != nullptr)
        return true;

    // A last line without its newline is complete, not too long.
    if (feof(fp) || ferror(fp))
        return true;

    CollectErrorMessage = "553 header line too long";
    CollectErrno = 0;
    char junk[MAXLINE];
    do {
        checkstop();
        if (!getpiece(junk, fp, "long line flush"))
            return false;
    } while (strchr(junk, '\n') == nullptr);
    return true;
}

// appendline - append a newline and line to the header in *hdr (*hsize bytes
// allocated, *hlen used), growing the buffer when it no longer fits
static void appendline(char **hdr, size_t *hsize, size_t *hlen, const char *line) {
    size_t llen = strlen(line);
    if (*hlen + 1 + llen + 1 > *hsize) {
        size_t nsize = 2 * *hlen + llen + 2;
        auto *nbuf = static_cast<char *>(xalloc(static_cast<long>(nsize)));
        memcpy(nbuf, *hdr, *hlen + 1);
        free(*hdr);
        *hdr = nbuf;
        *hsize = nsize;
    }
    (*hdr)[(*hlen)++] = '\n';
    memcpy(*hdr + *hlen, line, llen + 1);
    *hlen += llen;
}

// Where the header section of a message from SMTP stands for the Korean
// conversion.
struct KoreanHeaders {
    bool mime = false;       // a MIME-Version header was seen
    bool converted = false;  // a Content-Type was relabelled; its encoding is next
};

// koreanheader - the inbound Korean conversion of one assembled header of a
// message from SMTP, in place (the text only gets shorter): its EUC-KR
// encoded words decoded, and in a MIME message an ISO-2022-KR text
// Content-Type relabelled EUC-KR, with the next transfer encoding 8bit
static void koreanheader(char *hdr, size_t *hlen, KoreanHeaders &state) {
    // Most headers have no encoded word: they are not copied.
    const auto replace = [&](const std::string &text) {
        if (text.size() <= *hlen) {
            memcpy(hdr, text.c_str(), text.size() + 1);
            *hlen = text.size();
        }
    };
    if (std::string_view(hdr, *hlen).find("=?") != std::string_view::npos)
        replace(decodekoreanwords(std::string_view(hdr, *hlen)));
    const std::string_view text(hdr, *hlen);
    if (text.starts_with("MIME-Version"))
        state.mime = true;
    if (state.mime && text.starts_with("Content-Type")) {
        std::vector<std::string_view> words;
        for (size_t i = text.find_first_not_of(" \t\n"); i != std::string_view::npos;) {
            const size_t end = text.find_first_of(" \t\n", i);
            words.push_back(text.substr(i, end == std::string_view::npos ? end : end - i));
            i = end == std::string_view::npos ? end : text.find_first_not_of(" \t\n", end);
        }
        if (words.size() >= 3 && words[1] == "text/plain;" && words[2].size() == 19 &&
            strncasecmp(words[2].data(), "charset=iso-2022-kr", 19) == 0) {
            replace("Content-Type: text/plain; charset=euc-kr");
            state.converted = true;
        }
    } else if (state.converted && text.starts_with("Content-Transfer-Encoding")) {
        char *seven = static_cast<char *>(memchr(hdr, '7', *hlen));
        if (seven != nullptr)
            *seven = '8';
        state.converted = false;
    }
}

// collectheaders - read the "From " line and the header section into e and
// leave the first body line in line (MAXLINE bytes); false when the input
// ended first.  Headers from SMTP get the Korean conversion.
static bool collectheaders(char *line, bool smtpmode, Envelope *e) {
    if (!readline(line, "initial message read"))
        return false;
    fixcrlf(line, false);
    if (!SaveFrom && strncmp(line, "From ", 5) == 0) {
        if (!flusheol(line, InChannel))
            return false;
        eatfrom(line, e);
        if (!readline(line, "message header read"))
            return false;
        fixcrlf(line, false);
    }

    KoreanHeaders korean;
    while (isheader(line)) {
        checkstop();
        bool more = flusheol(line, InChannel);
        fixcrlf(line, true);
        size_t hsize = MAXLINE;
        size_t hlen = strlen(line);
        auto *hdr = static_cast<char *>(xalloc(static_cast<long>(hsize)));
        memcpy(hdr, line, hlen + 1);

        // CONTINUATION LINES begin with a blank or a tab.  Those that would
        // take the header past MAXHEADERLEN, or the message past its maximum
        // size, are read and counted but not kept.
        size_t dropped = 0;
        while (more) {
            checkstop();
            if (!readline(line, "message header read")) {
                more = false;
                break;
            }
            fixcrlf(line, false);
            if (line[0] != ' ' && line[0] != '\t')
                break;
            more = flusheol(line, InChannel);
            fixcrlf(line, true);
            size_t llen = 1 + strlen(line);
            if (dropped == 0 && hlen + llen > MAXHEADERLEN) {
                CollectErrorMessage = "553 header too long";
                CollectErrno = 0;
            }
            if (dropped != 0 || hlen + llen > MAXHEADERLEN ||
                overlimit(e, static_cast<long>(hlen + llen))) {
                dropped += llen;
                continue;
            }
            appendline(&hdr, &hsize, &hlen, line);
        }

        // A header that does not fit in the maximum size is not stored.
        if (smtpmode)
            koreanheader(hdr, &hlen, korean);
        bool fits = !overlimit(e, static_cast<long>(hlen + dropped));
        e->e_size += static_cast<long>(hlen + dropped);
        uint16_t flags = fits ? chompheader(hdr, false, e) : 0;
        free(hdr);
        if (!more)
            return false;
        if ((flags & HI_BODYSTART) != 0)
            break;
    }

    // The separator line is dropped; any other line begins the body.
    if (line[0] == '\n' || line[0] == '\0')
        return readline(line, "message separator read");
    return true;
}

// writebody - write a piece of a body line, and the newline when it ends
// the line, counted in the message size; past the maximum size it is only
// counted
static void writebody(const char *piece, bool lineend, FILE *tf, Envelope *e) {
    long n = static_cast<long>(strlen(piece)) + (lineend ? 1 : 0);
    if (!overlimit(e, n)) {
        fputs(piece, tf);
        if (lineend)
            putc('\n', tf);
        if (ferror(tf))
            tferror(tf, e);
    }
    e->e_size += n;
}

// collectbody - copy the body, from the line in line on, into tf; true when
// it ended with the "." line, false when the input ended, failed or timed
// out.  A line that begins with the ISO-2022-KR designator loses it, and
// from there on a body from SMTP is turned into EUC-KR.
static bool collectbody(char *line, FILE *tf, bool ignrdot, bool smtpmode, Envelope *e) {
    bool linestart = true;  // the piece in line begins a line of the input
    bool iso2022kr = false;
    KoreanShift shift;
    for (;;) {
        checkstop();
        bool lineend = strchr(line, '\n') != nullptr;
        fixcrlf(line, true);

        // Only the beginning of an input line is looked at: the rest of a line
        // longer than the buffer arrives as further pieces.
        char *bp = line;
        if (linestart) {
            if (!ignrdot && bp[0] == '.' && bp[1] == '\0')
                return !feof(InChannel) && !ferror(InChannel);
            if (strncmp(bp, ISO2022KR_DESIGNATOR, DESIGNATORLEN) == 0) {
                bp += DESIGNATORLEN;
                iso2022kr = true;
            }
            if (smtprunmode() && bp[0] == '.' && bp[1] == '.')
                bp++;
            shift = KoreanShift{};
        }
        if (smtpmode && iso2022kr)
            unshiftkorean(bp, shift);

        // Past the maximum size lines are only counted.  A piece of a longer
        // line goes on the same line of the data file.
        writebody(bp, lineend, tf, e);
        if (!readline(line, "message body read")) {
            // The last line ends with a newline in the data file too.
            if (!lineend)
                writebody("", true, tf, e);
            return false;
        }
        linestart = lineend;
    }
}

// writediskfullnotice - replace the data file's contents by the notice that
// the message could not be taken for lack of space
static void writediskfullnotice(Envelope *e) {
    struct stat st;
    long size = stat(e->e_datafile, &st) < 0 ? 0 : static_cast<long>(st.st_size);
    FILE *df = fopen(e->e_datafile, "w");
    if (df == nullptr)
        return;

    // The short form has no line end of its own: the next line needs one.
    if (size > 0)
        fprintf(df, "\n*** Mail of at least %ld bytes could not be accepted\n", size);
    else
        fprintf(df, "\n*** Mail could not be accepted\n");
    fprintf(df, "*** at %s due to lack of disk space for temp file.\n",
            MyHostName != nullptr ? MyHostName : "");
    long bsize = 0;
    long avail = QueueDir != nullptr ? freespace(QueueDir, &bsize) : -1;
    if (avail > 0 && bsize > 0) {
        if (bsize > 1024)
            avail *= bsize / 1024;
        else if (bsize < 1024)
            avail /= 1024 / bsize;
        fprintf(df, "*** Currently, %ld kilobytes are available for mail temp files.\n", avail);
    }
    fclose(df);
}

// tferror - handle an error on the data file stream: note it and send the
// rest of the body to /dev/null; tf is null when it is already closed
void tferror(FILE *tf, Envelope *e) {
    int saveerrno = errno;
    CollectErrno = static_cast<unsigned char>(saveerrno);
    if (saveerrno == ENOSPC) {
        NoReturn = true;
        writediskfullnotice(e);
        CollectErrorMessage = "452 Out of disk space for temp file";
    } else {
        CollectErrorMessage = "cannot write message body to disk (%s)";
    }

    // The stream stays valid: only its descriptor now leads to /dev/null.
    if (tf != nullptr) {
        int nullfd = open("/dev/null", O_WRONLY);
        if (nullfd >= 0) {
            dup2(nullfd, fileno(tf));
            close(nullfd);
        }
        clearerr(tf);
        DataDiscarded = true;
    }
    errno = saveerrno;
}

// reportcollecterror - report the error remembered while reading, unless an
// error was reported already; a system error ends the process
static void reportcollecterror(Envelope *e) {
    if (CollectErrorMessage == nullptr || Errors != 0)
        return;
    if (CollectErrno != 0) {
        errno = CollectErrno;
        syserr(CollectErrorMessage, e->e_datafile);
        finis();
    }
    usrerr(CollectErrorMessage, e->e_datafile);
}

// closedatafile - flush and close the data file (the queue forces it to
// disk with the control file); a failure of the close is reported and ends
// the process
static void closedatafile(FILE *tf, Envelope *e) {
    if (fflush(tf) != 0 || ferror(tf))
        tferror(tf, e);
    if (DataDiscarded) {
        fclose(tf);
        return;
    }
    if (fclose(tf) < 0) {
        tferror(nullptr, e);
        reportcollecterror(e);
        finis();
    }
}

// brokeninput - report SMTP input that ended, failed or timed out before the
// final "." and throw the partial message away; never returns
[[noreturn]] static void brokeninput(Envelope *e, int readerrno) {
    const char *problem = "read timeout";
    if (feof(InChannel))
        problem = "unexpected close";
    else if (ferror(InChannel))
        problem = "I/O error";
    const char *host = RealHostName != nullptr ? RealHostName : "localhost";
    const char *sender =
        denlstring(e->e_from.ad_paddr != nullptr ? e->e_from.ad_paddr : "", true, false);

    if (feof(InChannel)) {
        if (LogLevel > 0)
            syslog(LOG_NOTICE, "collect: %s on connection from %s, sender=%s: %s\n", problem,
                   host, sender, errstring(readerrno));
        usrerr("451 collect: %s on connection from %s, from=%s", problem, host, sender);
    } else {
        errno = readerrno;
        syserr("451 collect: %s on connection from %s, from=%s", problem, host, sender);
    }

    e->e_curaddr = nullptr;
    e->e_flags &= ~EV_FATALERRS;
    e->e_flags |= EV_DISCARD;
    if (InChild)
        ExitStat = EX_QUIT;
    finis();
}

// addapparentlyto - give a message without any recipient header one
// Apparently-To header for each recipient that was given directly
static void addapparentlyto(Envelope *e) {
    if (hvalue("to", e) != nullptr || hvalue("cc", e) != nullptr || hvalue("bcc", e) != nullptr ||
        hvalue("apparently-to", e) != nullptr)
        return;
    for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next) {
        if (q->ad_alias != nullptr || q->ad_paddr == nullptr)
            continue;
        if (tTd(30, 3))
            printf("Adding Apparently-To: %s\n", q->ad_paddr);
        addheader("Apparently-To", denlstring(q->ad_paddr, true, false), e);
    }
}

// collect - read a message from InChannel into e's headers and data file
void collect(bool smtpmode, bool requeue, Envelope *e) {
    bool ignrdot = smtpmode ? false : IgnrDot;
    CollectErrorMessage = nullptr;
    CollectErrno = 0;
    DataDiscarded = false;

    // THE DATA FILE, named after the queue id.
    e->e_datafile = newstr(queuename(e, 'd'));
    FILE *tf = opendatafile(e->e_datafile);
    if (tf == nullptr) {
        syserr("Cannot create %s", e->e_datafile);
        NoReturn = true;
        finis();
    }
    if (smtpmode)
        message("354 Enter mail, end with \".\" on a line by itself");

    // READING, every line under the watch timer.
    sfgetset(TimeOuts.to_datablock);
    char line[MAXLINE];
    bool inputok = collectheaders(line, smtpmode, e);
    if (tTd(30, 1))
        printf("EOH\n");
    if (inputok)
        inputok = collectbody(line, tf, ignrdot, smtpmode, e);
    int readerrno = errno;
    if (!inputok && tTd(30, 1))
        printf("collect: read error\n");
    sfgetset(0);
    closedatafile(tf, e);

    // ERRORS met while reading; outside SMTP the end of input is the normal
    // end of the message.
    reportcollecterror(e);
    if (!inputok && smtprunmode())
        brokeninput(e, readerrno);

    // THE MESSAGE is complete.
    eatheader(e, !requeue);
    if (OpMode != 'v')
        markstats(e, nullptr);
    addapparentlyto(e);
    if (MaxMessageSize > 0 && e->e_size > MaxMessageSize)
        usrerr("552 Message exceeds maximum fixed size (%ld)", MaxMessageSize);

    e->e_datafp = fopen(e->e_datafile, "re");
    if (e->e_datafp == nullptr) {
        syserr("Cannot reopen %s", e->e_datafile);
        finis();
    }
}

// eatfromdate - true when word has the shape of the ctime date of a
// "From " line: "Sun Sep 16 01:03:52 1973"
static bool eatfromdate(const char *word) {
    if (strnlen(word, FROMDATEMIN) < FROMDATEMIN)
        return false;
    if (word[0] < 'A' || word[0] > 'Z' || word[3] != ' ' || word[13] != ':' || word[16] != ':')
        return false;
    bool dow = false;
    for (const char *const *d = DowList; *d != nullptr && !dow; d++)
        dow = strncmp(word, *d, 3) == 0;
    bool month = false;
    for (const char *const *m = MonthList; *m != nullptr && !month; m++)
        month = strncmp(word + 4, *m, 3) == 0;
    return dow && month;
}

// eatfrom - set macro a from the date of a "From " line; the value stays
// valid until the next call, as the date of one message only needs to
void eatfrom(char *line, Envelope *e) {
    static char datebuf[ARPADATESIZE];
    if (tTd(30, 2))
        printf("eatfrom(%s)\n", line);

    const char *p = line;
    while ((p = strchr(p, ' ')) != nullptr) {
        while (*p == ' ')
            p++;
        if (eatfromdate(p))
            break;
    }
    if (p == nullptr)
        return;

    char date[FROMDATELEN + 1];
    size_t n = strcspn(p, "\n");
    if (n > FROMDATELEN)
        n = FROMDATELEN;
    memcpy(date, p, n);
    date[n] = '\0';
    const char *arpa = arpadate(date);
    memcpy(datebuf, arpa, strlen(arpa) + 1);  // arpadate's buffer has the same size
    define('a', datebuf, e);
}
