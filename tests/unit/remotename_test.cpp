// remotename_test.cpp - rewriting an address for a mailer: the choice of the
// sender or recipient, header or envelope rulesets, the template that keeps
// the phrase and comments or the bare address (PA_CANONICAL, flag c), route
// addresses in angle brackets, the sender's domain for addresses without one
// and its workspace limit, temporary failures, untokenizable text and macro g.
//
// Rulesets 1 and 2 and the four rulesets of mailer "rmt" mark a user "mark"
// with their name; mailer "bare" has flag c and no rulesets of its own.
#include "cf_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <sysexits.h>

#include "address/parseaddr.h"
#include "config/macro.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"

namespace {

using cftest::ConfigTest;

const char RemoteConfig[] =
    "# operator characters, before the first rule\n"
    "Do.:%@!^/[]\n"
    "S3\n"
    "R$* . tmp\t$: $(pafake $1 $)\n"
    "R$* < $* > $*\t$2\n"
    "S1\n"
    "Rmark $*\t$@ mark . s1 $1\n"
    "S2\n"
    "Rmark $*\t$@ mark . r2 $1\n"
    "R$* @ limit\t$@ domain . added\n"
    "S11\n"
    "Rmark $*\t$@ mark . es $1\n"
    "S12\n"
    "Rmark $*\t$@ mark . hs $1\n"
    "S21\n"
    "Rmark $*\t$@ mark . er $1\n"
    "S22\n"
    "Rmark $*\t$@ mark . hr $1\n"
    "Mlocal, P=/bin/mail, F=lsmu, A=mail -d $u\n"
    "Mrmt, P=[IPC], F=mDFMX, S=11/12, R=21/22, A=IPC $h\n"
    "Mbare, P=[IPC], F=mDFMXc, A=IPC $h\n";

char At[] = "@";
char X[] = "x";
char Dot[] = ".";
char Y[] = "y";
char *SenderDomain[] = {At, X, Dot, Y, nullptr};  // "@x.y"

// One name rewritten for a mailer with the flags, and the result.
struct RemoteCase {
    const char *name;
    const char *mailer;
    int flags;
    const char *result;
};

class RemotenameTest : public ConfigTest {
protected:
    std::string config() const override { return RemoteConfig; }

    // remote - remotename of name for the mailer called mailer; *status
    // starts at EX_OK
    std::string remote(const std::string &name, const char *mailer, int flags,
                       int *status = nullptr) {
        std::string text = name;
        int st = EX_OK;
        char *r = remotename(text.data(), findmailer(mailer), flags, &st, &env);
        if (status != nullptr)
            *status = st;
        return r;
    }

    // runcases - each case rewritten as it says
    template <size_t N>
    void runcases(const RemoteCase (&cases)[N]) {
        for (const RemoteCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(c.flags));
            EXPECT_EQ(remote(c.name, c.mailer, c.flags), c.result);
        }
    }
};

TEST_F(RemotenameTest, FlagsChooseTheRulesets) {
    const RemoteCase cases[] = {
        {"mark@x", "rmt", PA_CANONICAL, "mark.er.r2@x"},
        {"mark@x", "rmt", PA_CANONICAL | PA_HEADER, "mark.hr.r2@x"},
        {"mark@x", "rmt", PA_CANONICAL | PA_SENDER, "mark.es.s1@x"},
        {"mark@x", "rmt", PA_CANONICAL | PA_SENDER | PA_HEADER, "mark.hs.s1@x"},
        {"mark@x", "bare", PA_SENDER, "mark.s1@x"},
    };
    runcases(cases);
    EXPECT_EQ(transcript(), "");
}

TEST_F(RemotenameTest, TemplateKeepsOrDropsTheTextAround) {
    const RemoteCase cases[] = {
        // the phrase, brackets and comments stay around the rewritten address
        {"Mark Smith <mark@x>", "rmt", PA_HEADER, "Mark Smith <mark.hr.r2@x>"},
        {"mark@x (Mark Smith)", "rmt", PA_HEADER, "mark.hr.r2@x (Mark Smith)"},
        {"Mark Q. Smith <mark@x>", "rmt", PA_HEADER, "\"Mark Q. Smith\" <mark.hr.r2@x>"},
        // the bare address for PA_CANONICAL and for flag c
        {"Mark Smith <mark@x>", "rmt", PA_CANONICAL, "mark.er.r2@x"},
        {"Mark Smith <mark@x>", "bare", PA_HEADER, "mark.r2@x"},
        {"mark@x (Mark Smith)", "bare", PA_HEADER, "mark.r2@x"},
        // route addresses get angle brackets when bare
        {"@a:b@c", "rmt", PA_CANONICAL, "<@a:b@c>"},
        {"<@a:b@c>", "rmt", PA_CANONICAL | PA_SENDER, "<@a:b@c>"},
        {"b@c", "rmt", PA_CANONICAL, "b@c"},
        {"@a:b@c", "bare", PA_HEADER, "@a:b@c"},
    };
    runcases(cases);
    EXPECT_EQ(transcript(), "");
}

TEST_F(RemotenameTest, SenderDomainCompletesAnAddressWithoutAt) {
    env.e_senderdomain = SenderDomain;
    const RemoteCase cases[] = {
        {"joe", "bare", PA_HEADER | PA_ADDDOMAIN, "joe@x.y"},
        {"joe@z", "bare", PA_HEADER | PA_ADDDOMAIN, "joe@z"},
        {"joe", "bare", PA_HEADER, "joe"},
        {"Joe Smith <mark>", "rmt", PA_HEADER | PA_ADDDOMAIN, "Joe Smith <mark.hr.r2@x.y>"},
        {"mark", "rmt", PA_HEADER | PA_SENDER | PA_ADDDOMAIN, "mark.hs.s1@x.y"},
    };
    runcases(cases);

    env.e_senderdomain = nullptr;
    EXPECT_EQ(remote("joe", "bare", PA_HEADER | PA_ADDDOMAIN), "joe");
    EXPECT_EQ(transcript(), "");
}

TEST_F(RemotenameTest, SenderDomainMustFitTheWorkspace) {
    // 198 tokens and the two of the domain make 200; one more token and the
    // address goes on without the domain.  (Ruleset 2 tells whether the
    // domain came: the joined text of so many tokens is cut short.)
    char limit[] = "limit";
    char *limitdomain[] = {At, limit, nullptr};
    env.e_senderdomain = limitdomain;
    std::string fits;
    for (int i = 0; i < 99; i++)
        fits += "a.";
    EXPECT_EQ(remote(fits, "bare", PA_HEADER | PA_ADDDOMAIN), "domain.added");
    std::string r = remote(fits + "a", "bare", PA_HEADER | PA_ADDDOMAIN);
    EXPECT_EQ(r.substr(0, 4), "a.a.");
    EXPECT_EQ(r.find("limit"), std::string::npos);
    EXPECT_EQ(transcript(), "");
}

TEST_F(RemotenameTest, TemporaryFailureOfARulesetReachesTheStatus) {
    int status = 0;
    EXPECT_EQ(remote("joe.tmp", "rmt", PA_CANONICAL, &status), "joe");
    EXPECT_EQ(status, EX_TEMPFAIL);
    EXPECT_EQ(remote("joe", "rmt", PA_CANONICAL, &status), "joe");
    EXPECT_EQ(status, EX_OK);  // left as it was

    // Ruleset 3 runs once more over the address with the domain added.
    char tmp[] = "tmp";
    char *tmpdomain[] = {At, X, Dot, tmp, nullptr};
    env.e_senderdomain = tmpdomain;
    EXPECT_EQ(remote("joe", "bare", PA_HEADER | PA_ADDDOMAIN, &status), "joe@x");
    EXPECT_EQ(status, EX_TEMPFAIL);
}

TEST_F(RemotenameTest, UntokenizableNameIsReturnedAsItIs) {
    std::string name(MAXTOKENLEN + 1, 'a');
    int status = EX_OK;
    char *r = remotename(name.data(), findmailer("rmt"), PA_HEADER, &status, &env);
    EXPECT_EQ(r, name.data());
    EXPECT_EQ(status, EX_OK);
    EXPECT_EQ(transcript(), "553 prescan: token too long\n");
}

TEST_F(RemotenameTest, MacroGIsRestoredAndTraced) {
    const char previous[] = "previous";
    define('g', previous, &env);
    tTdvect[12] = 1;
    testing::internal::CaptureStdout();
    std::string r = remote("Mark <mark@x>", "rmt", PA_HEADER);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, "Mark <mark.hr.r2@x>");
    EXPECT_EQ(env.e_macros[static_cast<int>('g')], previous);
    EXPECT_EQ(out, "remotename(Mark <mark@x>)\nremotename => `Mark <mark.hr.r2@x>'\n");

    // Undefined before, undefined after.
    define('g', nullptr, &env);
    testing::internal::CaptureStdout();
    remote("mark@x", "rmt", PA_CANONICAL);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(env.e_macros[static_cast<int>('g')], nullptr);
}

}  // namespace
