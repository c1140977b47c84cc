// output.cpp - writing a message: the "From " line and the body to a mailer
// connection, and delivery into a file, which appends the whole message in a
// child process running as the user the file is delivered for.
//
// A file never keeps part of a message: when a write fails, the file is cut
// back to the length it had before the message.
//
// Error policy: write and read errors are reported through syserr and
// leave 74 in ExitStat; mailfile returns an exit-code status.  The child of
// mailfile ends with _exit and never returns.  No function returns static
// storage.
#include "delivery/deliver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include "address/parseaddr.h"
#include "config/macro.h"
#include "message/headers.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// --- The "From " line ----------------------------------------------------------

// putfromline - write the "From " line unless the mailer has flag n
void putfromline(Mci *mci, Envelope *e) {
    MailerDef *m = mci->mci_mailer;
    if (bitnset('n', m->md_flags))
        return;

    char uucpline[MAXLINE];
    const char *templ = "\201l\n";
    if (bitnset('U', m->md_flags)) {
        char sender[MAXLINE];
        expand("\201g", sender, sizeof sender, e);
        char *bang = strchr(sender, '!');
        if (bang == nullptr) {
            errno = 0;
            syserr("554 No ! in UUCP From address! (%s given)", sender);
        } else {
            *bang = '\0';
            (void)appendf(uucpline, sizeof uucpline, 0, "From %s  \201d remote from %s\n",
                          bang + 1, sender);
            templ = uucpline;
        }
    }
    char buf[MAXLINE];
    expand(templ, buf, sizeof buf, e);
    putline(buf, mci);
}

// --- The body ----------------------------------------------------------------

// opendatafile - the envelope's open data stream, opening the data file
// when needed; null when there is none (reported when it cannot be opened)
static FILE *opendatafile(Envelope *e, const char *who) {
    if (e->e_datafp != nullptr || e->e_datafile == nullptr)
        return e->e_datafp;
    e->e_datafp = fopen(e->e_datafile, "re");
    if (e->e_datafp == nullptr)
        syserr("%s: Cannot open %s for %s from %s", who, e->e_datafile, orempty(e->e_curaddr),
               orempty(e->e_from.ad_paddr));
    return e->e_datafp;
}

// koreanmessage - whether e is EUC-KR text, to be sent in the 7-bit
// Korean forms by the SMTP client: some byte of its headers or body has the
// eighth bit, every such byte is part of an EUC-KR character, and no
// Content-Type, of the message or of a part of its body, names another
// charset.  The data file is read through for it.
bool koreanmessage(Envelope *e) {
    bool eightbit = false;
    for (const HeaderEntry *h = e->e_headers; h != nullptr; h = h->hd_next) {
        if (h->hd_value == nullptr)
            continue;
        // A configured header is a template: its expansion goes out.
        char expanded[MAXLINE];
        const char *value = h->hd_value;
        if ((h->hd_flags & HI_CONFIGURED) != 0) {
            expand(value, expanded, sizeof expanded, e);
            value = expanded;
        }
        if (!euckrtext(h->hd_name, &eightbit) || !euckrtext(value, &eightbit) ||
            (strcasecmp(h->hd_name, "Content-Type") == 0 &&
             namesothercharset(std::string("Content-Type: ") + value)))
            return false;
    }
    FILE *dfp = opendatafile(e, "koreanmessage");
    if (dfp == nullptr)
        return eightbit;
    rewind(dfp);
    bool korean = true;
    std::string contenttype;  // a part's Content-Type with its continuation lines
    char *buf = nullptr;
    size_t bufsize = 0;
    ssize_t len;
    while (korean && (len = getline(&buf, &bufsize, dfp)) >= 0) {
        const std::string_view text(buf, static_cast<size_t>(len));
        if (!contenttype.empty() && (text.starts_with(' ') || text.starts_with('\t'))) {
            contenttype += text;
            continue;
        }
        if (!contenttype.empty() && namesothercharset(contenttype))
            korean = false;
        contenttype.clear();
        if (text.size() >= 13 && strncasecmp(buf, "Content-Type:", 13) == 0)
            contenttype = text;
        korean = korean && euckrtext(text, &eightbit);
    }
    if (!contenttype.empty() && namesothercharset(contenttype))
        korean = false;
    free(buf);
    rewind(dfp);
    return korean && eightbit;
}

// putbody - write the body of e, escaping lines that begin with "From " (flag
// E) or with the MIME separator (when separator is not null).  Lines are
// read whole, however long: a long line reaches the mailer as one line,
// folded only by the mailer's own line limit.
void putbody(Mci *mci, Envelope *e, const char *separator) {
    MailerDef *m = mci->mci_mailer;
    FILE *out = mci->mci_out;
    std::string line;
    bool lastblank = true;  // the last line read was empty, or none was read

    if (e->e_datafp == nullptr && e->e_datafile == nullptr) {
        line = "<<< No Message Collected >>>";
        putline(line.data(), mci);
    } else if (FILE *dfp = opendatafile(e, "putbody"); dfp != nullptr) {
        rewind(dfp);
        const size_t seplen = separator != nullptr ? strlen(separator) : 0;
        char *buf = nullptr;
        size_t bufsize = 0;
        ssize_t len;
        // A Korean message sent by the SMTP client: ISO-2022-KR from the first
        // line with Korean text on, that line beginning with the designator
        // (on a line of its own it would come back as an empty line).
        const bool korean = KoreanOutput && indataphase(mci);
        bool shifting = false;
        while (!ferror(out) && (len = getline(&buf, &bufsize, dfp)) >= 0) {
            checkstop();
            const std::string_view text(buf, static_cast<size_t>(len));
            lastblank = text.empty() || text == "\n";
            line.clear();
            if (bitnset('E', m->md_flags) && text.starts_with("From "))
                line += '>';
            if (separator != nullptr && text.starts_with("--") &&
                text.substr(2).starts_with(std::string_view(separator, seplen)))
                line += ' ';
            line += text;
            // A line cut from its newline by the end of the file is still a line.
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            const bool first = korean && !shifting &&
                               std::any_of(line.begin(), line.end(), [](char c) {
                                   return static_cast<unsigned char>(c) >= 0x81;
                               });
            shifting = shifting || first;
            if (shifting)
                putbodl(line.data(), mci, first);
            else
                putline(line.data(), mci);
        }
        free(buf);
        if (ferror(dfp)) {
            syserr("putbody: %s: read error", e->e_datafile);
            ExitStat = EX_IOERR;
        }
    }

    if (bitnset('b', m->md_flags) && !lastblank) {
        line.clear();
        putline(line.data(), mci);
    }
    if (fflush(out) != 0 || ferror(out)) {
        if (errno != EPIPE) {
            syserr("putbody: write error");
            ExitStat = EX_IOERR;
        }
    }
    errno = 0;
}

// --- File delivery -------------------------------------------------------------

// fileuser - the user (uid, gid and the name whose groups apply) a file is
// written as: the file's own owner and group when its set-id bits count, else
// the control address's user, else the default user
static void fileuser(const struct stat &st, mode_t mode, Address *ctladdr, const char **name,
                     uid_t *uid, gid_t *gid) {
    const bool ctluser = ctladdr != nullptr && ctladdr->ad_uid != 0;
    *name = ctluser ? orstr(ctladdr->ad_ruser, ctladdr->ad_user) : DefUser;
    *gid = ctluser ? static_cast<gid_t>(ctladdr->ad_gid) : DefGid;
    *uid = ctluser ? static_cast<uid_t>(ctladdr->ad_uid) : DefUid;
    if ((mode & S_ISGID) != 0) {
        *gid = st.st_gid;
        *name = nullptr;  // only the file's group
    }
    if ((mode & S_ISUID) != 0)
        *uid = st.st_uid;
}

// writemessage - the message of e as the file mailer writes it: the "From "
// line, the headers, an empty line, the body and an empty line
void writemessage(FILE *fp, Envelope *e) {
    Mci mci{};
    mci.mci_out = fp;
    mci.mci_mailer = FileMailer;
    if (bitnset('7', FileMailer->md_flags))
        mci.mci_flags |= MCF_7BIT;
    char empty[1] = "";
    putfromline(&mci, e);
    (e->e_headerwriter != nullptr ? e->e_headerwriter : putheader)(&mci, e);
    putline(empty, &mci);
    (e->e_bodywriter != nullptr ? e->e_bodywriter : putbody)(&mci, e, nullptr);
    putline(empty, &mci);
}

// appendtofile - the child's part of mailfile; the exit status
static int appendtofile(const char *filename, Address *ctladdr, Envelope *e) {
    if (e->e_lockstream != nullptr)
        (void)close(fileno(e->e_lockstream));
    for (int sig : {SIGINT, SIGHUP, SIGTERM})
        (void)setsignal(sig, SIG_DFL);
    (void)umask(OldUmask);

    // CHECKS: executable files are never written; a new file is created
    // exclusively.
    struct stat st;
    int flags = O_WRONLY | O_APPEND | O_NOCTTY;
    mode_t filemode;
    const bool isnew = stat(filename, &st) < 0;
    if (isnew) {
        st = {};
        filemode = FileMode;
        flags |= O_CREAT | O_EXCL;
    } else {
        if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
            return EX_CANTCREAT;
        filemode = st.st_mode;
    }
    errno = 0;
    ExitStat = EX_OK;
    mode_t idmode = ctladdr != nullptr ? filemode & ~(S_ISUID | S_ISGID) : filemode;
    (void)opendatafile(e, "mailfile");

    // USER: the file is opened and written only as the user it is for.
    const char *name;
    uid_t uid;
    gid_t gid;
    fileuser(st, idmode, ctladdr, &name, &uid, &gid);
    if (!switchuser(name, uid, gid))
        return EX_OSERR;

    // OPEN, and make sure the file opened is the one checked.
    FileName = const_cast<char *>(filename);
    LineNumber = 0;
    FILE *fp = dfopen(filename, flags, FileMode);
    if (fp == nullptr) {
        message("554 cannot open: %s", errstring(errno));
        return EX_CANTCREAT;
    }
    struct stat fst;
    if (fstat(fileno(fp), &fst) < 0 ||
        (!isnew && (fst.st_nlink != st.st_nlink || fst.st_dev != st.st_dev ||
                    fst.st_ino != st.st_ino || fst.st_uid != st.st_uid))) {
        message("554 cannot write: file changed after open");
        fclose(fp);
        return EX_CANTCREAT;
    }

    // WRITE the whole message, or cut the file back to where it was.
    const off_t before = fst.st_size;
    writemessage(fp, e);
    const bool regular = S_ISREG(fst.st_mode);
    if (fflush(fp) != 0 || ferror(fp) || (regular && fsync(fileno(fp)) < 0)) {
        const int saveerrno = errno;
        if (regular && ftruncate(fileno(fp), before) == 0)
            (void)fsync(fileno(fp));
        errno = saveerrno;
        message("451 I/O error: %s", errstring(saveerrno));
        if (ExitStat == EX_OK || ExitStat == EX_TEMPFAIL)
            ExitStat = EX_IOERR;
    }
    (void)fchmod(fileno(fp), filemode);
    xfclose(fp, "mailfile", filename);
    fflush(stdout);
    return ExitStat;
}

// mailfile - append the message to the file filename as the user of
// ctladdr, in a child process; an exit-code status
int mailfile(const char *filename, Address *ctladdr, Envelope *e) {
    if (tTd(11, 1)) {
        printf("mailfile %s\n  ctladdr=", filename);
        printaddr(ctladdr, false);
    }

    // dofork flushes every stream first, the transcript among them.
    const pid_t pid = dofork();
    if (pid < 0)
        return EX_OSERR;
    if (pid == 0) {
        const int stat = appendtofile(filename, ctladdr, e);
        fflush(nullptr);
        _exit(stat);
    }

    const int status = waitfor(pid);
    if (status == -1 || !WIFEXITED(status)) {
        syserr("child died on signal %d", status);
        return EX_UNAVAILABLE;
    }
    return WEXITSTATUS(status);
}
