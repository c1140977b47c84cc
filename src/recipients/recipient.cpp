// recipient.cpp - recipient expansion: parsing lists of addresses into an
// envelope's recipient list, duplicate suppression and loop breaking, the
// expansion of local users (aliases, ruleset 5, the password file, forward
// files) and of :include: files, and the safety rules for every file read
// or written on behalf of a user (safefile, writable, usershellok).
//
// Error policy: bad addresses are marked on their record and reported
// through usrerr or giveresponse; system faults go to syserr.  Include and
// forward files must be regular files; their reading is bounded in time and
// acts on stop signals at every line.  A failed
// switch of the effective user or group id ends the process.  finduser
// returns the static storage of the password database.
#include "recipients/recipient.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "address/parseaddr.h"
#include "recipients/alias.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

int AliasLevel;
time_t IncludeOpenTimeout = 60;  // seconds allowed to open an include or forward file
time_t IncludeReadTimeout = 600;  // seconds allowed to read one, its expansion included

constexpr size_t MAXLISTBUF = 256;       // lists up to this length are copied locally
constexpr int MAXFUZZYRENAMES = 4;       // full-name matches followed for one address

// The login shells accepted when /etc/shells cannot be read.
static const char *const DefaultUserShells[] = {"/bin/sh", "/usr/bin/sh", "/bin/csh",
                                                "/usr/bin/csh"};

// The /etc/shells entry that accepts every shell.
static const char AnyShell[] = "/QUORVANE/ANY/SHELL/";

static char NoFirstRcpt[] = "";  // e_firstrcpt once a second address came

// queueidof - the queue id of e for log lines, or "NOQUEUE"
static const char *queueidof(const Envelope *e) {
    return e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE";
}

// getctladdr - the controlling address of a: the nearest record, walking
// ad_alias from a itself, that has QHAVEUID; null when there is none
Address *getctladdr(Address *a) {
    while (a != nullptr && (a->ad_flags & QHAVEUID) == 0)
        a = a->ad_alias;
    return a;
}

// --- The index of a list being built ----------------------------------------

// While a list is built (sendtoargv, or the outermost sendtolist) every
// record entered into it is also entered in an index by the fields that
// sameaddr compares (mailer, user and host), each key with its records in
// list order, and the list's last record is kept, so that a duplicate is
// found, and a record appended, without a walk over the list.  The records
// are still checked with sameaddr in list order, so the one found is the
// one the walk would find.  The index is made at the second search of a
// build, so that a build that enters one address walks the list once, as
// before.  Only recipient() appends to the list during the build and only
// localuser() changes a record's key (rekey); the index ends with the
// build, and a list outside a build is walked as before.
struct ListIndex {
    Address **li_sendq = nullptr;  // the list being built, or null when none
    int li_lookups = 0;            // duplicate searches in it so far
    bool li_built = false;         // the fields below index it
    Address *li_tail = nullptr;    // its last record, or null when empty
    long li_nextseq = 0;           // the position of the next record entered
    std::unordered_map<const Address *, long> li_seq;  // record -> its position
    std::unordered_map<std::string, std::vector<Address *>> li_bykey;  // key -> records
};

static ListIndex Index;   // the index of the list being built
static int BuildDepth;    // nested builds of the same list

// indexkey - the key of a: the fields sameaddr compares, with null told
// apart from the empty string
static std::string indexkey(const Address *a) {
    std::string key = std::to_string(reinterpret_cast<uintptr_t>(a->ad_mailer));
    key += a->ad_user != nullptr ? 'u' : 'n';
    key += orempty(a->ad_user);
    key += '\0';
    key += a->ad_host != nullptr ? 'h' : 'n';
    key += orempty(a->ad_host);
    return key;
}

// indexrecord - enter a, which has just been appended, in the index
static void indexrecord(Address *a) {
    Index.li_seq[a] = Index.li_nextseq++;
    Index.li_bykey[indexkey(a)].push_back(a);
    Index.li_tail = a;
}

// ListBuild - the index of sendq for the scope of one build; builds nest,
// and a build of another list inside one leaves that list unindexed
class ListBuild {
public:
    explicit ListBuild(Address **sendq) {
        if (BuildDepth++ == 0)
            Index.li_sendq = sendq;
    }
    ~ListBuild() {
        if (--BuildDepth > 0)
            return;
        Index.li_sendq = nullptr;
        Index.li_lookups = 0;
        Index.li_built = false;
        Index.li_tail = nullptr;
        Index.li_nextseq = 0;
        Index.li_seq.clear();
        Index.li_bykey.clear();
    }
    ListBuild(const ListBuild &) = delete;
    ListBuild &operator=(const ListBuild &) = delete;
};

// findduplicate - the first record of sendq that sameaddr finds equal to a,
// or null; *tail is set to the link where a record is appended
static Address *findduplicate(Address *a, Address **sendq, Address ***tail) {
    if (sendq == Index.li_sendq && !Index.li_built && Index.li_lookups++ > 0) {
        for (Address *q = *sendq; q != nullptr; q = q->ad_next)
            indexrecord(q);
        Index.li_built = true;
    }
    if (sendq != Index.li_sendq || !Index.li_built) {
        Address **pq = sendq;
        for (; *pq != nullptr; pq = &(*pq)->ad_next)
            if (sameaddr(*pq, a))
                return *pq;
        *tail = pq;
        return nullptr;
    }
    auto found = Index.li_bykey.find(indexkey(a));
    if (found != Index.li_bykey.end())
        for (Address *q : found->second)
            if (sameaddr(q, a))
                return q;
    *tail = Index.li_tail != nullptr ? &Index.li_tail->ad_next : sendq;
    return nullptr;
}

// rekey - move a record of the indexed list whose key fields are about to
// change (oldkey) to the records of its new key, in list order
static void rekey(Address *a, const std::string &oldkey, Address **sendq) {
    if (sendq != Index.li_sendq || !Index.li_built)
        return;
    auto seq = Index.li_seq.find(a);
    if (seq == Index.li_seq.end())
        return;
    std::vector<Address *> &from = Index.li_bykey[oldkey];
    for (auto it = from.begin(); it != from.end(); ++it)
        if (*it == a) {
            from.erase(it);
            break;
        }
    std::vector<Address *> &to = Index.li_bykey[indexkey(a)];
    auto at = to.begin();
    while (at != to.end() && Index.li_seq[*at] < seq->second)
        ++at;
    to.insert(at, a);
}

// --- Lists of addresses ---------------------------------------------------

// freeunused - release a parsed record that did not enter the list; the
// text stays when the envelope remembers it as its first recipient
static void freeunused(Address *a, Envelope *e) {
    if (a->ad_user != a->ad_paddr)
        free(a->ad_user);
    if (a->ad_paddr != e->e_firstrcpt)
        free(a->ad_paddr);
    free(a->ad_host);
    free(a);
}

// sendtolist - parse a list and enter each address as a recipient; returns
// the number entered.  The addresses of one list are entered in reverse
// order.
int sendtolist(char *list, Address *ctladdr, Address **sendq, Envelope *e) {
    if (list == nullptr) {
        syserr("sendtolist: null list");
        return 0;
    }
    ListBuild build(sendq);
    if (tTd(25, 1)) {
        printf("sendto: %s\n   ctladdr=", list);
        printaddr(ctladdr, false);
    }

    // THE DELIMITER: blanks only for old-style lists given directly.
    if (ctladdr == nullptr && strpbrk(list, ",;<(") != nullptr)
        e->e_flags &= ~EV_SPACELISTS;
    int delimiter = ((e->e_flags & EV_SPACELISTS) != 0 && ctladdr == nullptr) ? ' ' : ',';

    // THE COPY: short lists on the stack, long ones allocated.
    const char *clean = denlstring(list, false, true);
    size_t len = strlen(clean);
    char localbuf[MAXLISTBUF + 1];
    char *buf = len <= MAXLISTBUF ? localbuf : static_cast<char *>(xalloc(len + 1));
    memcpy(buf, clean, len + 1);

    // PARSING: each address goes to the head of a temporary list.
    char *oldto = e->e_curaddr;
    Address *al = nullptr;
    bool firstone = true;
    char *p = buf;
    while (*p != '\0') {
        checkstop();
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (*p == '\0')
            break;
        const char *stop = nullptr;
        Address *a = parseaddr(p, nullptr, PA_COPYPARTS | PA_COPYTEXT, delimiter, &stop, e);
        char *next = stop != nullptr ? p + (stop - p) : p + strlen(p);
        p = next > p ? next : p + 1;
        bool first = firstone;
        firstone = false;
        if (a == nullptr)
            continue;
        a->ad_alias = ctladdr;
        a->ad_next = al;
        al = a;
        if (ctladdr == nullptr ||
            (first && *p == '\0' && (ctladdr->ad_flags & QORIGINAL) != 0))
            a->ad_flags |= QORIGINAL;
        if (ctladdr != nullptr && sameaddr(a, ctladdr))
            ctladdr->ad_flags |= QSELFMEMBER;
    }

    // ENTERING: a record that stayed out of the list is released.
    int naddrs = 0;
    while (al != nullptr) {
        checkstop();
        Address *a = al;
        al = a->ad_next;
        a->ad_next = nullptr;
        bool refused = AliasLevel > MAXALIASLEVEL;
        Address *r = recipient(a, sendq, e);
        if (r != a || refused)
            freeunused(a, e);
        if (refused)
            continue;
        if (r->ad_fullname == nullptr && ctladdr != nullptr && ctladdr->ad_fullname != nullptr)
            r->ad_fullname = newstr(ctladdr->ad_fullname);
        naddrs++;
    }

    if (buf != localbuf)
        free(buf);
    e->e_curaddr = oldto;
    return naddrs;
}

// sendtoargv - sendtolist for each word of a null-terminated vector, with
// no controlling address, into the envelope's recipient list
void sendtoargv(char **argv, Envelope *e) {
    ListBuild build(&e->e_rcptlist);
    for (; *argv != nullptr; argv++) {
        checkstop();
        sendtolist(*argv, nullptr, &e->e_rcptlist, e);
    }
}

// dropcutaddress - end a cut value after its last complete address: at its
// last comma outside quotes, comments and angle brackets, or at its start
// when there is none, so that the piece of an address before the cut is
// never stored as one
void dropcutaddress(char *value) {
    char *keep = value;
    bool quoted = false;
    int comments = 0;
    int brackets = 0;
    for (char *p = value; *p != '\0'; p++) {
        if (*p == '\\' && p[1] != '\0') {
            p++;
        } else if (quoted) {
            quoted = *p != '"';
        } else if (*p == '"') {
            quoted = true;
        } else if (*p == '(') {
            comments++;
        } else if (*p == ')' && comments > 0) {
            comments--;
        } else if (comments > 0) {
            continue;
        } else if (*p == '<') {
            brackets++;
        } else if (*p == '>' && brackets > 0) {
            brackets--;
        } else if (*p == ',' && brackets == 0) {
            keep = p;
        }
    }
    while (keep > value && isspace(static_cast<unsigned char>(keep[-1])))
        keep--;
    *keep = '\0';
}

// --- One recipient --------------------------------------------------------

// How the expansion of one address ended.
enum ExpandEnd {
    EXP_COUNT,    // counts as a recipient unless it has QDONTSEND
    EXP_NOCOUNT,  // straight to the self-destruction test
    EXP_RESTART,  // found by full name: start again with the login name
    EXP_RETURN,   // returned at once
};

// badparent - the refusal of a program or file address whose parent has a
// bad shell or comes from an unsafe file; true when it was refused
static bool badparent(Address *a, const char *what) {
    Address *parent = a->ad_alias;
    if ((parent->ad_flags & QBADSHELL) != 0) {
        a->ad_flags |= QFAILED;
        usrerr("550 User %s@%s doesn't have a valid shell for mailing to %s",
               orempty(parent->ad_ruser), orempty(MyHostName), what);
        return true;
    }
    if ((parent->ad_flags & QRISKY) != 0) {
        a->ad_flags |= QFAILED;
        usrerr("550 Address %s is unsafe for mailing to %s", orempty(parent->ad_paddr), what);
        return true;
    }
    return false;
}

// includeaddr - expand an :include: address
static void includeaddr(Address *a, const char *path, Address **sendq, Envelope *e) {
    a->ad_flags |= QDONTSEND;
    if (a->ad_alias == nullptr) {
        a->ad_flags |= QFAILED;
        usrerr("550 Cannot mail directly to :include:s");
        return;
    }
    message("including file %s", path);
    int ret = include(path, false, a, sendq, e);
    if (ret == ERR_OPENTIMEOUT) {
        // include has said "451 open timeout" and marked a QDEFERRED
        a->ad_flags &= ~QDONTSEND;
    } else if (transienterror(ret)) {
        if (LogLevel > 2)
            syslog(LOG_ERR, "%s: include %s: transient error: %s", queueidof(e),
                   shortenstring(path, MAXSHORTSTR), errstring(ret));
        a->ad_flags &= ~QDONTSEND;
        a->ad_flags |= QDEFERRED;
        usrerr("451 Cannot open %s: %s", shortenstring(path, MAXSHORTSTR), errstring(ret));
    } else if (ret != 0) {
        a->ad_flags |= QFAILED;
        usrerr("550 Cannot open %s: %s", shortenstring(path, MAXSHORTSTR), errstring(ret));
    }
}

// fileaddr - check an address that delivers to a file
static void fileaddr(Address *a, const char *path, Envelope *e) {
    if (a->ad_alias == nullptr) {
        a->ad_flags |= QFAILED;
        usrerr("550 Cannot mail directly to files");
        return;
    }
    if (badparent(a, "files"))
        return;
    if (!writable(path, getctladdr(a), 0)) {
        a->ad_flags |= QFAILED;
        giveresponse(EX_CANTCREAT, a->ad_mailer, nullptr, a, e);
    }
}

// localuser - expand a local user through aliases, ruleset 5, the password
// file and the forward files; buf is the work copy of the user name
static ExpandEnd localuser(Address *a, std::string &buf, bool quoted, int &renames,
                           Address **sendq, Envelope *e) {
    alias(a, sendq, e);
    if ((a->ad_flags & (QDONTSEND | QDEFERRED | QCHECKED)) != 0)
        return EXP_NOCOUNT;
    if (tTd(29, 5))
        printf("recipient: testing local?  cl=%d, rr5=%lx\n\t", ConfigLevel,
               ptrvalue(RewriteRules[5]));
    if ((a->ad_flags & QNOMAP) == 0 && ConfigLevel > 1 && RewriteRules[5] != nullptr) {
        maplocaluser(a, sendq, e);
        if ((a->ad_flags & (QDONTSEND | QDEFERRED)) != 0)
            return EXP_COUNT;
    }

    bool fuzzy = false;
    struct passwd *pw = finduser(buf.data(), &fuzzy);
    buf.resize(strlen(buf.c_str()));
    if (pw == nullptr) {
        a->ad_flags |= QFAILED;
        giveresponse(EX_NOUSER, a->ad_mailer, nullptr, a, e);
        return EXP_COUNT;
    }
    if (fuzzy) {
        std::string login = pw->pw_name;
        // Records entered here own their user part (they were parsed with
        // PA_COPYPARTS), unless it is the address text itself.
        std::string oldkey = indexkey(a);
        if (a->ad_user != a->ad_paddr)
            free(a->ad_user);
        a->ad_user = newstr(login.c_str());
        rekey(a, oldkey, sendq);
        if (renames < MAXFUZZYRENAMES) {
            renames++;
            buf = login;
            return EXP_RESTART;
        }
        a->ad_flags |= QFAILED;
        usrerr("554 aliasing/forwarding loop for %s broken", login.c_str());
        return EXP_RETURN;
    }

    // THE USER FOUND: copy the entry before anything else reads the database.
    a->ad_home = newstr(strcmp(pw->pw_dir, "/") == 0 ? "" : pw->pw_dir);
    a->ad_uid = static_cast<int>(pw->pw_uid);
    a->ad_gid = static_cast<int>(pw->pw_gid);
    a->ad_ruser = newstr(pw->pw_name);
    a->ad_flags |= QHAVEUID;
    char nbuf[MAXNAME];
    buildfname(pw->pw_gecos, pw->pw_name, nbuf, sizeof nbuf);
    if (nbuf[0] != '\0')
        a->ad_fullname = newstr(nbuf);
    std::string shell = orempty(pw->pw_shell);
    if (!shell.empty() && !usershellok(shell.c_str()))
        a->ad_flags |= QBADSHELL;
    if (!quoted)
        forward(a, sendq, e);
    return EXP_COUNT;
}

// testselfdestruct - fail an address given directly whose whole expansion
// came to nothing deliverable
static void testselfdestruct(Address *a, Address **sendq, Envelope *e) {
    if (tTd(26, 8)) {
        printf("testselfdestruct: ");
        printaddr(a, true);
    }
    if (a->ad_alias != nullptr || a == &e->e_from || (a->ad_flags & QDONTSEND) == 0)
        return;
    for (Address *q = *sendq; q != nullptr; q = q->ad_next)
        if ((q->ad_flags & QDONTSEND) == 0)
            return;
    a->ad_flags |= QFAILED;
    usrerr("554 aliasing/forwarding loop broken");
}

// recipient - enter one parsed address into sendq and expand it; returns
// the record that stands for it in the list (an existing duplicate, or a)
Address *recipient(Address *a, Address **sendq, Envelope *e) {
    e->e_curaddr = a->ad_paddr;
    errno = 0;
    if (tTd(26, 1)) {
        printf("\nrecipient: ");
        printaddr(a, false);
    }
    if (a->ad_alias == nullptr)
        e->e_firstrcpt = e->e_firstrcpt == nullptr ? a->ad_paddr : NoFirstRcpt;
    if (AliasLevel > MAXALIASLEVEL) {
        usrerr("554 aliasing/forwarding loop broken");
        return a;
    }

    a->ad_timeout = TimeOuts.to_q_return;
    std::string buf = orempty(a->ad_user);
    bool quoted = buf.find('\\') != std::string::npos;
    stripquotes(buf.data());
    buf.resize(strlen(buf.c_str()));

    // PROGRAMS: only through an alias or forward file of a trusted user.
    if (a->ad_mailer == ProgMailer) {
        if (a->ad_alias == nullptr) {
            a->ad_flags |= QFAILED;
            usrerr("550 Cannot mail directly to programs");
        } else {
            badparent(a, "programs");
        }
    }

    // DUPLICATE ELIMINATION
    Address **pq = nullptr;
    if (Address *q = findduplicate(a, sendq, &pq); q != nullptr) {
        if (tTd(26, 1)) {
            printf("%s in sendq: ", orempty(a->ad_paddr));
            printaddr(q, false);
        }
        if ((q->ad_flags & QORIGINAL) != 0) {
            if ((q->ad_flags & QSELFMEMBER) != 0)
                q->ad_flags |= a->ad_flags & ~QDONTSEND;
        } else {
            if ((a->ad_flags & QDONTSEND) == 0)
                message("duplicate suppressed");
            q->ad_flags |= a->ad_flags;
        }
        testselfdestruct(q, sendq, e);
        return q;
    }
    *pq = a;
    a->ad_next = nullptr;
    if (sendq == Index.li_sendq && Index.li_built)
        indexrecord(a);

    // EXPANSION: a full-name match starts again here with the login name.
    ExpandEnd end;
    int renames = 0;
    for (;;) {
        if (tTd(29, 7))
            printf("at trylocaluser %s\n", buf.c_str());
        if ((a->ad_flags & (QDONTSEND | QFAILED | QCHECKED)) != 0) {
            end = EXP_NOCOUNT;
            break;
        }
        end = EXP_COUNT;
        if (a->ad_mailer == InclMailer)
            includeaddr(a, buf.c_str(), sendq, e);
        else if (a->ad_mailer == FileMailer)
            fileaddr(a, buf.c_str(), e);
        if (a->ad_mailer != LocalMailer)
            break;
        end = localuser(a, buf, quoted, renames, sendq, e);
        if (end != EXP_RESTART)
            break;
    }
    if (end == EXP_RETURN)
        return a;
    if (end == EXP_COUNT && (a->ad_flags & QDONTSEND) == 0)
        e->e_rcptcount++;
    testselfdestruct(a, sendq, e);
    return a;
}

// --- Local users ----------------------------------------------------------

// finduser - password entry of a local user name, or null; *fuzzyflag set
// when it was found by full name.  With MatchGecos the blank substitutes
// and underscores of name are turned into blanks in place.
struct passwd *finduser(char *name, bool *fuzzyflag) {
    if (tTd(29, 4))
        printf("finduser(%s): ", name);
    *fuzzyflag = false;

    const char *p = name;
    while (*p != '\0' && isdigit(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0') {
        if (tTd(29, 4))
            printf("failed (numeric input)\n");
        return nullptr;
    }
    struct passwd *pw = getpwnam(name);
    if (pw != nullptr) {
        if (tTd(29, 4))
            printf("found (non-fuzzy)\n");
        return pw;
    }
    if (!MatchGecos) {
        if (tTd(29, 4))
            printf("not found (fuzzy disabled)\n");
        return nullptr;
    }

    // FULL NAMES: the first entry whose full name has a blank and matches.
    int sub = SpaceSub & 0x7f;
    for (char *q = name; *q != '\0'; q++)
        if (*q == sub || *q == '_')
            *q = ' ';
    setpwent();
    while ((pw = getpwent()) != nullptr) {
        char fname[MAXNAME];
        buildfname(pw->pw_gecos, pw->pw_name, fname, sizeof fname);
        if (strchr(fname, ' ') != nullptr && strcasecmp(fname, name) == 0) {
            if (tTd(29, 4))
                printf("fuzzy matches %s\n", pw->pw_name);
            message("sending to login name %s", pw->pw_name);
            *fuzzyflag = true;
            return pw;
        }
    }
    endpwent();
    if (tTd(29, 4))
        printf("no fuzzy match found\n");
    return nullptr;
}

// --- File safety ----------------------------------------------------------

// ingroup - true when user is listed as a member of group gid
static bool ingroup(const char *user, gid_t gid) {
    if (user == nullptr || *user == '\0')
        return false;
    struct group *gr = getgrgid(gid);
    if (gr == nullptr || gr->gr_mem == nullptr)
        return false;
    for (char **m = gr->gr_mem; *m != nullptr; m++)
        if (strcmp(*m, user) == 0)
            return true;
    return false;
}

// searchable - true when that user may search the directory of st
static bool searchable(const struct stat &st, uid_t uid, gid_t gid, const char *user,
                       int flags) {
    if (uid == 0 && (flags & SAFE_ROOTISUSER) == 0)
        return (st.st_mode & S_IXOTH) != 0;
    if (st.st_uid == uid && (st.st_mode & S_IXUSR) != 0)
        return true;
    if ((st.st_gid == gid || ingroup(user, st.st_gid)) && (st.st_mode & S_IXGRP) != 0)
        return true;
    return (st.st_mode & S_IXOTH) != 0;
}

// safefile - 0 when path may be accessed with mode (owner position: 0400
// read, 0200 write, 0300 write and search) by that user, else an error number
int safefile(const char *path, uid_t uid, gid_t gid, const char *user, int flags, mode_t mode) {
    if (tTd(54, 4))
        printf("safefile(%s, uid=%d, gid=%d, flags=%x, mode=%o):\n", path, static_cast<int>(uid),
               static_cast<int>(gid), static_cast<unsigned>(flags), static_cast<unsigned>(mode));

    // THE DIRECTORIES on the way must be searchable by the user.
    std::string prefix = path;
    for (size_t i = 1; i < prefix.size(); i++) {
        if (prefix[i] != '/')
            continue;
        prefix[i] = '\0';
        struct stat st;
        int ret = 0;
        if (stat(prefix.c_str(), &st) < 0)
            ret = errno != 0 ? errno : EACCES;
        else if (!searchable(st, uid, gid, user, flags))
            ret = EACCES;
        if (ret != 0) {
            if (tTd(54, 4))
                printf("\t[dir %s] %s\n", prefix.c_str(), errstring(ret));
            return ret;
        }
        prefix[i] = '/';
    }

    // THE FILE itself.
    struct stat st;
    int r = (flags & SAFE_NOLINK) != 0 ? lstat(path, &st) : stat(path, &st);
    if (r < 0) {
        int ret = errno;
        errno = 0;
        if (tTd(54, 4))
            printf("\t%s\n", errstring(ret));
        return ret;
    }
    if ((flags & SAFE_NOLINK) != 0 && S_ISLNK(st.st_mode)) {
        if (tTd(54, 4))
            printf("\t[slink mode %o]\tEPERM\n", static_cast<unsigned>(st.st_mode));
        return EPERM;
    }
    mode_t bits;
    if (uid == 0 && (flags & SAFE_ROOTISUSER) == 0)
        bits = (mode >> 6) & 07;
    else if (st.st_uid == uid)
        bits = mode & 0700;
    else if (st.st_gid == gid || ingroup(user, st.st_gid))
        bits = (mode >> 3) & 070;
    else
        bits = (mode >> 6) & 07;
    if (tTd(54, 4))
        printf("\t[uid %d, stat %o, mode %o] ", static_cast<int>(st.st_uid),
               static_cast<unsigned>(st.st_mode), static_cast<unsigned>(bits));
    if (((flags & SAFE_OWNED) != 0 && st.st_uid != uid && st.st_uid != 0) ||
        (st.st_mode & bits) != bits) {
        if (tTd(54, 4))
            printf("\tEACCES\n");
        return EACCES;
    }
    if (tTd(54, 4))
        printf("\tOK\n");
    return 0;
}

// writable - true when path may be written for delivery to a file; errno
// tells why not
bool writable(const char *path, Address *ctladdr, int flags) {
    if (tTd(29, 5))
        printf("writable(%s, %x)\n", path, static_cast<unsigned>(flags));
    struct stat st;
    int r = (flags & SAFE_NOLINK) != 0 ? lstat(path, &st) : stat(path, &st);

    // A NEW FILE: the real user must be able to create it in its directory.
    if (r < 0) {
        const char *slash = strrchr(path, '/');
        if (slash == nullptr) {
            errno = ENOTDIR;
            return false;
        }
        std::string dir = slash == path ? std::string("/")
                                        : std::string(path, static_cast<size_t>(slash - path));
        errno = safefile(dir.c_str(), RealUid, RealGid, RealUserName, SAFE_OWNED, 0300);
        return errno == 0;
    }
    if ((st.st_mode & 0111) != 0) {
        if (tTd(29, 5))
            printf("failed (mode %o: x bits)\n", static_cast<unsigned>(st.st_mode));
        errno = EPERM;
        return false;
    }

    // THE USER: the controlling one when running as root, else the caller.
    uid_t uid = RealUid;
    gid_t gid = RealGid;
    const char *user = RealUserName;
    if (ctladdr != nullptr && geteuid() == 0) {
        uid = static_cast<uid_t>(ctladdr->ad_uid);
        gid = static_cast<gid_t>(ctladdr->ad_gid);
        user = ctladdr->ad_user;
    }
    if (uid == 0) {
        uid = DefUid;
        user = DefUser;
    }
    if (gid == 0)
        gid = DefGid;
    if (geteuid() == 0) {
        if ((st.st_mode & S_ISUID) != 0 && (st.st_uid != 0 || (flags & SAFE_ROOTISUSER) != 0)) {
            uid = st.st_uid;
            user = nullptr;
        }
        if ((st.st_mode & S_ISGID) != 0 && (st.st_gid != 0 || (flags & SAFE_ROOTISUSER) != 0)) {
            gid = st.st_gid;
            user = nullptr;
        }
    }
    if (tTd(29, 5))
        printf("\teu/gid=%d/%d, st_u/gid=%d/%d\n", static_cast<int>(uid), static_cast<int>(gid),
               static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
    errno = safefile(path, uid, gid, user, flags, 0200);
    return errno == 0;
}

// readline - the next line of fp without its newline in buf; the rest of a
// line longer than the buffer is dropped and *cut set.  False at the end of
// the file.
static bool readline(char *buf, int size, FILE *fp, bool *cut) {
    *cut = false;
    if (fgets(buf, size, fp) == nullptr)
        return false;
    char *nl = strchr(buf, '\n');
    if (nl != nullptr) {
        *nl = '\0';
        return true;
    }
    int c;
    while ((c = getc(fp)) != EOF && c != '\n') {
        *cut = true;
        checkstop();
    }
    return true;
}

// usershellok - true when shell is a valid login shell
bool usershellok(const char *shell) {
    if (shell == nullptr || *shell == '\0')
        return true;
    FILE *fp = fopen("/etc/shells", "re");
    if (fp == nullptr) {
        for (const char *s : DefaultUserShells)
            if (strcmp(s, shell) == 0)
                return true;
        return false;
    }
    char buf[MAXLINE];
    bool cut;
    while (readline(buf, sizeof buf, fp, &cut)) {
        checkstop();
        if (buf[0] == '\0' || buf[0] == '#')
            continue;
        char *p = buf;
        while (*p != '\0' && *p != '#' && *p != '/')
            p++;
        if (*p != '/')
            continue;
        char *q = p;
        while (*q != '\0' && *q != '#' && !isspace(static_cast<unsigned char>(*q)))
            q++;
        *q = '\0';
        if (strcmp(p, shell) == 0 || strcmp(p, AnyShell) == 0) {
            fclose(fp);
            return true;
        }
    }
    fclose(fp);
    return false;
}

// --- Include and forward files --------------------------------------------

static bool OpenTimedOut;  // set by opentimeout

// opentimeout - the event that ends the wait for an include file to open
static void opentimeout(int) {
    OpenTimedOut = true;
}

// openasuser - open path, which must be a regular file (*notregular set
// when it is not), for reading with the effective user and group of the
// controlling user when running as root (switch is set); the ids are back
// to root before it returns.  A failed switch ends the process.
static int openasuser(const char *path, bool doswitch, uid_t uid, gid_t gid, const char *user,
                      bool *notregular) {
    gid_t savedgid = getegid();
    std::vector<gid_t> groups;
    if (doswitch) {
        int ngroups = getgroups(0, nullptr);
        if (ngroups >= 0) {
            groups.resize(static_cast<size_t>(ngroups));
            ngroups = getgroups(ngroups, groups.data());
        }
        if (ngroups < 0)
            syserr("!include: getgroups failure");
        groups.resize(static_cast<size_t>(ngroups));
        if (tTd(27, 9))
            printf("include: old uid = %d/%d\n", static_cast<int>(getuid()),
                   static_cast<int>(geteuid()));
        if (initgroups(orempty(user), gid) < 0)
            syserr("!include: initgroups(%s, %d) failure", orempty(user), static_cast<int>(gid));
        if (setegid(gid) < 0)
            syserr("!include: setegid(%d) failure", static_cast<int>(gid));
        if (uid != 0 && seteuid(uid) < 0)
            syserr("!include: seteuid(%d) failure", static_cast<int>(uid));
        if (tTd(27, 9))
            printf("include: new uid = %d/%d\n", static_cast<int>(getuid()),
                   static_cast<int>(geteuid()));
    }
    int fd = openregular(path, O_RDONLY, notregular);
    int saveerrno = errno;
    if (doswitch) {
        if (setreuid(static_cast<uid_t>(-1), 0) < 0)
            syserr("!setreuid(%d, 0) failure (real=%d, eff=%d)", -1, static_cast<int>(getuid()),
                   static_cast<int>(geteuid()));
        if (setegid(savedgid) < 0)
            syserr("!include: setegid(%d) failure", static_cast<int>(savedgid));
        if (setgroups(groups.size(), groups.data()) < 0)
            syserr("!include: setgroups failure");
        if (tTd(27, 9))
            printf("include: reset uid = %d/%d\n", static_cast<int>(getuid()),
                   static_cast<int>(geteuid()));
    }
    errno = saveerrno;
    return fd;
}

// includeowner - decide on whose behalf the addresses of an include file
// are handled and whether its programs and files may be trusted
static void includeowner(const struct stat &st, int fd, Address *ctladdr, Address *ca) {
    bool cannotgiveaway = chownsafe(fd);
    if (ca == nullptr && cannotgiveaway) {
        ctladdr->ad_uid = static_cast<int>(st.st_uid);
        ctladdr->ad_gid = static_cast<int>(st.st_gid);
        ctladdr->ad_flags |= QHAVEUID;
    }
    // ad_ruser is the record's own copy: the one it replaces is freed.
    if (ca != nullptr && static_cast<uid_t>(ca->ad_uid) == st.st_uid) {
        if (ca != ctladdr) {
            ctladdr->ad_flags |= ca->ad_flags & QBADSHELL;
            char *ruser = ca->ad_ruser != nullptr ? newstr(ca->ad_ruser) : nullptr;
            free(ctladdr->ad_ruser);
            ctladdr->ad_ruser = ruser;
        }
        return;
    }
    struct passwd *pw = getpwuid(st.st_uid);
    if (pw == nullptr) {
        ctladdr->ad_flags |= QBADSHELL;
        return;
    }
    free(ctladdr->ad_ruser);
    ctladdr->ad_ruser = newstr(pw->pw_name);
    std::string shell = cannotgiveaway ? orempty(pw->pw_shell) : AnyShell;
    if (!usershellok(shell.c_str()))
        ctladdr->ad_flags |= cannotgiveaway ? QBADSHELL : QRISKY;
}

// include - read an include or forward file and enter its addresses on
// behalf of ctladdr; returns 0 or an error number (ERR_NOTREGULAR for a
// file that is not regular, ERR_OPENTIMEOUT when the file did not open or
// could not be read within the time allowed; ctladdr is then deferred)
int include(const char *path, bool forwarding, Address *ctladdr, Address **sendq, Envelope *e) {
    if (tTd(27, 2))
        printf("include(%s)\n", path);
    if (tTd(27, 4))
        printf("   ruid=%d euid=%d\n", static_cast<int>(getuid()), static_cast<int>(geteuid()));
    if (tTd(27, 14)) {
        printf("ctladdr ");
        printaddr(ctladdr, false);
    }

    // THE USER on whose behalf the file is opened.
    Address *ca = getctladdr(ctladdr);
    uid_t uid = DefUid;
    gid_t gid = DefGid;
    const char *user = DefUser;
    if (ca != nullptr) {
        uid = static_cast<uid_t>(ca->ad_uid);
        gid = static_cast<gid_t>(ca->ad_gid);
        user = ca->ad_ruser != nullptr ? ca->ad_ruser : ca->ad_user;
    }
    bool doswitch = ca != nullptr && geteuid() == 0;

    // OPENING, bounded in time; an interrupted open is retried until the
    // event says the time is up.
    int ret = safefile(path, uid, gid, user, forwarding ? SAFE_OWNED : 0, 0400);
    int fd = -1;
    bool notregular = false;
    OpenTimedOut = false;
    if (ret != 0) {
        if (tTd(27, 4))
            printf("include: not safe (uid=%d): %s\n", static_cast<int>(uid), errstring(ret));
    } else {
        TimerEvent *ev = setevent(IncludeOpenTimeout, opentimeout, 0);
        for (;;) {
            fd = openasuser(path, doswitch, uid, gid, user, &notregular);
            if (fd >= 0 || notregular || errno != EINTR)
                break;
            tick();
            if (OpenTimedOut)
                break;
        }
        ret = fd < 0 ? errno : 0;
        clrevent(ev);
        if (fd < 0 && tTd(27, 4))
            printf("include: open: %s\n", errstring(ret));
    }
    if (OpenTimedOut) {
        ctladdr->ad_flags |= QDEFERRED;
        usrerr("451 open timeout on %s", shortenstring(path, MAXSHORTSTR));
        return ERR_OPENTIMEOUT;
    }
    if (notregular) {
        // handled as a file that cannot be read; the caller tells why
        if (tTd(27, 4))
            printf("include: not a regular file\n");
        return ERR_NOTREGULAR;
    }
    if (fd < 0)
        return ret;

    struct stat st;
    if (fstat(fd, &st) < 0) {
        ret = errno;
        syserr("Cannot fstat %s!", path);
        close(fd);
        return ret;
    }
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        ret = errno;
        close(fd);
        return ret;
    }

    // OWNERSHIP of the file decides the controlling user and the trust.
    includeowner(st, fd, ctladdr, ca);
    if ((e->e_flags & EV_VERIFYONLY) != 0) {
        ctladdr->ad_flags |= QCHECKED;
        e->e_rcptcount++;
        xfclose(fp, "include", path);
        return 0;
    }
    if ((st.st_mode & S_IWOTH) != 0)
        ctladdr->ad_flags |= QRISKY;

    // READING: every line is a list of addresses one level deeper.
    char *oldfilename = FileName;
    int oldlinenumber = LineNumber;
    char *oldto = e->e_curaddr;
    FileName = const_cast<char *>(path);
    LineNumber = 0;
    ctladdr->ad_flags &= ~QSELFMEMBER;
    int nincludes = 0;
    char buf[MAXLINE];
    bool cut;
    bool timedout = false;
    time_t deadline = curtime() + IncludeReadTimeout;
    while (readline(buf, sizeof buf, fp, &cut)) {
        LineNumber++;
        checkstop();
        if (IncludeReadTimeout > 0 && curtime() > deadline) {
            timedout = true;
            break;
        }
        if (buf[0] == '\0' || buf[0] == '#')
            continue;
        if (cut) {
            // never a recipient from the piece of an address before the cut
            e->e_curaddr = nullptr;
            usrerr("554 line too long");
            dropcutaddress(buf);
            if (buf[0] == '\0')
                continue;
        }
        e->e_curaddr = nullptr;
        message("%s to %s", forwarding ? "forwarding" : "sending", buf);
        if (forwarding && LogLevel > 9)
            syslog(LOG_INFO, "%s: forward %.200s => %.200s", queueidof(e),
                   orempty(ctladdr->ad_paddr), buf);
        AliasLevel++;
        nincludes += sendtolist(buf, ctladdr, sendq, e);
        AliasLevel--;
    }
    if (ferror(fp) && tTd(27, 3))
        printf("include: read error: %s\n", errstring(errno));

    if (nincludes > 0 && (ctladdr->ad_flags & QSELFMEMBER) == 0) {
        if (tTd(27, 5)) {
            printf("include: QDONTSEND ");
            printaddr(ctladdr, false);
        }
        ctladdr->ad_flags |= QDONTSEND;
    }
    xfclose(fp, "include", path);
    FileName = oldfilename;
    LineNumber = oldlinenumber;
    e->e_curaddr = oldto;
    if (timedout) {
        ctladdr->ad_flags |= QDEFERRED;
        usrerr("451 read timeout on %s", shortenstring(path, MAXSHORTSTR));
        return ERR_OPENTIMEOUT;
    }
    return 0;
}
