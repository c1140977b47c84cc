// options_test.cpp - the option setter: the effect of every option letter,
// precedence of the command line, the rules for untrusted sources, the
// option values with their own syntax (p, I, r, T) and their errors.
#include "config/readcf.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <resolv.h>
#include <string>
#include <unistd.h>

#include "address/map.h"
#include "config/macro.h"
#include "config/stab.h"
#include "recipients/alias.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "smtp/daemon.h"
#include "runtime/trace.h"

#include "inchild.h"
#include "savedglobals.h"

namespace {

constexpr uid_t NOBODY = 65534;  // unprivileged ids used by the child tests

// Every global an option sets, back at its default (or empty) state.  The
// strings the options made are the test's to free.
class OptionsTest : public ::testing::Test {
protected:
    static constexpr int NSTRINGS = 11;

    // What other tests left in these globals is put aside, not freed.
    SavedGlobals saved{BlankEnvelope, TimeZoneSpec, ErrMsgFile, HelpFile, ForwardPath,
                       PostMasterCopy, StatFile, UdbSpec, FallBackMX, DaemonOptions, QueueDir};

    // strings - the option strings, and the envelope's error text
    static std::array<char **, NSTRINGS> strings() {
        return {&TimeZoneSpec, &ErrMsgFile, &HelpFile, &ForwardPath, &PostMasterCopy, &StatFile,
                &UdbSpec, &FallBackMX, &DaemonOptions, &QueueDir, &BlankEnvelope.e_message};
    }

    void SetUp() override {
        BlankEnvelope = Envelope{};
        for (char **s : strings())
            *s = nullptr;
        NAliasDBs = 0;
        reset();
    }
    void TearDown() override {
        freestrings();
        tTdvect[37] = 0;
    }

    // freestrings - release the option strings, the macros and the error
    // text the cases left behind
    static void freestrings() {
        for (char **s : strings()) {
            free(*s);
            *s = nullptr;
        }
        NAliasDBs = 0;  // the maps stay with their symbol entries
        for (int name : {'X', 'Y'}) {
            free(const_cast<char *>(macvalue(name, &BlankEnvelope)));
            define(name, nullptr, &BlankEnvelope);
        }
    }

    // reset - defaults, nothing sticky, no error
    static void reset() {
        freestrings();
        CurEnv = &BlankEnvelope;
        BlankEnvelope.e_flags = 0;
        setdefaults(&BlankEnvelope);
        StickyOpts = Bitmap{};
        Warn_Q_option = false;
        HoldErrs = false;
        MeToo = UseErrorsTo = SaveFrom = IgnrDot = NoConnect = SuperSafe = false;
        MatchGecos = AutoRebuild = CheckAliases = SendMIMEErrors = DontPruneRoutes = false;
        ForkQueueRuns = TryNullMXList = UseNameServer = Verbose = false;
        SafeAlias = 0;
        MinBlocksFree = MaxMessageSize = 0;
        RealUid = getuid();
        RealGid = getgid();
        OutChannel = nullptr;
        FileName = nullptr;
        MsgBuf[0] = '\0';
        Errors = 0;
        ExitStat = 0;
        errno = 0;
        tTdvect[37] = 0;
    }

    // set - apply an option from a trusted, non-sticky source
    static void set(char opt, const char *val) {
        setoption(opt, val, true, false, &BlankEnvelope);
    }
};

struct OptionCase {
    char opt;
    const char *val;
    std::function<void()> check;
};

// One row per option letter: a value and the global it ends up in.
TEST_F(OptionsTest, EveryLetterSetsItsGlobal) {
    const OptionCase cases[] = {
        {'7', "T", [] { EXPECT_TRUE(SevenBit); }},
        {'A', "/etc/mail/aliases",
         [] {
             ASSERT_EQ(NAliasDBs, 1);
             EXPECT_STREQ(AliasDB[0]->mp_file, "/etc/mail/aliases");
         }},
        {'a', "2", [] { EXPECT_EQ(SafeAlias, 120); }},
        {'B', ".", [] { EXPECT_EQ(SpaceSub, '.'); }},
        {'b', "100/2000000",
         [] {
             EXPECT_EQ(MinBlocksFree, 100);
             EXPECT_EQ(MaxMessageSize, 2000000);
         }},
        {'C', "20", [] { EXPECT_EQ(CheckpointInterval, 20); }},
        {'c', "", [] { EXPECT_TRUE(NoConnect); }},
        {'D', "yes", [] { EXPECT_TRUE(AutoRebuild); }},
        {'d', "q", [] { EXPECT_EQ(BlankEnvelope.e_deliverymode, 'q'); }},
        {'E', "/etc/quorvane.err", [] { EXPECT_STREQ(ErrMsgFile, "/etc/quorvane.err"); }},
        {'e', "m",
         [] {
             EXPECT_EQ(BlankEnvelope.e_errormode, 'm');
             EXPECT_TRUE(HoldErrs);
         }},
        {'F', "01640", [] { EXPECT_EQ(FileMode, 0640u); }},
        {'f', "T", [] { EXPECT_TRUE(SaveFrom); }},
        {'G', "T", [] { EXPECT_TRUE(MatchGecos); }},
        {'g', "5", [] { EXPECT_EQ(DefGid, 5u); }},
        {'H', "/etc/quorvane.help", [] { EXPECT_STREQ(HelpFile, "/etc/quorvane.help"); }},
        {'h', "17", [] { EXPECT_EQ(MaxHopCount, 17); }},
        {'I', "+debug -recurse",
         [] {
             EXPECT_TRUE(UseNameServer);
             EXPECT_NE(_res.options & 0x002, 0u);
             EXPECT_EQ(_res.options & 0x040, 0u);
         }},
        {'i', "T", [] { EXPECT_TRUE(IgnrDot); }},
        {'J', "$z/.forward:$z/.fwd", [] { EXPECT_STREQ(ForwardPath, "$z/.forward:$z/.fwd"); }},
        {'j', "T", [] { EXPECT_TRUE(SendMIMEErrors); }},
        {'K', "10", [] { EXPECT_EQ(MciCacheTimeout, 600); }},
        {'k', "-3", [] { EXPECT_EQ(MaxMciCache, 0); }},
        {'L', "3", [] { EXPECT_EQ(LogLevel, 3); }},
        {'l', "T", [] { EXPECT_TRUE(UseErrorsTo); }},
        {'M', "Xhello", [] { EXPECT_STREQ(macvalue('X', CurEnv), "hello"); }},
        {'m', "T", [] { EXPECT_TRUE(MeToo); }},
        {'n', "T", [] { EXPECT_TRUE(CheckAliases); }},
        {'O', "Port=2525", [] { EXPECT_STREQ(DaemonOptions, "Port=2525"); }},
        {'o', "T", [] { EXPECT_NE(BlankEnvelope.e_flags & EV_SPACELISTS, 0u); }},
        {'P', "postmaster", [] { EXPECT_STREQ(PostMasterCopy, "postmaster"); }},
        {'p', "needmailhelo", [] { EXPECT_EQ(PrivacyFlags, PRIV_NEEDMAILHELO); }},
        {'Q', "/var/spool/mq",
         [] {
             EXPECT_STREQ(QueueDir, "/var/spool/mq");
             EXPECT_FALSE(Warn_Q_option);
         }},
        {'q', "1000", [] { EXPECT_EQ(QueueFactor, 1000); }},
        {'R', "T", [] { EXPECT_TRUE(DontPruneRoutes); }},
        {'r', "5m", [] { EXPECT_EQ(TimeOuts.to_mail, 300); }},
        {'S', "/var/log/q.st", [] { EXPECT_STREQ(StatFile, "/var/log/q.st"); }},
        {'s', "T", [] { EXPECT_TRUE(SuperSafe); }},
        {'T', "3d/4h",
         [] {
             EXPECT_EQ(TimeOuts.to_q_return, 3 * 86400);
             EXPECT_EQ(TimeOuts.to_q_warning, 4 * 3600);
         }},
        {'t', "EST5EDT", [] { EXPECT_STREQ(TimeZoneSpec, "EST5EDT"); }},
        {'U', "udb.example.com", [] { EXPECT_STREQ(UdbSpec, "udb.example.com"); }},
        {'u', "0",
         [] {
             EXPECT_EQ(DefUid, 0u);
             EXPECT_STREQ(DefUser, "root");
         }},
        {'V', "relay.example.net", [] { EXPECT_STREQ(FallBackMX, "relay.example.net"); }},
        {'v', "T", [] { EXPECT_TRUE(Verbose); }},
        {'w', "T", [] { EXPECT_TRUE(TryNullMXList); }},
        {'X', "20", [] { EXPECT_EQ(RefuseLA, 20); }},
        {'x', "10", [] { EXPECT_EQ(QueueLA, 10); }},
        {'Y', "T", [] { EXPECT_TRUE(ForkQueueRuns); }},
        {'y', "100", [] { EXPECT_EQ(WkRecipFact, 100); }},
        {'Z', "200", [] { EXPECT_EQ(WkTimeFact, 200); }},
        {'z', "300", [] { EXPECT_EQ(WkClassFact, 300); }},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(std::string("option ") + c.opt + "=" + c.val);
        reset();
        set(c.opt, c.val);
        c.check();
        EXPECT_EQ(Errors, 0);
    }
}

// Empty values, defaults within a value and values that change nothing.
TEST_F(OptionsTest, SpecialValues) {
    const OptionCase cases[] = {
        {'A', "",
         [] {
             ASSERT_EQ(NAliasDBs, 1);
             EXPECT_STREQ(AliasDB[0]->mp_file, "aliases");
         }},
        {'a', "", [] { EXPECT_EQ(SafeAlias, 300); }},
        {'B', "", [] { EXPECT_EQ(SpaceSub, ' '); }},
        {'b', "50",
         [] {
             EXPECT_EQ(MinBlocksFree, 50);
             EXPECT_EQ(MaxMessageSize, 0);
         }},
        {'d', "", [] { EXPECT_EQ(BlankEnvelope.e_deliverymode, 'i'); }},
        {'E', "", [] { EXPECT_EQ(ErrMsgFile, nullptr); }},
        {'e', "p",
         [] {
             EXPECT_EQ(BlankEnvelope.e_errormode, 'p');
             EXPECT_FALSE(HoldErrs);
         }},
        {'e', "z", [] { EXPECT_EQ(BlankEnvelope.e_errormode, 'p'); }},
        {'F', "7777", [] { EXPECT_EQ(FileMode, 0777u); }},
        {'f', "no", [] { EXPECT_FALSE(SaveFrom); }},
        {'g', "root", [] { EXPECT_EQ(DefGid, 0u); }},
        {'H', "", [] { EXPECT_STREQ(HelpFile, "quorvane.hf"); }},
        {'k', "4", [] { EXPECT_EQ(MaxMciCache, 4); }},
        {'o', "F", [] { EXPECT_EQ(BlankEnvelope.e_flags & EV_SPACELISTS, 0u); }},
        {'Q', "", [] { EXPECT_STREQ(QueueDir, "mqueue"); }},
        {'S', "", [] { EXPECT_STREQ(StatFile, "quorvane.st"); }},
        {'T', "72",
         [] {
             EXPECT_EQ(TimeOuts.to_q_return, 72 * 3600);
             EXPECT_EQ(TimeOuts.to_q_warning, 0);
         }},
        {'u', "root", [] { EXPECT_EQ(DefUid, 0u); }},
        {'h', "many", [] { EXPECT_EQ(MaxHopCount, 0); }},
        {'W', "/run/quorvane.pid", [] { EXPECT_STREQ(PidFile, "/run/quorvane.pid"); }},
        {'W', "", [] { EXPECT_STREQ(PidFile, "/etc/quorvane.pid"); }},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(std::string("option ") + c.opt + "=" + c.val);
        reset();
        BlankEnvelope.e_flags = EV_SPACELISTS;
        set(c.opt, c.val);
        c.check();
    }
}

struct ErrorCase {
    char opt;
    const char *val;
    const char *msg;
    std::function<void()> check;
};

// Names that are not found and words that are not known: one error each,
// and processing goes on.
TEST_F(OptionsTest, UnknownValuesReportOneErrorEach) {
    const ErrorCase cases[] = {
        {'g', "nosuchgroup-qv", "554 readcf: option g: unknown group nosuchgroup-qv",
         [] { EXPECT_EQ(DefGid, static_cast<gid_t>(-1)); }},
        {'u', "nosuchuser-qv", "554 readcf: option u: unknown user nosuchuser-qv",
         [] {
             EXPECT_EQ(DefUid, static_cast<uid_t>(-1));
             EXPECT_STREQ(DefUser, "nobody");
         }},
        {'I', "+stayopen bogus", "554 readcf: I option value bogus unrecognized",
         [] { EXPECT_NE(_res.options & 0x100, 0u); }},
        {'p', "noexpn,frobnicate", "554 readcf: Op line: frobnicate unrecognized",
         [] { EXPECT_EQ(PrivacyFlags, PRIV_NOEXPN); }},
        {'r', "helo=1h,bogus=5m", "554 settimeouts: invalid timeout bogus",
         [] { EXPECT_EQ(TimeOuts.to_helo, 3600); }},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(std::string("option ") + c.opt + "=" + c.val);
        reset();
        errno = ENOENT;  // left over from a lookup; not part of the report
        set(c.opt, c.val);
        EXPECT_STREQ(MsgBuf, c.msg);
        EXPECT_EQ(Errors, 1);
        c.check();
    }
}

TEST_F(OptionsTest, AliasDatabasesStopAtTheLimit) {
    for (int i = 0; i < MAXALIASDBS; i++)
        set('A', "/etc/aliases");
    EXPECT_EQ(Errors, 0);
    set('A', "/etc/one-too-many");
    EXPECT_EQ(NAliasDBs, MAXALIASDBS);
    EXPECT_STREQ(MsgBuf, "554 Too many alias databases defined, 12 max");
    EXPECT_STREQ(AliasDB[MAXALIASDBS - 1]->mp_file, "/etc/aliases");
}

TEST_F(OptionsTest, CommandLineOptionsStick) {
    setoption('L', "12", false, true, &BlankEnvelope);
    EXPECT_EQ(LogLevel, 12);
    EXPECT_TRUE(bitnset('L', StickyOpts));
    set('L', "3");  // the configuration file comes later and loses
    EXPECT_EQ(LogLevel, 12);
    setoption('L', "5", true, true, &BlankEnvelope);  // a later command-line flag wins
    EXPECT_EQ(LogLevel, 5);

    // Macros never stick; the value replaced is released (the sanitizer
    // build sees a leak otherwise).
    setoption('M', "Xone", true, true, &BlankEnvelope);
    EXPECT_FALSE(bitnset('M', StickyOpts));
    set('M', "Xtwo");
    EXPECT_STREQ(macvalue('X', CurEnv), "two");
}

// A string option set again holds the new text; the copy it replaces is
// released (under the sanitizer build a leak fails the test).
TEST_F(OptionsTest, StringOptionsSetAgainReleaseTheOldCopy) {
    const struct {
        char opt;
        char **var;
    } cases[] = {
        {'E', &ErrMsgFile}, {'H', &HelpFile},       {'J', &ForwardPath}, {'O', &DaemonOptions},
        {'P', &PostMasterCopy}, {'Q', &QueueDir},   {'S', &StatFile},    {'t', &TimeZoneSpec},
        {'U', &UdbSpec},    {'V', &FallBackMX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opt);
        set(c.opt, "first");
        set(c.opt, "second");
        ASSERT_NE(*c.var, nullptr);
        EXPECT_STREQ(*c.var, "second");
    }
}

TEST_F(OptionsTest, TraceShowsIgnoredOptions) {
    setoption('v', "T", true, true, &BlankEnvelope);
    tTdvect[37] = 1;
    testing::internal::CaptureStdout();
    set('v', "F");
    set('c', "T");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "setoption v=F (ignored)\nsetoption c=T\n");
    EXPECT_TRUE(Verbose);
}

TEST_F(OptionsTest, PrivacyWordsAccumulate) {
    set('p', "noexpn,novrfy");
    EXPECT_EQ(PrivacyFlags, 0x018);
    set('p', "authwarnings");
    EXPECT_EQ(PrivacyFlags, 0x038);
    set('p', " NeedVrfyHelo\tpublic;restrictqrun ");
    EXPECT_EQ(PrivacyFlags, 0x038 | PRIV_NEEDVRFYHELO | PRIV_RESTRICTQRUN);
    EXPECT_EQ(Errors, 0);

    reset();
    set('p', "goaway");
    EXPECT_EQ(PrivacyFlags, 0x1ff);
}

// Every time-out set to a mark, so that unchanged fields show.
static void marktimeouts() {
    for (time_t *t : {&TimeOuts.to_initial, &TimeOuts.to_mail, &TimeOuts.to_rcpt,
                      &TimeOuts.to_datainit, &TimeOuts.to_datablock, &TimeOuts.to_datafinal,
                      &TimeOuts.to_command, &TimeOuts.to_rset, &TimeOuts.to_helo,
                      &TimeOuts.to_quit, &TimeOuts.to_misc, &TimeOuts.to_ident})
        *t = 1;
}

TEST_F(OptionsTest, TimeoutOption) {
    marktimeouts();
    set('r', "5m");
    for (time_t t : {TimeOuts.to_mail, TimeOuts.to_rcpt, TimeOuts.to_datainit,
                     TimeOuts.to_datablock, TimeOuts.to_datafinal, TimeOuts.to_command})
        EXPECT_EQ(t, 300);
    for (time_t t : {TimeOuts.to_initial, TimeOuts.to_rset, TimeOuts.to_helo, TimeOuts.to_quit,
                     TimeOuts.to_misc, TimeOuts.to_ident})
        EXPECT_EQ(t, 1);

    marktimeouts();
    set('r', "helo=1h, quit=2m");
    EXPECT_EQ(TimeOuts.to_helo, 3600);
    EXPECT_EQ(TimeOuts.to_quit, 120);
    EXPECT_EQ(TimeOuts.to_mail, 1);
    EXPECT_EQ(TimeOuts.to_initial, 1);

    // Keywords ignore case, a bare number counts minutes, an item without
    // "=" changes nothing.
    marktimeouts();
    set('r', "Initial=30s,ident=0,misc,10");
    EXPECT_EQ(TimeOuts.to_initial, 30);
    EXPECT_EQ(TimeOuts.to_ident, 0);
    EXPECT_EQ(TimeOuts.to_misc, 1);
    EXPECT_EQ(TimeOuts.to_command, 600);
    EXPECT_EQ(Errors, 0);

    settimeouts(nullptr);
    EXPECT_EQ(TimeOuts.to_initial, 300);
    EXPECT_EQ(TimeOuts.to_mail, 600);
    EXPECT_EQ(TimeOuts.to_rcpt, 3600);
    EXPECT_EQ(TimeOuts.to_quit, 120);
    EXPECT_EQ(TimeOuts.to_ident, 30);
}

// Each keyword of option r sets its own field and no other.
TEST_F(OptionsTest, EveryTimeoutKeyword) {
    struct Row {
        const char *keyword;
        time_t *field;
    } rows[] = {
        {"initial", &TimeOuts.to_initial},   {"mail", &TimeOuts.to_mail},
        {"rcpt", &TimeOuts.to_rcpt},         {"datainit", &TimeOuts.to_datainit},
        {"datablock", &TimeOuts.to_datablock}, {"datafinal", &TimeOuts.to_datafinal},
        {"command", &TimeOuts.to_command},   {"rset", &TimeOuts.to_rset},
        {"helo", &TimeOuts.to_helo},         {"quit", &TimeOuts.to_quit},
        {"misc", &TimeOuts.to_misc},         {"ident", &TimeOuts.to_ident},
    };
    for (const Row &row : rows) {
        marktimeouts();
        std::string value = std::string(row.keyword) + "=7m";
        set('r', value.c_str());
        for (const Row &other : rows)
            EXPECT_EQ(*other.field, other.field == row.field ? 420 : 1) << value << " " << other.keyword;
    }
    EXPECT_EQ(Errors, 0);

    marktimeouts();
    set('r', "forever=1h");
    EXPECT_EQ(Errors, 1);
    EXPECT_NE(strstr(MsgBuf, "settimeouts: invalid timeout forever"), nullptr) << MsgBuf;
}

TEST_F(OptionsTest, SetclassAddsTheWordToTheClass) {
    setclass('w', "Mail.Example.COM");
    setclass('m', "mail.example.com");
    setclass(0x80 | 'k', "mail.example.com");  // names are 7-bit
    StabEntry *s = stab("mail.example.com", SYM_CLASS, SYM_FIND);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(bitnset('w', s->s_value.sv_class));
    EXPECT_TRUE(bitnset('m', s->s_value.sv_class));
    EXPECT_TRUE(bitnset('k', s->s_value.sv_class));
    EXPECT_FALSE(bitnset('j', s->s_value.sv_class));
}

TEST_F(OptionsTest, UnknownDeliveryModeEndsTheProcess) {
    // A fresh process, so that exit sees no other test's memory.
    std::string style = testing::FLAGS_gtest_death_test_style;
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(set('d', "x"), testing::ExitedWithCode(64), "");
    testing::FLAGS_gtest_death_test_style = style;
}

// The child's checks, one bit each in its exit status.
constexpr int FAIL_LOWERED = 0x01;
constexpr int FAIL_RAISE = 0x02;
constexpr int FAIL_KEPTPRIV = 0x04;
constexpr int FAIL_QUEUE = 0x08;
constexpr int FAIL_DROPPED = 0x10;
constexpr int FAIL_MACRO = 0x20;
constexpr int FAIL_SETUP = 0x40;

// unsafechild - act as a set-user-id program run by an ordinary user (real
// ids NOBODY, effective ids root when the test runs as root), then set
// options from an untrusted source; the FAIL_ bits of the checks that failed
static int unsafechild(bool root) {
    int fail = 0;
    if (root && (setresgid(NOBODY, 0, 0) < 0 || setresuid(NOBODY, 0, 0) < 0))
        return FAIL_SETUP;
    RealUid = getuid();
    RealGid = getgid();

    // Options of the safe list keep the privileges; L may only rise.
    setoption('L', "5", false, true, &BlankEnvelope);
    if (LogLevel != 9)
        fail |= FAIL_LOWERED;
    setoption('L', "12", false, true, &BlankEnvelope);
    if (LogLevel != 12)
        fail |= FAIL_RAISE;
    setoption('M', "rsmtp", false, false, &BlankEnvelope);
    if (root && geteuid() != 0)
        fail |= FAIL_KEPTPRIV;

    // Q is not on the list: the privileges go, and the queue is marked.
    setoption('Q', "/tmp/mq", false, true, &BlankEnvelope);
    if (!Warn_Q_option || strcmp(QueueDir, "/tmp/mq") != 0)
        fail |= FAIL_QUEUE;
    if (root && (getuid() != NOBODY || geteuid() != NOBODY || getgid() != NOBODY ||
                 getegid() != NOBODY))
        fail |= FAIL_DROPPED;

    // An untrusted macro value is cleaned and cut to 255 characters.
    setoption('M', "Xa b<c>d@e", false, false, &BlankEnvelope);
    const char *cleaned = macvalue('X', CurEnv);
    std::string longvalue = "Y" + std::string(300, 'a');
    setoption('M', longvalue.c_str(), false, false, &BlankEnvelope);
    const char *cut = macvalue('Y', CurEnv);
    if (cleaned == nullptr || strcmp(cleaned, "abcde") != 0 || cut == nullptr ||
        strlen(cut) != 255)
        fail |= FAIL_MACRO;
    return fail;
}

TEST_F(OptionsTest, UntrustedSourceGivesUpPrivileges) {
    bool root = geteuid() == 0;
    EXPECT_EQ(runinchild([root] { return unsafechild(root); }), 0);
}

}  // namespace
