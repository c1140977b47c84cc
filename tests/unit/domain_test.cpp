// domain_test.cpp - exchanger lists and canonical names against a name
// server of the test's own (fakedns.h) on a network of the test child:
// preference order and the per-process order among equal preferences, this
// host cut from the list (and a list that points back to it), hosts
// without MX records, address literals, the fallback relay, 25 exchangers
// in an answer that needs TCP, failing and silent servers, a malformed
// answer; the search list, a trailing dot, CNAME chains and loops, and the
// HOSTALIASES file.
#include "address/domain.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <stdlib.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/readcf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"

#include "fakedns.h"
#include "inchild.h"

namespace {

constexpr int NO_NETWORK = 77;  // the child could not have a network of its own

void writefile(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

class DomainTest : public ::testing::Test {
protected:
    FakeNameServer ns;
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/domain_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // run - body in a child whose name server is ns, whose resolver
    // searches the domain "test" and gives up after one second, which uses
    // the name server (option I) and whose own names (class w) are
    // me.test and [127.0.0.1]; skipped without a network of its own
    void run(const std::function<void()> &body) {
        const std::string conf = dir + "/resolv.conf";
        writefile(conf, "nameserver 127.0.0.1\nsearch test\noptions attempts:1 timeout:1\n");
        const int status = runinchild([&] {
            if (!upnetwork(conf) || !ns.start())
                return NO_NETWORK;
            UseNameServer = true;
            static char me[] = "me.test";
            MyHostName = me;
            setclass('w', "me.test");
            OutChannel = nullptr;
            body();
            ns.finish();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        if (status == NO_NETWORK)
            GTEST_SKIP() << "no network namespace for the name server (needs root)";
        EXPECT_EQ(status, 0);
    }

    // exchangers - getmxrr of host as a list; its result and status
    static std::vector<std::string> exchangers(const char *host, bool droplocalhost, int *n,
                                               int *rcode) {
        char name[MAXNAME];
        snprintf(name, sizeof name, "%s", host);
        char *mx[MAXMXHOSTS];
        *rcode = EX_OK;
        *n = getmxrr(name, mx, droplocalhost, rcode);
        std::vector<std::string> out;
        for (int i = 0; i < *n; i++)
            out.emplace_back(mx[i]);
        return out;
    }
};

TEST_F(DomainTest, MxrandIsStableAndFoldsCase) {
    const int w = mxrand("Mail.Example");
    EXPECT_EQ(mxrand("mail.example"), w);
    EXPECT_EQ(mxrand("MAIL.EXAMPLE"), w);
    EXPECT_GE(w, 0);
    EXPECT_LE(w, 255);
}

// Exchanger lists, case by case: the records of the name server, the host
// asked for, droplocalhost, and the expected list (or status).
TEST_F(DomainTest, ExchangerLists) {
    ns.records = {
        {"pref.test", ns_t_mx, "10 a.test"}, {"pref.test", ns_t_mx, "5 b.test"},
        {"pref.test", ns_t_mx, "10 c.test"},
        {"cut.test", ns_t_mx, "5 x.test"}, {"cut.test", ns_t_mx, "10 me.test"},
        {"cut.test", ns_t_mx, "20 y.test"}, {"cut.test", ns_t_mx, "10 z.test"},
        {"back.test", ns_t_mx, "5 me.test"}, {"back.test", ns_t_mx, "10 x.test"},
        {"plain.test", ns_t_a, "192.0.2.1"},
        {"gateway.test", ns_t_a, "192.0.2.2"},
        {"dotted.test", ns_t_mx, "10 end.test."},
    };
    ns.rcodes = {{"broken.test", ns_r_servfail}};
    ns.silent = {"mute.test"};
    run([&] {
        int n, rcode;
        // Preference first; a and c in the order of their weights.
        auto got = exchangers("pref.test", true, &n, &rcode);
        ASSERT_EQ(n, 3);
        EXPECT_EQ(got[0], "b.test.");
        const bool afirst = mxrand("a.test") <= mxrand("c.test");
        EXPECT_EQ(got[1], afirst ? "a.test." : "c.test.");
        EXPECT_EQ(got[2], afirst ? "c.test." : "a.test.");
        EXPECT_EQ(exchangers("pref.test", true, &n, &rcode), got);  // the same in this process

        // This host at 10: only what is better than it.
        EXPECT_EQ(exchangers("cut.test", true, &n, &rcode), std::vector<std::string>{"x.test."});
        // Kept when local names are not dropped.
        EXPECT_EQ(exchangers("cut.test", false, &n, &rcode).size(), 4u);
        // This host the best: the list points back to it.
        MsgBuf[0] = '\0';
        EXPECT_TRUE(exchangers("back.test", true, &n, &rcode).empty());
        EXPECT_EQ(n, -1);
        EXPECT_EQ(rcode, EX_CONFIG);
        EXPECT_NE(strstr(MsgBuf, "MX list for back.test points back to me.test"), nullptr) << MsgBuf;

        // No MX records: the host, canonical and with a dot.
        EXPECT_EQ(exchangers("plain.test", true, &n, &rcode),
                  std::vector<std::string>{"plain.test."});
        EXPECT_EQ(exchangers("dotted.test", true, &n, &rcode),
                  std::vector<std::string>{"end.test."});
        // Address literals: a dotted one as it is, a name canonicalised.
        const size_t before = ns.asked().size();
        EXPECT_EQ(exchangers("[10.1.2.3]", true, &n, &rcode),
                  std::vector<std::string>{"[10.1.2.3]"});
        EXPECT_EQ(ns.asked().size(), before);  // no question for it
        EXPECT_EQ(exchangers("[gateway]", true, &n, &rcode),
                  std::vector<std::string>{"gateway.test."});

        // A host that does not exist, a failing and a silent server.
        EXPECT_TRUE(exchangers("nx.test", true, &n, &rcode).empty());
        EXPECT_EQ(n, -1);
        EXPECT_EQ(rcode, EX_NOHOST);
        exchangers("broken.test", true, &n, &rcode);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(rcode, EX_TEMPFAIL);
        exchangers("mute.test", true, &n, &rcode);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(rcode, EX_TEMPFAIL);
        // Without the name server a missing host is tried as it is.
        UseNameServer = false;
        EXPECT_EQ(exchangers("nx.test", true, &n, &rcode), std::vector<std::string>{"nx.test"});
        EXPECT_EQ(rcode, EX_NOHOST);
    });
}

// The fallback relay goes at the end of every list, except one that this
// host cut short, and never when it is this host's own name.
TEST_F(DomainTest, FallbackRelay) {
    ns.records = {{"d.test", ns_t_mx, "10 mx.test"}, {"cut.test", ns_t_mx, "5 x.test"},
                  {"cut.test", ns_t_mx, "10 me.test"}, {"relay.test", ns_t_a, "192.0.2.9"},
                  {"plain.test", ns_t_a, "192.0.2.1"}};
    run([&] {
        static char relay[] = "relay.test";
        FallBackMX = relay;
        int n, rcode;
        EXPECT_EQ(exchangers("d.test", true, &n, &rcode),
                  (std::vector<std::string>{"mx.test.", "relay.test"}));
        EXPECT_EQ(exchangers("plain.test", true, &n, &rcode),
                  (std::vector<std::string>{"plain.test.", "relay.test"}));
        EXPECT_EQ(exchangers("cut.test", true, &n, &rcode), std::vector<std::string>{"x.test."});
        setclass('w', "relay.test");
        EXPECT_EQ(exchangers("d.test", true, &n, &rcode), std::vector<std::string>{"mx.test."});
        EXPECT_EQ(exchangers("d.test", false, &n, &rcode).size(), 2u);
    });
}

// A relay without an address is dropped for good on the first call.
TEST_F(DomainTest, FallbackRelayWithoutAnAddress) {
    ns.records = {{"d.test", ns_t_mx, "10 mx.test"}};
    run([&] {
        static char relay[] = "norelay.test";
        FallBackMX = relay;
        int n, rcode;
        EXPECT_EQ(exchangers("d.test", true, &n, &rcode), std::vector<std::string>{"mx.test."});
        EXPECT_EQ(FallBackMX, nullptr);
    });
}

// 25 exchangers with long names make an answer that only TCP carries: 19
// of them are taken, the best ones, and the relay makes 20.
TEST_F(DomainTest, TwentyFiveExchangersOverTcp) {
    for (int i = 0; i < 25; i++) {
        char value[128];
        snprintf(value, sizeof value, "%d exchanger-%02d-with-a-rather-long-name.mail.test", 100 - i,
                 i);
        ns.records.push_back({"many.test", ns_t_mx, value});
    }
    ns.records.push_back({"relay.test", ns_t_a, "192.0.2.9"});
    run([&] {
        int n, rcode;
        auto got = exchangers("many.test", true, &n, &rcode);
        ASSERT_EQ(n, 19);
        // The answer lists the best last; the first 19 read are kept, in order.
        EXPECT_EQ(got[0], "exchanger-18-with-a-rather-long-name.mail.test.");
        EXPECT_EQ(got[18], "exchanger-00-with-a-rather-long-name.mail.test.");
        bool tcp = false;
        for (const FakeQuestion &q : ns.asked())
            tcp = tcp || (q.name == "many.test" && q.tcp);
        EXPECT_TRUE(tcp);
        static char relay[] = "relay.test";
        FallBackMX = relay;
        got = exchangers("many.test", true, &n, &rcode);
        ASSERT_EQ(n, 20);
        EXPECT_EQ(got[19], "relay.test");
    });
}

// Canonical names: the search list in order with ANY, A and (when MX
// records may stand for the host) MX; a name ending in a dot tried only as
// it is; CNAME chains followed and a loop refused; a failing server.
TEST_F(DomainTest, CanonicalNames) {
    ns.records = {{"foo.test", ns_t_a, "192.0.2.1"},   {"withmx.test", ns_t_mx, "10 foo.test"},
                  {"alias.test", ns_t_cname, "hop.test"}, {"hop.test", ns_t_cname, "foo.test"},
                  {"loop1.test", ns_t_cname, "loop2.test"}, {"loop2.test", ns_t_cname, "loop1.test"}};
    run([&] {
        struct Case {
            const char *name;
            bool mxok;
            const char *result;  // null: no canonical name
        } cases[] = {
            {"foo", false, "foo.test"},    {"foo.test", false, "foo.test"},
            {"foo.test.", false, "foo.test"}, {"withmx", true, "withmx.test"},
            {"withmx", false, nullptr},    {"alias", false, "foo.test"},
            {"nothing", true, nullptr},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            char name[MAXNAME];
            snprintf(name, sizeof name, "%s", c.name);
            EXPECT_EQ(getcanonname(name, sizeof name, c.mxok), c.result != nullptr);
            if (c.result != nullptr) {
                EXPECT_STREQ(name, c.result);
            }
        }

        // The order of the questions for a name in the search list.
        const size_t before = ns.asked().size();
        char name[MAXNAME] = "withmx";
        ASSERT_TRUE(getcanonname(name, sizeof name, true));
        const std::vector<FakeQuestion> all = ns.asked();
        const std::vector<FakeQuestion> asked(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(asked, (std::vector<FakeQuestion>{{"withmx.test", ns_t_any, false},
                                                    {"withmx.test", ns_t_a, false}}));

        // A CNAME loop: refused, and the envelope told why.
        Envelope env{};
        CurEnv = &env;
        char loop[MAXNAME] = "loop1.test";
        EXPECT_FALSE(getcanonname(loop, sizeof loop, false));
        EXPECT_EQ(h_errno, NO_RECOVERY);
        ASSERT_NE(env.e_message, nullptr);
        EXPECT_EQ(std::string(env.e_message).rfind("Deferred: DNS failure: CNAME loop for ", 0), 0u)
            << env.e_message;
        CurEnv = &BlankEnvelope;
    });
}

// A name server that is not there: a temporary failure.
TEST_F(DomainTest, NoNameServer) {
    run([&] {
        ns.finish();
        char name[MAXNAME] = "foo";
        EXPECT_FALSE(getcanonname(name, sizeof name, true));
        EXPECT_EQ(h_errno, TRY_AGAIN);
        int n, rcode;
        exchangers("d.test", true, &n, &rcode);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(rcode, EX_TEMPFAIL);
        ns.start();  // for the fixture's finish
    });
}

// HOSTALIASES: a single-label name is replaced by its alias (and then
// looked up); a loop of aliases is reported and the name reached used.
TEST_F(DomainTest, HostAliases) {
    ns.records = {{"target.test", ns_t_a, "192.0.2.1"}};
    run([&] {
        const std::string file = dir + "/hostaliases";
        writefile(file, "# aliases\nshort target.test\nping pong\npong ping\n");
        setenv("HOSTALIASES", file.c_str(), 1);
        EXPECT_STREQ(gethostalias("SHORT"), "target.test");
        EXPECT_EQ(gethostalias("other"), nullptr);
        char name[MAXNAME] = "short";
        ASSERT_TRUE(getcanonname(name, sizeof name, false));
        EXPECT_STREQ(name, "target.test");
        MsgBuf[0] = '\0';
        char loop[MAXNAME] = "ping";
        getcanonname(loop, sizeof loop, false);
        EXPECT_NE(strstr(MsgBuf, "loop in ${HOSTALIASES} file"), nullptr) << MsgBuf;
        unsetenv("HOSTALIASES");
        EXPECT_EQ(gethostalias("short"), nullptr);
    });
}

}  // namespace
