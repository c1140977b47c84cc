// headerout_test.cpp - what the system draws from and makes of the collected
// headers: address templates (crackaddr), header output for a mailer with
// and without the flags of a condition (putheader), folding of address
// headers (commaize), hop count, class and priority (eatheader, priencode),
// the sender log line (logsender) and dates (arpadate).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "config/macro.h"
#include "config/readcf.h"
#include "message/arpadate.h"
#include "message/headers.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"
#include "savedglobals.h"
#include "smtp/daemon.h"
#include "syslogcatch.h"

namespace {

// macros - s with every "$" before a letter turned into the internal macro
// code, as the configuration reader stores it
std::string macros(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '$' && i + 1 < s.size() && isalpha(static_cast<unsigned char>(s[i + 1])))
            out += static_cast<char>(META_MACRO);
        else
            out += s[i];
    }
    return out;
}

// crack - crackaddr on a private copy of text
std::string crack(const std::string &text) {
    std::string copy(text);
    return crackaddr(copy.data());
}

// --- crackaddr ------------------------------------------------------------

struct CrackCase {
    const char *in;
    const char *want;  // "$g" stands for the macro reference
};

const CrackCase CrackCases[] = {
    // The documented examples.
    {"jdoe (John Doe)", "$g (John Doe)"},
    {"John Doe <jdoe>", "John Doe <$g>"},
    {"John Q. Doe <jdoe>", "\"John Q. Doe\" <$g>"},
    // Bare addresses, leading blanks, brackets alone.
    {"  jdoe@x.org", "$g"},
    {"<jdoe@x.org>", "<$g>"},
    {"jdoe(John)", "$g (John)"},
    {"jdoe (John (Q) Doe)", "$g (John (Q) Doe)"},
    {"<jdoe> (John)", "<$g> (John)"},
    {"<jdoe (John)>", "<$g (John)>"},
    // A quoted phrase stays as it is; special characters make it quoted,
    // with its own quotes escaped.
    {"\"John Doe\" <jdoe>", "\"John Doe\" <$g>"},
    {"Joe \"Q\" Doe <x>", "Joe \"Q\" Doe <$g>"},
    {"Joe.Q \"X\" <x>", "\"Joe.Q \\\"X\\\"\" <$g>"},
    {"John\\ Doe <jdoe>", "\"John\\ Doe\" <$g>"},
    {"Doe, John <jdoe>", "\"Doe, John\" <$g>"},
    {"<a> <b>", "\"<a>\" <$g>"},
    // Unbalanced input: what is open is closed, strays are left out.
    {"jdoe (John", "$g (John)"},
    {"John <jdoe", "John <$g>"},
    {"<jdoe (x", "<$g (x)>"},
    {"<jdoe> \"abc", "<$g> \"abc\""},
    {"jdoe)", "$g"},
    {"jdoe>", "$g"},
    {"x> <jdoe>", "\"x>\" <$g>"},
    {"x) <jdoe>", "\"x)\" <$g>"},
    {"\"John <jdoe>", "$g"},
    {"jdoe\\", "$g"},
    {"<jdoe> (a\\", "<$g> (a)"},
    {"", ""},
};

TEST(HeaderOutCrackaddr, Table) {
    for (const CrackCase &c : CrackCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(crack(c.in), macros(c.want));
    }
}

// A phrase is kept when it fits the template whole and left out otherwise.
TEST(HeaderOutCrackaddr, PhraseAtTheLimit) {
    std::string fits(249, 'a');  // phrase, blank and "<" fill the 251 bytes of text
    EXPECT_EQ(crack(fits + " <jdoe>"), macros(fits + " <$g>"));
    std::string over(250, 'a');
    EXPECT_EQ(crack(over + " <jdoe>"), macros("<$g>"));
    std::string quoted = std::string(246, 'a') + ".";  // two quotes more
    EXPECT_EQ(crack(quoted + " <jdoe>"), macros("\"" + quoted + "\" <$g>"));
    EXPECT_EQ(crack(quoted + "a <jdoe>"), macros("<$g>"));
}

// Input longer than the buffer: the text is cut, what is open still closed.
TEST(HeaderOutCrackaddr, LongInputStaysInTheBuffer) {
    const std::string xs(400, 'x');
    struct {
        std::string in, prefix, suffix;
    } cases[] = {
        {"jdoe (" + xs + ")", "$g (xxx", "xxx)"},
        {"<jdoe (" + xs + ")>", "<$g (xxx", "xxx)>"},
        {"<jdoe (" + xs, "<$g (xxx", "xxx)>"},
        {"jdoe (a (b (" + xs + ")))", "$g (a (b (xxx", "xxx)))"},
        {"<jdoe> \"" + xs + "\"", "<$g> \"xxx", "xxx\""},
        {"<jdoe> (" + xs + ") more text", "<$g> (xxx", "xxx)"},
        {"jdoe (" + xs + ") <real>", "<$g", "<$g>"},
        {std::string(300, 'a') + "@x.org", "$g", "$g"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.substr(0, 20));
        std::string got = crack(c.in);
        EXPECT_LT(got.size(), static_cast<size_t>(CRACKADDRBUFSIZE));
        EXPECT_EQ(got.substr(0, macros(c.prefix).size()), macros(c.prefix));
        ASSERT_GE(got.size(), c.suffix.size());
        EXPECT_EQ(got.substr(got.size() - macros(c.suffix).size()), macros(c.suffix));
    }

    // Any mixture of openers and closers stays within the buffer.
    const char *pieces[] = {"((((", "\"(\"(", "<(<(", "\\(", ")>)>", "a(b\"c<d>e)f", "\\\\\\"};
    for (const char *piece : pieces) {
        std::string in;
        while (in.size() < 600)
            in += piece;
        EXPECT_LT(crack(in).size(), static_cast<size_t>(CRACKADDRBUFSIZE)) << piece;
        EXPECT_LT(crack("<a> " + in).size(), static_cast<size_t>(CRACKADDRBUFSIZE)) << piece;
    }
}

// --- Envelope fixture -----------------------------------------------------

// An envelope as the current one, with no rewriting rules, no precedences
// and blanks joining atoms; every record and string the header functions allocate is
// freed at the end, and the globals touched are put back.
class HeaderOutTest : public ::testing::Test {
protected:
    Envelope env{};
    std::set<void *> owned;
    MailerDef mailer{};
    char mailername[8] = "fake";
    char eol[2] = "\n";
    char senderaddr[16] = "joe@x.org";

    SavedGlobals saved{CurEnv, OutChannel, LogLevel, OpMode, SpaceSub, WkRecipFact,
                       WkClassFact, NumPriorities, Priorities, RewriteRules, RealHostName,
                       RealHostAddr};

    void SetUp() override {
        CurEnv = &env;
        OutChannel = nullptr;
        LogLevel = 0;
        OpMode = 'm';
        SpaceSub = ' ';
        NumPriorities = 0;
        memset(RewriteRules, 0, sizeof RewriteRules);
        RealHostName = nullptr;
        memset(&RealHostAddr, 0, sizeof RealHostAddr);
        Errors = 0;
        MsgBuf[0] = '\0';

        mailer.md_name = mailername;
        mailer.md_eol = eol;
        env.e_from.ad_paddr = senderaddr;
    }
    void TearDown() override {
        remember();
        for (void *p : owned)
            std::free(p);
    }

    // remember - note the records, names and values of the list not seen before
    void remember() {
        for (HeaderEntry *h = env.e_headers; h != nullptr; h = h->hd_next) {
            owned.insert(h);
            owned.insert(const_cast<char *>(h->hd_name));
            if (h->hd_value != nullptr)
                owned.insert(h->hd_value);
        }
    }

    // chomp - chompheader on a private copy of line; a configured line gets
    // its macro references as the configuration reader leaves them
    void chomp(const char *line, bool def) {
        std::string copy = def ? macros(line) : std::string(line);
        chompheader(copy.data(), def, &env);
        remember();
    }

    // eat - eatheader, keeping the values it expands
    void eat(bool full) {
        eatheader(&env, full);
        remember();
    }

    // setflags - the mailer's flags are exactly the letters of flags
    void setflags(const char *flags) {
        mailer.md_flags = Bitmap{};
        for (const char *f = flags; *f != '\0'; f++)
            setbitn(static_cast<unsigned char>(*f), mailer.md_flags);
    }

    // output - what writer writes for the fake mailer
    template <typename Writer>
    std::string output(Writer writer) {
        char *text = nullptr;
        size_t size = 0;
        FILE *fp = open_memstream(&text, &size);
        Mci mci{};
        mci.mci_out = fp;
        mci.mci_mailer = &mailer;
        writer(&mci);
        fclose(fp);
        std::string out(text, size);
        std::free(text);
        return out;
    }

    std::string put() {
        return output([this](Mci *mci) { putheader(mci, &env); });
    }
};

// --- putheader ------------------------------------------------------------

struct PutCase {
    const char *mailerflags;
    uint32_t envflags;
    const char *want;
};

// For the headers of the test below.
const PutCase PutCases[] = {
    // No condition letters: conditional and Bcc headers stay out, Resent-
    // headers need a resent message, the receipt address a whole one.
    {"", 0,
     "X-Plain: value of q\n"
     "Subject: one\n\ttwo\n"
     "Return-Receipt-To: r@x.org\n"},
    {"", EV_RESENT | EV_SPLIT,
     "X-Plain: value of q\n"
     "Resent-Message-Id: <m@x.org>\n"
     "Subject: one\n\ttwo\n"},
    // Each condition is met by any one of its letters.
    {"P", 0,
     "Return-Path: <joe@x.org>\n"
     "X-Plain: value of q\n"
     "Subject: one\n\ttwo\n"
     "Return-Receipt-To: r@x.org\n"},
    {"bDx", 0,
     "X-Cond: yes\n"
     "X-Plain: value of q\n"
     "Subject: one\n\ttwo\n"
     "Bcc: shown@x.org\n"
     "Return-Receipt-To: r@x.org\n"},
};

TEST_F(HeaderOutTest, PutheaderConditionsResentAndReceipt) {
    define('f', "joe@x.org", &env);
    define('q', "q", &env);
    chomp("?P?Return-Path: <$f>", true);
    chomp("?DE?X-Cond: yes", true);
    chomp("X-Plain: value of $q", true);
    chomp("X-Empty: $y", true);
    chomp("Resent-Message-Id: <m@x.org>", true);
    chomp("Subject: one\n\ttwo", false);
    chomp("Bcc: hidden@x.org", false);
    chomp("?b?Bcc: shown@x.org", true);
    chomp("Return-Receipt-To: r@x.org", false);
    for (const PutCase &c : PutCases) {
        SCOPED_TRACE(std::string("flags=") + c.mailerflags);
        setflags(c.mailerflags);
        env.e_flags = c.envflags;
        EXPECT_EQ(put(), c.want);
    }
}

// A message's Bcc header replaces a configured one: with no condition of its
// own it reaches no mailer, whatever its flags.
TEST_F(HeaderOutTest, MessageBccIsNeverWritten) {
    chomp("?b?Bcc: configured@x.org", true);
    chomp("Bcc: secret@x.org", false);
    chomp("Resent-Bcc: secret@x.org", false);
    env.e_flags |= EV_RESENT;
    setflags("bABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    EXPECT_EQ(put(), "");
}

// Values with continuation lines and the mailer's own line rules.
TEST_F(HeaderOutTest, PutheaderWritesThroughTheMailer) {
    chomp("X-Long: abcdefghijklmnopqrstuvwxyz", false);
    chomp("X-Cont: a\n b", false);
    chomp("X-Dot: .", false);
    mailer.md_linelimit = 10;
    char crlf[] = "\r\n";
    mailer.md_eol = crlf;
    EXPECT_EQ(put(),
              "X-Long: a!\r\n bcdefghi!\r\n jklmnopq!\r\n rstuvwxyz\r\n"
              "X-Cont: a\r\n b\r\n"
              "X-Dot: .\r\n");
}

// --- commaize -------------------------------------------------------------

struct CommaCase {
    std::string header;  // as chompheader takes it
    int linelimit;
    bool spacelists;
    std::string want;
};

TEST_F(HeaderOutTest, CommaizeFoldsAndSplits) {
    const std::string a35(35, 'a'), b37(37, 'b'), b38(38, 'b');
    const CommaCase cases[] = {
        // No line limit folds at 78; continuations start with eight blanks
        // and every folded line ends with a comma.
        {"To: user01@example.com, user02@example.com, user03@example.com, user04@example.com, "
         "user05@example.com, user06@example.com, user07@example.com",
         0, false,
         "To: user01@example.com, user02@example.com, user03@example.com,\n"
         "        user04@example.com, user05@example.com, user06@example.com,\n"
         "        user07@example.com\n"},
        // A limit above 80 folds at 78 too: 78 characters fit, 79 do not.
        {"Cc: " + a35 + ", " + b37, 990, false, "Cc: " + a35 + ", " + b37 + "\n"},
        {"Cc: " + a35 + ", " + b38, 990, false, "Cc: " + a35 + ",\n        " + b38 + "\n"},
        // A small limit folds at two less.
        {"To: a@x.org, b@x.org, c@x.org, d@x.org", 24, false,
         "To: a@x.org, b@x.org,\n        c@x.org,\n        d@x.org\n"},
        // A first address longer than the line is not folded.
        {"To: 0123456789012345678901234567890123456789012345678901234567890123456789012345@x, y",
         0, false,
         "To: 0123456789012345678901234567890123456789012345678901234567890123456789012345@x,\n"
         "        y\n"},
        // Commas inside comments do not separate; empty places are skipped.
        {"To: a@x.org (A, B),, ,b@y.org ,", 0, false, "To: a@x.org (A, B), b@y.org\n"},
        // Old style: blanks separate, an at-sign joins across blanks.
        {"To: a b@x.org   c", 0, true, "To: a, b@x.org, c\n"},
        {"To: joe @ host fred joe@ x", 0, true, "To: joe@host, fred, joe@, x\n"},
        {"To: joe @", 0, true, "To: joe@\n"},
        // A sender header is never old style.
        {"From: a b", 0, true, "From: a b\n"},
    };
    setflags("");
    for (const CommaCase &c : cases) {
        SCOPED_TRACE(c.header);
        env.e_headers = nullptr;  // the records stay remembered
        chomp(c.header.c_str(), false);
        mailer.md_linelimit = c.linelimit;
        env.e_flags = c.spacelists ? EV_SPACELISTS : 0;
        EXPECT_EQ(put(), c.want);
    }
}

// Text beyond the line buffer is dropped, the rest still written.
TEST_F(HeaderOutTest, CommaizeLongNameStaysInTheBuffer) {
    setflags("");
    std::string header = "X" + std::string(3000, 'n');
    HeaderEntry h{};
    h.hd_name = header.c_str();
    h.hd_flags = HI_RCPTLIST;
    char value[] = "a@x.org";
    std::string got = output([&](Mci *mci) { commaize(&h, value, false, mci, &env); });
    EXPECT_EQ(got, header.substr(0, COMMAIZEBUFSIZE - 1) + "\n");
}

// --- eatheader and priencode ----------------------------------------------

TEST_F(HeaderOutTest, PriencodeIsCaseBlind) {
    char first[] = "first-class", junk[] = "junk", special[] = "special-delivery";
    Priorities[0] = {first, 0};
    Priorities[1] = {junk, -100};
    Priorities[2] = {special, 100};
    NumPriorities = 3;
    struct {
        const char *name;
        int want;
    } cases[] = {{"junk", -100}, {"JUNK", -100}, {"Special-Delivery", 100},
                 {"first-class", 0}, {"bulk", 0}, {"jun", 0}, {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(priencode(c.name), c.want) << c.name;
    NumPriorities = 1;
    EXPECT_EQ(priencode("junk"), 0);
}

struct EatCase {
    const char *name;
    const char *headers[6];  // message headers, null-ended
    bool full;
    char opmode;
    uint16_t hopsbefore;
    uint16_t hops;
    int msgclass;
    long priority;
};

// e_size 1000, two recipients, 30000 per recipient, 1800 per class step.
const EatCase EatCases[] = {
    {"hops and junk",
     {"Received: a", "Received: b", "Via: c", "Mail-From: d", "Precedence: junk", nullptr},
     true, 'm', 0, 4, -100, 1000 + 60000 + 180000},
    {"fewer trace headers than the count given",
     {"Received: a", "X400-Received: b", nullptr}, true, 'm', 7, 7, 0, 61000},
    {"special delivery", {"Precedence: SPECIAL-DELIVERY", nullptr}, true, 'm', 0, 0, 100,
     61000 - 180000},
    {"unknown precedence", {"Precedence: bulk", "Received: x", nullptr}, true, 'm', 0, 1, 0,
     61000},
    {"re-examined: priority kept", {"Received: a", "Precedence: junk", nullptr}, false, 'm', 0,
     1, -100, 42},
    {"verify mode stops early", {"Received: a", "Precedence: junk", nullptr}, true, 'v', 0, 0,
     0, 42},
};

TEST_F(HeaderOutTest, EatheaderHopsClassAndPriority) {
    char junk[] = "junk", special[] = "special-delivery";
    Priorities[0] = {junk, -100};
    Priorities[1] = {special, 100};
    NumPriorities = 2;
    WkRecipFact = 30000;
    WkClassFact = 1800;
    for (const EatCase &c : EatCases) {
        SCOPED_TRACE(c.name);
        env.e_headers = nullptr;
        env.e_size = 1000;
        env.e_rcptcount = 2;
        env.e_priority = 42;
        env.e_msgclass = 0;
        env.e_hops = c.hopsbefore;
        env.e_flags = EV_LOGSENDER;
        OpMode = c.opmode;
        for (const char *const *h = c.headers; *h != nullptr; h++)
            chomp(*h, false);
        eat(c.full);
        EXPECT_EQ(env.e_hops, c.hops);
        EXPECT_EQ(env.e_msgclass, c.msgclass);
        EXPECT_EQ(env.e_priority, c.priority);
        EXPECT_EQ((env.e_flags & EV_LOGSENDER) != 0, c.opmode == 'v');
    }
}

// Configured headers are expanded once and become ordinary ones; an empty
// expansion keeps the configured text.
TEST_F(HeaderOutTest, EatheaderExpandsConfiguredHeaders) {
    define('w', "mx.x.org", &env);
    chomp("Received: by $w", true);
    chomp("X-Empty: $y", true);
    eat(true);
    EXPECT_STREQ(hvalue("received", &env), "by mx.x.org");
    EXPECT_EQ(env.e_hops, 1);
    HeaderEntry *empty = env.e_headers->hd_next;
    EXPECT_EQ(empty->hd_value, macros("$y"));
    EXPECT_NE(empty->hd_flags & HI_CONFIGURED, 0);
}

// The macros and the receipt address taken from the envelope and headers.
TEST_F(HeaderOutTest, EatheaderMacrosAndReceipt) {
    char sender[] = "<joe@x.org>", first[] = "ann@y.org";
    env.e_senderaddr = sender;
    env.e_firstrcpt = first;
    chomp("Full-Name: Joe Q. User", false);
    chomp("Date: Mon, 1 Jan 1990 00:00:00 GMT", false);
    chomp("Posted-Date: Sun, 31 Dec 1989 23:00:00 GMT", false);
    chomp("Return-Receipt-To: back@x.org", false);
    eat(true);
    EXPECT_STREQ(macvalue('f', &env), "<joe@x.org>");
    EXPECT_STREQ(macvalue('g', &env), "<joe@x.org>");
    EXPECT_STREQ(macvalue('u', &env), "ann@y.org");
    EXPECT_STREQ(macvalue('x', &env), "Joe Q. User");
    EXPECT_STREQ(macvalue('a', &env), "Sun, 31 Dec 1989 23:00:00 GMT");
    EXPECT_STREQ(env.e_receiptaddr, "back@x.org");

    // Without Posted-Date the date comes from Date; an empty first
    // recipient gives u no value.
    first[0] = '\0';
    env.e_headers = nullptr;
    chomp("Date: Mon, 1 Jan 1990 00:00:00 GMT", false);
    eat(true);
    EXPECT_STREQ(macvalue('a', &env), "Mon, 1 Jan 1990 00:00:00 GMT");
    EXPECT_EQ(macvalue('u', &env), nullptr);
}

// --- logsender ------------------------------------------------------------


TEST_F(HeaderOutTest, LogsenderLine) {
    char qid[] = "AB12345", body[] = "8BITMIME", host[] = "mx.example.org",
         literal[] = "[192.0.2.7]";
    env.e_size = 1234;
    env.e_msgclass = -100;
    env.e_priority = 98765;
    env.e_rcptcount = 2;
    const std::string fields = "from=joe@x.org, size=1234, class=-100, pri=98765, nrcpts=2";
    SockAddrAny peer{};
    peer.sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &peer.sin.sin_addr);

    // No queue id yet, no peer, no message id.
    EXPECT_EQ(logged([&] { logsender(&env, nullptr); }),
              "NOQUEUE: " + fields + ", relay=localhost\n");

    env.e_queueid = qid;
    EXPECT_EQ(logged([&] { logsender(&env, "<m@x.org>"); }),
              "AB12345: " + fields + ", msgid=<m@x.org>, relay=localhost\n");

    // The peer by name with its address, by name alone, as a literal.
    RealHostName = host;
    EXPECT_EQ(logged([&] { logsender(&env, nullptr); }),
              "AB12345: " + fields + ", relay=mx.example.org\n");
    RealHostAddr = peer;
    EXPECT_EQ(logged([&] { logsender(&env, nullptr); }),
              "AB12345: " + fields + ", relay=mx.example.org (192.0.2.7)\n");
    RealHostName = literal;
    EXPECT_EQ(logged([&] { logsender(&env, nullptr); }),
              "AB12345: " + fields + ", relay=[192.0.2.7]\n");

    // The identification macro wins over the peer; an error return over both.
    define('_', "ann@mx.example.org [192.0.2.7]", &env);
    EXPECT_EQ(logged([&] { logsender(&env, nullptr); }),
              "AB12345: " + fields + ", relay=ann@mx.example.org [192.0.2.7]\n");
    env.e_flags |= EV_ERRORREPLY;
    EXPECT_EQ(logged([&] { logsender(&env, nullptr); }),
              "AB12345: " + fields + ", relay=[RESPONSE]\n");

    // Body type and protocol.
    env.e_bodykind = body;
    define('r', "ESMTP", &env);
    EXPECT_EQ(logged([&] { logsender(&env, "<m>"); }),
              "AB12345: " + fields +
                  ", msgid=<m>, bodytype=8BITMIME, proto=ESMTP, relay=[RESPONSE]\n");
}

// Fields are cut to their widths and lose their newlines.
TEST_F(HeaderOutTest, LogsenderCutsOutsideText) {
    char qid[] = "AB12345";
    env.e_queueid = qid;
    std::string from(300, 'f'), name(100, 'h'), msgid = "<a\n\tb>" + std::string(200, 'm');
    std::string proto(30, 'p');
    env.e_from.ad_paddr = from.data();
    RealHostName = name.data();
    define('r', proto.c_str(), &env);
    std::string got = logged([&] { logsender(&env, msgid.c_str()); });
    EXPECT_EQ(got, "AB12345: from=" + from.substr(0, 200) +
                       ", size=0, class=0, pri=0, nrcpts=0, msgid=" + ("<a \tb>" + msgid.substr(6)).substr(0, 100) +
                       ", proto=" + proto.substr(0, 20) + ", relay=" + name.substr(0, 80) + "\n");
}

// eatheader logs the sender of a whole message above level 4, with the
// message id (leading blanks dropped) or "<none>".
TEST_F(HeaderOutTest, EatheaderLogsTheSender) {
    char qid[] = "Q1";
    env.e_queueid = qid;
    LogLevel = 5;
    chomp("Message-Id:  <id@x.org>", false);
    EXPECT_EQ(logged([&] { eat(true); }),
              "Q1: from=joe@x.org, size=0, class=0, pri=0, nrcpts=0, msgid=<id@x.org>, "
              "relay=localhost\n");
    env.e_headers = nullptr;
    EXPECT_EQ(logged([&] { eat(true); }),
              "Q1: from=joe@x.org, size=0, class=0, pri=0, nrcpts=0, msgid=<none>, "
              "relay=localhost\n");
    EXPECT_EQ(logged([&] { eat(false); }), "");
    LogLevel = 4;
    EXPECT_EQ(logged([&] { eat(true); }), "");
}

// --- arpadate -------------------------------------------------------------

// The zone is taken from TZ at the moment of the call.
class HeaderOutArpadate : public ::testing::Test {
protected:
    std::string savedtz;
    bool hadtz = false;

    void SetUp() override {
        const char *tz = getenv("TZ");
        hadtz = tz != nullptr;
        if (hadtz)
            savedtz = tz;
    }
    void TearDown() override {
        if (hadtz)
            setenv("TZ", savedtz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

TEST_F(HeaderOutArpadate, DaysAndZones) {
    struct {
        const char *tz, *ctimetext, *want;
    } cases[] = {
        {"UTC0", "Sun Sep 16 01:03:52 1973\n", "Sun, 16 Sep 1973 01:03:52 GMT"},
        {"UTC0", "Wed Sep  5 01:03:52 1973\n", "Wed, 5 Sep 1973 01:03:52 GMT"},
        {"EST5", "Sun Sep 16 01:03:52 1973", "Sun, 16 Sep 1973 01:03:52 -0500"},
        {"IST-5:30", "Sun Sep 16 01:03:52 1973", "Sun, 16 Sep 1973 01:03:52 +0530"},
        {"NST3:30", "Tue Jan  1 00:00:00 2030", "Tue, 1 Jan 2030 00:00:00 -0330"},
        // A day ahead of or behind UTC: the largest zones, both ways.
        {"ABC-23:59", "Sun Sep 16 01:03:52 1973", "Sun, 16 Sep 1973 01:03:52 +2359"},
        {"ABC+23:59", "Sun Sep 16 01:03:52 1973", "Sun, 16 Sep 1973 01:03:52 -2359"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tz);
        zone(c.tz);
        EXPECT_STREQ(arpadate(c.ctimetext), c.want);
    }
}

TEST_F(HeaderOutArpadate, NullMeansNow) {
    zone("UTC0");
    for (int attempt = 0; attempt < 3; attempt++) {
        const time_t before = time(nullptr);
        const std::string got = arpadate(nullptr);
        if (time(nullptr) != before)
            continue;  // the second turned meanwhile
        char text[32];
        ASSERT_NE(ctime_r(&before, text), nullptr);
        EXPECT_EQ(got, arpadate(text));
        return;
    }
    FAIL() << "the clock kept turning";
}

}  // namespace
