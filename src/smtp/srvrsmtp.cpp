// srvrsmtp.cpp - the server side of one SMTP conversation on InChannel and
// OutChannel: the greeting, the command loop with its recovery point, and a
// child process for each mail transaction and each VRFY or EXPN.
//
// Error policy: replies go through message, usrerr and syserr.  A command
// abandoned by usrerr or syserr under QuickAbort unwinds (QuickAbortUnwind)
// to the command loop, which ends a transaction child and otherwise reads
// the next command.  The conversation ends through finis.  A transaction
// child's parent goes on once the child says it is done (smtpend).
//
// Commands a client sends ahead of the replies are handled once and in
// order: the input channel's read-ahead is shared with the transaction
// children (openinchannel), so a child goes on where its parent stopped
// reading and the parent, which waits meanwhile, where the child stopped.
#include "smtp/srvrsmtp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "address/map.h"
#include "address/parseaddr.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "delivery/deliver.h"
#include "message/collect.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "queue/queue.h"
#include "recipients/recipient.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

bool OneXact;
bool BrokenSmtpPeers;
const char *CurSmtpClient;

constexpr int CMDBUFSIZE = 2048;      // one command line
constexpr size_t MAXCMDWORD = 2046;   // characters of the command word
constexpr int MAXBADCOMMANDS = 25;    // unrecognised commands answered with 500
constexpr int MAXGREETING = 2048;     // the expanded greeting, macro e
constexpr int HELPLINESIZE = 2048;    // one line of the help file
constexpr int RELAYCLASS = 'R';       // class of client addresses that may relay

// Command codes.
enum SmtpCode {
    CMDERROR = 0,
    CMDMAIL = 1,
    CMDRCPT = 2,
    CMDDATA = 3,
    CMDRSET = 4,
    CMDVRFY = 5,
    CMDEXPN = 6,
    CMDNOOP = 7,
    CMDQUIT = 8,
    CMDHELO = 9,
    CMDHELP = 10,
    CMDEHLO = 11,
    CMDONEX = 16,
    CMDVERB = 17,
    CMDDBGQSHOW = 23,
    CMDDBGDEBUG = 24,
    CMDDBGWIZ = 25,
};

struct SmtpCommand {
    const char *cmdname;
    SmtpCode cmdcode;
};

// The command table, ended by an empty entry of code 0.
static const SmtpCommand CmdTab[] = {
    {"mail", CMDMAIL}, {"rcpt", CMDRCPT}, {"data", CMDDATA},     {"rset", CMDRSET},
    {"vrfy", CMDVRFY}, {"expn", CMDEXPN}, {"noop", CMDNOOP},     {"quit", CMDQUIT},
    {"helo", CMDHELO}, {"help", CMDHELP}, {"ehlo", CMDEHLO},     {"onex", CMDONEX},
    {"verb", CMDVERB}, {"wiz", CMDDBGWIZ}, {"showq", CMDDBGQSHOW}, {"debug", CMDDBGDEBUG},
    {nullptr, CMDERROR},
};

// The state of one conversation; gotmail and the recipient count belong to
// the transaction, and so to the process that runs it.
static const char *PeerHost;      // RealHostName, or "localhost"
static bool GotHello;             // HELO or EHLO was received
static bool GotMail;              // MAIL was accepted in this transaction
static const char *Protocol;      // "SMTP", "ESMTP", or null before HELO/EHLO
static char *SendingHost;         // the HELO/EHLO argument, macro s or the peer
static int NRcpts;                // recipients accepted in this transaction
static int BadCommands;           // unrecognised commands so far
static pid_t ReplyOwedBy;         // the process that owes the reply to a final dot, or 0

// --- Start ----------------------------------------------------------------

// greet - send the greeting, macro e, one "220-" line per line of it and
// the closing "220 ESMTP spoken here"; one "220" line for broken peers
static void greet(Envelope *e) {
    char greeting[MAXGREETING];
    expand("\x81" "e", greeting, sizeof greeting, e);
    if (BrokenSmtpPeers) {
        greeting[strcspn(greeting, "\n")] = '\0';
        message("220 %s", greeting);
        return;
    }
    char *line = greeting;
    for (;;) {
        char *nl = strchr(line, '\n');
        if (nl != nullptr)
            *nl = '\0';
        message("220-%s", line);
        if (nl == nullptr)
            break;
        line = nl + 1;
    }
    message("220 ESMTP spoken here");
}

// replyonexit - at the end of a process that took a message but had not
// answered its final dot yet (a failure ended it): the client is told to
// try again, so that it does not wait for a reply and then take the next
// reply for it
static void replyonexit() {
    if (ReplyOwedBy != getpid())
        return;
    ReplyOwedBy = 0;
    HoldErrs = false;
    nmessage("451 Local error in processing; message not accepted, try again later");
    if (OutChannel != nullptr)
        fflush(OutChannel);
}

// smtpstart - the conversation's start: channels, state and the greeting
void smtpstart(Envelope *e) {
    static bool exithook;
    if (!exithook)
        exithook = atexit(replyonexit) == 0;
    if (fileno(OutChannel) != STDOUT_FILENO)
        (void)dup2(fileno(OutChannel), STDOUT_FILENO);
    // Standard input becomes the channel whose read-ahead children share.
    if (InChannel == stdin) {
        InChannel = openinchannel(STDIN_FILENO);
        if (InChannel == nullptr)
            syserr("!smtp: cannot open the input channel");
    }

    settime(e);
    PeerHost = RealHostName != nullptr ? RealHostName : "localhost";
    CurHostName = PeerHost;
    CurSmtpClient = macvalue('_', e);
    if (CurSmtpClient == nullptr)
        CurSmtpClient = PeerHost;
    setproctitle("server %s startup", CurSmtpClient);

    greet(e);

    Protocol = nullptr;
    const char *s = macvalue('s', e);
    free(SendingHost);
    SendingHost = s != nullptr ? newstr(s) : nullptr;
    GotHello = false;
    GotMail = false;
    NRcpts = 0;
    BadCommands = 0;
}

// --- Reading commands -------------------------------------------------------

// readcommand - the next command line into buf (CMDBUFSIZE bytes), NUL
// bytes dropped; *toolong tells that it did not fit, its rest is read and
// dropped.  False at end of input and on time-out.
static bool readcommand(char *buf, bool *toolong) {
    *toolong = false;
    if (sfgetstext(buf, CMDBUFSIZE, InChannel, TimeOuts.to_command, SmtpPhase) == nullptr)
        return false;
    if (strchr(buf, '\n') != nullptr || feof(InChannel) || ferror(InChannel))
        return true;
    *toolong = true;
    char rest[CMDBUFSIZE];
    do {
        if (sfgetstext(rest, sizeof rest, InChannel, TimeOuts.to_command, SmtpPhase) == nullptr)
            return false;
    } while (strchr(rest, '\n') == nullptr && !feof(InChannel) && !ferror(InChannel));
    return true;
}

// lookupcommand - the code of the command word; CMDERROR when it is unknown
static SmtpCode lookupcommand(const char *word) {
    for (const SmtpCommand *c = CmdTab; c->cmdname != nullptr; c++)
        if (strcasecmp(c->cmdname, word) == 0)
            return c->cmdcode;
    return CMDERROR;
}

// skipword - the text after the word w and its colon in p, blanks skipped;
// null after "501 Syntax error ..." (one error counted)
static char *skipword(char *p, const char *w) {
    char *text = p;
    while (isblankchar(*p))
        p++;
    const char *word = p;
    while (*p != '\0' && *p != ':' && !isblankchar(*p))
        p++;
    const size_t wordlen = static_cast<size_t>(p - word);
    while (isblankchar(*p))
        p++;
    if (*p == ':') {
        p++;
        while (isblankchar(*p))
            p++;
        if (*p != '\0' && wordlen == strlen(w) && strncasecmp(word, w, wordlen) == 0)
            return p;
    }
    usrerr("501 Syntax error in parameters scanning \"%s\"", text);
    return nullptr;
}

// --- Children -----------------------------------------------------------------

// A child tells its parent through a pipe that it is done, and with which
// exit code, as the last thing before it ends (smtpend, from finis): its
// reply is out and its queue entry released.  The parent goes on with the
// next command while the child's exit runs, and collects the child later.
// A child that ends without saying so (a signal, an early exit) is waited
// for as before.  The children of a child do not hold the pipe.
static int DoneFd = -1;                  // in a child: the pipe to its parent
static pid_t DoneFdOwner = 0;            // the process DoneFd belongs to
static std::vector<pid_t> DoneChildren;  // children done but not yet collected

// forgetdonefd - in a new process: the pipe is its parent's, not its own
static void forgetdonefd() {
    if (DoneFd >= 0)
        close(DoneFd);
    DoneFd = -1;
}

// forgetinherited - in a process forked by a transaction child: neither the
// pipe nor the spare queue files are its own
static void forgetinherited() {
    forgetdonefd();
    forgetqueuefiles();
}

// waitdone - the exit status of the child pid: the code it says it ends
// with through fd, else the one it ended with
static int waitdone(pid_t pid, int fd) {
    unsigned char code;
    ssize_t n;
    do
        n = read(fd, &code, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) {
        DoneChildren.push_back(pid);
        return W_EXITCODE(code, 0);
    }
    return waitfor(pid);
}

// collectchildren - collect the children that said they are done; with
// block wait for each to end.  One that died after all is logged: its
// transaction was complete.
static void collectchildren(bool block) {
    for (auto it = DoneChildren.begin(); it != DoneChildren.end();) {
        int st = 0;
        pid_t r;
        do
            r = waitpid(*it, &st, block ? 0 : WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) {
            ++it;
            continue;
        }
        if (r > 0 && WIFSIGNALED(st))
            syslog(LOG_ERR, "child %d died on signal %d after its transaction",
                   static_cast<int>(*it), WTERMSIG(st));
        it = DoneChildren.erase(it);
    }
}

// smtpend - at the end of this process: a child tells its parent it is done
// with exit code code, once the reply it owes and all its output are out; a
// parent collects the children still ending
void smtpend(int code) {
    if (DoneFd >= 0 && DoneFdOwner == getpid()) {
        replyonexit();
        fflush(nullptr);
        const auto c = static_cast<unsigned char>(code);
        // A word that does not get through leaves the parent waiting for the exit.
        if (write(DoneFd, &c, 1) != 1)
            errno = 0;
        forgetdonefd();
    }
    collectchildren(true);
}

// runinchild - 1 in the parent once the child has finished (or when the
// fork failed), 0 in the child and, with OneXact, in the only process
int runinchild(const char *label, Envelope *e) {
    if (!OneXact) {
        collectchildren(false);
        if (strcmp(label, "SMTP-MAIL") == 0)
            preparequeuefiles();
        int done[2];
        const bool piped = pipe2(done, O_CLOEXEC) == 0;
        pid_t childpid = dofork();
        if (childpid < 0) {
            if (piped) {
                close(done[0]);
                close(done[1]);
            }
            syserr("%s: cannot fork", label);
            return 1;
        }
        if (childpid > 0) {
            setproctitle("server %s child wait", CurHostName);
            int st;
            if (piped) {
                close(done[1]);
                st = waitdone(childpid, done[0]);
                close(done[0]);
            } else {
                st = waitfor(childpid);
            }
            if (st == -1) {
                syserr("%s: lost child", label);
            } else if (WIFSIGNALED(st)) {
                // Where the child stopped reading is not known: going on
                // could take the rest of a message for commands.
                errno = 0;
                syserr("%s: died on signal %d", label, WTERMSIG(st));
                message("421 %s Transaction aborted, closing connection", MyHostName);
                disconnect(1, e);
                finis();
            }
            if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == EX_QUIT) {
                disconnect(1, e);
                finis();
            }
            return 1;
        }
        InChild = true;
        QuickAbort = false;
        static bool atfork;
        if (!atfork)
            atfork = pthread_atfork(nullptr, nullptr, forgetinherited) == 0;
        if (piped) {
            close(done[0]);
            DoneFd = done[1];
            DoneFdOwner = getpid();
        }
        clearenvelope(e, false);
    }
    initmaps(false, e);
    return 0;
}

// --- Relaying --------------------------------------------------------------

// isnetworkmailer - true for a mailer that sends to other hosts
static bool isnetworkmailer(const MailerDef *m) {
    return m != nullptr && m->md_path != nullptr &&
           (strcmp(m->md_path, "[IPC]") == 0 || strcmp(m->md_path, "[TCP]") == 0);
}

// inrelayclass - true when the address text, or a leading part of it that
// ends before a separator, is a word of the relay class
static bool inrelayclass(std::string_view addr, char separator) {
    for (size_t n = addr.size(); n > 0; n--) {
        if (n < addr.size() && addr[n] != separator)
            continue;
        std::string part(addr.substr(0, n));
        if (wordinclass(part.c_str(), RELAYCLASS))
            return true;
    }
    return false;
}

// relayallowed - true when the client may send mail on to other hosts:
// this host itself (no peer address, as for -bs on a pipe; a local socket;
// a loopback address) or a client whose address is in the relay class
static bool relayallowed() {
    char text[INET6_ADDRSTRLEN];
    switch (RealHostAddr.sa.sa_family) {
    case AF_UNSPEC:
    case AF_UNIX:
        return true;
    case AF_INET: {
        const in_addr &a = RealHostAddr.sin.sin_addr;
        if ((ntohl(a.s_addr) >> 24) == IN_LOOPBACKNET)
            return true;
        return inet_ntop(AF_INET, &a, text, sizeof text) != nullptr && inrelayclass(text, '.');
    }
    case AF_INET6: {
        const in6_addr &a = RealHostAddr.sin6.sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            in_addr v4;
            memcpy(&v4, a.s6_addr + 12, sizeof v4);
            if ((ntohl(v4.s_addr) >> 24) == IN_LOOPBACKNET)
                return true;
            return inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr &&
                   inrelayclass(text, '.');
        }
        // All eight groups, so that a prefix of whole groups matches
        // however the address would be compressed.
        size_t n = 0;
        for (int g = 0; g < 8; g++)
            n = appendf(text, sizeof text, n, g == 0 ? "%x" : ":%x",
                        (a.s6_addr[2 * g] << 8) | a.s6_addr[2 * g + 1]);
        return inrelayclass(text, ':');
    }
    default:
        return false;
    }
}

// --- The commands ------------------------------------------------------------

// smtphello - HELO and EHLO
static void smtphello(bool extended, char *p) {
    Protocol = extended ? "ESMTP" : "SMTP";
    SmtpPhase = extended ? "server EHLO" : "server HELO";
    free(SendingHost);
    SendingHost = newstr(p);
    GotHello = true;
    if (!extended) {
        message("250 %s Hello %s, pleased to meet you", MyHostName, CurSmtpClient);
        return;
    }
    message("250-%s Hello %s, pleased to meet you", MyHostName, CurSmtpClient);
    if ((PrivacyFlags & PRIV_NOEXPN) == 0)
        message("250-EXPN");
    if (MaxMessageSize > 0)
        message("250-SIZE %ld", MaxMessageSize);
    else
        message("250-SIZE");
    message("250 HELP");
}

// mailparameters - check the parameters after the sender of MAIL; returns
// the announced size (0 when none)
static unsigned long mailparameters(char *p) {
    unsigned long msize = 0;
    while (*p != '\0') {
        while (isblankchar(*p))
            p++;
        if (*p == '\0')
            break;
        char *kp = p;
        while (isalnum(static_cast<unsigned char>(*p)) || *p == '-')
            p++;
        char *vp = nullptr;
        if (*p == '=') {
            *p++ = '\0';
            vp = p;
            while (*p != '\0' && !isblankchar(*p) && !iscntrl(static_cast<unsigned char>(*p)) &&
                   *p != '=')
                p++;
        }
        if (*p != '\0')
            *p++ = '\0';
        if (tTd(19, 1))
            printf("MAIL: got arg %s=\"%s\"\n", kp, vp == nullptr ? "<null>" : vp);

        if (strcasecmp(kp, "size") == 0) {
            if (vp == nullptr)
                usrerr("501 SIZE requires a value");
            msize = strtoul(vp, nullptr, 10);
        } else if (strcasecmp(kp, "body") == 0) {
            if (vp == nullptr)
                usrerr("501 BODY requires a value");
        } else {
            usrerr("501 %s parameter unrecognized", kp);
        }
    }
    return msize;
}

// smtpmail - MAIL: the sender and the parameters, in the transaction child
static void smtpmail(char *p, const char *line, Envelope *e) {
    SmtpPhase = "server MAIL";
    if (!GotHello) {
        if (SendingHost == nullptr)
            SendingHost = newstr(PeerHost);
        if ((PrivacyFlags & PRIV_NEEDMAILHELO) != 0) {
            usrerr("503 Polite people say HELO first");
            return;
        }
    }
    if (GotMail) {
        usrerr("503 Sender already specified");
        if (InChild)
            finis();
        return;
    }
    if (InChild) {
        errno = 0;
        syserr("503 Nested MAIL command: MAIL %s", p);
        finis();
    }
    if (runinchild("SMTP-MAIL", e) > 0)
        return;

    // THE TRANSACTION begins in this process.
    if (!GotHello)
        auth_warning(e, "Host %s didn't use HELO protocol", PeerHost);
    define('r', Protocol != nullptr ? Protocol : "SMTP", e);
    definecopy('s', SendingHost, e);
    initsys(e);
    NRcpts = 0;
    e->e_flags |= EV_LOGSENDER;
    setproctitle("%s %s: %.80s", orstr(e->e_queueid, "NOQUEUE"), CurSmtpClient, line);

    // THE SENDER; from here on a failure abandons the transaction.
    QuickAbort = true;
    p = skipword(p, "from");
    const char *delimptr = nullptr;
    setsender(p, e, &delimptr, false);
    char *params = const_cast<char *>(delimptr);
    if (params == nullptr)
        params = p + strlen(p);
    else if (*params != '\0')
        *params++ = '\0';
    if (RealUid != 0 && OpMode == 's' && e->e_from.ad_mailer != LocalMailer &&
        strcmp(orempty(e->e_from.ad_user), RealUserName) != 0)
        auth_warning(e, "%s owned process doing -bs", RealUserName);

    // THE PARAMETERS and the size they announce.
    unsigned long msize = mailparameters(params);
    if (MaxMessageSize > 0 && msize > static_cast<unsigned long>(MaxMessageSize))
        usrerr("552 Message size exceeds fixed maximum message size (%ld)", MaxMessageSize);
    if (!enoughspace(msize > LONG_MAX ? LONG_MAX : static_cast<long>(msize)))
        usrerr("452 Insufficient disk space; try again later");
    message("250 Sender ok");
    GotMail = true;
}

// smtprcpt - RCPT: verify the recipient (deliver-time expansion unless the
// delivery mode is interactive) and add it to the envelope
static void smtprcpt(char *p, Envelope *e) {
    if (!GotMail) {
        usrerr("503 Need MAIL before RCPT");
        return;
    }
    SmtpPhase = "server RCPT";
    QuickAbort = true;
    LogUsrErrs = true;
    if (e->e_deliverymode != 'i')
        e->e_flags |= EV_VERIFYONLY;

    p = skipword(p, "to");
    Address *a = parseaddr(p, nullptr, PA_COPYPARTS | PA_COPYTEXT, ' ', nullptr, e);
    if (a == nullptr)
        return;

    // RELAYING: mail for other hosts is taken only from clients allowed to
    // send it on; this host's own users are not affected.
    if (isnetworkmailer(a->ad_mailer) && !relayallowed()) {
        if (LogLevel > 3)
            syslog(LOG_NOTICE, "%s: relaying denied: client %s, recipient %s",
                   orstr(e->e_queueid, "NOQUEUE"), denlstring(CurSmtpClient, true, false),
                   shortenstring(denlstring(p, true, false), MAXSHORTSTR));
        e->e_curaddr = p;
        LogUsrErrs = false;
        usrerr("550 Relaying denied");
    }

    a->ad_flags |= QORIGINAL;
    a = recipient(a, &e->e_rcptlist, e);
    if (Errors != 0)
        return;
    e->e_curaddr = p;
    if ((a->ad_flags & QFAILED) != 0) {
        usrerr("550 Addressee unknown");
    } else {
        message("250 Recipient ok%s", (a->ad_flags & QDEFERRED) != 0 ? " (will queue)" : "");
        NRcpts++;
    }
    e->e_curaddr = nullptr;
}

// newtransaction - after a transaction in this process: drop its envelope
// and start the next one in the same record
static void newtransaction(Envelope *e) {
    dropenvelope(e);
    freeheaders(e->e_headers);
    GotMail = false;
    CurEnv = newenvelope(e, e);
}

// smtpdata - DATA: collect the message, then queue or deliver it
static void smtpdata(Envelope *e) {
    SmtpPhase = "server DATA";
    if (!GotMail) {
        usrerr("503 Need MAIL command");
        return;
    }
    if (NRcpts <= 0) {
        usrerr("503 Need RCPT (recipient)");
        return;
    }

    // Aliases only verified at RCPT time make the message be queued twice.
    bool doublequeue = false;
    for (Address *a = e->e_rcptlist; a != nullptr; a = a->ad_next) {
        if ((a->ad_flags & QCHECKED) != 0)
            doublequeue = true;
        if ((a->ad_flags & QFAILED) != 0) {
            a->ad_flags |= QDONTSEND;
            a->ad_flags &= ~QFAILED;
        }
    }

    SmtpPhase = "collect";
    collect(true, doublequeue, e);
    if (Errors == 0) {
        // From here on errors go to the transcript, not to the client.
        HoldErrs = true;
        SmtpPhase = "delivery";
        if (NRcpts > 1 && !doublequeue)
            e->e_errormode = 'm';
        reopenxscript(e);
        char *id = newstr(e->e_queueid);

        ReplyOwedBy = getpid();
        sendall(e, doublequeue ? 'q' : 0);
        CurEnv = e;
        e->e_curaddr = nullptr;
        if (Errors == 0 || HoldErrs)
            message("250 %s Message accepted for delivery", id);
        ReplyOwedBy = 0;

        if ((e->e_flags & EV_FATALERRS) != 0 && !HoldErrs) {
            e->e_flags &= ~EV_FATALERRS;
            e->e_flags |= EV_DISCARD;
        } else {
            HoldErrs = true;
            e->e_errormode = 'm';
            // Delivered at once from the queue, where the aliases are
            // expanded; the envelope's own release comes first, so that
            // the child owns the queue entry alone.
            if (doublequeue && e->e_deliverymode != 'q') {
                dropenvelope(e);
                (void)dowork(id, true, true, e);
            }
        }
        free(id);
    }

    if (InChild)
        finis();
    newtransaction(e);
}

// smtprset - RSET: the transaction is thrown away
static void smtprset(Envelope *e) {
    message("250 Reset state");
    e->e_flags |= EV_DISCARD;
    if (InChild)
        finis();
    newtransaction(e);
}

// printvrfyaddr - one reply line of VRFY or EXPN; last ends the reply
static void printvrfyaddr(Address *a, bool last) {
    char text[MAXLINE];
    const char *user = orempty(a->ad_user);
    const bool qualified = strchr(user, '@') != nullptr;
    if (a->ad_fullname != nullptr && a->ad_fullname[0] != '\0') {
        if (qualified)
            appendf(text, sizeof text, 0, "%s <%s>", a->ad_fullname, user);
        else
            appendf(text, sizeof text, 0, "%s <%s@%s>", a->ad_fullname, user, MyHostName);
    } else if (qualified) {
        appendf(text, sizeof text, 0, "<%s>", user);
    } else {
        appendf(text, sizeof text, 0, "<%s@%s>", user, MyHostName);
    }
    if (last)
        message("250 %s", text);
    else
        message("250-%s", text);
}

// printable - true for an address VRFY and EXPN answer with
static bool printable(const Address *a) {
    return (a->ad_flags & (QDONTSEND | QFAILED)) == 0;
}

// smtpverify - VRFY and EXPN, in a child of their own
static void smtpverify(bool vrfy, char *p, const char *line, Envelope *e) {
    const char *name = vrfy ? "VRFY" : "EXPN";
    if ((PrivacyFlags & (vrfy ? PRIV_NOVRFY : PRIV_NOEXPN)) != 0) {
        if (vrfy)
            message("252 Who's to say?");
        else
            message("502 Sorry, we do not allow this operation");
        if (LogLevel > 5)
            syslog(LOG_INFO, "%s: %s [rejected]", CurSmtpClient,
                   shortenstring(denlstring(line, true, false), MAXSHORTSTR));
        return;
    }
    if (!GotHello && (PrivacyFlags & (vrfy ? PRIV_NEEDVRFYHELO : PRIV_NEEDEXPNHELO)) != 0) {
        usrerr("503 I demand that you introduce yourself first");
        return;
    }
    if (runinchild(vrfy ? "SMTP-VRFY" : "SMTP-EXPN", e) > 0)
        return;

    if (LogLevel > 5)
        syslog(LOG_INFO, "%s: %s", CurSmtpClient,
               shortenstring(denlstring(line, true, false), MAXSHORTSTR));
    QuickAbort = true;
    if (vrfy)
        e->e_flags |= EV_VERIFYONLY;
    while (isblankchar(*p))
        p++;
    Address *vrfyqueue = nullptr;
    if (*p == '\0') {
        usrerr("501 Argument required");
    } else {
        (void)sendtolist(p, nullptr, &vrfyqueue, e);
    }
    if (Errors == 0) {
        e->e_curaddr = nullptr;
        Address *last = nullptr;
        for (Address *a = vrfyqueue; a != nullptr; a = a->ad_next)
            if (printable(a))
                last = a;
        if (last == nullptr)
            usrerr("554 Nothing to %s", name);
        for (Address *a = vrfyqueue; a != nullptr; a = a->ad_next)
            if (printable(a))
                printvrfyaddr(a, a == last);
    }
    if (InChild)
        finis();
}

// help - answer HELP topic from the help file
void help(const char *topic) {
    FILE *hf = HelpFile != nullptr ? fopen(HelpFile, "re") : nullptr;
    if (hf == nullptr) {
        errno = 0;
        message("502 HELP not implemented");
        return;
    }
    char key[CMDBUFSIZE];
    snprintf(key, sizeof key, "%s", topic == nullptr || *topic == '\0' ? "smtp" : topic);
    makelower(key);
    const size_t keylen = strlen(key);

    bool noinfo = true;
    char buf[HELPLINESIZE];
    bool linestart = true;  // buf begins a line of the file
    while (fgets(buf, sizeof buf, hf) != nullptr) {
        const bool wholeline = strchr(buf, '\n') != nullptr;
        if (linestart && strncmp(buf, key, keylen) == 0) {
            char *text = strchr(buf, '\t');
            text = text != nullptr ? text + 1 : buf;
            fixcrlf(text, true);
            message("214-%s", text);
            noinfo = false;
        }
        linestart = wholeline;
    }
    fclose(hf);
    if (noinfo)
        usrerr("504 HELP topic unknown");
    else
        message("214 End of HELP info");
}

// --- The command loop -----------------------------------------------------------

// lostinput - the client went away or stopped sending: the 421 reply, the
// log line, and the exit status that ends the parent of a transaction child
static void lostinput() {
    message("421 %s Lost input channel from %s", MyHostName, CurSmtpClient);
    if (LogLevel > (GotMail ? 1 : 19))
        syslog(LOG_NOTICE, "lost input channel from %s", denlstring(CurSmtpClient, true, false));
    if (InChild)
        ExitStat = EX_QUIT;
}

// closingcommand - the end of the conversation by QUIT or by too many bad
// commands: a transaction child's parent ends too
static bool closingcommand() {
    if (InChild)
        ExitStat = EX_QUIT;
    return false;
}

// dispatch - answer the command of line (its word cut off, args after it)
static bool dispatch(SmtpCode code, const char *word, char *args, const char *line,
                     Envelope *e) {
    switch (code) {
    case CMDHELO:
    case CMDEHLO:
        smtphello(code == CMDEHLO, args);
        break;
    case CMDMAIL:
        smtpmail(args, line, e);
        break;
    case CMDRCPT:
        smtprcpt(args, e);
        break;
    case CMDDATA:
        smtpdata(e);
        break;
    case CMDRSET:
        smtprset(e);
        break;
    case CMDVRFY:
    case CMDEXPN:
        smtpverify(code == CMDVRFY, args, line, e);
        break;
    case CMDNOOP:
        message("250 OK");
        break;
    case CMDHELP:
        help(args);
        break;
    case CMDVERB:
        if ((PrivacyFlags & PRIV_NOEXPN) != 0) {
            message("502 Verbose unavailable");
            break;
        }
        Verbose = true;
        e->e_deliverymode = 'i';
        message("250 Verbose mode");
        break;
    case CMDONEX:
        OneXact = true;
        message("250 Only one transaction");
        break;
    case CMDQUIT:
        message("221 %s closing connection", MyHostName);
        return closingcommand();
    case CMDDBGQSHOW:
    case CMDDBGDEBUG:
    case CMDDBGWIZ:
        if (LogLevel > 0)
            syslog(LOG_CRIT, "\"%s\" command from %s (%s)", word, PeerHost,
                   anynet_ntoa(&RealHostAddr));
        [[fallthrough]];
    case CMDERROR:
        if (++BadCommands > MAXBADCOMMANDS) {
            message("421 %s Too many bad commands; closing connection", MyHostName);
            return closingcommand();
        }
        usrerr("500 Command unrecognized");
        break;
    default:
        errno = 0;
        syserr("500 smtp: unknown code %d", code);
        break;
    }
    return true;
}

// resetcommand - the state every command starts from
static void resetcommand(Envelope *e) {
    QuickAbort = false;
    HoldErrs = false;
    LogUsrErrs = false;
    e->e_curaddr = nullptr;
    e->e_flags &= ~(EV_GLOBALERRS | EV_VERIFYONLY);
    Errors = 0;
    fflush(stdout);
    SmtpPhase = "server cmd read";
    setproctitle("server %s cmd read", CurHostName);
}

// smtpcommand - read and answer one command; false when the conversation
// is over
bool smtpcommand(Envelope *e) {
    resetcommand(e);
    char inp[CMDBUFSIZE];
    bool toolong;
    if (!readcommand(inp, &toolong)) {
        lostinput();
        return false;
    }
    fixcrlf(inp, true);
    if (e->e_transcript != nullptr)
        fprintf(e->e_transcript, "<<< %s\n", inp);
    if (e->e_queueid != nullptr)
        setproctitle("%s %s: %.80s", e->e_queueid, CurSmtpClient, inp);
    else
        setproctitle("%s: %.80s", CurSmtpClient, inp);
    if (toolong) {
        if (++BadCommands > MAXBADCOMMANDS) {
            message("421 %s Too many bad commands; closing connection", MyHostName);
            return closingcommand();
        }
        usrerr("500 Command line too long");
        return true;
    }

    // THE COMMAND WORD, and the argument text after the blanks that follow.
    char *p = inp;
    while (isblankchar(*p))
        p++;
    char word[CMDBUFSIZE];
    size_t n = 0;
    while (*p != '\0' && !isblankchar(*p) && n < MAXCMDWORD)
        word[n++] = *p++;
    word[n] = '\0';
    while (*p != '\0' && !isblankchar(*p))
        p++;  // the rest of an over-long word
    while (isblankchar(*p))
        p++;
    SmtpCode code = lookupcommand(word);
    errno = 0;

    // THE RECOVERY POINT of a command abandoned under QuickAbort: a refused
    // recipient ends only its RCPT; any other failure ends a transaction
    // child, whose transaction it leaves incomplete.
    try {
        return dispatch(code, word, p, inp, e);
    } catch (const QuickAbortUnwind &) {
        CurEnv = e;
        e->e_flags &= ~EV_FATALERRS;
        if (InChild && code != CMDRCPT) {
            QuickAbort = false;
            SuprErrs = true;
            finis();
        }
        return true;
    }
}

// smtp - run the conversation on e; never returns
void smtp(Envelope *e) {
    smtpstart(e);
    while (smtpcommand(e)) {
    }
    disconnect(1, e);
    finis();
}
