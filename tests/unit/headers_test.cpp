// headers_test.cpp - parsing header lines into an envelope's list (conditions,
// syntax errors, the blank after the colon, table flags, configured defaults,
// the sender's own From line, Resent- headers, old-style lists, headers that
// end the header section), adding configured headers, look-up, the shape test
// and copying a list.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "message/headers.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

#include "savedglobals.h"

namespace {

// An envelope as the only current one; every record and string the header
// functions allocate for it is remembered and freed at the end.
class HeadersTest : public ::testing::Test {
protected:
    Envelope env{};
    std::set<void *> owned;
    SavedGlobals saved{CurEnv, OutChannel, ExitStat, LogLevel};

    void SetUp() override {
        CurEnv = &env;
        OutChannel = nullptr;
        LogLevel = 0;
        Errors = 0;
        MsgBuf[0] = '\0';
    }
    void TearDown() override {
        for (void *p : owned)
            std::free(p);
        std::free(env.e_message);
    }

    // remember - note the records of list not seen before, with their value
    // strings and, when ownnames, their name strings
    void remember(HeaderEntry *list, bool ownnames) {
        for (HeaderEntry *h = list; h != nullptr; h = h->hd_next) {
            if (!owned.insert(h).second)
                continue;
            if (ownnames)
                owned.insert(const_cast<char *>(h->hd_name));
            if (h->hd_value != nullptr)
                owned.insert(h->hd_value);
        }
    }

    // chomp - chompheader on a private copy of line
    uint16_t chomp(const char *line, bool def) {
        std::string copy(line);
        uint16_t flags = chompheader(copy.data(), def, &env);
        remember(env.e_headers, true);
        return flags;
    }

    // add - addheader, whose name is kept by reference
    void add(const char *name, const char *value) {
        addheader(name, value, &env);
        remember(env.e_headers, false);
    }

    // list - the headers as "name=value" ("name=<null>" when suppressed)
    std::vector<std::string> list() {
        std::vector<std::string> out;
        for (HeaderEntry *h = env.e_headers; h != nullptr; h = h->hd_next)
            out.push_back(std::string(h->hd_name) + "=" +
                          (h->hd_value != nullptr ? h->hd_value : "<null>"));
        return out;
    }

    HeaderEntry *last() {
        HeaderEntry *h = env.e_headers;
        while (h != nullptr && h->hd_next != nullptr)
            h = h->hd_next;
        return h;
    }
};

// One line parsed alone into an empty list.
struct ChompCase {
    const char *line;
    bool def;
    uint32_t flagsbefore;  // e_flags before the call
    uint16_t want;         // flags returned
    const char *stored;    // "name=value" stored, or null when nothing is
    uint32_t flagsafter;   // e_flags after the call
    const char *msg;       // MsgBuf afterwards, or null for no error
};

const ChompCase ChompCases[] = {
    // Conditions.
    {"?P?Return-Path: <$g>", true, 0, HI_CONDONLY | HI_KEEPDEFAULT | HI_CONFIGURED | HI_HASCOND,
     "Return-Path=<$g>", 0, nullptr},
    {"??X-Empty: v", true, 0, HI_CONFIGURED | HI_HASCOND, "X-Empty=v", 0, nullptr},
    {"?PReturn-Path: x", true, 0, HI_CONFIGURED | HI_HASCOND, "?PReturn-Path=x", 0,
     "553 header syntax error, line \"?PReturn-Path: x\""},
    // Syntax errors: no colon, empty name, a blank inside the name.
    {"Subject x", false, 0, 0, nullptr, 0, "553 header syntax error, line \"Subject x\""},
    {": value", false, 0, 0, nullptr, 0, "553 header syntax error, line \": value\""},
    {"Sub ject: x", false, 0, 0, nullptr, 0, "553 header syntax error, line \"Sub ject: x\""},
    {"", false, 0, 0, nullptr, 0, "553 header syntax error, line \"\""},
    // White space before the colon; one blank after it is dropped, only one.
    {"Subject :x", false, 0, 0, "Subject=x", 0, nullptr},
    {"Subject:   x", false, 0, 0, "Subject=  x", 0, nullptr},
    {"Subject: ", false, 0, 0, "Subject=", 0, nullptr},
    {"Subject:\tx", false, 0, 0, "Subject=\tx", 0, nullptr},
    {"Subject: a\n\tb", false, 0, 0, "Subject=a\n\tb", 0, nullptr},
    // Table flags whatever the case of the name; unknown names get none.
    {"RECEIVED: from a", false, 0, HI_TRACEHDR | HI_KEEPDEFAULT, "RECEIVED=from a", 0, nullptr},
    {"bCc: x", false, 0, HI_RCPTLIST | HI_CONDONLY, "bCc=x", 0, nullptr},
    {"X-Foo: y", true, 0, HI_CONFIGURED, "X-Foo=y", 0, nullptr},
    // Headers that end the header section are not stored.
    {"Message: hi", false, 0, HI_BODYSTART, nullptr, 0, nullptr},
    {"TEXT: hi", true, 0, HI_BODYSTART, nullptr, 0, nullptr},
    // The sender's own From line gives way to the configured one.
    {"From: joe@x.org", false, 0, HI_SENDERHDR, nullptr, 0, nullptr},
    {"from: joe", false, 0, HI_SENDERHDR, nullptr, 0, nullptr},
    {"From: Joe <joe@x.org>", false, 0, HI_SENDERHDR, "From=Joe <joe@x.org>", 0, nullptr},
    {"From:  joe@x.org", false, 0, HI_SENDERHDR, "From= joe@x.org", 0, nullptr},
    {"From: joe@x.org", false, EV_QUEUERUN, HI_SENDERHDR, "From=joe@x.org", EV_QUEUERUN, nullptr},
    {"From: joe@x.org", true, 0, HI_SENDERHDR | HI_CONFIGURED, "From=joe@x.org", 0, nullptr},
    {"Sender: joe@x.org", false, 0, HI_SENDERHDR, "Sender=joe@x.org", 0, nullptr},
    // Resent- headers mark the message; then Resent-From is compared, not From.
    {"Resent-From: joe@x.org", false, 0, HI_SENDERHDR | HI_RESENTHDR, nullptr, EV_RESENT, nullptr},
    {"From: joe@x.org", false, EV_RESENT, HI_SENDERHDR, "From=joe@x.org", EV_RESENT, nullptr},
    {"Resent-To: a", false, 0, HI_RCPTLIST | HI_RESENTHDR, "Resent-To=a", EV_RESENT, nullptr},
    {"Resent-To: a", true, 0, HI_RCPTLIST | HI_RESENTHDR | HI_CONFIGURED, "Resent-To=a", 0, nullptr},
    // Old-style lists end with a comma, parenthesis, angle bracket or
    // semicolon in a sender or recipient header of the message.
    {"To: a b", false, EV_SPACELISTS, HI_RCPTLIST, "To=a b", EV_SPACELISTS, nullptr},
    {"To: a, b", false, EV_SPACELISTS, HI_RCPTLIST, "To=a, b", 0, nullptr},
    {"Cc: a (A)", false, EV_SPACELISTS, HI_RCPTLIST, "Cc=a (A)", 0, nullptr},
    {"Reply-To: A <a>", false, EV_SPACELISTS, HI_SENDERHDR, "Reply-To=A <a>", 0, nullptr},
    {"To: g: a;", false, EV_SPACELISTS, HI_RCPTLIST, "To=g: a;", 0, nullptr},
    {"Subject: a, b", false, EV_SPACELISTS, 0, "Subject=a, b", EV_SPACELISTS, nullptr},
    {"To: a, b", true, EV_SPACELISTS, HI_RCPTLIST | HI_CONFIGURED, "To=a, b", EV_SPACELISTS,
     nullptr},
};

TEST_F(HeadersTest, ChompheaderTable) {
    char paddr[] = "joe@x.org";
    char user[] = "joe";
    for (const ChompCase &c : ChompCases) {
        SCOPED_TRACE(c.line);
        env.e_headers = nullptr;  // the records stay in owned
        env.e_flags = c.flagsbefore;
        env.e_from.ad_paddr = paddr;
        env.e_from.ad_user = user;
        MsgBuf[0] = '\0';
        Errors = 0;

        EXPECT_EQ(chomp(c.line, c.def), c.want);
        if (c.stored == nullptr) {
            EXPECT_TRUE(list().empty());
        } else {
            ASSERT_EQ(list(), std::vector<std::string>{c.stored});
            EXPECT_EQ(env.e_headers->hd_flags, c.want);
        }
        EXPECT_EQ(env.e_flags, c.flagsafter);
        if (c.msg == nullptr) {
            EXPECT_EQ(Errors, 0);
        } else {
            EXPECT_STREQ(MsgBuf, c.msg);
            EXPECT_EQ(Errors, 1);
        }
    }
}

TEST_F(HeadersTest, EighthBitEndsTheName) {
    EXPECT_EQ(chomp("Subj\xe9t: x", false), 0);
    EXPECT_EQ(env.e_headers, nullptr);
    EXPECT_EQ(Errors, 1);
}

TEST_F(HeadersTest, ConditionSetsOneBitPerLetter) {
    chomp("?PX?Return-Path: <$g>", true);
    ASSERT_NE(env.e_headers, nullptr);
    for (int c = 0; c < 128; c++)
        EXPECT_EQ(bitnset(c, env.e_headers->hd_mailerflags), c == 'P' || c == 'X') << c;

    chomp("Return-Path: x", false);
    EXPECT_TRUE(bitzerop(last()->hd_mailerflags));
    EXPECT_EQ(last()->hd_flags & HI_HASCOND, 0);
}

TEST_F(HeadersTest, UnknownSenderKeepsFromHeader) {
    env.e_from.ad_paddr = nullptr;
    env.e_from.ad_user = nullptr;
    chomp("From: joe", false);
    char user[] = "joe";
    env.e_from.ad_user = user;  // only the user part known
    chomp("From: joe@x.org", false);
    EXPECT_EQ(list(), (std::vector<std::string>{"From=joe", "From=joe@x.org"}));
}

TEST_F(HeadersTest, MessageHeadersReplaceConfiguredDefaults) {
    chomp("Received: by us", true);
    chomp("Subject: default", true);
    chomp("?P?Return-Path: <$g>", true);
    chomp("Comments: kept", true);
    chomp("Subject: hers", false);
    chomp("received: by them", false);
    chomp("RETURN-PATH: <her>", false);
    chomp("Comments: hers", false);
    chomp("subject: again", false);  // a message header is never suppressed
    EXPECT_EQ(list(), (std::vector<std::string>{
                          "Received=by us", "Subject=<null>", "Return-Path=<$g>",
                          "Comments=kept", "Subject=hers", "received=by them",
                          "RETURN-PATH=<her>", "Comments=hers", "subject=again"}));
}

TEST_F(HeadersTest, AddheaderInsertsBeforeSameName) {
    add("x-first", "1");  // into an empty list
    chomp("Received: by us", true);
    chomp("Subject: s", false);
    chomp("Received: by them", false);
    const char *name = "RECEIVED";
    const char value[] = "added";
    add(name, value);
    add("X-Authentication-Warning", "w");
    add("x-first", "0");
    EXPECT_EQ(list(), (std::vector<std::string>{"x-first=0", "x-first=1", "RECEIVED=added",
                                                "Received=by us", "Subject=s",
                                                "Received=by them",
                                                "X-Authentication-Warning=w"}));

    HeaderEntry *h = env.e_headers->hd_next->hd_next;
    EXPECT_EQ(h->hd_name, name);    // kept by reference
    EXPECT_NE(h->hd_value, value);  // copied
    EXPECT_EQ(h->hd_flags, HI_TRACEHDR | HI_KEEPDEFAULT | HI_CONFIGURED);
    EXPECT_TRUE(bitzerop(h->hd_mailerflags));
    EXPECT_EQ(last()->hd_flags, HI_CONFIGURED);
}

// chompheader appends without walking the list it appended to last: a
// configured header that addheader puts after the message's own is still
// suppressed, a list put in the envelope's place is the one appended to,
// and a new first record (addheader before the first of a name) is seen.
TEST_F(HeadersTest, AppendsWhereTheListNowEnds) {
    chomp("Subject: default", true);
    chomp("Subject: hers", false);
    add("X-Authentication-Warning", "w");  // configured, at the end
    chomp("X-Authentication-Warning: hers", false);
    EXPECT_EQ(list(), (std::vector<std::string>{"Subject=<null>", "Subject=hers",
                                                "X-Authentication-Warning=<null>",
                                                "X-Authentication-Warning=hers"}));

    // Another list in the same envelope, then a first record before it.
    HeaderEntry *old = env.e_headers;
    env.e_headers = copyheader(old->hd_next);
    remember(env.e_headers, false);
    chomp("To: a", false);
    EXPECT_EQ(list(), (std::vector<std::string>{"Subject=hers", "X-Authentication-Warning=<null>",
                                                "X-Authentication-Warning=hers", "To=a"}));
    EXPECT_EQ(old->hd_next->hd_next->hd_next->hd_next, nullptr);
    add("Subject", "first");
    chomp("Cc: b", false);
    chomp("Subject: again", false);
    EXPECT_EQ(list(), (std::vector<std::string>{"Subject=<null>", "Subject=hers",
                                                "X-Authentication-Warning=<null>",
                                                "X-Authentication-Warning=hers", "To=a", "Cc=b",
                                                "Subject=again"}));
}

TEST_F(HeadersTest, HvalueSkipsConfiguredHeaders) {
    chomp("Subject: default", true);
    chomp("Date: $a", true);
    EXPECT_EQ(hvalue("subject", &env), nullptr);
    chomp("SUBJECT: first", false);
    chomp("Subject: second", false);
    EXPECT_STREQ(hvalue("subject", &env), "first");
    EXPECT_EQ(hvalue("date", &env), nullptr);
    EXPECT_EQ(hvalue("subj", &env), nullptr);
}

TEST(HeadersShape, Isheader) {
    struct {
        const char *line;
        bool want;
    } cases[] = {
        {"Subject: x", true},  {"Subject : x", true},     {"Subject\t:x", true},
        {"Subject:", true},    {"\xc4\xd6-\xb8: x", true}, {": x", true},
        {"Sub ject: x", false}, {"From joe", false},       {"Subject", false},
        {"\tSubject: x", false}, {" Subject: x", false},   {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isheader(c.line), c.want) << c.line;
}

TEST_F(HeadersTest, CopyheaderSharesStrings) {
    EXPECT_EQ(copyheader(nullptr), nullptr);

    chomp("?P?Return-Path: <$g>", true);
    chomp("Subject: s", true);
    chomp("Subject: hers", false);  // leaves the default with a null value
    HeaderEntry *copy = copyheader(env.e_headers);

    HeaderEntry *h = env.e_headers;
    HeaderEntry *c = copy;
    for (; h != nullptr && c != nullptr; h = h->hd_next, c = c->hd_next) {
        EXPECT_NE(c, h);
        EXPECT_EQ(c->hd_name, h->hd_name);
        EXPECT_EQ(c->hd_value, h->hd_value);
        EXPECT_EQ(c->hd_flags, h->hd_flags);
        EXPECT_EQ(std::memcmp(&c->hd_mailerflags, &h->hd_mailerflags, sizeof(Bitmap)), 0);
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(c, nullptr);

    while (copy != nullptr) {
        HeaderEntry *next = copy->hd_next;
        std::free(copy);
        copy = next;
    }
}

}  // namespace
