// prescan_test.cpp - the address tokenizer: token boundaries, delimiters,
// comments, quotes, angle brackets and backslashes, the repair of unbalanced
// text and its messages, the limits at N and N+1, the operator set taken from
// $o, and the current address while scanning.
//
// The operator set is fixed at the first prescan of a process, so the global
// environment below defines $o and scans once before any test runs.  Its $o
// also lists a blank, a double quote and ")", which must keep their classes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sysexits.h>
#include <vector>

#include "address/parseaddr.h"
#include "config/macro.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"

#include "savedglobals.h"

namespace {

constexpr const char OPERATORS[] = ".:%@!^/[] \")";  // $o of the test binary

// Fixes the operator set before the first test of the binary.
class OperatorEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        define('o', OPERATORS, &BlankEnvelope);
        char buf[PSBUFSIZE];
        SavedGlobals saved{CurEnv};
        CurEnv = &BlankEnvelope;
        prescan("x", '\0', buf, sizeof buf, nullptr);
    }
};
[[maybe_unused]] const ::testing::Environment *const OperEnv =
    ::testing::AddGlobalTestEnvironment(new OperatorEnvironment);

// Every global the tokenizer's reports touch, reset around each case.
class PrescanTest : public ::testing::Test {
protected:
    Envelope env{};
    SavedGlobals saved{CurEnv};
    char tokbuf[RULEBUFSIZE];

    void SetUp() override {
        env.e_parentenv = &BlankEnvelope;
        CurEnv = &env;
        OutChannel = nullptr;
        LogLevel = 0;
        HoldErrs = SuprErrs = QuickAbort = false;
        ExitStat = EX_OK;
        Errors = 0;
        MsgBuf[0] = '\0';
    }
    void TearDown() override {
        free(env.e_message);
        QuickAbort = false;
        ExitStat = EX_OK;
        Errors = 0;
    }

    // scan - the tokens of text, with stopoff set to the offset of the stop
    // position; a null result gives no tokens
    std::vector<std::string> scan(const std::string &text, int stopchar, long *stopoff = nullptr,
                                  int bufsize = RULEBUFSIZE) {
        const char *stop = nullptr;
        char **pvp = prescan(text.c_str(), stopchar, tokbuf, bufsize, &stop);
        if (stopoff != nullptr)
            *stopoff = stop != nullptr ? stop - text.c_str() : -1;
        std::vector<std::string> toks;
        for (; pvp != nullptr && *pvp != nullptr; pvp++)
            toks.emplace_back(*pvp);
        return toks;
    }
};

using Tokens = std::vector<std::string>;

// One tokenizer case: input, delimiter, tokens, where the scan stopped, and
// the end of the one message expected ("" for none); the messages are all
// 653 lines, which go out as 553.
struct ScanCase {
    const char *name;
    std::string text;
    int stopchar;
    Tokens tokens;
    long stopoff;
    const char *message;
};

TEST_F(PrescanTest, TokensDelimitersAndRepairs) {
    const ScanCase cases[] = {
        {"empty", "", '\0', {}, 0, ""},
        {"blanks only", "  \t ", '\0', {}, 4, ""},
        {"comment only", "(just a comment)", '\0', {}, 16, ""},
        {"comma ends the address", "a,b", ',', {"a"}, 1, ""},
        {"comma is an operator without delimiter", "a,b", '\0', {"a", ",", "b"}, 3, ""},
        {"no stop inside angle brackets", "<a,b>,c", ',', {"<", "a", ",", "b", ">"}, 5, ""},
        {"no stop inside quotes", "\"a,b\",c", ',', {"\"a,b\""}, 5, ""},
        {"tab ends a blank-delimited address", "a\tb", ' ', {"a"}, 1, ""},
        {"blank inside quotes does not end it", "\"a b\" c", ' ', {"\"a b\""}, 5, ""},
        {"escaped delimiter still ends it", "a\\,b", ',', {"a"}, 2, ""},
        {"escaped blank stays in the atom", "a\\ b", '\0', {"a\\ b"}, 4, ""},
        {"escaped ! loses its backslash", "a\\!b", '\0', {"a", "!", "b"}, 4, ""},
        {"escaped quote inside quotes", "\"a\\\"b\"", '\0', {"\"a\\\"b\""}, 6, ""},
        {"escape inside a comment is dropped", "a(b\\)c)d", '\0', {"a", "d"}, 8, ""},
        {"example with angle address", "A B <c@d.e>", '\0',
         {"A", "B", "<", "c", "@", "d", ".", "e", ">"}, 11, ""},
        {"quoted phrase and comment", "\"A B\"@d (comment)", '\0', {"\"A B\"", "@", "d"}, 17, ""},
        {"pair code takes one character", "\x93ww.x", '\0', {"\x93w", "w", ".", "x"}, 5, ""},
        {"pair code takes even a blank", "\x95 a", '\0', {"\x95 ", "a"}, 3, ""},
        {"internal codes are operators", "\x96local\x97", '\0', {"\x96", "local", "\x97"}, 7, ""},
        {"8-bit text is atom text", "\xb0\xa1kim@x", '\0', {"\xb0\xa1kim", "@", "x"}, 7, ""},
        {"unclosed quote", "\"abc", '\0', {"\"abc\""}, 4, "\"abc... Unbalanced '\"'"},
        {"unclosed angle", "<abc", '\0', {"<", "abc", ">"}, 4, "<abc... Unbalanced '<'"},
        {"unclosed comment once", "a(b(c)d", '\0', {"a"}, 7, "a(b(c)d... Unbalanced '('"},
        {"stray close paren", "a)b", '\0', {"ab"}, 3, "a)b... Unbalanced ')'"},
        {"stray close angle", "a>b", '\0', {"ab"}, 3, "a>b... Unbalanced '>'"},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        Errors = 0;
        MsgBuf[0] = '\0';
        env.e_flags = 0;
        long stopoff = -2;
        EXPECT_EQ(scan(c.text, c.stopchar, &stopoff), c.tokens);
        EXPECT_EQ(stopoff, c.stopoff);
        if (*c.message == '\0') {
            EXPECT_EQ(Errors, 0);
        } else {
            // A 6xx line goes out as 5xx and asks for a postmaster copy.
            EXPECT_EQ(Errors, 1);
            EXPECT_EQ(std::string(MsgBuf), std::string("553 ") + c.message);
            EXPECT_NE(env.e_flags & EV_PMNOTIFY, 0u);
        }
    }
}

// A case for a limit: text and buffer, tokens expected or the message.
struct LimitCase {
    const char *name;
    std::string text;
    int bufsize;
    size_t ntokens;       // tokens of a successful scan, 0 when it fails
    const char *message;  // the failure's message
};

TEST_F(PrescanTest, LimitsAtNAndNPlusOne) {
    std::string pairs(200, 'a');  // "a.a.a. ..."
    for (size_t i = 1; i < pairs.size(); i += 2)
        pairs[i] = '.';
    const std::string two = std::string(200, 'A') + " " + std::string(200, 'B') + " ";
    const LimitCase cases[] = {
        {"token of 255", std::string(255, 'x'), RULEBUFSIZE, 1, ""},
        {"token of 256", std::string(256, 'x'), RULEBUFSIZE, 0, "553 prescan: token too long"},
        {"200 tokens", pairs, PSBUFSIZE, 200, ""},
        {"201 tokens", pairs + "a", PSBUFSIZE, 0, "553 prescan: too many tokens"},
        {"text reaching the last free byte", two + std::string(49, 'C'), PSBUFSIZE, 3, ""},
        {"text one byte longer", two + std::string(50, 'C'), PSBUFSIZE, 0,
         "... Address too long"},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        MsgBuf[0] = '\0';
        Errors = 0;
        Tokens toks = scan(c.text, '\0', nullptr, c.bufsize);
        EXPECT_EQ(toks.size(), c.ntokens);
        if (c.ntokens > 0) {
            EXPECT_EQ(Errors, 0);
        } else {
            std::string msg = MsgBuf;
            std::string want = c.message;
            EXPECT_EQ(msg.substr(0, 3), "553");
            ASSERT_GE(msg.size(), want.size());
            EXPECT_EQ(msg.substr(msg.size() - want.size()), want);
        }
    }
}

TEST_F(PrescanTest, OperatorSetFromDollarO) {
    // Atoms listed in $o and the fixed operators became operators; a blank,
    // a quote and ")" kept their classes although listed.
    for (unsigned char c : std::string(".:%@!^/[](<>,;"))
        EXPECT_EQ(TokenClass[c], TK_OPER) << c;
    EXPECT_EQ(TokenClass[static_cast<unsigned char>(' ')], TK_SPACE);
    EXPECT_EQ(TokenClass[static_cast<unsigned char>('"')], TK_QUOTE);
    EXPECT_EQ(TokenClass[static_cast<unsigned char>(')')], TK_SPACE);
    EXPECT_EQ(TokenClass[static_cast<unsigned char>('\r')], TK_SPACE);
    EXPECT_EQ(TokenClass[static_cast<unsigned char>('\n')], TK_SPACE);
    EXPECT_EQ(TokenClass[static_cast<unsigned char>('-')], TK_ATOM);
    EXPECT_EQ(TokenClass[0xa1], TK_ATOM);

    // A later $o has no effect on the scanner.
    define('o', "-", &env);
    EXPECT_EQ(scan("a-b.c", '\0'), (Tokens{"a-b", ".", "c"}));
    EXPECT_EQ(scan("say \"x y\" (c) z", '\0'), (Tokens{"say", "\"x y\"", "z"}));
}

TEST_F(PrescanTest, CurrentAddressIsTheTextAndRestored) {
    char saved[] = "saved address";
    env.e_curaddr = saved;
    EXPECT_EQ(scan("<abc", '\0'), (Tokens{"<", "abc", ">"}));
    EXPECT_STREQ(MsgBuf, "553 <abc... Unbalanced '<'");
    EXPECT_EQ(env.e_curaddr, saved);

    // An unwinding report passes the scan by; the address is still restored.
    QuickAbort = true;
    const char *stop = nullptr;
    EXPECT_THROW(prescan("\"abc", '\0', tokbuf, sizeof tokbuf, &stop), QuickAbortUnwind);
    EXPECT_EQ(env.e_curaddr, saved);
    EXPECT_THROW(prescan(std::string(300, 'x').c_str(), '\0', tokbuf, sizeof tokbuf, &stop),
                 QuickAbortUnwind);
    EXPECT_EQ(env.e_curaddr, saved);
}

TEST_F(PrescanTest, StopPointerAfterAFailure) {
    // The scan stops at the character it read last: the one after the
    // 256th of the token.
    long stopoff = -2;
    std::string text = std::string(256, 'x') + " tail";
    EXPECT_TRUE(scan(text, '\0', &stopoff).empty());
    EXPECT_EQ(stopoff, 257);

    // A failure at the end of the text stops at its NUL, never past it.
    text = std::string(256, 'x');
    EXPECT_TRUE(scan(text, '\0', &stopoff).empty());
    EXPECT_EQ(stopoff, 256);
}

}  // namespace
