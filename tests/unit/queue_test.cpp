// queue_test.cpp - the control file: what queueup writes for a table of
// envelopes and what readqf gives back from it (sender, recipients with
// their controlling users, error recipients, headers with conditions, the
// flags, priority and creation time); the "C" lines of printctladdr; the
// files readqf sets aside, removes or refuses; ids of processes that
// assign them at the same time.
#include "cf_fixture.h"
#include "inchild.h"
#include "readfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/macro.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "queue/queue.h"
#include "recipients/recipient.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

namespace {

using cftest::ConfigTest;

// The envelopes of the cases, kept with everything they hold for the life
// of the test program, as a queue run keeps its envelope until it ends.
std::vector<Envelope *> *const KeptEnvelopes = new std::vector<Envelope *>;

const char QueueConfig[] =
    "V5\n"
    "Do.:%@!^/[]\n"
    "Mlocal, P=/bin/true, F=lsmP, A=true $u\n"
    "Msmtp, P=[IPC], F=mDFMuX, A=IPC $h\n"
    "S3\n"
    "S0\n"
    "R$+ @ $+\t$#smtp $@ $2 $: $1 @ $2\n"
    "R$+\t$#local $: $1\n";

// The case's directory as the queue directory and working directory.
class QueueTest : public ConfigTest {
protected:
    std::string config() const override { return QueueConfig; }

    int savedcwd = -1;
    SavedGlobals saved{QueueDir, WkTimeFact, FileMode, OpMode, LineNumber, FileName, DefUser};
    std::vector<Envelope *> envs;  // the case's own, also in KeptEnvelopes

    void SetUp() override {
        ConfigTest::SetUp();
        if (HasFatalFailure())
            return;
        savedcwd = open(".", O_RDONLY);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        QueueDir = dir.data();
        WkTimeFact = 90000;
        FileMode = 0600;
    }

    void TearDown() override {
        for (Envelope *e : envs) {
            if (e->e_lockstream != nullptr)
                fclose(e->e_lockstream);
            if (e->e_datafp != nullptr)
                fclose(e->e_datafp);
            if (e->e_transcript != nullptr)
                fclose(e->e_transcript);
        }
        if (savedcwd >= 0) {
            EXPECT_EQ(fchdir(savedcwd), 0);
            close(savedcwd);
        }
        saved.restore();
        ConfigTest::TearDown();
    }

    // envelope - a fresh envelope below the test's own
    Envelope *envelope() {
        Envelope *e = xnew<Envelope>();
        newenvelope(e, &env);
        e->e_transcript = nullptr;
        envs.push_back(e);
        KeptEnvelopes->push_back(e);
        return e;
    }

    // fromme - a fresh envelope, the current one, with the sender "me"
    Envelope *fromme() {
        Envelope *e = envelope();
        CurEnv = e;
        char me[] = "me";
        setsender(me, e, nullptr, true);
        return e;
    }

    // queueone - queue e with the one recipient ann@a.example and an empty
    // data file; the text of its control file
    std::string queueone(Envelope *e) {
        char ann[] = "ann@a.example";
        sendtolist(ann, nullptr, &e->e_rcptlist, e);
        (void)queuename(e, 0);
        e->e_datafile = newstr(queuename(e, 'd'));
        writefile(e->e_datafile, "");
        queueup(e, true, false);
        return readfile(std::string("qf") + e->e_queueid);
    }

    // files - the names in the queue directory but the configuration and
    // the transcripts
    std::set<std::string> files() {
        std::set<std::string> names;
        for (const auto &f : std::filesystem::directory_iterator(".")) {
            std::string name = f.path().filename();
            // Not the configuration, the transcripts or the queue's flush state.
            if (name != "cf" && name.rfind("xf", 0) != 0 && name[0] != '.')
                names.insert(name);
        }
        return names;
    }
};

// addrlist - the address texts of a list
std::vector<std::string> addrlist(const Address *q) {
    std::vector<std::string> v;
    for (; q != nullptr; q = q->ad_next)
        v.emplace_back(q->ad_paddr);
    return v;
}

// --- Writing and reading back ----------------------------------------------

struct RoundTrip {
    const char *name;
    uint32_t flags;                     // EV_WARNED, EV_ERRORREPLY
    const char *bodykind;               // or null
    const char *message;                // e_message, or null
    std::vector<const char *> headers;  // header lines
    std::string qflines;                // the control file but its T line
};

TEST_F(QueueTest, QueueupAndReadqfRoundTrip) {
    const RoundTrip cases[] = {
        {"plain", 0, nullptr, nullptr, {"Subject: hello"},
         "P1234\nDdf$ID\n$rsmtp\n$shost.example\nSsender@other.example\n"
         "Eerrors@other.example\nRann@a.example\nCnobody:list\nRbob@b.example\nRcid@b.example\nC\n"
         "HSubject: hello\n"},
        {"flags, body kind and message", EV_WARNED | EV_ERRORREPLY, "8BITMIME",
         "Deferred:\nconnection refused", {"X-Folded: one\n\ttwo"},
         "P1234\nB8BITMIME\nDdf$ID\nMDeferred: connection refused\nFwr\n$rsmtp\n"
         "$shost.example\nSsender@other.example\nEerrors@other.example\nRann@a.example\n"
         "Cnobody:list\nRbob@b.example\nRcid@b.example\nC\nHX-Folded: one\n\ttwo\n"},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        Envelope *e = envelope();
        e->e_priority = 1234;
        e->e_created = 1000000;
        e->e_flags |= c.flags;
        e->e_bodykind = c.bodykind != nullptr ? newstr(c.bodykind) : nullptr;
        e->e_message = c.message != nullptr ? newstr(c.message) : nullptr;
        definecopy('r', "smtp", e);
        definecopy('s', "host.example", e);
        CurEnv = e;
        char sender[] = "sender@other.example";
        setsender(sender, e, nullptr, true);
        (void)queuename(e, 0);
        e->e_datafile = newstr(queuename(e, 'd'));
        writefile(e->e_datafile, "body\n");

        // Recipients: one plain, two under the controlling user nobody (as
        // an include list of nobody's would give them), one done already.
        Address ctl{};
        char ctluser[] = "nobody", ctltext[] = "list";
        ctl.ad_user = ctluser;
        ctl.ad_paddr = ctltext;
        ctl.ad_uid = 65534;
        ctl.ad_gid = 65534;
        ctl.ad_flags = QHAVEUID;
        char ann[] = "ann@a.example", bob[] = "bob@b.example", cid[] = "cid@b.example",
             dan[] = "dan@a.example", errs[] = "errors@other.example";
        sendtolist(ann, nullptr, &e->e_rcptlist, e);
        sendtolist(bob, &ctl, &e->e_rcptlist, e);
        sendtolist(cid, &ctl, &e->e_rcptlist, e);
        sendtolist(dan, nullptr, &e->e_rcptlist, e);
        for (Address *q = e->e_rcptlist; q != nullptr; q = q->ad_next)
            if (strcmp(q->ad_paddr, "dan@a.example") == 0)
                q->ad_flags |= QDELIVERED;
        sendtolist(errs, nullptr, &e->e_errlist, e);
        for (const char *h : c.headers) {
            std::string line = h;
            chompheader(line.data(), false, e);
        }

        queueup(e, true, false);
        EXPECT_NE(e->e_flags & EV_QUEUED, 0u);
        const std::string qf = std::string("qf") + e->e_queueid;
        std::string text = readfile(qf);
        std::string want = c.qflines;
        want.replace(want.find("$ID"), 3, e->e_queueid);
        // The T line is the second one.
        size_t t = text.find("\nT1000000\n");
        ASSERT_NE(t, std::string::npos) << text;
        text.erase(t + 1, 9);
        EXPECT_EQ(text, want);
        EXPECT_EQ(files(), (std::set<std::string>{qf, std::string("df") + e->e_queueid}));

        // Read back into a fresh envelope.
        Envelope *r = envelope();
        r->e_queueid = newstr(e->e_queueid);
        CurEnv = r;
        ASSERT_TRUE(readqf(r));
        EXPECT_NE(r->e_lockstream, nullptr);
        EXPECT_EQ(r->e_priority, 1234 + 90000);
        EXPECT_EQ(r->e_created, 1000000);
        EXPECT_EQ(r->e_flags & (EV_WARNED | EV_ERRORREPLY), c.flags);
        EXPECT_EQ(r->e_message, nullptr);
        EXPECT_STREQ(r->e_bodykind, c.bodykind);
        EXPECT_STREQ(r->e_from.ad_paddr, "sender@other.example");
        EXPECT_STREQ(macvalue('r', r), "smtp");
        EXPECT_STREQ(macvalue('s', r), "host.example");
        EXPECT_EQ(r->e_size, 5);
        EXPECT_EQ(addrlist(r->e_rcptlist),
                  (std::vector<std::string>{"ann@a.example", "bob@b.example", "cid@b.example"}));
        EXPECT_EQ(addrlist(r->e_errlist), (std::vector<std::string>{"errors@other.example"}));
        for (Address *q = r->e_rcptlist; q != nullptr; q = q->ad_next) {
            Address *ctladdr = getctladdr(q->ad_alias);
            if (strcmp(q->ad_paddr, "ann@a.example") == 0) {
                EXPECT_EQ(ctladdr, nullptr);
            } else {
                ASSERT_NE(ctladdr, nullptr) << q->ad_paddr;
                EXPECT_EQ(ctladdr->ad_uid, 65534) << q->ad_paddr;
                EXPECT_STREQ(ctladdr->ad_user, "nobody");
                EXPECT_STREQ(ctladdr->ad_paddr, "list");
            }
        }
        ASSERT_NE(r->e_headers, nullptr);
        EXPECT_STREQ(hvalue(c.headers[0] == std::string("Subject: hello") ? "subject" : "x-folded",
                            r),
                     c.headers[0] == std::string("Subject: hello") ? "hello" : "one\n\ttwo");

        // Written again (as a queue run does), the file is replaced whole.
        r->e_flags |= EV_QUEUED;
        queueup(r, true, false);
        EXPECT_EQ(files(), (std::set<std::string>{qf, std::string("df") + e->e_queueid}));
        std::filesystem::remove(qf);
        std::filesystem::remove(std::string("df") + e->e_queueid);
    }
}

// Header conditions are kept as "?letters?"; a configured header is written
// expanded, and left out when it expands to nothing; a suppressed one is
// not written.
TEST_F(QueueTest, HeaderConditionsAndConfiguredHeaders) {
    Envelope *e = fromme();
    definecopy('q', "queued-value", e);
    std::string conditional = "?PD?Return-Path: <me>";
    std::string configured = "X-Configured: \201q";
    std::string empty = "X-Empty: \201w\201w";
    chompheader(conditional.data(), true, e);
    chompheader(configured.data(), true, e);
    define('w', "", e);
    chompheader(empty.data(), true, e);
    std::string text = queueone(e);
    EXPECT_NE(text.find("\nH?DP?Return-Path: <me>\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nHX-Configured: queued-value\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Empty"), std::string::npos) << text;

    Envelope *r = envelope();
    r->e_queueid = newstr(e->e_queueid);
    CurEnv = r;
    ASSERT_TRUE(readqf(r));
    bool found = false;
    for (HeaderEntry *h = r->e_headers; h != nullptr; h = h->hd_next) {
        if (strcmp(h->hd_name, "Return-Path") != 0)
            continue;
        found = true;
        EXPECT_NE(h->hd_flags & HI_HASCOND, 0);
        EXPECT_TRUE(bitnset('P', h->hd_mailerflags));
        EXPECT_TRUE(bitnset('D', h->hd_mailerflags));
    }
    EXPECT_TRUE(found);
}

// Outside text never starts a control line of its own: a newline in the
// sender, a recipient or a macro becomes a blank, and a header line that
// does not begin with a blank stays a continuation.
TEST_F(QueueTest, NewlinesCannotMakeControlLines) {
    Envelope *e = fromme();
    definecopy('s', "host\nRvictim", e);
    HeaderEntry *h = xnew<HeaderEntry>();
    h->hd_name = newstr("X-Injected");
    h->hd_value = newstr("one\nRvictim\n\tthree");
    e->e_headers = h;
    std::string text = queueone(e);
    EXPECT_NE(text.find("\n$shost Rvictim\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nHX-Injected: one\n\tRvictim\n\tthree\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nRvictim"), std::string::npos) << text;
}

// A new message's control file is written into the one that reserves its
// id, and a queued message's written again goes through a temporary file;
// one left by a process that ended while writing it (nobody holds its lock)
// is replaced at once, not waited for.
TEST_F(QueueTest, StaleTemporaryFileIsReplaced) {
    Envelope *e = fromme();
    (void)queueone(e);
    const std::string qf = std::string("qf") + e->e_queueid;
    const std::string tf = std::string("tf") + e->e_queueid;
    EXPECT_EQ(files(), (std::set<std::string>{qf, std::string("df") + e->e_queueid}));
    EXPECT_EQ(readfile(qf).substr(0, 2), "P0");

    writefile(tf, "P1\nT2\nhalf a cont", 0600);
    e->e_priority = 7;
    const time_t start = time(nullptr);
    queueup(e, true, false);
    EXPECT_LE(time(nullptr) - start, 1);
    EXPECT_EQ(files(), (std::set<std::string>{qf, std::string("df") + e->e_queueid}));
    EXPECT_EQ(readfile(qf).substr(0, 3), "P7\n");
    EXPECT_NE(readfile(qf).find("\nRann@a.example\n"), std::string::npos);
}

// Spare queue files made ahead are taken by the children in turn, each the
// first one still untouched: a file one child named is never given to the
// next, not even once it was removed again, and a grandchild takes none.
TEST_F(QueueTest, SpareFilesAreTakenOnce) {
    preparequeuefiles();
    std::vector<std::string> ids;
    for (int child = 0; child < 4; child++) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            if (child == 3) {
                forgetqueuefiles();  // as in a child's own child
                if (fork() != 0) {
                    int st;
                    wait(&st);
                    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
                }
            }
            Envelope *e = fromme();
            char ann[] = "ann@a.example";
            sendtolist(ann, nullptr, &e->e_rcptlist, e);
            e->e_datafile = newstr(queuename(e, 'd'));
            FILE *df = opendatafile(e->e_datafile);
            if (df == nullptr || fprintf(df, "body %d\n", child) < 0 || fclose(df) != 0)
                _exit(1);
            queueup(e, true, false);
            std::string id = e->e_queueid;
            _exit(write(p[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
        }
        close(p[1]);
        char buf[64] = {};
        ssize_t n = read(p[0], buf, sizeof buf - 1);
        close(p[0]);
        int st;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        ASSERT_GT(n, 0);
        ids.emplace_back(buf, static_cast<size_t>(n));
        if (child == 0) {  // delivered at once: its files go
            ASSERT_EQ(unlink(("qf" + ids[0]).c_str()), 0);
            ASSERT_EQ(unlink(("df" + ids[0]).c_str()), 0);
            ids.clear();
        }
        preparequeuefiles();
    }
    std::set<ino_t> inodes;
    for (const std::string &id : ids) {
        struct stat st;
        for (const char *letter : {"qf", "df"}) {
            ASSERT_EQ(stat((letter + id).c_str(), &st), 0) << letter << id;
            EXPECT_EQ(st.st_nlink, 1u);
            inodes.insert(st.st_ino);
        }
        EXPECT_EQ(readfile("df" + id), "body " + std::to_string(&id - ids.data() + 1) + "\n");
        const std::string text = readfile("qf" + id);
        EXPECT_EQ(text.rfind("P", 0), 0u) << text;
        EXPECT_EQ(text.find("\nRann@a.example\n"), text.rfind("\nRann@a.example\n")) << text;
        EXPECT_NE(text.find("\nRann@a.example\n"), std::string::npos) << text;
    }
    EXPECT_EQ(inodes.size(), 2 * ids.size());
    forgetqueuefiles();
}

// A control file still marked unfinished was left by a process that ended
// while queueing a message it never accepted: a reader removes it and its
// data file.
TEST_F(QueueTest, UnfinishedControlFileIsRemoved) {
    Envelope *e = fromme();
    (void)queuename(e, 0);
    const std::string id = e->e_queueid;
    writefile("qf" + id, std::string(1, QF_UNFINISHED) + "0\nT2\nDdf" + id + "\nS<me>\nRann\n", 0600);
    writefile("df" + id, "body\n", 0600);
    unlockqueue(e);
    Envelope *r = envelope();
    r->e_queueid = newstr(id.c_str());
    EXPECT_FALSE(readqf(r));
    EXPECT_EQ(files(), std::set<std::string>{});
}

// --- Controlling users -------------------------------------------------------

// A "C" line before each change of controlling user, none for a repeat, a
// bare "C" to end one; an address without a parent ends it too.
TEST_F(QueueTest, PrintctladdrLines) {
    Address nobody{}, root{}, plain{}, a1{}, a2{}, a3{}, a4{};
    char nobodyname[] = "nobody", list1[] = "list1", list2[] = "list2", rootname[] = "root";
    nobody.ad_user = nobodyname;
    nobody.ad_paddr = list1;
    nobody.ad_uid = 65534;
    nobody.ad_flags = QHAVEUID;
    root.ad_user = rootname;
    root.ad_paddr = list2;
    root.ad_uid = 0;
    root.ad_flags = QHAVEUID;
    char x[] = "x";
    for (Address *a : {&plain, &a1, &a2, &a3, &a4})
        a->ad_paddr = x;
    a1.ad_alias = &nobody;
    a2.ad_alias = &nobody;
    a3.ad_alias = &root;

    char *data = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&data, &size);
    printctladdr(nullptr, nullptr);
    printctladdr(&a1, fp);
    printctladdr(&a2, fp);  // same user and parent: nothing
    printctladdr(&a3, fp);  // uid 0: no user name
    printctladdr(&plain, fp);
    printctladdr(&plain, fp);
    fclose(fp);
    EXPECT_EQ(std::string(data, size), "Cnobody:list1\nC:list2\nC\n");
    free(data);
}

// freeaddr - release an address made by setctluser
void freeaddr(Address *a) {
    free(a->ad_user);
    free(a->ad_paddr);
    free(a->ad_home);
    free(a);
}

// A text of user and address gives a controlling address: a known user's
// ids and home, else the default user; an empty text gives none.
TEST_F(QueueTest, SetctluserTexts) {
    EXPECT_EQ(setctluser(""), nullptr);
    Address *a = setctluser("root:/etc/aliases");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->ad_user, "root");
    EXPECT_STREQ(a->ad_paddr, "/etc/aliases");
    EXPECT_EQ(a->ad_uid, 0);
    EXPECT_NE(a->ad_flags & QHAVEUID, 0);
    EXPECT_NE(a->ad_flags & QORIGINAL, 0);
    EXPECT_EQ(a->ad_mailer, LocalMailer);
    char def[] = "daemon";
    DefUser = def;
    Address *b = setctluser("no-such-user-here:list");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->ad_user, "daemon");
    EXPECT_EQ(b->ad_flags & QHAVEUID, 0);
    Address *c = setctluser("root");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->ad_paddr, "root");
    for (Address *x : {a, b, c})
        freeaddr(x);
}

// --- Files readqf does not take -------------------------------------------------

// A bad line (a data file other than the message's own among them) is
// reported and the file set aside as "Qf"; an empty file (an
// id that was only reserved) is removed; a missing one is not reported; a
// file owned by someone else is set aside.
TEST_F(QueueTest, ReadqfRefusals) {
    struct Case {
        const char *name;
        const char *text;
        bool otherowner;
        std::set<std::string> after;
        const char *report;
    } cases[] = {
        {"bad line", "P1\nT2\nXwhat\n", false, {"QfZZZ00001"},
         "readqf: qfZZZ00001: line 3: bad line \"Xwhat\""},
        {"a data file not its own", "P1\nT2\nD/etc/shadow\n", false, {"QfZZZ00001"},
         "readqf: qfZZZ00001: line 3: bad line \"D/etc/shadow\""},
        {"empty", "", false, {}, nullptr},
        {"missing", nullptr, false, {}, nullptr},
        {"someone else's", "P1\n", true, {"QfZZZ00001"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherowner && geteuid() != 0)
            continue;
        if (c.text != nullptr)
            writefile("qfZZZ00001", c.text, 0600);
        if (c.otherowner) {
            ASSERT_EQ(chown("qfZZZ00001", 65534, 65534), 0);
        }
        Envelope *e = envelope();
        char id[] = "ZZZ00001";
        e->e_queueid = id;
        CurEnv = e;
        EXPECT_FALSE(readqf(e));
        EXPECT_EQ(e->e_lockstream, nullptr);
        EXPECT_EQ(files(), c.after);
        std::string reported = output() + transcript();
        if (c.report != nullptr) {
            EXPECT_NE(reported.find(c.report), std::string::npos) << reported;
        } else {
            EXPECT_EQ(reported, "");
        }
        e->e_queueid = nullptr;
        for (const std::string &f : files())
            std::filesystem::remove(f);
    }
}

// A control file locked by another process is left to it.
TEST_F(QueueTest, ReadqfLeavesALockedFile) {
    writefile("qfZZZ00002", "P1\nT2\nSme\n", 0600);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("qfZZZ00002", O_RDWR);
        struct flock l = {};
        l.l_type = F_WRLCK;
        char c = fd >= 0 && fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
        const bool told = write(ready[1], &c, 1) == 1;
        _exit(told && read(done[0], &c, 1) == 1 ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    Envelope *e = envelope();
    char id[] = "ZZZ00002";
    e->e_queueid = id;
    CurEnv = e;
    EXPECT_FALSE(readqf(e));
    EXPECT_EQ(write(done[1], "x", 1), 1);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(files(), std::set<std::string>{"qfZZZ00002"});
    e->e_queueid = nullptr;
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

// --- Ids -------------------------------------------------------------------------

// Processes assigning ids at the same time never share one, and an id whose
// control file exists is passed over.
TEST_F(QueueTest, ConcurrentProcessesGetDistinctIds) {
    constexpr int PROCS = 4;
    constexpr int IDS = 50;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    std::vector<pid_t> pids;
    for (int p = 0; p < PROCS; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string ids;
            for (int i = 0; i < IDS; i++) {
                Envelope e{};
                (void)queuename(&e, 0);
                ids += std::string(e.e_queueid) + "\n";
                fclose(e.e_lockstream);
            }
            const bool written = write(fds[1], ids.data(), ids.size()) ==
                                 static_cast<ssize_t>(ids.size());
            _exit(written ? 0 : 1);
        }
        pids.push_back(pid);
    }
    close(fds[1]);
    std::string all = readfd(fds[0]);
    close(fds[0]);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    std::set<std::string> ids;
    size_t count = 0;
    for (size_t from = 0, nl; (nl = all.find('\n', from)) != std::string::npos; from = nl + 1) {
        ids.insert(all.substr(from, nl - from));
        count++;
    }
    EXPECT_EQ(count, static_cast<size_t>(PROCS * IDS));
    EXPECT_EQ(ids.size(), count);
    EXPECT_EQ(files().size(), count);

    // A new process whose first id is taken (a control file left by an
    // earlier process with the same pid) moves on to the next one.
    EXPECT_EQ(checkinchild([&] {
                  time_t now = time(nullptr);
                  struct tm local = {};
                  localtime_r(&now, &local);
                  char taken[32];
                  snprintf(taken, sizeof taken, "qf%cAA%05d", 'A' + local.tm_hour,
                           static_cast<int>(getpid()));
                  writefile(taken, "P1\n", 0600);
                  Envelope probe{};
                  (void)queuename(&probe, 0);
                  EXPECT_EQ(std::string(probe.e_queueid), std::string(taken + 2, 1) + "AB" +
                                                              std::string(taken + 5));
                  fclose(probe.e_lockstream);
              }),
              0);
}

// The work list: of 1005 control files, the 1000 of smallest priority, in
// priority order; the count says all 1005.
TEST_F(QueueTest, OrderqKeepsTheSmallestPriorities) {
    constexpr int files = 1005;
    for (int i = 0; i < files; i++) {
        char name[32];
        snprintf(name, sizeof name, "qfAA%05d", i);
        FILE *fp = fopen(name, "w");
        ASSERT_NE(fp, nullptr);
        fprintf(fp, "P%d\nT1\nS<me>\nR<you>\n", (files - i) * 10);
        fclose(fp);
    }
    EXPECT_EQ(orderq(true), files);
    std::vector<long> got;
    for (WorkItem *w = WorkQ; w != nullptr; w = w->wi_next)
        got.push_back(w->wi_priority);
    ASSERT_EQ(got.size(), 1000u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], static_cast<long>(i + 1) * 10) << i;
}

}  // namespace
