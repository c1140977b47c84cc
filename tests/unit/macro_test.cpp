// macro_test.cpp - macro look-up through parent envelopes, expansion with
// conditionals and re-expansion, the bounds of the work area and of the
// caller's buffer, and the stop for a macro that refers to itself.
// Internal codes are written as "\x81" (reference), "\x9a" (if), "\x9b"
// (else) and "\x9c" (end), each split off from the next character.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/macro.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"

#include "savedglobals.h"

namespace {

class MacroTest : public ::testing::Test {
protected:
    Envelope top{};  // start-up values
    Envelope env{};  // a message envelope below it
    SavedGlobals saved{CurEnv, ExitStat};

    void SetUp() override {
        initmacros(&top);
        env.e_parentenv = &top;
        define('x', "ex", &top);
        define('y', "why", &env);
        define('w', "<\x81" "y>", &top);            // refers to y
        define('A', "UPPER", &top);
        define('a', "lower", &top);
        define('C', "\x9a" "z" "no\x9b" "yes\x9c", &top);  // a conditional as a value
        define('S', "a\x81" "S", &top);             // refers to itself
        define('P', "\x81" "Q", &top);              // P and Q refer to each other
        define('Q', "p\x81" "P", &top);
        CurEnv = &env;
    }
    void TearDown() override {
        std::free(env.e_message);  // the text of the last error reported
    }

    // run - expand text from env into a buffer of bufsize bytes; the text is
    // copied to storage of its exact size so that reading past it shows
    std::string run(const char *text, size_t bufsize = 2 * MACBUFSIZE) {
        std::unique_ptr<char[]> copy;
        if (text != nullptr) {
            copy = std::make_unique<char[]>(std::strlen(text) + 1);
            std::strcpy(copy.get(), text);
        }
        std::string buf(bufsize, '#');
        expand(copy.get(), buf.data(), bufsize, &env);
        return std::string(buf.c_str());
    }
};

TEST_F(MacroTest, LookupFollowsParentEnvelopes) {
    EXPECT_STREQ(macvalue('x', &env), "ex");     // inherited
    EXPECT_STREQ(macvalue('y', &env), "why");    // own
    EXPECT_EQ(macvalue('y', &top), nullptr);     // not seen from above
    EXPECT_STREQ(macvalue('x' | 0x80, &env), "ex");  // the eighth bit does not count
    EXPECT_EQ(macvalue('z', &env), nullptr);

    define('x', "mine", &env);
    EXPECT_STREQ(macvalue('x', &env), "mine");
    define('x', nullptr, &env);
    EXPECT_STREQ(macvalue('x', &env), "ex");
}

struct ExpandCase {
    const char *text;
    const char *want;
};

TEST_F(MacroTest, Expansion) {
    const ExpandCase cases[] = {
        {"plain text", "plain text"},
        {"<\x81" "x>", "<ex>"},
        {"<\x81" "z>", "<>"},                          // undefined: nothing
        {"\x81" "w", "<why>"},                         // through another macro
        {"\x81" "A\x81" "a", "UPPERlower"},            // case counts
        {"\x81\xE1", "lower"},                         // the eighth bit does not
        {"\x9a" "x yes \x9b no \x9c", " yes "},
        {"\x9a" "z yes \x9b no \x9c", " no "},
        {"\x9a" "z" "skip\x9c" "keep", "keep"},
        {"\x9a" "x" "1\x9a" "y" "2\x9b" "3\x9c" "4\x9b" "5\x9c", "124"},
        {"\x9a" "x" "1\x9a" "z" "2\x9b" "3\x9c" "4\x9b" "5\x9c", "134"},
        // A conditional inside a skipped branch is skipped with its else and end.
        {"\x9a" "z" "X\x9a" "y" "Y\x9b" "Z\x9c" "\x9b" "D\x9c", "D"},
        {"\x9a" "z" "<\x81" "x>\x9c" "!", "!"},
        {"\x81" "C", "yes"},                           // an inserted conditional acts
        {"\x81" "&x", "\x82" "x"},                     // deferred reference survives
        {"\x90\x97" "a\x82", "\x90\x97" "a\x82"},      // other codes are literals
        {"abc\x81", "abc"},                            // marker at the end
        {"a\x81\x80" "b", "a\x80" "b"},                // marker with name 0
        {"abc\x9a", "abc"},                            // conditional begin at the end
        {"", ""},
    };
    for (const ExpandCase &c : cases)
        EXPECT_EQ(run(c.text), c.want) << "text \"" << c.text << "\"";
    EXPECT_EQ(run(nullptr), "");
}

TEST_F(MacroTest, PunctuationAndDigitMacrosGiveTheirCodes) {
    EXPECT_EQ(run("\x81*\x81+\x81-\x81=\x81~\x81#\x81@\x81:\x81>\x81[\x81]\x81(\x81)\x81&"),
              "\x90\x91\x92\x93\x94\x96\x97\x98\x99\x9d\x9e\x85\x86\x82");
    EXPECT_EQ(run("\x81" "0\x81" "9"), "\x95" "0\x95" "9");
    // The conditional codes would act in the second pass, so look at them.
    EXPECT_STREQ(macvalue('?', &env), "\x9a");
    EXPECT_STREQ(macvalue('|', &env), "\x9b");
    EXPECT_STREQ(macvalue('.', &env), "\x9c");
    size_t n = 0;
    while (MetaMacros[n].mm_char != '\0')
        n++;
    EXPECT_EQ(n, 17u);
    EXPECT_EQ(MetaMacros[n].mm_code, 0);
}

TEST_F(MacroTest, BuiltInTexts) {
    define('j', "host.example", &env);
    define('v', "1.0", &env);
    define('b', "today", &env);
    define('g', "sender", &env);
    define('d', "now", &env);
    EXPECT_EQ(run("\x81" "e"), "host.example Quorvane 1.0 ready at today");
    EXPECT_EQ(run("\x81" "l"), "From sender  now");
    EXPECT_EQ(run("\x81" "n"), "MAILER-DAEMON");
    EXPECT_EQ(run("\x81" "o"), ".:@[]");
    EXPECT_EQ(run("\x81" "q"), "<sender>");
}

struct CutCase {
    const char *text;
    size_t bufsize;
    const char *want;
};

TEST_F(MacroTest, ResultIsCutToTheBuffer) {
    const CutCase cases[] = {
        {"abcdefgh", 1, ""},
        {"abcdefgh", 5, "abcd"},
        {"abcd", 5, "abcd"},                  // exactly fits
        {"abcde", 5, "abcd"},                 // one over
        {"a\x81" "x" "b", 3, "ae"},           // cut inside a value
    };
    for (const CutCase &c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        expand(c.text, buf, c.bufsize, &env);
        EXPECT_STREQ(buf, c.want) << c.text << " in " << c.bufsize;
        for (size_t i = c.bufsize; i < sizeof buf; i++)
            EXPECT_EQ(buf[i], '#') << "written past the buffer at " << i;
    }
    char none = '#';
    expand("abc", &none, 0, &env);
    EXPECT_EQ(none, '#');
}

TEST_F(MacroTest, InPlaceExpansion) {
    char buf[32] = "<\x81" "x\x81" "w>";
    expand(buf, buf, sizeof buf, &env);
    EXPECT_STREQ(buf, "<ex<why>>");
}

TEST_F(MacroTest, WorkAreaBounds) {
    // Literals fill the whole area; a value stops one byte short of it.
    EXPECT_EQ(run(std::string(MACBUFSIZE + 10, 'a').c_str()), std::string(MACBUFSIZE, 'a'));
    std::string text = std::string(MACBUFSIZE - 2, 'a') + "\x81" "x" "bc";
    EXPECT_EQ(run(text.c_str()), std::string(MACBUFSIZE - 2, 'a') + "eb");
    text = std::string(MACBUFSIZE, 'a') + "\x81" "x";
    EXPECT_EQ(run(text.c_str()), std::string(MACBUFSIZE, 'a'));
}

TEST_F(MacroTest, SelfReferenceStopsAfterTheLastPass) {
    const int errors = Errors;
    EXPECT_EQ(run("\x81" "S"), std::string(MAXMACROEXPANSIONS, 'a') + "\x81" "S");
    EXPECT_EQ(Errors, errors + 1);
    EXPECT_STREQ(MsgBuf, "554 expand: macro expansion too deep (25 passes)");

    EXPECT_EQ(run("<\x81" "P>", 8), "<pppppp");  // through each other, cut to the buffer
    EXPECT_EQ(Errors, errors + 2);
}

TEST_F(MacroTest, ChainOfReferencesUpToTheBound) {
    // A chain of n macros, each a reference to the next, needs n passes.
    static const char names[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static char values[26][3];
    for (int n : {MAXMACROEXPANSIONS, MAXMACROEXPANSIONS + 1}) {
        Envelope chain{};
        for (int i = 0; i + 1 < n; i++) {
            values[i][0] = '\x81';
            values[i][1] = names[i + 1];
            define(names[i], values[i], &chain);
        }
        define(names[n - 1], "end", &chain);
        const int errors = Errors;
        char buf[16];
        expand("\x81" "A", buf, sizeof buf, &chain);
        if (n == MAXMACROEXPANSIONS) {
            EXPECT_STREQ(buf, "end");
            EXPECT_EQ(Errors, errors);
        } else {
            EXPECT_STREQ(buf, "\x81" "Z");
            EXPECT_EQ(Errors, errors + 1);
        }
    }
}

TEST_F(MacroTest, TracesOfDefineAndExpand) {
    SavedGlobals saved{tTdvect[35]};
    tTdvect[35] = 24;
    testing::internal::CaptureStdout();
    define('k', "node", &env);
    char buf[32];
    expand("[\x81" "w]", buf, sizeof buf, &env);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "define(k as node)\nexpand([$w])\nexpand([<$y>])\nexpand ==> [<why>]\n");
}

}  // namespace
