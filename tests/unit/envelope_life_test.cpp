// envelope_life_test.cpp - the end and the per-message set-up of an
// envelope: dropenvelope removing or keeping the queue files, warnings and
// returns by age written to the transcript, errors that nothing takes
// keeping the files, the steps still to come reported, the statistics
// posted; initsys, settime and the transcript file; setsender with every
// fallback for the command line, SMTP and the queue, the controlling user
// and full name of a sender (the "/" home rule also through a private
// password file), and the sender's external form.
//
// Every case runs in a temporary queue directory that is the working
// directory meanwhile.  The sender cases read a small configuration; the
// operator set of the tokenizer is fixed by the global environment of
// prescan_test.cpp, where "@", "." and ":" are operators.
#include "message/envelope.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "address/map.h"
#include "address/parseaddr.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "message/arpadate.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/stats.h"
#include "runtime/trace.h"
#include "runtime/util.h"

#include "cf_fixture.h"
#include "inchild.h"
#include "readfile.h"
#include "savedglobals.h"
#include "usrtmp.h"

namespace {

constexpr time_t RETURNTIMEOUT = 5 * 86400;  // "5 days"
constexpr time_t WARNTIMEOUT = 4 * 3600;     // "4 hours"

// exists - a file of that name is in the working directory
bool exists(const char *name) {
    struct stat st;
    return stat(name, &st) == 0;
}

// filetext - the whole content of a file
std::string filetext(const char *name) {
    std::string text;
    FILE *fp = fopen(name, "r");
    if (fp == nullptr)
        return "<missing>";
    int c;
    while ((c = getc(fp)) != EOF)
        text += static_cast<char>(c);
    fclose(fp);
    return text;
}

// touch - an empty file
void touch(const char *name) {
    FILE *fp = fopen(name, "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
}

// The globals the envelope code reads, saved and set for each case; the
// queue directory is the working directory; reports go to a memory stream.
class LifeTest : public ::testing::Test {
protected:
    Envelope env{};
    std::string dir;
    int savedcwd = -1;
    char *outdata = nullptr;
    size_t outsize = 0;
    size_t outseen = 0;
    FILE *out = nullptr;
    char queueid[8] = "AA12345";
    char datafile[10] = "dfAA12345";
    SavedGlobals saved{CurEnv,       OutChannel, OpMode,   LogLevel,       ConfigLevel,
                       PrivacyFlags, TimeOuts,   StatFile, PostMasterCopy, FullName};

    void SetUp() override {
        char tmpl[] = "/tmp/envlife_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        savedcwd = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(savedcwd, 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);

        CurEnv = &env;
        out = open_memstream(&outdata, &outsize);
        OutChannel = out;
        OpMode = 'm';
        LogLevel = 0;
        Verbose = HoldErrs = SuprErrs = QuickAbort = false;
        ExitStat = 0;
        Errors = 0;
        FileName = nullptr;
        MsgBuf[0] = '\0';
        StatFile = nullptr;
        PostMasterCopy = nullptr;
        PrivacyFlags = 0;
        TimeOuts.to_q_return = RETURNTIMEOUT;
        TimeOuts.to_q_warning = WARNTIMEOUT;
        Stat = MailStats{};
        GotStats = false;
    }

    void TearDown() override {
        free(env.e_message);
        env.e_message = nullptr;
        saved.restore();
        fclose(out);
        free(outdata);
        ExitStat = 0;
        Stat = MailStats{};
        GotStats = false;
        if (savedcwd >= 0) {
            EXPECT_EQ(fchdir(savedcwd), 0);
            close(savedcwd);
        }
        std::filesystem::remove_all(dir);
    }

    // output - what was reported since the last call
    std::string output() {
        fflush(out);
        std::string s(outdata + outseen, outsize - outseen);
        outseen = outsize;
        return s;
    }
};

// --- dropenvelope ----------------------------------------------------------

// An envelope with a queue id, control and data files, an open data file,
// a transcript in memory and one recipient.
// freelist - release a list of records parsed with copies of their parts,
// as the sender owed a return is entered into the error list
void freelist(Address *a) {
    while (a != nullptr) {
        Address *next = a->ad_next;
        if (a->ad_user != a->ad_paddr)
            free(a->ad_user);
        free(a->ad_paddr);
        free(a->ad_host);
        free(a);
        a = next;
    }
}

class DropTest : public LifeTest {
protected:
    Address rcpt{};
    char *xsdata = nullptr;
    size_t xssize = 0;
    char sender[16] = "joe@x.org";
    char nullsender[4] = "<>";
    char owner[16] = "list-owner";
    char receipt[16] = "ann@x.org";
    char pmcopy[16] = "postmaster";

    void TearDown() override {
        if (env.e_transcript != nullptr)
            fclose(env.e_transcript);
        if (env.e_datafp != nullptr)
            fclose(env.e_datafp);
        free(env.e_datafile);
        freelist(env.e_errlist);
        free(xsdata);
        LifeTest::TearDown();
    }

    // prepare - a fresh envelope of that age with the files in place
    void prepare(uint32_t flags, uint16_t rcptflags, time_t age) {
        free(env.e_message);
        free(env.e_datafile);
        freelist(env.e_errlist);
        free(xsdata);
        xsdata = nullptr;
        env = Envelope{};
        touch("qfAA12345");
        touch(datafile);
        env.e_queueid = queueid;
        env.e_datafile = newstr(datafile);  // the envelope owns its copy
        env.e_datafp = fopen(datafile, "r");
        env.e_transcript = open_memstream(&xsdata, &xssize);
        env.e_flags = flags;
        env.e_created = time(nullptr) - age;
        env.e_errormode = 'm';
        env.e_from.ad_paddr = sender;
        env.e_receiptaddr = receipt;
        rcpt = Address{};
        rcpt.ad_paddr = receipt;
        rcpt.ad_flags = rcptflags;
        env.e_rcptlist = &rcpt;
        ExitStat = 0;
    }

    // transcript - what the drop wrote to the transcript, which it closed
    std::string transcript() const {
        if (env.e_transcript != nullptr)
            return "<still open>";
        return std::string(xsdata, xssize);
    }
};

// A drop's transcript: the lines of the steps that are built, and the
// reports of the steps still to come (a "451 " line each), of which only
// the number is checked.
struct DropLines {
    std::string lines;
    std::vector<std::string> pending;  // texts of the reports, codes cut off
};

// droplines - a transcript split into built lines and pending reports
DropLines droplines(const std::string &transcript) {
    DropLines d;
    size_t from = 0;
    while (from < transcript.size()) {
        size_t end = transcript.find('\n', from);
        end = end == std::string::npos ? transcript.size() : end + 1;
        std::string line = transcript.substr(from, end - from);
        if (line.rfind("451 ", 0) == 0)
            d.pending.push_back(line.substr(4, line.find('\n') - 4));
        else
            d.lines += line;
        from = end;
    }
    return d;
}

const std::string RETURNLINES =
    "Message could not be delivered for 5 days\nMessage will be deleted from queue\n";
const std::string WARNLINES =
    "Warning: message still undelivered after 4 hours\n"
    "Will keep trying until message is 5 days old\n";
// Errors returned where no address resolves (no rules, no $n) and the
// last-resort file is on a read-only file system: the sender and the
// postmaster do not parse, nothing takes the errors, and the postmaster
// copy that a mailed return asks for has no sender.
const char NOWHERE[] = "savemail: cannot save rejected email anywhere: Read-only file system";
const std::string NOCOPYLINES = "554 buildaddr: no net\n553 Can't parse myself!\n";
const char NOSENDER[] = "Can't parse myself!";
const std::string NOWHERELINES = std::string("554 buildaddr: no net\n554 buildaddr: no net\n"
                                             "553 cannot parse postmaster!\n554 ") +
                                 NOWHERE + "\n" + NOCOPYLINES;

struct DropCase {
    const char *name;
    uint32_t flags;       // e_flags before the drop
    uint16_t rcptflags;   // flags of the one recipient
    bool withowner;       // the recipient has an owner
    bool tonull;          // the sender is "<>"
    time_t age;           // seconds since the message was created
    int msgclass;
    char errormode;
    bool kept;            // control and data file are still there
    std::string transcript;  // its lines but the reports of steps still to come
    size_t pending;       // steps still to come, each reported
    const char *message;  // e_message afterwards, or null
    uint16_t rcptafter;   // flags of the recipient afterwards
    uint32_t flagsafter;  // flags that are set afterwards
};

TEST_F(DropTest, RemovesOrKeepsTheFilesAndWarnsByAge) {
    constexpr time_t YOUNG = 60;
    constexpr time_t WARNAGE = 5 * 3600;
    constexpr time_t OLD = 6 * 86400;
    const uint32_t KQ = EV_KEEPQUEUE | EV_QUEUED;
    PostMasterCopy = pmcopy;
    const DropCase cases[] = {
        {"delivered: both files removed", 0, QDELIVERED, false, false, YOUNG, 0, 'm', false, "", 0,
         nullptr, QDELIVERED, 0},
        {"deferred: the control file is written again", 0, QDEFERRED, false, false, YOUNG, 0, 'm',
         true, "", 0, nullptr, QDEFERRED, EV_QUEUED},
        {"kept in the queue, already queued", KQ, QDELIVERED, false, false, YOUNG, 0, 'm', true,
         "", 0, nullptr, QDELIVERED, KQ},
        {"kept in the queue, not yet queued", EV_KEEPQUEUE, QDELIVERED, false, false, YOUNG, 0,
         'm', true, "", 0, nullptr, QDELIVERED, EV_QUEUED},
        {"discarded whatever is queued", EV_DISCARD | KQ, QDEFERRED, false, false, YOUNG, 0, 'm',
         false, "", 0, nullptr, QDEFERRED, EV_DISCARD},
        // The sender is entered into the error list; without rulesets here
        // its address does not resolve, which shows that it was tried.
        {"failed: the sender is owed a return", 0, QFAILED, false, false, YOUNG, 0, 'm', false,
         "554 buildaddr: no net\n", 0, "buildaddr: no net", QFAILED, 0},
        {"failed, from the null sender", 0, QFAILED, false, true, YOUNG, 0, 'm', false, "", 0,
         nullptr, QFAILED, 0},
        {"failed, with a list owner", 0, QFAILED, true, false, YOUNG, 0, 'm', false, "", 0,
         nullptr, QFAILED, 0},
        {"failed, not sent", 0, QFAILED | QDONTSEND, false, false, YOUNG, 0, 'm', false, "", 0,
         nullptr, QFAILED | QDONTSEND, 0},
        {"fatal errors are returned; kept when nothing takes them", EV_FATALERRS, QDELIVERED,
         false, false, YOUNG, 0, 'm', true, NOWHERELINES, 0, NOSENDER, QDELIVERED, 0},
        {"fatal errors, quiet error mode", EV_FATALERRS, QDELIVERED, false, false, YOUNG, 0, 'q',
         false, "", 0, nullptr, QDELIVERED, 0},
        // Kept with the recipients that failed written back for a later try.
        {"too old: returned and discarded, kept when nothing takes the return", 0, QDEFERRED,
         false, false, OLD, 0, 'm', true, RETURNLINES + NOWHERELINES, 0, NOSENDER, QDEFERRED,
         EV_DISCARD},
        {"too old, quiet: removed whatever the queue flag says", KQ, QDEFERRED, false, false, OLD,
         0, 'q', false, RETURNLINES, 0, "Cannot send message for 5 days", QDEFERRED | QFAILED,
         EV_DISCARD},
        {"first delay warning", 0, QDEFERRED, false, false, WARNAGE, 0, 'm', true,
         WARNLINES + NOWHERELINES, 0, NOSENDER, QDEFERRED | QNOTIFY, EV_WARNED},
        {"warned before: the lines again, no warning", EV_WARNED | EV_QUEUED, QDEFERRED, false,
         false, WARNAGE, 0, 'm', true, WARNLINES, 0, nullptr, QDEFERRED | QNOTIFY, EV_WARNED},
        {"no warning to the null sender", 0, QDEFERRED, false, true, WARNAGE, 0, 'm', true,
         WARNLINES, 0, nullptr, QDEFERRED | QNOTIFY, 0},
        {"no warning for a negative class", 0, QDEFERRED, false, false, WARNAGE, -1, 'm', true,
         WARNLINES, 0, nullptr, QDEFERRED | QNOTIFY, 0},
        {"no warning about an error reply", EV_ERRORREPLY, QDEFERRED, false, false, WARNAGE, 0,
         'm', true, WARNLINES, 0, nullptr, QDEFERRED | QNOTIFY, EV_ERRORREPLY},
        // Neither the receipt nor the copy keeps the message.
        {"return receipt", EV_RECEIPT, QDELIVERED, false, false, YOUNG, 0, 'm', false,
         NOCOPYLINES, 0, NOSENDER, QDELIVERED, 0},
        {"postmaster copy", EV_PMNOTIFY, QDELIVERED, false, false, YOUNG, 0, 'm', false,
         NOCOPYLINES, 0, NOSENDER, QDELIVERED, 0},
        {"no postmaster copy for a negative class", EV_PMNOTIFY, QDELIVERED, false, false, YOUNG,
         -1, 'm', false, "", 0, nullptr, QDELIVERED, 0},
        {"no postmaster copy of an error reply", EV_PMNOTIFY | EV_ERRORREPLY, QDELIVERED, false,
         false, YOUNG, 0, 'm', false, "", 0, nullptr, QDELIVERED, 0},
    };
    // Errors that are returned reach the last-resort file: the cases run
    // where it is a read-only file system.
    const int status = inusrtmpchild(dir + "/usr", false, [&] {
        setupmailers();
        FileMailer = findmailer("*file*");
        for (const DropCase &c : cases) {
            SCOPED_TRACE(c.name);
            prepare(c.flags | EV_LOGSENDER | EV_QUEUERUN, c.rcptflags, c.age);
            rcpt.ad_owner = c.withowner ? owner : nullptr;
            env.e_from.ad_paddr = c.tonull ? nullsender : sender;
            env.e_msgclass = static_cast<int16_t>(c.msgclass);
            env.e_errormode = static_cast<uint16_t>(c.errormode);

            dropenvelope(&env);

            EXPECT_EQ(exists("qfAA12345"), c.kept);
            EXPECT_EQ(exists(datafile), c.kept);
            DropLines got = droplines(transcript());
            EXPECT_EQ(got.lines, c.transcript);
            EXPECT_EQ(got.pending.size(), c.pending);
            // Without a text of its own the message takes that of the first report.
            std::string message = c.message != nullptr ? c.message : "";
            if (c.message == nullptr && !got.pending.empty())
                message = got.pending[0];
            if (message.empty())
                EXPECT_EQ(env.e_message, nullptr);
            else
                EXPECT_STREQ(env.e_message, message.c_str());
            EXPECT_EQ(rcpt.ad_flags, c.rcptafter);
            EXPECT_EQ(env.e_flags & c.flagsafter, c.flagsafter);
            EXPECT_EQ(env.e_flags & (EV_LOGSENDER | EV_QUEUERUN), 0u);
            bool reported = c.pending > 0 || c.transcript.find("554 ") != std::string::npos;
            EXPECT_EQ(ExitStat, reported ? 70 : 0);

            // The envelope lets go of its files in every case.
            EXPECT_EQ(env.e_queueid, nullptr);
            EXPECT_EQ(env.e_datafile, nullptr);
            EXPECT_EQ(env.e_datafp, nullptr);
            EXPECT_EQ(env.e_transcript, nullptr);
        }
    });
    if (status == USRTMP_UNAVAILABLE)
        GTEST_SKIP() << "no private /usr/tmp (needs root)";
    EXPECT_EQ(status, 0);
}

TEST_F(DropTest, PrivacyAndTimeOutOptions) {
    // Receipts forbidden: nothing owed, the message is gone.
    PrivacyFlags = PRIV_NORECEIPTS;
    prepare(EV_RECEIPT, QDELIVERED, 60);
    dropenvelope(&env);
    EXPECT_FALSE(exists("qfAA12345"));
    EXPECT_EQ(transcript(), "");

    // No warning time-out: an old deferral is only queued again.
    PrivacyFlags = 0;
    TimeOuts.to_q_warning = 0;
    prepare(0, QDEFERRED, 2 * 86400);
    dropenvelope(&env);
    EXPECT_TRUE(exists("qfAA12345"));
    DropLines got = droplines(transcript());
    EXPECT_EQ(got.lines, "");
    EXPECT_EQ(got.pending.size(), 0u);
    EXPECT_EQ(rcpt.ad_flags, QDEFERRED);
}

TEST_F(DropTest, ReportsDoNotUnwindTheDrop) {
    QuickAbort = true;
    prepare(EV_FATALERRS, QDELIVERED, 60);
    EXPECT_NO_THROW(dropenvelope(&env));
    QuickAbort = false;
    DropLines got = droplines(transcript());
    EXPECT_NE(got.lines.find("554 savemail: cannot save rejected email anywhere"),
              std::string::npos)
        << got.lines;
    EXPECT_EQ(got.pending.size(), 0u);
    EXPECT_EQ(env.e_queueid, nullptr);
    EXPECT_EQ(env.e_datafp, nullptr);
}

TEST_F(DropTest, WithoutAQueueIdNothingHappens) {
    prepare(EV_DISCARD | EV_LOGSENDER, QDELIVERED, 60);
    env.e_queueid = nullptr;
    GotStats = true;
    StatFile = datafile;
    dropenvelope(&env);
    EXPECT_TRUE(exists("qfAA12345"));
    EXPECT_EQ(filetext(datafile), "");  // no statistics posted into it
    EXPECT_TRUE(GotStats);
    EXPECT_NE(env.e_transcript, nullptr);
    EXPECT_STREQ(env.e_datafile, datafile);
    EXPECT_EQ(env.e_flags, EV_DISCARD | EV_LOGSENDER);
}

TEST_F(DropTest, PostsTheStatistics) {
    MailStats zero{};
    zero.ms_size = STATSIZE;
    FILE *fp = fopen("quorvane.st", "w");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(&zero, sizeof zero, 1, fp), 1u);
    fclose(fp);
    char statfile[] = "quorvane.st";
    StatFile = statfile;

    prepare(0, QDELIVERED, 60);
    MailerDef m{};
    m.md_number = 2;
    rcpt.ad_mailer = &m;
    env.e_size = 1500;
    markstats(&env, &rcpt);
    dropenvelope(&env);

    MailStats ms{};
    fp = fopen("quorvane.st", "r");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fread(&ms, sizeof ms, 1, fp), 1u);
    fclose(fp);
    EXPECT_EQ(ms.ms_msgsto[2], 1);
    EXPECT_EQ(ms.ms_kbytesto[2], 2);
    EXPECT_FALSE(GotStats);
}

// --- initsys, settime and the transcript -----------------------------------

// minutetext - macro t's form of a moment
std::string minutetext(time_t t) {
    struct tm utc;
    gmtime_r(&t, &utc);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M", &utc);
    return buf;
}

// ctimetext - the local ctime text of a moment without its newline
std::string ctimetext(time_t t) {
    char buf[64];
    ctime_r(&t, buf);
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

TEST_F(LifeTest, SettimeDefinesTheDates) {
    time_t before = time(nullptr);
    settime(&env);
    time_t after = time(nullptr);

    std::string t = macvalue('t', &env);
    EXPECT_TRUE(t == minutetext(before) || t == minutetext(after)) << t;
    std::string d = macvalue('d', &env);
    EXPECT_TRUE(d == ctimetext(before) || d == ctimetext(after)) << d;
    std::string b = macvalue('b', &env);
    EXPECT_EQ(b, arpadate(d.c_str()));
    EXPECT_STREQ(macvalue('a', &env), b.c_str());  // a had no value

    // A date of the message itself stays; b always follows the clock.
    Envelope child{};
    child.e_parentenv = &env;
    define('a', "Mon, 1 Jan 1990 00:00:00 GMT", &env);
    settime(&child);
    EXPECT_EQ(child.e_macros[static_cast<int>('a')], nullptr);
    EXPECT_STREQ(macvalue('a', &child), "Mon, 1 Jan 1990 00:00:00 GMT");
    EXPECT_NE(child.e_macros[static_cast<int>('b')], nullptr);
}

TEST_F(LifeTest, InitsysOpensTheTranscriptAndSetsTheMacros) {
    env.e_queueid = queueid;
    env.e_hops = 7;
    mode_t oldmask = umask(022);
    time_t before = time(nullptr);
    initsys(&env);

    // The transcript gets its file when it is written out.
    ASSERT_NE(env.e_transcript, nullptr);
    struct stat st;
    EXPECT_NE(stat("xfAA12345", &st), 0);
    fputs("a line\n", env.e_transcript);
    xscriptfile(&env);
    umask(oldmask);
    ASSERT_EQ(stat("xfAA12345", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(filetext("xfAA12345"), "a line\n");
    fputs("and more\n", env.e_transcript);
    xscriptfile(&env);
    EXPECT_EQ(filetext("xfAA12345"), "a line\nand more\n");
    reopenxscript(&env);
    EXPECT_EQ(filetext("xfAA12345"), "");
    ASSERT_EQ(unlink("xfAA12345"), 0);
    EXPECT_EQ(macvalue('p', &env), std::to_string(getpid()));
    EXPECT_STREQ(macvalue('c', &env), "7");
    EXPECT_GE(env.e_created, before);
    EXPECT_LE(env.e_created, time(nullptr));
    EXPECT_NE(macvalue('t', &env), nullptr);
    EXPECT_EQ(OutChannel, out);  // not a daemon's queue run

    // Reports of 4xx and 5xx reach the transcript; a second open appends.
    errno = 0;
    syserr("452 first");
    closexscript(&env);
    EXPECT_EQ(env.e_transcript, nullptr);
    openxscript(&env);
    FILE *first = env.e_transcript;
    openxscript(&env);  // already open: nothing changes
    EXPECT_EQ(env.e_transcript, first);
    usrerr("550 second");
    closexscript(&env);
    EXPECT_EQ(filetext("xfAA12345"), "452 first\n550 second\n");
}

TEST_F(LifeTest, DaemonQueueRunReportsIntoTheTranscript) {
    OpMode = 'd';
    env.e_queueid = queueid;
    env.e_flags = EV_QUEUERUN;
    initsys(&env);
    ASSERT_NE(env.e_transcript, nullptr);
    EXPECT_EQ(OutChannel, env.e_transcript);

    // Closing it gives the channel back to standard output.
    closexscript(&env);
    EXPECT_EQ(OutChannel, stdout);
}

TEST_F(LifeTest, TranscriptFallsBackToDevNull) {
    ASSERT_EQ(mkdir("xfAA12345", 0755), 0);  // cannot be opened for writing
    env.e_queueid = queueid;
    openxscript(&env);
    EXPECT_EQ(output(), "");
    fputs("a line\n", env.e_transcript);
    xscriptfile(&env);
    EXPECT_EQ(output(), "Can't create transcript file xfAA12345: Is a directory\n");
    EXPECT_EQ(std::string(MsgBuf, 4), "451 ");
    ASSERT_NE(env.e_transcript, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(fileno(env.e_transcript), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    closexscript(&env);
}

// --- setsender ---------------------------------------------------------------

// Rulesets 3, 0, 1 and 4 and the mailers local and smtp (flag C).  Ruleset
// 0 sends "bad..." to the error mailer; an address with "@" goes to smtp.
const char SENDERCF[] =
    "V2\n"
    "Mlocal, P=/bin/cat, F=lsmu, A=cat $u\n"
    "Msmtp, P=[IPC], F=mDFMuXC, E=\\r\\n, A=IPC $h\n"
    "S3\n"
    "R$* < $* > $*\t$2\n"
    "S0\n"
    "Rbad $*\t$#error $@ nouser $: 550 Bad sender\n"
    "R$+ @ $+\t$#smtp $@ $2 $: $1 @ $2\n"
    "R$+\t$#local $: $1\n"
    "S1\n"
    "R$* @ relay . org\t$1 @ hub . org\n"
    "S4\n"
    "R$*\t$@ $1\n";

// The configuration above read into the envelope, the mailers in place, and
// every string setsender allocates released afterwards.
class SenderTest : public LifeTest {
protected:
    SavedGlobals savedsender{LocalMailer, ProgMailer, FileMailer, InclMailer, RealUid, RealGid};
    char givenname[32] = "Given Name";
    std::string savedhome;
    bool hadhome = false;
    std::deque<std::string> texts;  // writable sender texts, never moved

    void SetUp() override {
        LifeTest::SetUp();
        RealUid = getuid();
        RealGid = getgid();
        const char *home = getenv("HOME");
        hadhome = home != nullptr;
        savedhome = hadhome ? home : "";

        initmacros(&env);  // the rule reader expands "$*" and its kind
        clearrules();
        clearmailers();
        setupmaps();
        setupmailers();
        FILE *fp = fopen("sender.cf", "w");
        ASSERT_NE(fp, nullptr);
        fputs(SENDERCF, fp);
        fclose(fp);
        readcf("sender.cf", true, &env);
        ASSERT_EQ(output(), "");
        LocalMailer = findmailer("local");
        ProgMailer = findmailer("prog");
        FileMailer = findmailer("*file*");
        InclMailer = findmailer("*include*");
        ASSERT_NE(LocalMailer, nullptr);
        ASSERT_NE(ProgMailer, nullptr);
        define('n', "MAILER-DAEMON", &env);
        FullName = nullptr;
        ExitStat = 0;
    }

    void TearDown() override {
        releasesender();
        if (hadhome)
            setenv("HOME", savedhome.c_str(), 1);
        else
            unsetenv("HOME");
        clearrules();
        clearmailers();
        setupmailers();
        savedsender.restore();
        SuprErrs = false;
        LifeTest::TearDown();
    }

    // releasesender - free what setsender gave the envelope
    void releasesender() {
        std::set<void *> owned = {env.e_from.ad_paddr, env.e_from.ad_user, env.e_from.ad_host,
                                  env.e_from.ad_home, env.e_senderaddr};
        if (FullName != givenname)
            owned.insert(FullName);
        owned.erase(nullptr);
        for (void *p : owned)
            free(p);
        freevector(env.e_senderdomain);
        env.e_from = Address{};
        env.e_senderaddr = nullptr;
        env.e_senderdomain = nullptr;
        FullName = nullptr;
        env.e_macros[static_cast<int>('x')] = env.e_macros[static_cast<int>('z')] =
            env.e_macros[static_cast<int>('f')] = nullptr;
    }

    // text - a writable copy of s that lives as long as the case, or null
    char *text(const char *s) {
        if (s == nullptr)
            return nullptr;
        texts.emplace_back(s);
        return texts.back().data();
    }
};

struct SenderCase {
    const char *name;
    char opmode;
    bool queuerun;       // EV_QUEUERUN on the envelope, and internal text
    const char *from;
    int configlevel;
    const char *nmacro;  // the $n name
    const char *paddr;   // the sender's text afterwards; "LOGIN": the login name
    const char *senderaddr;
    const char *reported;
};

TEST_F(SenderTest, FallsBackByWhereTheSenderCameFrom) {
    const std::string login = username();
    const SenderCase cases[] = {
        {"command line", 'm', false, "joe@remote.org", 2, "MAILER-DAEMON", "joe@remote.org",
         "joe@remote.org", ""},
        {"command line, rulesets 3 1 4", 'm', false, "<ann@relay.org>", 2, "MAILER-DAEMON",
         "<ann@relay.org>", "ann@hub.org", ""},
        {"command line, none given", 'm', false, nullptr, 2, "MAILER-DAEMON", "LOGIN", "LOGIN",
         ""},
        {"command line, empty", 'm', false, "", 2, "MAILER-DAEMON", "LOGIN", "LOGIN", ""},
        {"command line, a program", 'm', false, "|/bin/evil", 2, "MAILER-DAEMON", "LOGIN", "LOGIN",
         "|/bin/evil... Invalid sender address\n"},
        {"command line, cut at a blank", 'm', false, "Joe User <joe@remote.org>", 2,
         "MAILER-DAEMON", "Joe", "Joe", ""},
        {"SMTP", 's', false, "<joe@remote.org>", 2, "MAILER-DAEMON", "<joe@remote.org>",
         "joe@remote.org", ""},
        {"SMTP, a program", 's', false, "|/bin/evil", 2, "MAILER-DAEMON", "MAILER-DAEMON",
         "MAILER-DAEMON", "553 |/bin/evil... Invalid sender address\r\n"},
        {"SMTP, the error mailer", 's', false, "bad@remote.org", 2, "MAILER-DAEMON",
         "MAILER-DAEMON", "MAILER-DAEMON", "550 bad@remote.org... Bad sender\r\n"},
        {"SMTP, configuration level 1", 's', false, "|/bin/evil", 1, "MAILER-DAEMON",
         "MAILER-DAEMON", "MAILER-DAEMON", ""},
        {"SMTP, $n unusable", 's', false, "|/bin/evil", 2, "", "postmaster", "postmaster",
         "553 |/bin/evil... Invalid sender address\r\n"},
        {"daemon, a program", 'd', false, "|/bin/evil", 2, "MAILER-DAEMON", "MAILER-DAEMON",
         "MAILER-DAEMON", "553 |/bin/evil... Invalid sender address\r\n"},
        {"queue, a phrase kept whole", 'm', true, "Joe User <joe@remote.org>", 2, "MAILER-DAEMON",
         "Joe User <joe@remote.org>", "joe@remote.org", ""},
        {"queue, a program", 'm', true, "|/bin/evil", 2, "MAILER-DAEMON", "MAILER-DAEMON",
         "MAILER-DAEMON", "|/bin/evil... Invalid sender address\n"},
        {"route address", 'm', false, "@a.org:joe@b.org", 2, "MAILER-DAEMON", "@a.org:joe@b.org",
         "<@a.org:joe@b.org>", ""},
    };
    for (const SenderCase &c : cases) {
        SCOPED_TRACE(c.name);
        releasesender();
        OpMode = c.opmode;
        ConfigLevel = c.configlevel;
        env.e_flags = c.queuerun ? EV_QUEUERUN : 0;
        define('n', c.nmacro, &env);
        ExitStat = 0;

        setsender(text(c.from), &env, nullptr, c.queuerun);

        std::string paddr = strcmp(c.paddr, "LOGIN") == 0 ? login : c.paddr;
        std::string senderaddr = strcmp(c.senderaddr, "LOGIN") == 0 ? login : c.senderaddr;
        ASSERT_NE(env.e_from.ad_paddr, nullptr);
        EXPECT_EQ(env.e_from.ad_paddr, paddr);
        ASSERT_NE(env.e_senderaddr, nullptr);
        EXPECT_EQ(env.e_senderaddr, senderaddr);
        EXPECT_EQ(macvalue('f', &env), env.e_senderaddr);
        EXPECT_EQ(output(), c.reported);
        EXPECT_EQ(env.e_from.ad_flags & (QDONTSEND | QFAILED), QDONTSEND);
        EXPECT_FALSE(SuprErrs);
    }
}

TEST_F(SenderTest, DelimiterAndSenderDomain) {
    // SMTP text stops at the blank before the parameters.
    OpMode = 's';
    char mailfrom[] = "<joe@remote.org> SIZE=100";
    const char *delim = nullptr;
    setsender(mailfrom, &env, &delim, false);
    ASSERT_NE(delim, nullptr);
    EXPECT_STREQ(delim, " SIZE=100");
    EXPECT_STREQ(env.e_from.ad_paddr, "<joe@remote.org>");

    // smtp has flag C: its sender's domain is kept from the "@" on.
    ASSERT_NE(env.e_senderdomain, nullptr);
    std::string domain;
    for (char **p = env.e_senderdomain; *p != nullptr; p++)
        domain += std::string(*p) + " ";
    EXPECT_EQ(domain, "@ remote . org ");

    // local has not.
    releasesender();
    setsender(text("root"), &env, nullptr, false);
    EXPECT_EQ(env.e_senderdomain, nullptr);
}

TEST_F(SenderTest, LocalSenderFromThePasswordFile) {
    const struct passwd *pw = getpwnam("root");
    ASSERT_NE(pw, nullptr);
    char gecos[MAXNAME];
    buildfname(pw->pw_gecos, pw->pw_name, gecos, sizeof gecos);
    const std::string home = strcmp(pw->pw_dir, "/") == 0 ? "" : pw->pw_dir;

    const struct {
        const char *name;
        bool internal;
        bool given;         // FullName set from the command line
        const char *xmacro;  // macro x before
        const char *fullname;  // macro x after (null: undefined)
    } cases[] = {
        {"from the password entry", false, false, nullptr, gecos},
        {"given on the command line", false, true, nullptr, "Given Name"},
        {"from macro x", false, false, "Macro Name", "Macro Name"},
        {"internal: no full name", true, false, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        releasesender();
        FullName = c.given ? givenname : nullptr;
        env.e_macros[static_cast<int>('x')] = c.xmacro;
        env.e_flags = c.internal ? EV_QUEUERUN : 0;

        setsender(text("root"), &env, nullptr, c.internal);

        EXPECT_EQ(env.e_from.ad_mailer, LocalMailer);
        ASSERT_NE(env.e_from.ad_home, nullptr);
        EXPECT_EQ(env.e_from.ad_home, home);
        EXPECT_EQ(env.e_macros[static_cast<int>('z')], env.e_from.ad_home);
        EXPECT_EQ(env.e_from.ad_uid, 0);
        EXPECT_EQ(env.e_from.ad_gid, static_cast<int>(pw->pw_gid));
        EXPECT_NE(env.e_from.ad_flags & QHAVEUID, 0);
        if (c.fullname == nullptr)
            EXPECT_EQ(env.e_macros[static_cast<int>('x')], nullptr);
        else
            EXPECT_STREQ(env.e_macros[static_cast<int>('x')], c.fullname);
    }
}

TEST_F(SenderTest, OtherSendersTakeTheCallersHomeAndIds) {
    const struct {
        const char *name;
        char opmode;
        bool internal;
        const char *home;     // HOME of the environment
        const char *expected;  // ad_home afterwards (null: none)
        bool haveuid;
    } cases[] = {
        {"HOME taken", 'm', false, "/home/tester", "/home/tester", true},
        {"HOME of /", 'm', false, "/", "", true},
        {"no HOME", 'm', false, nullptr, nullptr, true},
        {"daemon", 'd', false, "/home/tester", nullptr, false},
        {"internal", 'm', true, "/home/tester", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        releasesender();
        OpMode = c.opmode;
        if (c.home == nullptr)
            unsetenv("HOME");
        else
            setenv("HOME", c.home, 1);

        setsender(text("joe@remote.org"), &env, nullptr, c.internal);

        EXPECT_EQ(env.e_from.ad_mailer, findmailer("smtp"));
        if (c.expected == nullptr)
            EXPECT_EQ(env.e_from.ad_home, nullptr);
        else
            EXPECT_STREQ(env.e_from.ad_home, c.expected);
        EXPECT_EQ((env.e_from.ad_flags & QHAVEUID) != 0, c.haveuid);
        if (c.haveuid) {
            EXPECT_EQ(env.e_from.ad_uid, static_cast<int>(getuid()));
            EXPECT_EQ(env.e_from.ad_gid, static_cast<int>(getgid()));
        }
        EXPECT_EQ(env.e_macros[static_cast<int>('z')], nullptr);
        EXPECT_EQ(env.e_macros[static_cast<int>('x')], nullptr);
    }
}

// A password file with a user whose home is "/" and whose full name uses
// "&"; it is bound over /etc/passwd in a child with a mount namespace of
// its own, which reports what setsender found.
TEST_F(SenderTest, SlashHomeAndFullNameFromAPrivatePasswordFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "binding a password file over /etc/passwd needs root";
    FILE *fp = fopen("passwd", "w");
    ASSERT_NE(fp, nullptr);
    fputs("root:x:0:0:root:/root:/bin/sh\n"
          "slash:x:4242:4243:Slash &ville,Room 1,,:/:/bin/sh\n",
          fp);
    fclose(fp);
    std::string passwd = dir + "/passwd";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int inchild = runinchild([&] {
        close(fds[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            report = std::string("mount failed: ") + strerror(errno);
        } else {
            setsender(text("slash"), &env, nullptr, false);
            const char *x = env.e_macros[static_cast<int>('x')];
            report = std::string("home=[") + env.e_from.ad_home +
                     "] z=[" + env.e_macros[static_cast<int>('z')] +
                     "] uid=" + std::to_string(env.e_from.ad_uid) +
                     " gid=" + std::to_string(env.e_from.ad_gid) + " x=[" +
                     (x == nullptr ? "<null>" : x) + "]";
        }
        return write(fds[1], report.data(), report.size()) < 0 ? 2 : 0;
    });
    close(fds[1]);  // the report, shorter than a pipe holds, waits in the pipe
    std::string report = readfd(fds[0]);
    close(fds[0]);
    EXPECT_EQ(inchild, 0);
    if (report.rfind("mount failed", 0) == 0)
        GTEST_SKIP() << report;
    EXPECT_EQ(report, "home=[] z=[] uid=4242 gid=4243 x=[Slash Slashville]");
}

}  // namespace
