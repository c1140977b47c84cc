// deliver_test.cpp - delivery results and the verify mode of the delivery
// driver: the status texts of giveresponse with the error number and the
// resolver error, the envelope's error message and the exit status they
// leave, the layout of the delivery log line with its cuts and its split
// recipient list, and sendall in mode v over recipient lists built by hand:
// excluded and bad recipients, sender removal, the hop limit, mailing-list
// owners splitting the message, and an SMTP server's message with fatal
// errors.
#include "cf_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <netdb.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "delivery/deliver.h"
#include "message/headers.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "smtp/daemon.h"
#include "runtime/util.h"
#include "readfile.h"
#include "syslogcatch.h"

namespace {

using cftest::ConfigTest;

// Mailers local (which reads and drops the message), count (one recipient
// per run, as this process's user, which notes how many recipients the
// control file names) and smtp; an address with "@" goes to smtp.
const char DeliverConfig[] =
    "V2\n"
    "Do.:%@!^/[]\n"
    "Mlocal, P=/bin/sh, F=lsmu, A=sh -c cat>/dev/null $u\n"
    "Mcount, P=/bin/sh, F=lsuS, A=sh count.sh $u\n"
    "Msmtp, P=[IPC], F=mDFMuX, E=\\r\\n, A=IPC $h\n"
    "S3\n"
    "R$* < $* > $*\t$2\n"
    "S0\n"
    "R$+ @ $+\t$#smtp $@ $2 $: $1 @ $2\n"
    "R$+\t$#local $: $1\n";


// nodelay - text with the value of its delay pieces replaced by "D"
std::string nodelay(const std::string &text) {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find("delay=", from)) != std::string::npos;) {
        at += 6;
        out += text.substr(from, at - from) + "D";
        from = text.find_first_not_of("0123456789+:", at);
        if (from == std::string::npos)
            from = text.size();
    }
    return out + text.substr(from);
}

// The configuration in force, the current directory a fresh one, the output
// channel caught, and the envelope with a queue id and a local sender.
class DeliverTest : public ConfigTest {
protected:
    std::string config() const override { return DeliverConfig; }

    int savedcwd = -1;
    char qid[8] = "AB12345";
    char me[3] = "me";
    std::deque<Address> addrs;        // recipients built by hand, never moved
    std::deque<std::string> texts;    // their writable texts
    SavedGlobals saveddelivery{CheckpointInterval};

    void SetUp() override {
        ConfigTest::SetUp();
        savedcwd = open(".", O_RDONLY);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        MaxHopCount = 17;
        CheckpointInterval = 10;
        env.e_queueid = qid;
        env.e_created = curtime();
        env.e_from.ad_paddr = env.e_from.ad_user = me;
        env.e_from.ad_host = texts.emplace_back().data();
        env.e_from.ad_mailer = LocalMailer;
        env.e_from.ad_flags = QDONTSEND;
    }

    void TearDown() override {
        for (Envelope *ee = env.e_siblingenv; ee != nullptr;) {
            Envelope *next = ee->e_siblingenv;
            releasesender(ee);
            for (Address *q = ee->e_rcptlist; q != nullptr;) {
                Address *n = q->ad_next;
                free(q);
                q = n;
            }
            free(const_cast<char *>(ee->e_macros[static_cast<int>('i')]));
            free(ee->e_message);
            free(ee);
            ee = next;
        }
        if (env.e_from.ad_paddr != me)
            releasesender(&env);
        free(env.e_statustext);
        Verbose = false;
        h_errno = 0;
        if (savedcwd >= 0) {
            EXPECT_EQ(fchdir(savedcwd), 0);
            close(savedcwd);
        }
        ConfigTest::TearDown();
    }

    // releasesender - free what setsender gave e
    static void releasesender(Envelope *e) {
        std::set<void *> owned = {e->e_from.ad_paddr, e->e_from.ad_user, e->e_from.ad_host,
                                  e->e_from.ad_home, e->e_senderaddr};
        owned.erase(nullptr);
        for (void *p : owned)
            free(p);
        freevector(e->e_senderdomain);
    }

    // keep - a writable copy of s that lives as long as the case
    char *keep(const char *s) { return texts.emplace_back(s).data(); }

    // rcpt - a recipient of mailer m (host "" for none), appended to the
    // envelope's list
    Address *rcpt(const char *user, const char *m, const char *host = "", uint16_t flags = 0,
                  const char *owner = nullptr, Address *parent = nullptr) {
        Address &a = addrs.emplace_back();
        a.ad_user = a.ad_paddr = texts.emplace_back(user).data();
        a.ad_host = texts.emplace_back(host).data();
        a.ad_mailer = findmailer(m);
        a.ad_flags = flags;
        a.ad_owner = owner != nullptr ? texts.emplace_back(owner).data() : nullptr;
        a.ad_alias = parent;
        Address **tail = &env.e_rcptlist;
        while (*tail != nullptr)
            tail = &(*tail)->ad_next;
        *tail = &a;
        return &a;
    }

    // queuefiles - the names of the files in the queue directory but the
    // configuration
    std::vector<std::string> queuefiles() {
        std::vector<std::string> names;
        for (const auto &f : std::filesystem::directory_iterator("."))
            if (f.path().filename() != "cf")
                names.push_back(f.path().filename());
        return names;
    }

    // splits - the split envelopes chained from env, newest first
    std::vector<Envelope *> splits() {
        std::vector<Envelope *> v;
        for (Envelope *ee = env.e_siblingenv; ee != nullptr; ee = ee->e_siblingenv)
            v.push_back(ee);
        return v;
    }
};

// --- giveresponse: status texts ---------------------------------------------

// One status with the error number and the resolver error before the call,
// and the reply line that results (MsgBuf: the code of a progress line is
// 050, of an error the text's own).
struct StatusCase {
    int stat;
    int errnum;
    int herrno;
    const char *line;
};

const StatusCase StatusCases[] = {
    {EX_OK, 0, 0, "050 Sent"},
    {EX_OK, EIO, 0, "050 Sent"},
    {EX_USAGE, 0, 0, "500 Bad usage"},
    {EX_USAGE, EIO, 0, "500 Bad usage"},
    {EX_DATAERR, 0, 0, "501 Data format error"},
    {EX_DATAERR, EIO, 0, "501 Data format error"},
    {EX_NOINPUT, 0, 0, "550 Cannot open input"},
    {EX_NOINPUT, ENOENT, 0, "550 Cannot open input: No such file or directory"},
    {EX_NOUSER, 0, 0, "550 User unknown"},
    {EX_NOUSER, EIO, 0, "550 User unknown"},
    {EX_NOHOST, 0, 0, "550 Host unknown"},
    {EX_NOHOST, EIO, 0, "550 Host unknown"},
    {EX_NOHOST, 0, HOST_NOT_FOUND, "550 Host unknown (Name server: host not found)"},
    {EX_NOHOST, 0, NO_DATA, "550 Host unknown (Name server: no data known)"},
    {EX_UNAVAILABLE, 0, 0, "554 Service unavailable"},
    {EX_UNAVAILABLE, EIO, 0, "554 Service unavailable"},
    {EX_SOFTWARE, 0, 0, "554 Internal error"},
    {EX_SOFTWARE, EIO, 0, "554 Internal error: Input/output error"},
    {EX_OSERR, 0, 0, "451 Operating system error"},
    {EX_OSERR, ENOMEM, 0, "451 Operating system error: Cannot allocate memory"},
    {EX_OSFILE, 0, 0, "554 System file missing"},
    {EX_OSFILE, ENOENT, 0, "554 System file missing: No such file or directory"},
    {EX_CANTCREAT, 0, 0, "550 Can't create output"},
    {EX_CANTCREAT, EACCES, 0, "550 Can't create output: Permission denied"},
    {EX_IOERR, 0, 0, "451 I/O error"},
    {EX_IOERR, EIO, 0, "451 I/O error: Input/output error"},
    {EX_TEMPFAIL, 0, 0, "050 Deferred"},
    {EX_TEMPFAIL, EIO, 0, "050 Deferred: Input/output error"},
    {EX_TEMPFAIL, EIO, TRY_AGAIN, "050 Deferred: Name server: host name lookup failure"},
    {EX_TEMPFAIL, 0, HOST_NOT_FOUND, "050 Deferred"},
    {EX_PROTOCOL, 0, 0, "554 Remote protocol error"},
    {EX_PROTOCOL, EIO, 0, "554 Remote protocol error"},
    {EX_NOPERM, 0, 0, "550 Insufficient permission"},
    {EX_NOPERM, EPERM, 0, "550 Insufficient permission: Operation not permitted"},
    {EX_CONFIG, 0, 0, "554 Local configuration error"},
    {EX_CONFIG, EIO, 0, "554 Local configuration error"},
    {63, 0, 0, "554 unknown mailer error 63"},
    {79, EIO, 0, "554 unknown mailer error 79"},
    {80, 0, 0, "554 unknown mailer error 80"},
};

// Each status shows its text once; failures count as errors, set the exit
// status (a table status as itself, an unknown one as 69) and the error
// message; a success and a deferral leave both alone.  errno and h_errno
// are cleared.
TEST_F(DeliverTest, GiveresponseTexts) {
    Verbose = true;
    for (const StatusCase &c : StatusCases) {
        SCOPED_TRACE("status " + std::to_string(c.stat) + ", errno " + std::to_string(c.errnum) +
                     ", h_errno " + std::to_string(c.herrno));
        ExitStat = EX_OK;
        Errors = 0;
        free(env.e_message);
        env.e_message = nullptr;
        errno = c.errnum;
        h_errno = c.herrno;
        giveresponse(c.stat, LocalMailer, nullptr, nullptr, &env);

        EXPECT_STREQ(MsgBuf, c.line);
        EXPECT_EQ(output(), std::string(c.line + 4) + "\n");
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(h_errno, 0);
        const bool progress = c.stat == EX_OK || c.stat == EX_TEMPFAIL;
        const bool known = c.stat == EX_OK || (c.stat >= EX__BASE && c.stat <= EX__MAX);
        EXPECT_EQ(Errors, progress ? 0 : 2);  // counted here and by usrerr
        EXPECT_EQ(ExitStat, c.stat == EX_TEMPFAIL ? EX_OK : known ? c.stat : EX_UNAVAILABLE);
        if (c.stat == EX_OK)
            EXPECT_EQ(env.e_message, nullptr);
        else
            EXPECT_STREQ(env.e_message, c.line + 4);
    }
}

// The remote server's final text follows "Sent"; a "%" in a failure text
// is printed as it stands, and the current recipient comes first.
TEST_F(DeliverTest, GiveresponseStatusTextAndRecipient) {
    Verbose = true;
    env.e_statustext = newstr("250 2.0.0 ok 100%");
    giveresponse(EX_OK, LocalMailer, nullptr, nullptr, &env);
    EXPECT_STREQ(MsgBuf, "050 Sent (250 2.0.0 ok 100%)");

    env.e_curaddr = keep("joe@x.org");
    errno = 0;
    giveresponse(EX_NOUSER, LocalMailer, nullptr, nullptr, &env);
    EXPECT_STREQ(MsgBuf, "550 joe@x.org... User unknown");
    EXPECT_STREQ(env.e_message, "User unknown");
    EXPECT_EQ(transcript(), "550 joe@x.org... User unknown\n");
}

// The first temporary reason survives later ones and goes to the
// transcript; a permanent failure replaces it.  Exit status: a deferral
// leaves it alone, a success clears a deferral, a failure stays.
TEST_F(DeliverTest, GiveresponseMessageAndExitStatus) {
    Verbose = true;
    errno = ECONNREFUSED;
    giveresponse(EX_TEMPFAIL, nullptr, nullptr, nullptr, &env);
    EXPECT_STREQ(env.e_message, "Deferred: Connection refused");
    EXPECT_EQ(transcript(), "Deferred: Connection refused\n");
    errno = EIO;
    giveresponse(EX_TEMPFAIL, nullptr, nullptr, nullptr, &env);
    EXPECT_STREQ(env.e_message, "Deferred: Connection refused");
    EXPECT_EQ(transcript(), "Deferred: Input/output error\n");
    EXPECT_EQ(ExitStat, EX_OK);

    ExitStat = EX_TEMPFAIL;
    giveresponse(EX_OK, nullptr, nullptr, nullptr, &env);
    EXPECT_EQ(ExitStat, EX_OK);
    EXPECT_STREQ(env.e_message, "Deferred: Connection refused");

    giveresponse(EX_UNAVAILABLE, nullptr, nullptr, nullptr, &env);
    EXPECT_STREQ(env.e_message, "Service unavailable");
    EXPECT_EQ(ExitStat, EX_UNAVAILABLE);
    giveresponse(EX_NOUSER, nullptr, nullptr, nullptr, &env);
    EXPECT_EQ(ExitStat, EX_UNAVAILABLE);
    EXPECT_STREQ(env.e_message, "User unknown");
    giveresponse(EX_TEMPFAIL, nullptr, nullptr, nullptr, &env);
    EXPECT_STREQ(env.e_message, "User unknown");
    giveresponse(EX_OK, nullptr, nullptr, nullptr, &env);
    EXPECT_EQ(ExitStat, EX_UNAVAILABLE);
}

// A success is logged from level 8, a deferral from 9, a failure from 7.
TEST_F(DeliverTest, GiveresponseLogLevels) {
    env.e_curaddr = keep("joe");
    const struct {
        int stat;
        int level;
        const char *line;  // logged at level, not at level - 1
    } cases[] = {
        {EX_OK, 8, "AB12345: to=joe, delay=D, mailer=local, stat=Sent\n"},
        {EX_TEMPFAIL, 9, "AB12345: to=joe, delay=D, mailer=local, stat=Deferred\n"},
        {EX_NOUSER, 7, "AB12345: to=joe, delay=D, mailer=local, stat=User unknown\n"},
        {99, 7, "AB12345: to=joe, delay=D, mailer=local, stat=unknown mailer error 99\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.stat));
        LogLevel = c.level - 1;
        EXPECT_EQ(logged([&] { giveresponse(c.stat, LocalMailer, nullptr, nullptr, &env); }), "");
        LogLevel = c.level;
        EXPECT_EQ(nodelay(logged([&] { giveresponse(c.stat, LocalMailer, nullptr, nullptr, &env); })),
                  c.line);
    }
}

// --- logdelivery: the log line ----------------------------------------------

// Each piece under its condition: control address with its ids, delay,
// mailer, relay from the connection record or from macro h (not for a
// message only queued), the status; no queue id logs as NOQUEUE.
TEST_F(DeliverTest, LogdeliveryPieces) {
    env.e_curaddr = keep("joe, ann");
    env.e_created = curtime() - 7260;
    Address ctl{};
    char ctlname[] = "list-owner";
    ctl.ad_paddr = ctlname;
    char mcihost[] = "mx1.example.org";
    Mci mci{};
    mci.mci_host = mcihost;

    auto line = [&](MailerDef *m, Mci *c, const char *stat, Address *ctladdr) {
        return logged([&] { logdelivery(m, c, stat, ctladdr, &env); });
    };
    const std::string bare = line(nullptr, nullptr, "Sent", nullptr);
    EXPECT_TRUE(bare == "AB12345: to=joe, ann, delay=02:01:00, stat=Sent\n" ||
                bare == "AB12345: to=joe, ann, delay=02:01:01, stat=Sent\n")
        << bare;

    EXPECT_EQ(nodelay(line(LocalMailer, nullptr, "Sent", &ctl)),
              "AB12345: to=joe, ann, ctladdr=list-owner, delay=D, mailer=local, stat=Sent\n");
    ctl.ad_flags = QHAVEUID;
    ctl.ad_uid = 10;
    ctl.ad_gid = 20;
    EXPECT_EQ(nodelay(line(nullptr, nullptr, "Sent", &ctl)),
              "AB12345: to=joe, ann, ctladdr=list-owner (10/20), delay=D, stat=Sent\n");

    define('h', "relay.example.org", &env);
    EXPECT_EQ(nodelay(line(nullptr, nullptr, "Sent", nullptr)),
              "AB12345: to=joe, ann, delay=D, relay=relay.example.org, stat=Sent\n");
    EXPECT_EQ(nodelay(line(nullptr, nullptr, "queued", nullptr)),
              "AB12345: to=joe, ann, delay=D, stat=queued\n");
    // A connection names its host and the address it is connected to.
    SavedGlobals savedaddr{CurHostAddr};
    CurHostAddr = SockAddrAny{};
    CurHostAddr.sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.25", &CurHostAddr.sin.sin_addr);
    EXPECT_EQ(nodelay(line(nullptr, &mci, "queued", nullptr)),
              "AB12345: to=joe, ann, delay=D, relay=mx1.example.org [192.0.2.25], stat=queued\n");
    define('h', "", &env);
    EXPECT_EQ(nodelay(line(nullptr, nullptr, "Sent", nullptr)),
              "AB12345: to=joe, ann, delay=D, stat=Sent\n");

    env.e_queueid = nullptr;
    EXPECT_EQ(nodelay(line(nullptr, nullptr, "Sent", nullptr)),
              "NOQUEUE: to=joe, ann, delay=D, stat=Sent\n");
}

// The control address is shortened to 83 characters and the status to 203;
// a fixed part of 290 characters or more gets "..." after its first 292.
TEST_F(DeliverTest, LogdeliveryCuts) {
    env.e_curaddr = keep("joe");
    const std::string longname(300, 'c');
    Address ctl{};
    ctl.ad_paddr = texts.emplace_back(longname).data();
    const std::string longstat(400, 's');
    const std::string ctlpiece = shortenstring(longname.c_str(), 83);
    const std::string statpiece = shortenstring(longstat.c_str(), 203);
    ASSERT_LE(ctlpiece.size(), 83u);
    ASSERT_LE(statpiece.size(), 203u);
    EXPECT_EQ(nodelay(logged([&] { logdelivery(nullptr, nullptr, longstat.c_str(), &ctl, &env); })),
              "AB12345: to=joe, ctladdr=" + ctlpiece + ", delay=D, stat=" + statpiece + "\n");

    // ", delay=00:00:00, relay=" is 24 characters before the host.
    const struct {
        size_t hostlen;
        bool cut;
    } cases[] = {{265, false}, {266, true}, {268, true}, {269, true}, {600, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("host of " + std::to_string(c.hostlen));
        const std::string host(c.hostlen, 'h');
        define('h', texts.emplace_back(host).data(), &env);
        std::string fixed = ", delay=D, relay=" + host;
        if (c.cut)
            fixed = fixed.substr(0, 292 - 7) + "...";  // "D" stands for 8 characters
        EXPECT_EQ(nodelay(logged([&] { logdelivery(nullptr, nullptr, "Sent", nullptr, &env); })),
                  "AB12345: to=joe" + fixed + ", stat=Sent\n");
    }
}

// A long recipient list goes out in lines that end " [more]" and the fixed
// part; each piece ends after the first comma at or after the room left by
// the fixed part (924 characters in all), and the pieces make up the list.
TEST_F(DeliverTest, LogdeliveryLongRecipientList) {
    std::string list;
    for (int i = 0; i < 300; i++) {
        if (i != 0)
            list += ',';
        list += "user";
        list += std::to_string(i);
        list += "@example.org";
    }
    env.e_curaddr = texts.emplace_back(list).data();
    define('h', "mx.example.org", &env);
    const std::string fixed = ", delay=D, mailer=smtp, relay=mx.example.org, stat=Sent";
    const size_t room = 924 - (fixed.size() + 7);

    const std::string text =
        nodelay(logged([&] { logdelivery(findmailer("smtp"), nullptr, "Sent", nullptr, &env); }));
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_GE(lines.size(), 4u);

    std::string joined;
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE("line " + std::to_string(i));
        const std::string &l = lines[i];
        ASSERT_EQ(l.rfind("AB12345: to=", 0), 0u);
        const bool last = i + 1 == lines.size();
        const std::string tail = (last ? "" : " [more]") + fixed;
        ASSERT_GE(l.size(), tail.size());
        ASSERT_EQ(l.substr(l.size() - tail.size()), tail);
        const std::string piece = l.substr(12, l.size() - 12 - tail.size());
        if (!last) {
            EXPECT_EQ(piece.back(), ',');
            EXPECT_EQ(piece.find(',', room), piece.size() - 1);
        } else {
            EXPECT_LT(piece.size(), room + 20);
        }
        joined += piece;
    }
    EXPECT_EQ(joined, list);
}

// --- sendall in the verify mode ---------------------------------------------

// One line per deliverable recipient, with the host when there is one;
// excluded and bad recipients and the sender get none; nothing is queued.
TEST_F(DeliverTest, VerifyReportsDeliverableRecipients) {
    rcpt("ann", "local");
    rcpt("bob@b.org", "smtp", "b.org");
    rcpt("cid", "local", "", QDONTSEND);
    rcpt("dan", "local", "", QFAILED);
    Address *sender = rcpt("me", "local");
    rcpt("eve", "local");

    sendall(&env, 'v');
    EXPECT_EQ(output(),
              "ann... deliverable: mailer local, user ann\n"
              "bob@b.org... deliverable: mailer smtp, host b.org, user bob@b.org\n"
              "eve... deliverable: mailer local, user eve\n");
    EXPECT_NE(sender->ad_flags & QDONTSEND, 0);
    EXPECT_EQ(queuefiles(), std::vector<std::string>{});
    EXPECT_EQ(transcript(), "");
    EXPECT_EQ(ExitStat, EX_OK);
    EXPECT_FALSE(Verbose);
    EXPECT_NE(env.e_flags & EV_GLOBALERRS, 0u);
    EXPECT_EQ(env.e_siblingenv, nullptr);
    EXPECT_EQ(CurEnv, &env);
}

// With EV_METOO the sender stays a recipient; mode 0 takes the envelope's
// mode.
TEST_F(DeliverTest, VerifyMeTooKeepsTheSender) {
    rcpt("me", "local");
    env.e_flags |= EV_METOO;
    env.e_deliverymode = 'v';
    sendall(&env, 0);
    EXPECT_EQ(output(), "me... deliverable: mailer local, user me\n");
}

// A hop count at the limit is verified; one more is refused with the 554
// text, marked for the postmaster and discarded, and not queued.
TEST_F(DeliverTest, VerifyHopLimit) {
    RealHostName = keep("peer.example.org");
    rcpt("ann", "local");
    env.e_hops = 17;
    sendall(&env, 'v');
    EXPECT_EQ(output(), "ann... deliverable: mailer local, user ann\n");
    EXPECT_EQ(transcript(), "");

    env.e_hops = 18;
    sendall(&env, 'v');
    RealHostName = nullptr;
    const std::string refused = "too many hops 18 (17 max): from me via peer.example.org, to ann\n";
    EXPECT_EQ(output(), refused);
    EXPECT_EQ(transcript(), "554 " + refused);
    EXPECT_EQ(env.e_flags & (EV_PMNOTIFY | EV_FATALERRS | EV_DISCARD),
              EV_PMNOTIFY | EV_FATALERRS | EV_DISCARD);
    EXPECT_EQ(queuefiles(), std::vector<std::string>{});
}

// Recipients A (owner x), B (none) and D (owner y, from its list's record):
// y is split off first, then x; the message keeps B and its sender.  The
// split envelopes are verified newest first, each with its owner as sender
// and errors mailed back; their queue files are gone afterwards.
TEST_F(DeliverTest, VerifySplitsByOwner) {
    LogLevel = 5;
    rcpt("a", "local", "", 0, "owner-x");
    rcpt("b", "local");
    Address *list = rcpt("list", "local", "", QDONTSEND, "owner-y");
    rcpt("d", "local", "", 0, nullptr, list);

    const std::string log = logged([&] { sendall(&env, 'v'); });
    EXPECT_EQ(output(),
              "a... deliverable: mailer local, user a\n"
              "d... deliverable: mailer local, user d\n"
              "b... deliverable: mailer local, user b\n");

    const std::vector<Envelope *> ee = splits();
    ASSERT_EQ(ee.size(), 2u);
    const char *owners[] = {"owner-x", "owner-y"};
    std::string clones;
    for (size_t i = 0; i < ee.size(); i++) {
        SCOPED_TRACE(owners[i]);
        EXPECT_STREQ(ee[i]->e_from.ad_paddr, owners[i]);
        EXPECT_NE(ee[i]->e_from.ad_flags & QDONTSEND, 0);
        EXPECT_EQ(ee[i]->e_errormode, 'm');
        EXPECT_NE(ee[i]->e_flags & EV_SPLIT, 0u);
        EXPECT_EQ(ee[i]->e_transcript, nullptr);
        ASSERT_NE(ee[i]->e_macros[static_cast<int>('i')], nullptr);
        EXPECT_STRNE(ee[i]->e_macros[static_cast<int>('i')], "AB12345");
        clones = std::string(ee[i]->e_macros[static_cast<int>('i')]) + ": clone AB12345, owner=" +
                 owners[i] + "\n" + clones;
    }
    EXPECT_EQ(log, clones);
    EXPECT_STREQ(env.e_from.ad_paddr, "me");
    EXPECT_EQ(env.e_flags & EV_SPLIT, 0u);
    EXPECT_EQ(queuefiles(), std::vector<std::string>{});
}

// Delivered (mode i), each split envelope reads the message through a hard
// link of the data file, which its drop removes again; every recipient is
// delivered, the parent's data file stays for the parent's own drop.
TEST_F(DeliverTest, DeliverySplitsByOwnerWithLinkedDataFiles) {
    writefile(path("dfAB12345"), "body\n");
    std::string datafile = "dfAB12345";
    env.e_datafile = datafile.data();
    env.e_headerwriter = putheader;
    env.e_bodywriter = putbody;
    Address *a = rcpt("a", "local", "", 0, "owner-x");
    Address *b = rcpt("b", "local");
    Address *d = rcpt("d", "local", "", 0, "owner-y");

    sendall(&env, 'i');

    // Each recipient is delivered once, by one of the three envelopes.
    std::vector<Envelope *> all = splits();
    ASSERT_EQ(all.size(), 2u);
    all.push_back(&env);
    std::vector<std::string> delivered;
    for (Envelope *ee : all)
        for (Address *q = ee->e_rcptlist; q != nullptr; q = q->ad_next)
            if ((q->ad_flags & QDELIVERED) != 0)
                delivered.emplace_back(q->ad_paddr);
    EXPECT_EQ(delivered, (std::vector<std::string>{"a", "d", "b"}));
    EXPECT_EQ(a->ad_flags & QDELIVERED, 0);  // the parent left them to the splits
    EXPECT_EQ(d->ad_flags & QDELIVERED, 0);
    EXPECT_NE(b->ad_flags & QDELIVERED, 0);
    EXPECT_EQ(queuefiles(), std::vector<std::string>{"dfAB12345"});
    struct stat st;
    ASSERT_EQ(stat("dfAB12345", &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ExitStat, EX_OK);
    env.e_datafile = nullptr;
    if (env.e_datafp != nullptr)
        fclose(env.e_datafp);
    env.e_datafp = nullptr;
}

// With a checkpoint interval of 10, the control file is written before the
// 11th and the 21st of 25 deliveries, each time naming the recipients not
// yet delivered.
TEST_F(DeliverTest, CheckpointsRewriteTheControlFile) {
    writefile(path("dfAB12345"), "body\n");
    writefile(path("qfAB12345"), "");  // the id's reservation
    writefile(path("count.sh"),
              "cat >/dev/null\ngrep -c '^R' qfAB12345 >>counts\nexit 0\n");
    std::string datafile = "dfAB12345";
    env.e_datafile = datafile.data();
    env.e_headerwriter = putheader;
    env.e_bodywriter = putbody;
    std::vector<std::string> names;
    for (int i = 1; i <= 25; i++)
        names.push_back("user" + std::to_string(i));
    for (const std::string &n : names)
        rcpt(n.c_str(), "count");

    sendall(&env, 'i');
    std::string want;
    for (int i = 1; i <= 25; i++)
        want += i <= 10 ? "0\n" : i <= 20 ? "15\n" : "5\n";
    EXPECT_EQ(readfile(path("counts")), want);
    int delivered = 0;
    for (Address *q = env.e_rcptlist; q != nullptr; q = q->ad_next)
        delivered += (q->ad_flags & QDELIVERED) != 0;
    EXPECT_EQ(delivered, 25);
    env.e_datafile = nullptr;
    if (env.e_lockstream != nullptr)
        fclose(env.e_lockstream);
    env.e_lockstream = nullptr;
    if (env.e_datafp != nullptr)
        fclose(env.e_datafp);
    env.e_datafp = nullptr;
}

// Owners of equal text are one owner; when every deliverable recipient has
// it (excluded recipients do not count), nothing is split and it becomes
// the message's own sender.
TEST_F(DeliverTest, VerifyOneOwnerTakesOver) {
    rcpt("a", "local", "", 0, "owner-x");
    rcpt("b", "local", "", 0, "owner-x");
    rcpt("c", "local", "", QDONTSEND, "owner-z");
    sendall(&env, 'v');
    EXPECT_EQ(output(),
              "a... deliverable: mailer local, user a\n"
              "b... deliverable: mailer local, user b\n");
    EXPECT_EQ(env.e_siblingenv, nullptr);
    EXPECT_STREQ(env.e_from.ad_paddr, "owner-x");
    EXPECT_EQ(env.e_errormode, 'm');
    EXPECT_NE(env.e_flags & EV_SPLIT, 0u);
}

// An owner that is the sender's address is ignored.
TEST_F(DeliverTest, VerifyOwnerEqualToSenderIsIgnored) {
    rcpt("a", "local", "", 0, "me");
    rcpt("b", "local");
    sendall(&env, 'v');
    EXPECT_EQ(output(),
              "a... deliverable: mailer local, user a\n"
              "b... deliverable: mailer local, user b\n");
    EXPECT_EQ(env.e_siblingenv, nullptr);
    EXPECT_EQ(env.e_rcptlist->ad_owner, nullptr);
    EXPECT_STREQ(env.e_from.ad_paddr, "me");
    EXPECT_EQ(env.e_flags & EV_SPLIT, 0u);
}

// An SMTP server drops a message with fatal errors without a word.
TEST_F(DeliverTest, SmtpServerDropsAMessageWithFatalErrors) {
    rcpt("ann", "local");
    OpMode = 's';
    env.e_flags = EV_FATALERRS;
    sendall(&env, 'v');
    OpMode = 'm';
    EXPECT_EQ(output(), "");
    EXPECT_EQ(env.e_flags, EV_FATALERRS | EV_DISCARD);
}

}  // namespace
