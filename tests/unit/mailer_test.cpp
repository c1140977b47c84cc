// mailer_test.cpp - running mailers and writing messages: recipients batched
// into one invocation or not by flag m, the argument vector's limits, the
// recipient text limit, the size limit and the expensive mailer that is only
// queued, the statuses of a mailer that fails or is killed, the environment a
// mailer gets; the "From " line and the body escapes through a memory stream;
// delivery into files with its refusals and its cut-back after a failed write.
#include "cf_fixture.h"
#include "inchild.h"
#include "readfile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "config/macro.h"
#include "delivery/deliver.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

namespace {

using cftest::ConfigTest;


// The mailer program of the cases: it appends its arguments to "args",
// keeps its environment in "env" and its input in "in", and exits with the
// status in the file "exit" (or is killed when "kill" exists).
const char MailerScript[] =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\"\n"
    "echo \"$*\" >> args\n"
    "tr '\\000' '\\n' < /proc/$$/environ > env\n"
    "cat >> in\n"
    "test -f kill && kill -9 $$\n"
    "test -f exit && exit $(cat exit)\n"
    "exit 0\n";

// Mailers that keep this process's user (flag S), batching (local) or not
// (one), with a size limit, expensive, and with 36 template elements before $u.
std::string mailerconfig(const std::string &dir) {
    std::string longargs;
    for (int i = 1; i <= 36; i++)
        longargs += " a" + std::to_string(i);
    const std::string p = "P=" + dir + "/mailer";
    return "V2\n"
           "Do.:%@!^/[]\n"
           "Mlocal, " + p + ", F=lsmS, A=mailer -d $u\n"
           "Mone, " + p + ", F=lsS, A=mailer -d $u\n"
           "Mbig, " + p + ", F=lsmS, M=10, A=mailer $u\n"
           "Mexp, " + p + ", F=lsmSe, A=mailer $u\n"
           "Mlong, " + p + ", F=lsmS, A=mailer" + longargs + " $u\n"
           "Mtail, " + p + ", F=lsmS, A=mailer $u end\n"
           "S3\n"
           "S0\n"
           "R$+\t$#local $: $1\n";
}

// A queue id, a sender, a data file and the mailer program in the case's
// directory.
class MailerRunTest : public ConfigTest {
protected:
    std::string config() const override { return mailerconfig(dir); }

    char qid[8] = "AB12345";
    char me[3] = "me";
    std::deque<Address> addrs;
    std::deque<std::string> texts;
    std::string datafile;
    SavedGlobals saved{NoConnect, Verbose, CheckpointInterval, FileMode, DefUid, DefGid, DefUser};

    void SetUp() override {
        ConfigTest::SetUp();
        if (HasFatalFailure())
            return;
        writefile(path("mailer"), MailerScript, 0755);
        datafile = path("dfAB12345");
        writefile(datafile, "hello\n");
        env.e_queueid = qid;
        env.e_created = curtime();
        env.e_datafile = datafile.data();
        env.e_size = 6;
        env.e_from.ad_paddr = env.e_from.ad_user = me;
        env.e_from.ad_host = texts.emplace_back().data();
        env.e_from.ad_mailer = LocalMailer;
        env.e_from.ad_flags = QDONTSEND;
        env.e_headerwriter = putheader;
        env.e_bodywriter = putbody;
        CheckpointInterval = 10;
    }

    void TearDown() override {
        if (env.e_datafp != nullptr)
            fclose(env.e_datafp);
        env.e_datafp = nullptr;
        free(env.e_statustext);
        saved.restore();
        ConfigTest::TearDown();
    }

    // rcpt - a recipient of mailer m appended to the envelope's list
    Address *rcpt(const std::string &user, const char *m, uint16_t flags = 0) {
        Address &a = addrs.emplace_back();
        a.ad_user = a.ad_paddr = texts.emplace_back(user).data();
        a.ad_host = texts.emplace_back().data();
        a.ad_mailer = findmailer(m);
        a.ad_flags = flags;
        Address **tail = &env.e_rcptlist;
        while (*tail != nullptr)
            tail = &(*tail)->ad_next;
        *tail = &a;
        return &a;
    }

    // runs - the argument lines the mailer program recorded
    std::vector<std::string> runs() {
        std::vector<std::string> lines;
        std::istringstream in(readfile(path("args")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // reported - what the terminal and the transcript got since the last call
    std::string reported() { return output() + transcript(); }

    // deliverall - deliver every recipient as the per-envelope step does
    void deliverall() {
        for (Address *q = env.e_rcptlist; q != nullptr; q = q->ad_next)
            if ((q->ad_flags & (QDONTSEND | QFAILED)) == 0)
                (void)deliver(&env, q);
    }
};

// --- Batching -------------------------------------------------------------------

// Flag m gives all recipients to one invocation; without it each gets its
// own.  The program gets the message with the header-body separator and
// the body, and everyone is delivered.
TEST_F(MailerRunTest, FlagMBatchesRecipients) {
    struct Case {
        const char *mailer;
        std::vector<std::string> runs;
    } cases[] = {
        {"local", {"-d ann bob cid"}},
        {"one", {"-d ann", "-d bob", "-d cid"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mailer);
        unlink(path("args").c_str());
        unlink(path("in").c_str());
        env.e_rcptlist = nullptr;
        for (const char *u : {"ann", "bob", "cid"})
            rcpt(u, c.mailer);
        deliverall();
        EXPECT_EQ(runs(), c.runs);
        for (Address *q = env.e_rcptlist; q != nullptr; q = q->ad_next)
            EXPECT_EQ(q->ad_flags & (QDELIVERED | QFAILED | QDEFERRED), QDELIVERED);
        EXPECT_EQ(ExitStat, EX_OK);
        std::string once = "From me  \n\nhello\n";  // the default "From " line, no headers
        std::string in;
        for (size_t i = 0; i < c.runs.size(); i++)
            in += once;
        EXPECT_EQ(readfile(path("in")), in);
        EXPECT_EQ(macvalue('g', &env), nullptr);
        EXPECT_EQ(env.e_curaddr, nullptr);
    }
}

// Elements that fill 37 entries before $u abandon the call with -1 and mark
// no recipient; elements after $u follow the recipients.
TEST_F(MailerRunTest, ArgumentVectorLimits) {
    Address *a = rcpt("ann", "long");
    EXPECT_EQ(deliver(&env, a), -1);
    std::string text = reported();
    EXPECT_NE(text.find("554 Too many parameters to mailer before $u"), std::string::npos) << text;
    EXPECT_EQ(a->ad_flags, 0);
    EXPECT_EQ(runs(), std::vector<std::string>{});

    env.e_rcptlist = nullptr;
    rcpt("ann", "tail");
    rcpt("bob", "tail");
    deliverall();
    EXPECT_EQ(runs(), std::vector<std::string>{"ann bob end"});
}

// A recipient text that would pass 768 bytes ends the batch; the next call
// takes the rest.
TEST_F(MailerRunTest, RecipientTextLimit) {
    std::vector<std::string> names;
    for (char c = 'a'; c <= 'e'; c++)
        names.push_back(std::string(200, c));
    for (const std::string &n : names)
        rcpt(n, "local");
    deliverall();
    EXPECT_EQ(runs(), (std::vector<std::string>{"-d " + names[0] + " " + names[1] + " " + names[2],
                                                "-d " + names[3] + " " + names[4]}));
}

// A message over the mailer's M= limit is refused for each recipient and no
// mailer is run; an expensive mailer with NoConnect only queues.
TEST_F(MailerRunTest, SizeLimitAndExpensiveMailer) {
    Address *a = rcpt("ann", "big");
    env.e_size = 100;
    EXPECT_EQ(deliver(&env, a), EX_OK);
    std::string text = reported();
    EXPECT_NE(text.find("552 ann... Message is too large; 10 bytes max"), std::string::npos) << text;
    EXPECT_EQ(runs(), std::vector<std::string>{});

    env.e_rcptlist = nullptr;
    NoConnect = true;
    Address *b = rcpt("bob", "exp");
    Address *c = rcpt("cid", "exp");
    EXPECT_EQ(deliver(&env, b), EX_OK);
    EXPECT_NE(b->ad_flags & QDEFERRED, 0);
    EXPECT_NE(c->ad_flags & QDEFERRED, 0);
    EXPECT_EQ(runs(), std::vector<std::string>{});
}

// --- Statuses and the child ----------------------------------------------------------

// The mailer's exit code is the status of the whole batch; a killed mailer
// counts as temporary and its arguments go into the transcript.
TEST_F(MailerRunTest, MailerStatuses) {
    struct Case {
        const char *exitcode;  // null: killed
        int stat;
        uint16_t flag;
        const char *text;
    } cases[] = {
        {"67", EX_NOUSER, QFAILED, "550 ann,bob... User unknown"},
        {"69", EX_UNAVAILABLE, QFAILED, "554 ann,bob... Service unavailable"},
        {"75", EX_TEMPFAIL, QDEFERRED, "ann,bob... Deferred"},
        {nullptr, EX_TEMPFAIL, QDEFERRED, "451 mailer local died with signal 11"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exitcode != nullptr ? c.exitcode : "killed");
        unlink(path("kill").c_str());
        if (c.exitcode != nullptr)
            writefile(path("exit"), c.exitcode);
        else
            writefile(path("kill"), "");
        env.e_rcptlist = nullptr;
        Address *a = rcpt("ann", "local");
        Address *b = rcpt("bob", "local");
        EXPECT_EQ(deliver(&env, a), c.stat);
        EXPECT_EQ(a->ad_flags & (QFAILED | QDEFERRED | QDELIVERED), c.flag);
        EXPECT_EQ(b->ad_flags & (QFAILED | QDEFERRED | QDELIVERED), c.flag);
        std::string all = reported();
        EXPECT_NE(all.find(c.text), std::string::npos) << all;
        if (c.exitcode == nullptr) {
            EXPECT_NE(all.find("Arguments: mailer -d ann bob\n"), std::string::npos) << all;
        }
    }
}

// A mailer gets AGENT=quorvane and this program's TZ, ISP and SYSTYPE
// entries, and nothing else.
TEST_F(MailerRunTest, MailerEnvironment) {
    std::vector<std::string> saved;
    for (char **ep = environ; *ep != nullptr; ep++)
        saved.emplace_back(*ep);
    ASSERT_EQ(checkinchild([&] {
                  clearenv();
                  setenv("HOME", "/root", 1);
                  setenv("TZ", "Europe/Vienna", 1);
                  setenv("PATH", "/bin", 1);
                  setenv("SYSTYPE", "bsd", 1);
                  setenv("ISP", "x", 1);
                  setenv("TZX", "no", 1);
                  rcpt("ann", "local");
                  deliverall();
                  std::string env = readfile(path("env"));
                  EXPECT_EQ(env, "AGENT=quorvane\nTZ=Europe/Vienna\nSYSTYPE=bsd\nISP=x\n");
              }),
              0);
}

// --- The "From " line and the body ----------------------------------------------------

// Output of one writer call through a memory stream and mailer m.
std::string written(MailerDef *m, const std::function<void(Mci *)> &write) {
    char *data = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&data, &size);
    Mci mci{};
    mci.mci_out = fp;
    mci.mci_mailer = m;
    write(&mci);
    fclose(fp);
    std::string s(data, size);
    free(data);
    return s;
}

// The body escapes: ">From " for flag E, a blank before the separator line,
// an empty line at the end for flag b when the body does not end with one,
// and a long line that stays one line.
TEST_F(MailerRunTest, BodyEscapes) {
    const std::string longline(5000, 'x');
    struct Case {
        const char *flags;
        const char *separator;
        std::string body;
        std::string out;
    } cases[] = {
        {"", nullptr, "From me\nFrom: x\n", "From me\nFrom: x\n"},
        {"E", nullptr, "From me\nFrom: x\n>From y\n", ">From me\nFrom: x\n>From y\n"},
        {"", "BND", "--BND\n--BND--\n--OTHER\n", " --BND\n --BND--\n--OTHER\n"},
        {"b", nullptr, "text\n", "text\n\n"},
        {"b", nullptr, "text\n\n", "text\n\n"},
        {"b", nullptr, "", ""},
        {"", nullptr, "no newline", "no newline\n"},
        {"", nullptr, longline + "\nend\n", longline + "\nend\n"},
    };
    MailerDef m{};
    char name[] = "test";
    m.md_name = name;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.flags) + ":" + c.body.substr(0, 20));
        m.md_flags = Bitmap{};
        for (const char *f = c.flags; *f != '\0'; f++)
            setbitn(*f, m.md_flags);
        writefile(datafile, c.body);
        if (env.e_datafp != nullptr)
            fclose(env.e_datafp);
        env.e_datafp = nullptr;
        EXPECT_EQ(written(&m, [&](Mci *mci) { putbody(mci, &env, c.separator); }), c.out);
    }

    // No data file at all: the placeholder line.
    fclose(env.e_datafp);
    env.e_datafp = nullptr;
    env.e_datafile = nullptr;
    EXPECT_EQ(written(&m, [&](Mci *mci) { putbody(mci, &env, nullptr); }),
              "<<< No Message Collected >>>\n");
}

// The "From " line: the l macro, nothing for flag n, the UUCP form for flag
// U with a "!" in the sender, and a report without one.
TEST_F(MailerRunTest, FromLine) {
    define('l', "From \201g \201d", &env);
    define('d', "Thu Dec 24 10:00:00 2026", &env);
    define('g', "h!u", &env);
    MailerDef m{};
    char name[] = "test";
    m.md_name = name;
    EXPECT_EQ(written(&m, [&](Mci *mci) { putfromline(mci, &env); }),
              "From h!u Thu Dec 24 10:00:00 2026\n");
    setbitn('U', m.md_flags);
    EXPECT_EQ(written(&m, [&](Mci *mci) { putfromline(mci, &env); }),
              "From u  Thu Dec 24 10:00:00 2026 remote from h\n");
    define('g', "plain", &env);
    EXPECT_EQ(written(&m, [&](Mci *mci) { putfromline(mci, &env); }),
              "From plain Thu Dec 24 10:00:00 2026\n");
    std::string text = reported();
    EXPECT_NE(text.find("554 No ! in UUCP From address! (plain given)"), std::string::npos) << text;
    setbitn('n', m.md_flags);
    EXPECT_EQ(written(&m, [&](Mci *mci) { putfromline(mci, &env); }), "");
}

// --- Files -------------------------------------------------------------------------------

// A new file is created with the file mode and gets the "From " line, the
// headers, an empty line, the body and a final empty line; a second message
// is appended; an executable file is refused and left alone.
TEST_F(MailerRunTest, MailfileWritesAndRefuses) {
    FileMode = 0640;
    DefUid = geteuid();
    DefGid = getegid();
    const std::string file = path("box");
    EXPECT_EQ(mailfile(file.c_str(), nullptr, &env), EX_OK);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u & ~OldUmask);
    EXPECT_EQ(readfile(file), "From   \n\nhello\n\n");  // the default "From " line
    EXPECT_EQ(mailfile(file.c_str(), nullptr, &env), EX_OK);
    EXPECT_EQ(readfile(file), "From   \n\nhello\n\nFrom   \n\nhello\n\n");

    const std::string prog = path("prog");
    writefile(prog, "keep\n", 0755);
    EXPECT_EQ(mailfile(prog.c_str(), nullptr, &env), EX_CANTCREAT);
    EXPECT_EQ(readfile(prog), "keep\n");
}

// A write that fails part-way (the file size limit here) cuts the file back
// to its length before the message: it never holds half a message.
TEST_F(MailerRunTest, MailfileCutsBackAfterAFailedWrite) {
    DefUid = geteuid();
    DefGid = getegid();
    const std::string file = path("box");
    writefile(file, "old message\n", 0600);
    writefile(datafile, std::string(200000, 'x') + "\n");
    env.e_size = 200001;
    ASSERT_EQ(checkinchild([&] {
                  signal(SIGXFSZ, SIG_IGN);
                  struct rlimit rl = {100000, 100000};
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
                  EXPECT_EQ(mailfile(file.c_str(), nullptr, &env), EX_IOERR);
              }),
              0);
    EXPECT_EQ(readfile(file), "old message\n");
}

// Run as root, a file is written as the control address's user.
TEST_F(MailerRunTest, MailfileRunsAsTheControlUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change users";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(datafile.c_str(), 0600), 0);
    Address ctl{};
    char user[] = "nobody";
    ctl.ad_user = user;
    ctl.ad_uid = 65534;
    ctl.ad_gid = 65534;
    ctl.ad_flags = QHAVEUID;
    const std::string file = path("nobodys");
    EXPECT_EQ(mailfile(file.c_str(), &ctl, &env), EX_OK);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(readfile(file), "From   \n\nhello\n\n");  // the default "From " line
}

// --- Marking and signatures -----------------------------------------------------------------

// 71, 74 and 75 defer, 0 changes nothing, every other status fails.
TEST_F(MailerRunTest, MarkfailureAndHostsignature) {
    struct Case {
        int stat;
        uint16_t flags;
    } cases[] = {{EX_OK, 0},           {EX_OSERR, QDEFERRED},  {EX_IOERR, QDEFERRED},
                 {EX_TEMPFAIL, QDEFERRED}, {EX_NOUSER, QFAILED}, {EX_CONFIG, QFAILED},
                 {-1, QFAILED}};
    for (const Case &c : cases) {
        Address a{};
        markfailure(&env, &a, c.stat);
        EXPECT_EQ(a.ad_flags, c.flags) << c.stat;
    }

    // A program mailer signs with the host as given; a network mailer with
    // the lower-cased host, the same string for later calls.
    EXPECT_STREQ(hostsignature(LocalMailer, "Some.Host", &env), "Some.Host");
    MailerDef net{};
    char ipc[] = "[IPC]";
    net.md_path = ipc;
    const char *sig = hostsignature(&net, "A.Example:B.example", &env);
    EXPECT_STREQ(sig, "a.example:b.example");
    EXPECT_EQ(hostsignature(&net, "A.Example:B.example", &env), sig);
}

}  // namespace
