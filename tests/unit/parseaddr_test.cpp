// parseaddr_test.cpp - resolution of an address to mailer, host and user:
// the error mailer with its codes, texts and ExitStat rules, the faults of a
// resolution, program, file and include forms, "@ user", the host limit, case
// folding by mailer flags, the per-mailer rulesets of the user part,
// temporary failures, refused and untokenizable text and the delimiter; the
// comparison and the debug print of records, the traces, and ruleset 5.
//
// The configuration resolves "^mailer@host:user" literally (so that every
// form of a resolution can be written as an address) and ordinary addresses
// the usual way; rulesets 2, 4 and the mailers' R= rulesets mark a user
// holding the word "mark" with their number.
#include "cf_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "address/parseaddr.h"
#include "recipients/recipient.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"

#include "inchild.h"

namespace {

using cftest::ConfigTest;

const char ParseConfig[] =
    "# operator characters, before the first rule\n"
    "Do.:%@!^/[]\n"
    "S3\n"
    "R$* . tmp\t$: $(pafake $1 $)\n"
    "R$* loop\t$: $>30 $1\n"
    "R^ $*\t$@ ^ $1\n"
    "R$* < $* > $*\t$2\n"
    "R$+ @ $+\t$: $1 < @ $2 >\n"
    "S0\n"
    "R$* badcall\t$: $>100 $1\n"
    "R^ $- @ $* : $*\t$# $1 $@ $2 $: $3\n"
    "R^ $- @ $*\t$# $1 $@ $2\n"
    "R^ $- : $*\t$# $1 $: $2\n"
    "R^ $*\t$@ $1\n"
    "R$* < @ $+ >\t$#smtp $@ $2 $: $1\n"
    "R$+\t$#local $: $1\n"
    "S2\n"
    "R$* mark $*\t$@ $1 mark $2 . r2\n"
    "S4\n"
    "R$* mark $*\t$@ $1 mark $2 . r4\n"
    "S5\n"
    "Rsame\t$#local $: same\n"
    "Rother\t$#smtp $@ elsewhere $: other\n"
    "S30\n"
    "R$*\t$>30 $1\n"
    "S20\n"
    "R$* mark $*\t$@ $1 mark $2 . r20\n"
    "S21\n"
    "R$* mark $*\t$@ $1 mark $2 . r21\n"
    "S22\n"
    "R$* mark $*\t$@ $1 mark $2 . r22\n"
    "Mlocal, P=/bin/mail, F=lsmu, R=20, A=mail -d $u\n"
    "Msmtp, P=[IPC], F=mDFMX, R=21, A=IPC $h\n"
    "Mrelay, P=[IPC], F=mDFMXh, A=IPC $h\n"
    "Mnohost, P=/bin/true, F=m, A=true\n"
    "Mprog, P=/bin/sh, F=lsD, R=22, A=sh -c $u\n";

// Resolution with the configuration above; every record parsed is freed at
// the end of the case.
class ParseaddrTest : public ConfigTest {
protected:
    std::vector<Address *> parsed;

    std::string config() const override { return ParseConfig; }

    void TearDown() override {
        for (Address *a : parsed) {
            free(a->ad_host);
            if (a->ad_user != a->ad_paddr)
                free(a->ad_user);
            free(a->ad_paddr);
            free(a);
        }
        ConfigTest::TearDown();
    }

    // parse - parseaddr of text as for a recipient list (copies made) plus
    // flags; null when it failed
    Address *parse(const std::string &text, int flags = 0, int stopchar = '\0',
                   const char **stop = nullptr) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        Address *a = parseaddr(buf.data(), nullptr, flags | PA_COPYPARTS | PA_COPYTEXT, stopchar,
                               stop, &env);
        if (a != nullptr)
            parsed.push_back(a);
        return a;
    }

    // says - the transcript line of a user error about address text
    static std::string says(const char *code, const std::string &text, const char *msg) {
        return std::string(code) + " " + text + "... " + msg + "\n";
    }
};

// A host name of len characters made of labels "abcd".
std::string hostof(size_t len) {
    std::string host;
    while (host.size() < len)
        host += "abcd.";
    host.resize(len);
    if (host.back() == '.')
        host.back() = 'x';
    return host;
}

// --- The error mailer -------------------------------------------------------------

struct ErrorCase {
    const char *text;
    int before;          // ExitStat before the resolution
    int after;           // ExitStat after it
    const char *report;  // the transcript; "{}" stands for "TEXT... "
};

TEST_F(ParseaddrTest, ErrorMailerReportsTheTextAndSetsTheExitStatus) {
    const ErrorCase cases[] = {
        {"^error@nouser:550 User unknown", EX_OK, EX_NOUSER, "550 {}User unknown\n"},
        {"^error:Bad address", EX_OK, EX_UNAVAILABLE, "553 {}Bad address\n"},
        {"^error@bogus:x", EX_OK, EX_UNAVAILABLE, "553 {}x\n"},
        {"^error@75:451 try later", EX_OK, EX_TEMPFAIL, "451 {}try later\n"},
        {"^ERROR@Usage:bad", EX_TEMPFAIL, EX_USAGE, "553 {}bad\n"},
        {"^error@config:55 short code", EX_OK, EX_CONFIG, "553 {}55 short code\n"},
        {"^error@nouser:x", EX_SOFTWARE, EX_SOFTWARE, "553 {}x\n"},
        {"^error@nohost:\"550 no such host\"", EX_OK, EX_NOHOST, "550 {}no such host\n"},
        {"^error@nouser", EX_OK, EX_NOUSER, "554 buildaddr: error: no user\n553 {}\n"},
        // Numbers are codes only within the sysexits range.
        {"^error@64:x", EX_OK, EX_USAGE, "553 {}x\n"},
        {"^error@78:x", EX_OK, EX_CONFIG, "553 {}x\n"},
        {"^error@63:x", EX_OK, EX_UNAVAILABLE, "553 {}x\n"},
        {"^error@79:x", EX_OK, EX_UNAVAILABLE, "553 {}x\n"},
        {"^error@256:x", EX_OK, EX_UNAVAILABLE, "553 {}x\n"},
        {"^error@99999999999:x", EX_OK, EX_UNAVAILABLE, "553 {}x\n"},
        {"^error@-1:x", EX_OK, EX_UNAVAILABLE, "553 {}x\n"},
        {"^error@0:x", EX_OK, EX_UNAVAILABLE, "553 {}x\n"},
        {"^error@0:x", EX_TEMPFAIL, EX_UNAVAILABLE, "553 {}x\n"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.text);
        ExitStat = c.before;
        Address *a = parse(c.text);
        ASSERT_NE(a, nullptr);
        EXPECT_NE(a->ad_flags & QFAILED, 0);
        EXPECT_STREQ(a->ad_mailer->md_name, "*error*");
        EXPECT_EQ(a->ad_mailer->md_number, 0);
        EXPECT_EQ(ExitStat, c.after);
        std::string want = c.report;
        want.replace(want.find("{}"), 2, std::string(c.text) + "... ");
        EXPECT_EQ(transcript(), want);
    }
}

// --- Faults of a resolution -------------------------------------------------------

TEST_F(ParseaddrTest, FaultyResolutionGivesTheErrorMailer) {
    const struct {
        const char *text;
        const char *report;
    } cases[] = {
        {"^nonet", "554 buildaddr: no net\n"},
        {"^bogus:joe", "554 buildaddr: unknown mailer bogus\n"},
        {"^nohost:joe", "554 buildaddr: no host\n"},
        {"^smtp@host", "554 buildaddr: no user\n"},
        // A resolution the engine gave up on (status 78, reported): no
        // rewrite for ever, and no delivery for a half-rewritten address.
        {"joe loop", "554 rewrite: infinite recursion, ruleset 30\n"},
        {"joe badcall", "554 rewrite: illegal ruleset number 100\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ExitStat = EX_OK;
        Address *a = parse(c.text);
        ASSERT_NE(a, nullptr);
        EXPECT_NE(a->ad_flags & QFAILED, 0);
        EXPECT_STREQ(a->ad_mailer->md_name, "*error*");
        EXPECT_EQ(transcript(), c.report);
        EXPECT_EQ(ExitStat, EX_SOFTWARE);  // from the system error
    }
}

// --- What a resolution gives --------------------------------------------------------

struct ResolveCase {
    const char *text;
    int flags;
    const char *mailer;
    const char *host;
    const char *user;
    uint16_t qflags;
};

TEST_F(ParseaddrTest, ResolutionFillsMailerHostAndUser) {
    const ResolveCase cases[] = {
        // ordinary addresses
        {"joe", 0, "local", "", "joe", 0},
        {"Joe Smith <Joe@Host.Example>", 0, "smtp", "host.example", "joe", 0},
        // programs, files and include files are local addresses only
        {"^local:|/bin/Prog", 0, "prog", "", "|/bin/prog", 0},
        {"^local:\"|prog arg\"", 0, "prog", "", "\"|prog arg\"", 0},
        {"^local:/tmp/f", 0, "*file*", "", "/tmp/f", 0},
        {"^local::include:/etc/list", 0, "*include*", "", "/etc/list", 0},
        {"^local::INCLUDE:/etc/List", 0, "*include*", "", "/etc/List", 0},
        {"^local::other", 0, "local", "", ":other", 0},
        {"^smtp@h:|prog", 0, "smtp", "h", "|prog", 0},
        // "@ user" keeps ruleset 5 away, for the local mailer only
        {"^local:@joe", 0, "local", "", "joe", QNOMAP},
        {"^smtp@h:@joe", 0, "smtp", "h", "@joe", 0},
        // case folding: F=u keeps the user, F=h the host
        {"^smtp@Host.Example:Joe", 0, "smtp", "host.example", "joe", 0},
        {"^relay@Host.Example:Joe", 0, "relay", "Host.Example", "joe", 0},
        {"^local@Host:Joe", 0, "local", "host", "Joe", 0},
        {"^SMTP@h:j", 0, "smtp", "h", "j", 0},
        {"^smtp@:j", 0, "smtp", "", "j", 0},
        // rulesets 2 and R= for envelope recipients only, ruleset 4 always;
        // a program runs the program mailer's R=
        {"^local:mark", 0, "local", "", "mark.r2.r20.r4", 0},
        {"^local:mark", PA_SENDER, "local", "", "mark.r4", 0},
        {"^local:mark", PA_HEADER, "local", "", "mark.r4", 0},
        {"^smtp@h:mark", 0, "smtp", "h", "mark.r2.r21.r4", 0},
        {"^local:|/bin/mark", 0, "prog", "", "|/bin/mark.r2.r22.r4", 0},
        // EUC-KR bytes are text
        {"\xb1\xe8\xc3\xb6", 0, "local", "", "\xb1\xe8\xc3\xb6", 0},
    };
    for (const ResolveCase &c : cases) {
        SCOPED_TRACE(c.text);
        Address *a = parse(c.text, c.flags);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(transcript(), "");
        EXPECT_STREQ(a->ad_mailer->md_name, c.mailer);
        EXPECT_STREQ(a->ad_host, c.host);
        EXPECT_STREQ(a->ad_user, c.user);
        EXPECT_EQ(a->ad_flags, c.qflags);
        EXPECT_STREQ(a->ad_paddr, c.text);
    }
}

TEST_F(ParseaddrTest, MacroHIsTheHostOfTheLastResolution) {
    Address *a = parse("^relay@Gate:x");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(macvalue('h', &env), a->ad_host);
    EXPECT_STREQ(macvalue('h', &env), "Gate");
}

TEST_F(ParseaddrTest, HostIsCutAt255Characters) {
    for (size_t len : {255, 256, 300}) {
        SCOPED_TRACE(len);
        ExitStat = EX_OK;
        std::string host = hostof(len);
        Address *a = parse("^relay@" + host + ":joe");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ad_flags & QFAILED, 0);
        EXPECT_STREQ(a->ad_user, "joe");
        EXPECT_EQ(a->ad_host, host.substr(0, 255));
        if (len == 255)
            EXPECT_EQ(transcript(), "");
        else
            EXPECT_EQ(transcript(),
                      "554 buildaddr: host too long (" + host.substr(0, 40) + "...)\n");
    }
}

// --- Temporary failures of a ruleset ----------------------------------------------

TEST_F(ParseaddrTest, TemporaryFailureDefersAGoodAddress) {
    Address *a = parse("joe.tmp");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->ad_mailer->md_name, "local");
    EXPECT_STREQ(a->ad_user, "joe");
    EXPECT_EQ(a->ad_flags, QDEFERRED);
    EXPECT_STREQ(MsgBuf,
                 "050 joe.tmp... Transient parse error -- message queued for future delivery");
    EXPECT_STREQ(env.e_message, "Transient parse error -- message queued for future delivery");
    EXPECT_EQ(transcript(), "");

    // An earlier error text of the envelope stays.
    free(env.e_message);
    env.e_message = strdup("earlier");
    a = parse("ann.tmp");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ad_flags, QDEFERRED);
    EXPECT_STREQ(env.e_message, "earlier");
}

TEST_F(ParseaddrTest, TemporaryFailureLeavesABadAddressBad) {
    Address *a = parse("^error:no.tmp");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ad_flags, QFAILED);
    EXPECT_EQ(ExitStat, EX_UNAVAILABLE);
    EXPECT_EQ(transcript(), "553 ^error:no.tmp... no\n");
}

// --- Text that gives no record ------------------------------------------------------

TEST_F(ParseaddrTest, RefusedTextGivesNoRecord) {
    const std::string longtoken(MAXTOKENLEN + 1, 'a');
    const struct {
        std::string text;
        int exitstat;
        std::string report;
    } cases[] = {
        {"", EX_OK, ""},
        {"   (only a comment)", EX_OK, ""},
        {longtoken, EX_SOFTWARE, "553 prescan: token too long\n"},
        {"jo\x85" "e", EX_USAGE,
         says("553", "jo\x05" "e", "Address contained invalid control characters")},
        {"jo\x9f" "e@host", EX_USAGE,
         says("553", "jo\x1f" "e@host", "Address contained invalid control characters")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ExitStat = EX_OK;
        EXPECT_EQ(parse(c.text), nullptr);
        EXPECT_EQ(ExitStat, c.exitstat);
        EXPECT_EQ(transcript(), c.report);
    }
}

TEST_F(ParseaddrTest, DelimiterEndsTheAddressAndItsChecks) {
    // The byte after the delimiter is not looked at; the copy of the text
    // ends at the delimiter, which stays in the caller's text.
    char text[] = "joe, jo\x85" "e";
    const char *stop = nullptr;
    Address *a = parseaddr(text, nullptr, PA_COPYPARTS | PA_COPYTEXT, ',', &stop, &env);
    ASSERT_NE(a, nullptr);
    parsed.push_back(a);
    EXPECT_EQ(stop, text + 3);
    EXPECT_STREQ(a->ad_paddr, "joe");
    EXPECT_STREQ(a->ad_user, "joe");
    EXPECT_STREQ(text, "joe, jo\x85" "e");
    EXPECT_EQ(env.e_curaddr, a->ad_paddr);
    EXPECT_EQ(transcript(), "");

    // The second address of the list is refused.
    EXPECT_EQ(parseaddr(text + 5, nullptr, PA_COPYPARTS | PA_COPYTEXT, ',', &stop, &env), nullptr);
    EXPECT_EQ(ExitStat, EX_USAGE);
}

TEST_F(ParseaddrTest, WithoutCopiesTheRecordBorrowsItsText) {
    char text[] = "Joe";
    Address rec{};
    Address *a = parseaddr(text, &rec, 0, '\0', nullptr, &env);
    ASSERT_EQ(a, &rec);
    EXPECT_EQ(a->ad_paddr, text);
    EXPECT_EQ(env.e_curaddr, text);
    EXPECT_STREQ(a->ad_user, "Joe");
    EXPECT_STREQ(a->ad_host, "");

    // The user lives in storage that the next resolution overwrites.
    Address *b = parse("ann");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->ad_user, "ann");
}

// --- allocaddr ------------------------------------------------------------------

TEST_F(ParseaddrTest, AllocaddrDefaultsAndCopies) {
    char user[] = "u";
    char paddr[] = "text";
    Address a{};
    allocaddr(&a, 0, nullptr);
    EXPECT_STREQ(a.ad_user, "");
    EXPECT_STREQ(a.ad_host, "");
    EXPECT_EQ(a.ad_paddr, a.ad_user);

    Address b{};
    b.ad_user = user;
    allocaddr(&b, PA_COPYPARTS, paddr);
    EXPECT_EQ(b.ad_paddr, paddr);
    EXPECT_NE(b.ad_user, user);
    EXPECT_STREQ(b.ad_user, "u");
    EXPECT_STREQ(b.ad_host, "");
    free(b.ad_user);
    free(b.ad_host);

    // The user text that is also the printable form is copied once.
    Address c{};
    c.ad_user = user;
    allocaddr(&c, PA_COPYPARTS, user);
    EXPECT_EQ(c.ad_user, user);
    free(c.ad_host);
}

// --- sameaddr ---------------------------------------------------------------------

TEST_F(ParseaddrTest, SameaddrComparesMailerUserAndHost) {
    const struct {
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {"joe", "joe", true},
        {"Joe", "joe", false},  // the local mailer keeps the case of users
        {"joe@Host", "JOE@host", true},
        {"joe@host", "joe@other", false},
        {"joe", "^smtp@h:joe", false},
        {"^local@h:joe", "joe", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        Address *a = parse(c.a);
        Address *b = parse(c.b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(sameaddr(a, b), c.same);
    }
}

TEST_F(ParseaddrTest, SameaddrTreatsANullHostApart) {
    char user[] = "u";
    char host[] = "h";
    char otherhost[] = "h";
    Address a{};
    Address b{};
    a.ad_mailer = b.ad_mailer = LocalMailer;
    a.ad_user = b.ad_user = user;
    EXPECT_TRUE(sameaddr(&a, &b));
    b.ad_host = host;
    EXPECT_FALSE(sameaddr(&a, &b));
    a.ad_host = otherhost;
    EXPECT_TRUE(sameaddr(&a, &b));
}

TEST_F(ParseaddrTest, SameaddrSeparatesProgramsOfDifferentUsers) {
    Address *p1 = parse("^local:|/bin/cmd");
    Address *p2 = parse("^local:|/bin/cmd");
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    ASSERT_EQ(p1->ad_mailer, ProgMailer);
    Address ctl1{};
    Address ctl2{};
    Address between{};
    ctl1.ad_flags = ctl2.ad_flags = QHAVEUID;
    ctl1.ad_uid = 1001;
    ctl2.ad_uid = 1002;
    between.ad_alias = &ctl2;  // no user ids of its own: the walk goes on

    EXPECT_TRUE(sameaddr(p1, p2));  // neither has a controlling user
    p1->ad_alias = &ctl1;
    EXPECT_TRUE(sameaddr(p1, p2));  // only one has
    p2->ad_alias = &between;
    EXPECT_EQ(getctladdr(p2), &ctl2);
    EXPECT_FALSE(sameaddr(p1, p2));
    ctl2.ad_uid = 1001;
    EXPECT_TRUE(sameaddr(p1, p2));

    // Other mailers do not look at the controlling users.
    Address *l1 = parse("joe");
    Address *l2 = parse("joe");
    ASSERT_NE(l1, nullptr);
    ASSERT_NE(l2, nullptr);
    l1->ad_alias = &ctl1;
    ctl2.ad_uid = 1002;
    l2->ad_alias = &ctl2;
    EXPECT_TRUE(sameaddr(l1, l2));
}

// --- printaddr and the traces -------------------------------------------------------

// hex - a pointer as the debug lines print it
std::string hex(const void *p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

TEST_F(ParseaddrTest, PrintaddrShowsEveryField) {
    char paddr[] = "Joe <joe@h>";
    char user[] = "joe";
    char host[] = "h";
    char ruser[] = "joe";
    char home[] = "/home/joe";
    Address second{};
    Address first{};
    first.ad_paddr = paddr;
    first.ad_user = user;
    first.ad_host = host;
    first.ad_ruser = ruser;
    first.ad_home = home;
    first.ad_mailer = LocalMailer;
    first.ad_flags = QHAVEUID | QORIGINAL;
    first.ad_uid = 1001;
    first.ad_gid = 100;
    first.ad_next = &second;
    first.ad_alias = &second;
    second.ad_paddr = paddr;
    second.ad_user = user;
    second.ad_host = host;

    const std::string firsttext =
        hex(&first) + "=Joe <joe@h>:\n\tmailer " + std::to_string(LocalMailer->md_number) +
        " (local), host `h', user `joe', ruser `joe'\n\tnext=" + hex(&second) +
        ", flags=14, alias " + hex(&second) +
        ", uid 1001, gid 100\n\towner=(none), home=\"/home/joe\", fullname=\"(none)\"\n";
    const std::string secondtext =
        hex(&second) +
        "=Joe <joe@h>:\n\tmailer -1 (NULL), host `h', user `joe', ruser `<null>'\n\tnext=0, "
        "flags=0, alias 0, uid 0, gid 0\n\towner=(none), home=\"(none)\", fullname=\"(none)\"\n";

    testing::internal::CaptureStdout();
    printaddr(&first, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), firsttext);
    testing::internal::CaptureStdout();
    printaddr(&first, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), firsttext + secondtext);
    testing::internal::CaptureStdout();
    printaddr(nullptr, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[NULL]\n");
}

TEST_F(ParseaddrTest, TracesOfParseaddr) {
    tTdvect[20] = 1;
    const struct {
        const char *text;
        const char *head;  // the output starts so
        const char *part;  // and holds this
    } cases[] = {
        {"", "\n--parseaddr()\n", "parseaddr-->NULL\n"},
        {"jo\x85" "e", "\n--parseaddr(jo\x85" "e)\n", "parseaddr-->bad address\n"},
        {"joe.tmp", "\n--parseaddr(joe.tmp)\nparseaddr: queuing message\nparseaddr-->",
         ", user `joe', ruser `<null>'\n"},
        {"joe", "\n--parseaddr(joe)\nparseaddr-->", "=joe:\n\tmailer "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStdout();
        parse(c.text);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, strlen(c.head)), c.head);
        EXPECT_NE(out.find(c.part), std::string::npos) << out;
    }
}

TEST_F(ParseaddrTest, TracesOfBuildaddrAndAllocaddr) {
    tTdvect[24] = 5;
    testing::internal::CaptureStdout();
    parse("^local:joe");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "buildaddr, flags=60, tv= $# local $: joe\nallocaddr(flags=60, paddr=^local:joe)\n");
}

// --- Ruleset 5 ---------------------------------------------------------------------

TEST_F(ParseaddrTest, MaplocaluserLeavesTheSameDeliveryAlone) {
    for (const char *user : {"same", "nomatch"}) {
        SCOPED_TRACE(user);
        Address *a = parse(user);
        ASSERT_NE(a, nullptr);
        Address *sendq = nullptr;
        maplocaluser(a, &sendq, &env);
        EXPECT_EQ(a->ad_flags, 0);
        EXPECT_STREQ(a->ad_user, user);
        EXPECT_EQ(sendq, nullptr);
        EXPECT_EQ(transcript(), "");
    }
}

// The new record is handed to recipient expansion, which enters it into the
// list; the case runs in a child, so the list needs no cleaning up.
TEST_F(ParseaddrTest, MaplocaluserReplacesAnotherDelivery) {
    Address *a = parse("other");
    ASSERT_NE(a, nullptr);
    tTdvect[24] = 4;
    tTdvect[29] = 5;
    int failed = checkinchild([&] {
        Address *sendq = nullptr;
        testing::internal::CaptureStdout();
        maplocaluser(a, &sendq, &env);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(a->ad_flags, QDONTSEND);
        ASSERT_NE(sendq, nullptr);
        EXPECT_EQ(sendq->ad_alias, a);
        EXPECT_NE(out.find("maplocaluser: QDONTSEND " + hex(a) + "=other:"), std::string::npos)
            << out;
        EXPECT_NE(out.find("allocaddr(flags=60, paddr=<null>)\n"), std::string::npos) << out;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(a->ad_flags, 0);  // the parent's record is untouched
}

}  // namespace
