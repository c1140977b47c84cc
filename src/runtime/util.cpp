// util.cpp - small I/O and string routines: reading lines with time-outs,
// the SMTP input channel whose read-ahead the server shares with its
// transaction children, writing message lines under a mailer's line rules,
// opening and closing files safely, cleaning outside text, debug and state
// output.
//
// Error policy: failures are returned (null, -1) with errno telling why;
// read time-outs are reported through usrerr; xalloc (and the new-handler
// installed here) reports "Out of memory!!" and aborts, so allocation either
// succeeds or does not return.  shortenstring and denlstring return static
// storage valid until their next call.  sfgets must not be re-entered; its
// watch timer is only meant to be armed around calls with a time-out.
#include "runtime/util.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"

// --- Memory ------------------------------------------------------------------

static bool OutOfMemory;  // the report is under way; a second failure aborts at once

// nomemory - report the exhaustion and end the process
[[noreturn]] static void nomemory() {
    if (!OutOfMemory) {
        OutOfMemory = true;
        QuickAbort = false;  // the report must not unwind instead of aborting
        syserr("Out of memory!!");
    }
    abort();
}

// The standard containers and operator new follow the same rule as xalloc.
static const struct NewHandlerSetup {
    NewHandlerSetup() { std::set_new_handler(nomemory); }
} InstallNewHandler;

// xalloc - allocate size bytes (1 when size is not positive) or die
void *xalloc(long size) {
    if (size <= 0)
        size = 1;
    void *p = malloc(static_cast<size_t>(size));
    if (p == nullptr)
        nomemory();
    return p;
}

// newstr - a copy of s in fresh storage; s must not be null
char *newstr(const char *s) {
    size_t len = strlen(s) + 1;
    auto *p = static_cast<char *>(xalloc(static_cast<long>(len)));
    memcpy(p, s, len);
    return p;
}

// freevector - release a null-terminated vector and its strings; null is
// ignored
void freevector(char **vp) {
    if (vp == nullptr)
        return;
    for (char **p = vp; *p != nullptr; p++)
        free(*p);
    free(vp);
}

// copyplist - copy a null-terminated vector, and its strings with copycontents
char **copyplist(char **list, bool copycontents) {
    if (list == nullptr)
        return nullptr;
    size_t n = 0;
    while (list[n] != nullptr)
        n++;
    auto **newvp = static_cast<char **>(xalloc(static_cast<long>((n + 1) * sizeof(char *))));
    for (size_t i = 0; i < n; i++)
        newvp[i] = copycontents ? newstr(list[i]) : list[i];
    newvp[n] = nullptr;
    return newvp;
}

// copyqueue - copy the records of list without QDONTSEND, in order; the
// copies share their strings with the originals
Address *copyqueue(Address *list) {
    Address *newq = nullptr;
    Address **tail = &newq;
    for (Address *q = list; q != nullptr; q = q->ad_next) {
        if ((q->ad_flags & QDONTSEND) != 0)
            continue;
        auto *a = static_cast<Address *>(xalloc(sizeof(Address)));
        *a = *q;
        *tail = a;
        tail = &a->ad_next;
    }
    *tail = nullptr;
    return newq;
}

// --- Reading -------------------------------------------------------------------

// Read time-out state of sfgets, sfgetset and sfgetalarm.
static TimerEvent *GetsEvent;   // one-shot time-out of the read in progress
static TimerEvent *GetsWatch;   // the watch timer armed by sfgetset
static bool InRead;             // a read under the watch timer is waiting
static bool ReadTimedOut;       // the read in progress has timed out
static int WatchLineNumber;     // LineNumber when the watch timer was armed

// timeoutread - end the read in progress as timed out
static void timeoutread() {
    ReadTimedOut = true;
    breakwait();
}

// sfgetalarm - the event of the one-shot time-out (arg 0) and of the watch
// timer (arg = its interval)
static void sfgetalarm(int interval) {
    if (GetsWatch == nullptr) {
        GetsEvent = nullptr;  // the one-shot event has fired and is gone
        timeoutread();
        return;
    }
    if (InRead && LineNumber == WatchLineNumber) {
        InRead = false;
        GetsWatch = nullptr;
        timeoutread();
        return;
    }
    WatchLineNumber = LineNumber;
    GetsWatch = setevent(interval, sfgetalarm, interval);
}

// sfgetset - arm (interval > 0) or disarm (0) the watch timer
void sfgetset(time_t interval) {
    clrevent(GetsWatch);
    GetsWatch = nullptr;
    if (interval != 0) {
        WatchLineNumber = LineNumber;
        int arg = interval > INT_MAX ? INT_MAX : static_cast<int>(interval);
        GetsWatch = setevent(interval, sfgetalarm, arg);
    }
}

// --- The SMTP input channel ----------------------------------------------------

// SharedInput - the read-ahead of the SMTP input channel.  It lives in memory
// shared by the server and its transaction children: a child goes on where
// its parent stopped reading, and the parent, which waits while the child
// runs, goes on where the child stopped, so that every byte the client sent
// is read once, by one process, in order.
struct SharedInput {
    int in_fd;         // the connection, or standard input
    size_t in_start;   // next unread byte of in_data
    size_t in_end;     // end of the bytes read
    char in_data[INCHANNELBUFSIZE];
};

// The open input channel and its read-ahead, or null.
static FILE *InChannelStream;
static SharedInput *InChannelInput;

// takebuffered - move what the input channel's read-ahead holds of the
// current line into buf (size bytes, len used, len updated), without a call
// into stdio per byte; true when the line's newline was taken or buf is
// full.  An empty read-ahead is left to the stream, which refills it and
// keeps its end-of-file and error state.
static bool takebuffered(char *buf, int size, size_t &len) {
    SharedInput *in = InChannelInput;
    if (in->in_start >= in->in_end)
        return false;
    size_t n = in->in_end - in->in_start;
    size_t room = static_cast<size_t>(size) - 1 - len;
    if (n > room)
        n = room;
    const char *from = in->in_data + in->in_start;
    const auto *nl = static_cast<const char *>(memchr(from, '\n', n));
    if (nl != nullptr)
        n = static_cast<size_t>(nl - from) + 1;
    memcpy(buf + len, from, n);
    in->in_start += n;
    len += n;
    return nl != nullptr || len + 1 >= static_cast<size_t>(size);
}

// inputbuffered - true when the stream holds unread input (glibc layout)
static bool inputbuffered(FILE *fp) {
    return fp->_IO_read_ptr < fp->_IO_read_end;
}

// getsline - read at most size - 1 characters up to a newline into buf
// (size > 0), never blocking inside stdio: an empty stream buffer is first
// waited for with waitfd, so that events keep running and a time-out ends
// the read.  Returns the length; failed is set on a wait or read error.
static size_t getsline(char *buf, int size, FILE *fp, bool &failed) {
    size_t len = 0;
    int fd = fileno(fp);
    failed = false;
    while (len + 1 < static_cast<size_t>(size) && !feof(fp) && !ferror(fp)) {
        if (fp == InChannelStream && takebuffered(buf, size, len))
            break;
        if (fd >= 0 && !inputbuffered(fp)) {
            int r = waitfd(fd, POLLIN, 0);
            if (ReadTimedOut)
                break;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                failed = true;
                break;
            }
            if (r == 0)
                continue;
        }
        errno = 0;
        int c = getc(fp);
        if (c == EOF) {
            if (ferror(fp) && (errno == EINTR || errno == EAGAIN)) {
                clearerr(fp);
                continue;
            }
            break;
        }
        buf[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[len] = '\0';
    return len;
}

// inchannelread - the stream's read function: bytes from the shared
// read-ahead, refilled from the descriptor once it is used up; a refill is
// waited for with waitfd, so that events run and a time-out ends the read
static ssize_t inchannelread(void *cookie, char *buf, size_t size) {
    auto *in = static_cast<SharedInput *>(cookie);
    while (in->in_start >= in->in_end) {
        int r = waitfd(in->in_fd, POLLIN, 0);
        if (ReadTimedOut) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            continue;
        ssize_t n = read(in->in_fd, in->in_data, sizeof in->in_data);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        in->in_start = 0;
        in->in_end = static_cast<size_t>(n);
    }
    size_t n = in->in_end - in->in_start;
    if (n > size)
        n = size;
    memcpy(buf, in->in_data + in->in_start, n);
    in->in_start += n;
    return static_cast<ssize_t>(n);
}

// inchannelclose - the stream's close function: this process's descriptor
// and mapping go; the other processes keep theirs
static int inchannelclose(void *cookie) {
    auto *in = static_cast<SharedInput *>(cookie);
    if (in == InChannelInput) {
        InChannelStream = nullptr;
        InChannelInput = nullptr;
    }
    int r = close(in->in_fd);
    munmap(in, sizeof *in);
    return r;
}

// openinchannel - the SMTP input channel on fd: an unbuffered stream over
// the shared read-ahead, or null (errno set); closing it closes fd
FILE *openinchannel(int fd) {
    void *mem = mmap(nullptr, sizeof(SharedInput), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    auto *in = new (mem) SharedInput{};
    in->in_fd = fd;
    cookie_io_functions_t io = {};
    io.read = inchannelread;
    io.close = inchannelclose;
    FILE *fp = fopencookie(in, "r", io);
    if (fp == nullptr) {
        int saveerrno = errno;
        munmap(mem, sizeof(SharedInput));
        errno = saveerrno;
        return nullptr;
    }
    // Unbuffered: stdio keeps no bytes of its own that a fork would copy.
    setvbuf(fp, nullptr, _IONBF, 0);
    InChannelStream = fp;
    InChannelInput = in;
    return fp;
}

// writeall - write n bytes, resuming after a partial write; false with
// errno (0 for a write of nothing) on failure
bool writeall(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = 0;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// sfgets - read one line with a time-out in seconds (0: none); null at end
// of file, on error and on time-out, with buf emptied
char *sfgets(char *buf, int size, FILE *fp, time_t timeout, const char *during) {
    if (size <= 0)
        return nullptr;
    if (fp == nullptr) {
        buf[0] = '\0';
        return nullptr;
    }

    ReadTimedOut = false;
    if (timeout != 0) {
        if (GetsWatch != nullptr)
            InRead = true;
        else
            GetsEvent = setevent(timeout, sfgetalarm, 0);
    }
    bool failed;
    size_t len = getsline(buf, size, fp, failed);
    InRead = false;
    clrevent(GetsEvent);
    GetsEvent = nullptr;

    if (ReadTimedOut) {
        ReadTimedOut = false;
        syslog(LOG_NOTICE, "timeout waiting for input from %s during %s",
               CurHostName != nullptr ? CurHostName : "local", during);
        buf[0] = '\0';
        errno = 0;
        clearerr(fp);  // the stream did not fail: it was given up
        usrerr("451 timeout waiting for input during %s", during);
        checkfd012(during);
        return nullptr;
    }

    LineNumber++;
    if (failed || ferror(fp) || (len == 0 && feof(fp))) {
        buf[0] = '\0';
        if (TrafficLogFile != nullptr)
            fprintf(TrafficLogFile, "%05d <<< [EOF]\n", static_cast<int>(getpid()));
        return nullptr;
    }
    if (TrafficLogFile != nullptr)
        fprintf(TrafficLogFile, "%05d <<< %s", static_cast<int>(getpid()), buf);
    if (SevenBit) {
        for (char *p = buf; *p != '\0'; p++)
            *p &= 0x7f;
    }
    return buf;
}

// sfgetstext - sfgets with the NUL bytes of the input dropped: they would
// hide the rest of the line, its newline included
char *sfgetstext(char *buf, int size, FILE *fp, time_t timeout, const char *during) {
    if (size <= 0)
        return nullptr;
    // The fill tells the NUL that ends the text from those read.
    memset(buf, 1, static_cast<size_t>(size));
    if (sfgets(buf, size, fp, timeout, during) == nullptr)
        return nullptr;
    const auto *end = static_cast<const char *>(memrchr(buf, '\0', static_cast<size_t>(size)));
    size_t len = strlen(buf);
    if (end != nullptr && buf + len != end) {
        char *to = buf + len;
        for (const char *from = to; from < end; from++) {
            if (*from != '\0')
                *to++ = *from;
        }
        *to = '\0';
    }
    return buf;
}

// fgetfolded - read one logical line, joining continuation lines; returns
// buf or a larger allocated buffer (freed by the caller when not buf), or
// null at end of file
char *fgetfolded(char *buf, int size, FILE *fp) {
    char *bp = buf;
    size_t nbuf = size > 0 ? static_cast<size_t>(size) : 0;
    size_t used = 0;
    int c;
    while ((c = getc(fp)) != EOF) {
        if (c == '\r') {
            c = getc(fp);
            if (c != '\n') {
                if (c != EOF)
                    ungetc(c, fp);
                c = '\r';
            }
        }

        // Keep one place for the terminating null; the buffer doubles, so a
        // long line costs time in proportion to its length.
        if (used + 1 >= nbuf) {
            size_t nsize = 2 * nbuf;
            if (nsize < used + 2)
                nsize = used + 2;
            auto *nbp = static_cast<char *>(xalloc(static_cast<long>(nsize)));
            memcpy(nbp, bp, used);
            if (bp != buf)
                free(bp);
            bp = nbp;
            nbuf = nsize;
        }
        bp[used++] = static_cast<char>(c);

        if (c == '\n') {
            LineNumber++;
            c = getc(fp);
            if (c != EOF)
                ungetc(c, fp);
            if (c != ' ' && c != '\t')
                break;
        }
    }
    if (used == 0)
        return nullptr;
    if (bp[used - 1] == '\n')
        used--;
    bp[used] = '\0';
    return bp;
}

// --- Writing -------------------------------------------------------------------

// putline - write text, possibly several lines, to the connection under
// its mailer's rules: eighth bit, line folding, dot doubling, line end
void putline(char *text, Mci *mci) {
    MailerDef *m = mci->mci_mailer;
    FILE *fp = mci->mci_out;
    const char *eol = m->md_eol != nullptr ? m->md_eol : "\n";
    int limit = m->md_linelimit;
    const int pid = TrafficLogFile != nullptr ? static_cast<int>(getpid()) : 0;

    if ((mci->mci_flags & MCF_7BIT) != 0) {
        for (char *p = text; *p != '\0'; p++)
            *p &= 0x7f;
    }

    char *l = text;
    do {
        char *p = strchr(l, '\n');
        if (p == nullptr)
            p = l + strlen(l);
        if (TrafficLogFile != nullptr)
            fprintf(TrafficLogFile, "%05d >>> ", pid);

        // A line beginning with "." gets another one in front when the
        // mailer asks for it; continuation pieces begin with a blank.
        if (*l == '.' && bitnset('X', m->md_flags)) {
            fputc('.', fp);
            if (TrafficLogFile != nullptr)
                fputc('.', TrafficLogFile);
        }

        // Fold long lines: each piece ends with "!" and the next one starts
        // with a blank, so no output line is longer than the limit.
        bool cont = false;
        if (limit > 0) {
            while ((p - l) + (cont ? 1 : 0) > limit) {
                int piece = cont ? limit - 2 : limit - 1;
                if (piece < 1)
                    piece = 1;
                fwrite(l, 1, static_cast<size_t>(piece), fp);
                fputc('!', fp);
                fputs(eol, fp);
                fputc(' ', fp);
                if (TrafficLogFile != nullptr)
                    fprintf(TrafficLogFile, "%.*s!\n%05d >>>  ", piece, l, pid);
                l += piece;
                cont = true;
            }
        }

        fwrite(l, 1, static_cast<size_t>(p - l), fp);
        if (TrafficLogFile != nullptr)
            fprintf(TrafficLogFile, "%.*s\n", static_cast<int>(p - l), l);
        fputs(eol, fp);

        if (*p == '\n')
            p++;
        l = p;
    } while (*l != '\0');
}

// xputs - print s on standard output with internal codes made visible
void xputs(const char *s) {
    if (s == nullptr) {
        fputs("<null>", stdout);
        fflush(stdout);
        return;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; p++) {
        unsigned int c = *p;
        if (c == META_MACRO || c == META_REPL) {
            putchar('$');
            continue;
        }
        if ((c & 0x80) != 0) {
            const MetaMacro *mm = MetaMacros;
            while (mm->mm_code != 0 && mm->mm_code != c)
                mm++;
            if (mm->mm_code != 0) {
                putchar('$');
                putchar(mm->mm_char);
                continue;
            }
            putchar('\\');
            c &= 0x7f;
        }
        if (c >= ' ' && c < 0x7f)
            putchar(static_cast<int>(c));
        else if (c != '\t' && c != '\n' && c != '\r' && c != '\0') {
            putchar('^');
            putchar(static_cast<int>(c ^ 0x40));
        }
    }
    fflush(stdout);
}

// printav - print a null-terminated vector through xputs
void printav(char **av) {
    for (; av != nullptr && *av != nullptr; av++) {
        if (tTd(0, 44))
            printf("\n\t%08lx=", ptrvalue(*av));
        else
            putchar(' ');
        xputs(*av);
    }
    putchar('\n');
}

// vappendf - format at buf + len, cut to fit bufsize; returns the new length
size_t vappendf(char *buf, size_t bufsize, size_t len, const char *fmt, va_list ap) {
    if (len + 1 >= bufsize)
        return len;
    int n = vsnprintf(buf + len, bufsize - len, fmt, ap);
    if (n < 0) {
        buf[len] = '\0';
        return len;
    }
    if (static_cast<size_t>(n) >= bufsize - len)
        return bufsize - 1;  // the text was cut at the end of the buffer
    return len + static_cast<size_t>(n);
}

// appendf - printf-style form of vappendf
size_t appendf(char *buf, size_t bufsize, size_t len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    len = vappendf(buf, bufsize, len, fmt, ap);
    va_end(ap);
    return len;
}

// socktext - one end of a socket as "host/port" (reverse lookup, else the
// numeric address); other families by path or number
static void socktext(const sockaddr_storage &ss, socklen_t sslen, char *buf, size_t size) {
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&ss);
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        char host[NI_MAXHOST];
        if (getnameinfo(sa, sslen, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0 &&
            getnameinfo(sa, sslen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            snprintf(host, sizeof host, "[unknown]");
        int port = ss.ss_family == AF_INET
                       ? ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port)
                       : ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
        snprintf(buf, size, "%s/%d", host, port);
    } else if (ss.ss_family == AF_UNIX) {
        const auto *un = reinterpret_cast<const sockaddr_un *>(&ss);
        size_t pathlen = sslen > offsetof(sockaddr_un, sun_path)
                             ? sslen - offsetof(sockaddr_un, sun_path)
                             : 0;
        if (pathlen > 0 && un->sun_path[0] != '\0')
            snprintf(buf, size, "%.*s", static_cast<int>(strnlen(un->sun_path, pathlen)),
                     un->sun_path);
        else
            snprintf(buf, size, "[unix]");
    } else {
        snprintf(buf, size, "[family %d]", ss.ss_family);
    }
}

// filetypename - the short name of a file type that dumpfd shows, or null
static const char *filetypename(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "FIFO";
    case S_IFCHR:
        return "CHR";
    case S_IFDIR:
        return "DIR";
    case S_IFBLK:
        return "BLK";
    case S_IFLNK:
        return "LNK";
    default:
        return nullptr;
    }
}

// socketname - the text of the local or peer address (as get fetches it) of
// socket fd, or "(badsock)"
static void socketname(int fd, int (*get)(int, sockaddr *, socklen_t *), char *buf,
                       size_t bufsize) {
    sockaddr_storage ss = {};
    socklen_t sslen = sizeof ss;
    if (get(fd, reinterpret_cast<sockaddr *>(&ss), &sslen) < 0)
        snprintf(buf, bufsize, "(badsock)");
    else
        socktext(ss, sslen, buf, bufsize);
}

// dumpfd - describe one descriptor on standard output or in the log;
// a closed descriptor is shown only with printclosed
void dumpfd(int fd, bool printclosed, bool logit) {
    char buf[512];
    size_t len = appendf(buf, sizeof buf, 0, "%3d: ", fd);
    struct stat st;
    if (fstat(fd, &st) < 0) {
        if (!printclosed && errno == EBADF)
            return;
        len = appendf(buf, sizeof buf, len, "CANNOT STAT (%s)", errstring(errno));
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            len = appendf(buf, sizeof buf, len, "fl=0x%x, ", static_cast<unsigned>(flags));
        len = appendf(buf, sizeof buf, len, "mode=%o: ", static_cast<unsigned>(st.st_mode));
        bool details = true;
        if (const char *type = filetypename(st.st_mode); type != nullptr)
            len = appendf(buf, sizeof buf, len, "%s: ", type);
        if (S_ISSOCK(st.st_mode)) {
            details = false;
            char local[NI_MAXHOST + 16], peer[NI_MAXHOST + 16];
            socketname(fd, getsockname, local, sizeof local);
            socketname(fd, getpeername, peer, sizeof peer);
            len = appendf(buf, sizeof buf, len, "SOCK %s->%s", local, peer);
        }
        // A device node shows the device it stands for, anything else the
        // device that holds it.
        dev_t dev = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
        if (details)
            len = appendf(buf, sizeof buf, len,
                          "dev=%d/%d, ino=%lu, nlink=%d, u/gid=%d/%d, size=%ld",
                          static_cast<int>(major(dev)), static_cast<int>(minor(dev)),
                          static_cast<unsigned long>(st.st_ino), static_cast<int>(st.st_nlink),
                          static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
                          static_cast<long>(st.st_size));
    }
    if (logit)
        syslog(LOG_DEBUG, "%s", buf);
    else
        printf("%s\n", buf);
}

// printopenfds - describe every open descriptor below DtableSize
void printopenfds(bool logit) {
    for (int fd = 0; fd < DtableSize; fd++)
        dumpfd(fd, false, logit);
}

// --- Files and processes -------------------------------------------------------

// One row of the stdio mode table: the first row whose mask applied to the
// open flags gives value supplies the mode; the row with mask 0 ends it.
struct OpenMode {
    int om_mask;
    int om_value;
    const char *om_mode;
};

static const OpenMode OpenModes[] = {
    {O_ACCMODE, O_RDONLY, "r"},
    {O_ACCMODE | O_APPEND, O_WRONLY, "w"},
    {O_ACCMODE | O_APPEND, O_WRONLY | O_APPEND, "a"},
    {O_TRUNC, 0, "w+"},
    {O_APPEND, O_APPEND, "a+"},
    {0, 0, "r+"},
};

constexpr int MAXOPENTRIES = 10;  // attempts of dfopen

// dfopen - open with retries and a lock on regular files; null on failure
FILE *dfopen(const char *path, int flags, mode_t mode) {
    const OpenMode *om = OpenModes;
    while (om->om_mask != 0 && (flags & om->om_mask) != om->om_value)
        om++;

    int fd = -1;
    for (int tries = 0; tries < MAXOPENTRIES; tries++) {
        sleep(static_cast<unsigned int>(10 * tries));
        errno = 0;
        fd = open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0)
            break;
        if (errno != EINTR && errno != ENFILE && errno != ETXTBSY)
            break;
    }
    if (fd < 0)
        return nullptr;

    struct stat st;
    if (fstat(fd, &st) >= 0 && S_ISREG(st.st_mode)) {
        int locktype = (flags & O_ACCMODE) == O_RDONLY ? LOCK_SH : LOCK_EX;
        (void)lockfile(fd, path, nullptr, locktype);
        errno = 0;
    }
    FILE *fp = fdopen(fd, om->om_mode);
    if (fp == nullptr) {
        int saveerrno = errno;
        close(fd);
        errno = saveerrno;
    }
    return fp;
}

// openregular - open path that must be a regular file, as decided on the
// descriptor; the open does not wait for a writer of a FIFO or a device.
// Returns the descriptor (O_NONBLOCK cleared, close-on-exec set), or -1
// with errno set; *notregular tells that it opened but was not regular.
int openregular(const char *path, int flags, bool *notregular) {
    *notregular = false;
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int saveerrno = 0;
    if (fstat(fd, &st) < 0)
        saveerrno = errno;
    else if (!S_ISREG(st.st_mode))
        *notregular = true;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0)
        saveerrno = errno;
    else
        return fd;
    close(fd);
    errno = saveerrno;
    return -1;
}

// fopenregular - openregular as a stream: for reading, or for reading and
// writing with O_RDWR; null (errno kept) when either step fails
FILE *fopenregular(const char *path, int flags, bool *notregular) {
    int fd = openregular(path, flags, notregular);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, (flags & O_ACCMODE) == O_RDWR ? "r+" : "r");
    if (fp == nullptr) {
        int saveerrno = errno;
        close(fd);
        errno = saveerrno;
    }
    return fp;
}

// xfclose - close a stream, complaining when it is standard output
void xfclose(FILE *fp, const char *what, const char *where) {
    if (tTd(53, 99))
        printf("xfclose(%lx) %s %s\n", ptrvalue(fp),
               what, where);
    if (fp == nullptr)
        return;
    if (fileno(fp) == 1)
        syserr("xfclose(%s %s): fd = 1", what, where);
    if (fclose(fp) < 0 && tTd(53, 99))
        printf("xfclose FAILURE: %s\n", errstring(errno));
}

// xunlink - remove a file, logging at high log levels; errno as unlink left it
void xunlink(const char *path) {
    if (LogLevel > 98)
        syslog(LOG_DEBUG, "%s: unlink %s", queueidof(), path);
    int i = unlink(path);
    int saveerrno = errno;
    if (i < 0 && LogLevel > 97)
        syslog(LOG_DEBUG, "%s: unlink-fail %d", path, saveerrno);
    errno = saveerrno;
}

// checkfd012 - reopen any of descriptors 0, 1 and 2 that is closed on
// /dev/null and report it
void checkfd012(const char *where) {
    for (int fd = 0; fd <= 2; fd++) {
        struct stat st;
        if (fstat(fd, &st) >= 0 || errno == EOPNOTSUPP)
            continue;

        // Repair first, so that the report itself finds the descriptors in
        // place even when it unwinds.
        int saveerrno = errno;
        int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0666);
        if (nfd >= 0 && nfd != fd) {
            dup2(nfd, fd);
            close(nfd);
        }
        errno = saveerrno;
        syserr("%s: fd %d not open", where, fd);
    }
}

// waitfor - wait for child pid, running signals and events while waiting;
// its wait status, or -1
int waitfor(pid_t pid) {
    int status;
    for (;;) {
        pid_t i = wait(&status);
        if (i == pid)
            return status;
        if (i < 0) {
            if (errno != EINTR)
                return -1;
            runsignals();
        }
    }
}

// curtime - the current time in seconds
time_t curtime() {
    return time(nullptr);
}

// --- Strings -------------------------------------------------------------------

// stripquotes - drop double quotes in place; a backslash keeps the next character
void stripquotes(char *s) {
    if (s == nullptr)
        return;
    char *q = s;
    char c;
    do {
        c = *s++;
        if (c == '\\')
            c = *s++;
        else if (c == '"')
            continue;
        *q++ = c;
    } while (c != '\0');
}

// fixcrlf - make the first line end a single newline (or nothing with
// stripnewline) and cut what follows
void fixcrlf(char *line, bool stripnewline) {
    char *p = strchr(line, '\n');
    if (p == nullptr)
        return;
    if (p > line && p[-1] == '\r')
        p--;
    if (!stripnewline)
        *p++ = '\n';
    *p = '\0';
}

// lower - the lower-case form of an ASCII upper-case letter, else c
int lower(int c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// makelower - lower-case the ASCII letters of s in place
void makelower(char *s) {
    if (s == nullptr)
        return;
    for (; *s != '\0'; s++)
        *s = static_cast<char>(lower(*s));
}

// buildfname - the full name from a password-file comment field, "&"
// standing for the login name capitalised; cut to bufsize - 1 characters
void buildfname(const char *gecos, const char *login, char *buf, size_t bufsize) {
    if (bufsize == 0)
        return;
    if (gecos == nullptr)
        gecos = "";
    if (login == nullptr)
        login = "";
    size_t len = 0;
    const char *p = gecos;
    if (*p == '*')
        p++;
    for (; *p != '\0' && *p != ',' && *p != ';' && *p != '%' && len + 1 < bufsize; p++) {
        if (*p != '&') {
            buf[len++] = *p;
            continue;
        }
        for (const char *l = login; *l != '\0' && len + 1 < bufsize; l++) {
            char c = *l;
            if (l == login && c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            buf[len++] = c;
        }
    }
    buf[len] = '\0';
}

// shortenstring - s when shorter than max, else a shortened copy with
// "..." in a static buffer valid until the next call
const char *shortenstring(const char *s, int max) {
    static char buf[MAXSHORTSTR + 1];
    size_t slen = strlen(s);
    if (max < 0)
        max = 0;
    if (slen < static_cast<size_t>(max))
        return s;
    if (max > MAXSHORTSTR)
        max = MAXSHORTSTR;
    size_t m = static_cast<size_t>(max);
    if (m < 5) {
        memcpy(buf, s, m);
        buf[m] = '\0';
    } else if (m < 10) {
        memcpy(buf, s, m - 3);
        memcpy(buf + m - 3, "...", 4);
    } else {
        size_t n = (m - 3) / 2;
        memcpy(buf, s, n);
        memcpy(buf + n, "...", 3);
        memcpy(buf + n + 3, s + slen - n, n);
        buf[2 * n + 3] = '\0';
    }
    return buf;
}

// denlstring - s when it holds no forbidden newline (with strict false a
// newline before a blank or tab is allowed); else a copy with every
// newline turned into a blank, valid until the next call
const char *denlstring(const char *s, bool strict, bool logattacks) {
    static char *bp;
    static size_t bl;

    const char *p = s;
    while ((p = strchr(p, '\n')) != nullptr) {
        if (strict || (p[1] != ' ' && p[1] != '\t'))
            break;
        p++;
    }
    if (p == nullptr)
        return s;

    size_t len = strlen(s) + 1;
    if (bl < len) {
        free(bp);
        bl = len < MAXSHORTSTR + 1 ? MAXSHORTSTR + 1 : len;
        bp = static_cast<char *>(xalloc(static_cast<long>(bl)));
    }
    memcpy(bp, s, len);
    for (char *q = bp; (q = strchr(q, '\n')) != nullptr;)
        *q++ = ' ';
    if (logattacks)
        syslog(LOG_NOTICE, "POSSIBLE ATTACK from %s: newline in string \"%s\"",
               RealHostName != nullptr ? RealHostName : "[UNKNOWN]", shortenstring(bp, 80));
    return bp;
}

// cleanstrcpy - copy the characters of src that are safe in a name, at
// most size - 1 of them, warning first about newlines
void cleanstrcpy(char *dst, const char *src, int size) {
    static const char safechars[] = "!#$%&'*+-./^_`{|}~";
    if (size <= 0)
        return;
    (void)denlstring(src, true, true);
    int len = 0;
    for (; *src != '\0' && len < size - 1; src++) {
        char c = *src;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || strchr(safechars, c) != nullptr)
            dst[len++] = c;
    }
    dst[len] = '\0';
}

// strcontainedin - true when a occurs in b, ignoring the case of ASCII letters
bool strcontainedin(const char *a, const char *b) {
    size_t la = strlen(a);
    size_t lb = strlen(b);
    if (la == 0)
        return true;
    int c = lower(static_cast<unsigned char>(*a));
    for (; lb >= la; b++, lb--) {
        if (lower(static_cast<unsigned char>(*b)) != c)
            continue;
        size_t i = 1;
        while (i < la && lower(static_cast<unsigned char>(a[i])) ==
                             lower(static_cast<unsigned char>(b[i])))
            i++;
        if (i == la)
            return true;
    }
    return false;
}

// atobool - true for null, empty or a word beginning with t, T, y or Y
bool atobool(const char *s) {
    return s == nullptr || *s == '\0' || strchr("tTyY", *s) != nullptr;
}

// atooct - the value of the leading octal digits of s
int atooct(const char *s) {
    unsigned int i = 0;
    while (*s >= '0' && *s <= '7')
        i = (i << 3) | static_cast<unsigned int>(*s++ - '0');
    return static_cast<int>(i);
}

// bitintersect - true when the two sets share a bit
bool bitintersect(const Bitmap &a, const Bitmap &b) {
    for (int i = 0; i < 4; i++) {
        if ((a.bm_words[i] & b.bm_words[i]) != 0)
            return true;
    }
    return false;
}

// bitzerop - true when the set is empty
bool bitzerop(const Bitmap &a) {
    for (int i = 0; i < 4; i++) {
        if (a.bm_words[i] != 0)
            return false;
    }
    return true;
}

// --- Korean text at the SMTP edges ------------------------------------------------

bool KoreanOutput;

namespace {

constexpr char BASE64CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr unsigned char SHIFTOUT = 0x0e;    // SO: Korean text follows
constexpr unsigned char SHIFTIN = 0x0f;     // SI: ASCII text follows
constexpr unsigned char KOREANBYTE = 0x81;  // the lowest byte a body converts
// Before this time (1994-12-10 06:05:06 UTC) encoded words were written in
// the older order "=?B?EUC-KR?...?=".
constexpr time_t ENCODEDWORDORDERCHANGE = 787039506;

int base64value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

bool euckrbyte(unsigned char c) {
    return c >= 0xa1 && c <= 0xfe;
}

}  // namespace

int base64_to_string(std::string &out, std::string_view in) {
    out.clear();
    unsigned long acc = 0;
    int count = 0;
    for (unsigned char c : in) {
        acc = (acc << 6) | static_cast<unsigned long>(base64value(c));
        if (++count == 4) {
            out += static_cast<char>((acc >> 16) & 0xff);
            out += static_cast<char>((acc >> 8) & 0xff);
            out += static_cast<char>(acc & 0xff);
            acc = 0;
            count = 0;
        }
    }
    return 0;
}

int string_to_base64(std::string &out, std::string_view in) {
    out.clear();
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned long v = static_cast<unsigned long>(static_cast<unsigned char>(in[i])) << 16 |
                                static_cast<unsigned long>(static_cast<unsigned char>(in[i + 1])) << 8 |
                                static_cast<unsigned char>(in[i + 2]);
        out += BASE64CHARS[(v >> 18) & 63];
        out += BASE64CHARS[(v >> 12) & 63];
        out += BASE64CHARS[(v >> 6) & 63];
        out += BASE64CHARS[v & 63];
    }
    if (i < in.size()) {
        const bool two = i + 1 < in.size();
        unsigned long v = static_cast<unsigned long>(static_cast<unsigned char>(in[i])) << 16;
        if (two)
            v |= static_cast<unsigned long>(static_cast<unsigned char>(in[i + 1])) << 8;
        out += BASE64CHARS[(v >> 18) & 63];
        out += BASE64CHARS[(v >> 12) & 63];
        out += two ? BASE64CHARS[(v >> 6) & 63] : '=';
        out += '=';
    }
    return 0;
}

bool euckrtext(std::string_view text, bool *eightbit) {
    for (size_t i = 0; i < text.size(); i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
            continue;
        if (!euckrbyte(c) || i + 1 >= text.size() ||
            !euckrbyte(static_cast<unsigned char>(text[i + 1])))
            return false;
        *eightbit = true;
        i++;
    }
    return true;
}

bool namesothercharset(std::string_view text) {
    constexpr std::string_view field = "content-type:";
    constexpr std::string_view param = "charset=";
    if (text.size() < field.size() || strncasecmp(text.data(), field.data(), field.size()) != 0)
        return false;
    std::string lowered(text);
    for (char &c : lowered)
        c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    const size_t at = lowered.find(param);
    if (at == std::string::npos)
        return false;
    std::string_view charset = std::string_view(lowered).substr(at + param.size());
    if (charset.starts_with('"'))
        charset.remove_prefix(1);
    charset = charset.substr(0, charset.find_first_of("\"; \t\r\n("));
    return charset != "euc-kr";
}

bool indataphase(const Mci *mci) {
    return mci->mci_phase != nullptr && strcmp(mci->mci_phase, "client DATA 354") == 0;
}

void puthdrl(char *line, Mci *mci) {
    if (!KoreanOutput || !indataphase(mci)) {
        putline(line, mci);
        return;
    }
    const char *open = curtime() < ENCODEDWORDORDERCHANGE ? "=?B?EUC-KR?" : "=?EUC-KR?B?";
    std::string out;
    std::string encoded;
    for (const char *p = line; *p != '\0';) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            out += *p++;
            continue;
        }
        // The run takes in blanks between 8-bit bytes: readers drop the
        // blanks between two encoded words.
        const char *run = p;
        const char *end = p;
        while (static_cast<unsigned char>(*p) >= 0x80 || *p == ' ' || *p == '\t') {
            if (static_cast<unsigned char>(*p) >= 0x80)
                end = p + 1;
            p++;
        }
        p = end;
        string_to_base64(encoded, std::string_view(run, static_cast<size_t>(end - run)));
        out += open;
        out += encoded;
        out += "?=";
    }
    putline(out.data(), mci);
}

void putbodl(char *line, Mci *mci, bool designate) {
    // A blank ends the shift too: ISO-2022-KR readers take a blank within
    // SO ... SI for half of a character.
    std::string out = designate ? ISO2022KR_DESIGNATOR : "";
    bool shifted = false;
    for (const char *p = line; *p != '\0';) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < KOREANBYTE) {
            if (shifted) {
                out += static_cast<char>(SHIFTIN);
                shifted = false;
            }
            out += *p++;
            continue;
        }
        if (!shifted) {
            out += static_cast<char>(SHIFTOUT);
            shifted = true;
        }
        out += static_cast<char>(c - 0x80);
        p++;
        if (*p != '\0')  // a pair cut off by the end of the line is one byte
            out += static_cast<char>(static_cast<unsigned char>(*p++) - 0x80);
    }
    if (shifted)
        out += static_cast<char>(SHIFTIN);
    putline(out.data(), mci);
}

std::string decodekoreanwords(std::string_view text) {
    constexpr std::string_view forms[] = {"=?B?EUC-KR?", "=?EUC-KR?B?"};
    std::string out;
    std::string decoded;
    for (size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        if (!rest.starts_with(forms[0]) && !rest.starts_with(forms[1])) {
            out += text[i++];
            continue;
        }
        const size_t start = i + forms[0].size();
        const size_t end = text.find("?=", start);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        base64_to_string(decoded, text.substr(start, stop - start));
        out.append(decoded.c_str());  // up to the first null: padding decodes to nulls
        i = end == std::string_view::npos ? text.size() : end + 2;
    }
    return out;
}

void unshiftkorean(char *text, KoreanShift &state) {
    char *to = text;
    for (const char *p = text; *p != '\0'; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (state.pair) {
            *to++ = static_cast<char>(c + 0x80);
            state.pair = false;
        } else if (c == SHIFTOUT) {
            state.shifted = true;
        } else if (c == SHIFTIN) {
            state.shifted = false;
        } else if (state.shifted && c != ' ') {
            *to++ = static_cast<char>(c + 0x80);
            state.pair = true;
        } else {
            *to++ = *p;
        }
    }
    *to = '\0';
}
