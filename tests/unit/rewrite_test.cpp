// rewrite_test.cpp - the rewriting engine: matching with backtracking,
// classes and macro values, the right-hand side prefixes, lookups through a
// fake map class, ruleset calls, every limit and its message, the printing
// in address test mode; and the joining and checking helpers cataddr and
// invalidaddr.
//
// Rules are written as in the configuration ("$*", "$=w", "$>"), turned
// into the internal codes by encode, tokenized by prescan and copied into
// storage the fixture owns.  The operator set ($o) is fixed by the global
// environment of prescan_test.cpp; "." "@" ":" "/" are operators.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <sysexits.h>
#include <vector>

#include "address/map.h"
#include "address/parseaddr.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"

#include "savedglobals.h"

namespace {

// encode - rule text with "$" notation in the internal codes
std::string encode(const std::string &text) {
    // The two arrays run in parallel: the position of a character in simple is the index of its
    // code in simplecode. A new entry must go in at the same place in both.
    static const char simple[] = "*+-#@:>[]()";
    static const unsigned char simplecode[] = {META_STAR, META_PLUS, META_MINUS, META_NET,
                                               META_HOST, META_USER, META_CALL, META_HOSTBEGIN,
                                               META_HOSTEND, META_LOOKUPBEGIN, META_LOOKUPEND};
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A "$" that ends the text has no character after it to choose a code, so it is copied
        // like ordinary text.
        if (text[i] != '$' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // This steps over the character after "$". "$1" becomes META_REPL and the digit; "$=w"
        // becomes META_CLASS alone, and the "w" is copied as ordinary text on the next pass. A
        // character that no branch knows is dropped together with its "$".
        char c = text[++i];
        // strchr also finds the terminating null, which would give index 11, one past the end of
        // simplecode. The test for '\0' keeps a null in the text from getting that far.
        if (const char *s = std::strchr(simple, c); s != nullptr && c != '\0')
            out += static_cast<char>(simplecode[s - simple]);
        else if (c >= '0' && c <= '9')
            out += {static_cast<char>(META_REPL), c};
        else if (c == '=')
            out += static_cast<char>(META_CLASS);
        else if (c == '~')
            out += static_cast<char>(META_NCLASS);
        else if (c == '&')
            out += static_cast<char>(META_DEFER);
    }
    return out;
}

// show - a token vector in "$" notation, tokens separated by blanks
std::string show(char **pvp) {
    // The inverse of encode. META_REPL prints as a bare "$" because the digit follows it in the
    // same token, so the pair reads "$1" again.
    static const struct {
        unsigned char code;
        const char *text;
    } names[] = {{META_STAR, "$*"},        {META_PLUS, "$+"},         {META_MINUS, "$-"},
                 {META_NET, "$#"},         {META_HOST, "$@"},         {META_USER, "$:"},
                 {META_CALL, "$>"},        {META_HOSTBEGIN, "$["},    {META_HOSTEND, "$]"},
                 {META_LOOKUPBEGIN, "$("}, {META_LOOKUPEND, "$)"},    {META_REPL, "$"},
                 {META_CLASS, "$="},       {META_NCLASS, "$~"},       {META_DEFER, "$&"}};
    std::string out;
    // A null vector and an empty one both give "", so a result of "" in a case stands for a
    // workspace without tokens.
    for (; pvp != nullptr && *pvp != nullptr; pvp++) {
        if (!out.empty())
            out += ' ';
        // The codes are looked for inside each token, not only as whole tokens, since a code may
        // have a digit or letter behind it. The cast matters where char is signed: a code above
        // 127 would otherwise be negative and equal no table entry.
        for (const char *p = *pvp; *p != '\0'; p++) {
            const char *name = nullptr;
            for (const auto &n : names)
                if (static_cast<unsigned char>(*p) == n.code)
                    name = n.text;
            out += name != nullptr ? std::string(name) : std::string(1, *p);
        }
    }
    return out;
}

// The fake map class: "found.it" for the key "known", the arguments joined
// by "/" for the key "args", a temporary failure for "temp", else nothing.
char FakeResult[MAXLINE];
// The result lies in one static buffer, so each successful lookup overwrites the one before. A
// caller has to use or copy it before the next lookup.
char *fakelookup(Map *, char *key, char **argv, int *status) {
    if (std::strcmp(key, "known") == 0)
        return std::strcpy(FakeResult, "found.it");
    if (std::strcmp(key, "args") == 0) {
        std::string joined;
        // argv[0] is passed over and the arguments start at argv[1], up to the null pointer. The
        // "/" between them shows in the result where one argument ends: "one" and "two words" come
        // back as "one/two words".
        for (char **ap = argv + 1; *ap != nullptr; ap++) {
            if (ap != argv + 1)
                joined += '/';
            joined += *ap;
        }
        return std::strcpy(FakeResult, joined.c_str());
    }
    // A temporary failure sets the status and still returns no value. The rewriting therefore
    // keeps the key as for a key not found, and only the status tells the two apart.
    if (std::strcmp(key, "temp") == 0)
        *status = EX_TEMPFAIL;
    return nullptr;
}
MapClass FakeClass{"fake", nullptr, 0, nullptr, fakelookup, nullptr, nullptr, nullptr};
char FakeName[] = "fake";
char HostName[] = "host";
char ClosedName[] = "closed";
Map FakeMap{&FakeClass, FakeName, MAP_DEFINED | MAP_OPEN, nullptr, nullptr, nullptr, nullptr, 0};
// The form "$[ name $]" names no map; its cases are answered through this entry, called "host".
Map HostMap{&FakeClass, HostName, MAP_DEFINED | MAP_OPEN, nullptr, nullptr, nullptr, nullptr, 0};
// It has the same class as the others but lacks MAP_OPEN. The case that looks up "known" in it
// must get the default, although the lookup function would have found the key.
Map ClosedMap{&FakeClass, ClosedName, MAP_DEFINED, nullptr, nullptr, nullptr, nullptr, 0};

// Rules, maps, classes and the error state, set up and put back per case.
class RewriteTest : public ::testing::Test {
protected:
    Envelope env{};
    // TearDown does not write these three globals back; their earlier values are left to this
    // member.
    SavedGlobals saved{CurEnv, RewriteRules, SpaceSub};
    struct SavedMap {
        StabEntry *entry;
        Map *map;
    };
    std::vector<SavedMap> savedmaps;
    // The containers are deques because emplace_back on a deque leaves references to the existing
    // elements valid. The vectors point into these strings and the rules point at the vectors and
    // at each other. In a std::vector, growth would move the elements, and a short string keeps
    // its characters inside the object, so the pointers would dangle.
    std::deque<std::string> tokens;          // token text of the rules
    std::deque<std::vector<char *>> sides;   // their vectors
    std::deque<RewriteRule> rules;
    // The tokens of the workspace may point into this buffer, so it is a member: show still reads
    // them after rewrite has returned.
    char wsbuf[PSBUFSIZE];
    // The extra element is for the null pointer that ends a full workspace.
    char *ws[MAXATOM + 1]{};  // the workspace

    void SetUp() override {
        env.e_parentenv = &BlankEnvelope;
        CurEnv = &env;
        // A null head pointer is an empty ruleset, so after this a call to a ruleset without rules
        // of its own changes nothing.
        std::memset(RewriteRules, 0, sizeof RewriteRules);
        SpaceSub = ' ';
        OutChannel = nullptr;
        LogLevel = 0;
        OpMode = 'm';
        HoldErrs = SuprErrs = QuickAbort = false;
        ExitStat = EX_OK;
        Errors = 0;
        MsgBuf[0] = '\0';
        entermap("fake", &FakeMap);
        entermap("host", &HostMap);
        entermap("closed", &ClosedMap);
        // Class x holds only "a.b", so the input "a" is the start of a member but no member. Class
        // w holds both "a" and "a.b": the rule "$=w" over "a.b" first takes "a", finds tokens left
        // over and has to go on to the longer member. Macro X is defined below, while U is left
        // undefined for the cases that need such a macro.
        setclass('x', "a.b");
        setclass('w', "a");
        setclass('w', "a.b");
        setclass('y', "c d");
        setclass('z', "e_f");
        define('X', "foo.bar", &env);
    }
    void TearDown() override {
        // The maps go back in the order they were entered. That is right as long as a case enters
        // each name once; for a name entered twice the last write would be the first fake map.
        for (const SavedMap &m : savedmaps)
            m.entry->s_value.sv_map = m.map;
        // env starts zeroed, so if nothing has set a message this frees a null pointer, which free
        // accepts.
        free(env.e_message);
        OpMode = 'm';
        ExitStat = EX_OK;
        Errors = 0;
    }

    // entermap - make name a map of the fake class for this case
    void entermap(const char *name, Map *map) {
        StabEntry *s = stab(name, SYM_MAP, SYM_ENTER);
        // The old map has to be saved before the next line overwrites it. For a name that was not
        // in the table before, the saved value is whatever the new entry holds.
        savedmaps.push_back({s, s->s_value.sv_map});
        s->s_value.sv_map = map;
    }

    // side - one rule side tokenized and copied
    char **side(const std::string &text) {
        // This buffer ends with the call, so the token text is copied into the fixture's strings
        // before the vector is returned.
        char buf[RULEBUFSIZE];
        std::string coded = encode(text);
        // The tab is the delimiter, as between the two sides of a rule in the configuration. A
        // side given here must therefore not contain one.
        char **pvp = prescan(coded.c_str(), '\t', buf, sizeof buf, nullptr);
        std::vector<char *> &v = sides.emplace_back();
        // If prescan returns null, the loop does nothing and the side becomes an empty vector with
        // just its null pointer.
        for (; pvp != nullptr && *pvp != nullptr; pvp++)
            v.push_back(tokens.emplace_back(*pvp).data());
        v.push_back(nullptr);
        return v.data();
    }

    // addrule - append the rule lhs -> rhs to ruleset rs
    void addrule(int rs, const std::string &lhs, const std::string &rhs) {
        RewriteRule &r = rules.emplace_back(RewriteRule{side(lhs), side(rhs), nullptr});
        // rp points at the link to be filled, first the head of the ruleset and then the r_next of
        // each rule. An empty ruleset thus needs no case of its own, and the rules run in the
        // order they were added.
        RewriteRule **rp = &RewriteRules[rs];
        while (*rp != nullptr)
            rp = &(*rp)->r_next;
        *rp = &r;
    }

    // run - rewrite the address text with ruleset rs; the result in "$"
    // notation, the status in *stat
    std::string run(const std::string &text, int rs, int *stat) {
        // With '\0' as the delimiter the whole text is tokenized. An empty text gives an empty
        // workspace, which the case with "$@" on the left relies on.
        char **pvp = prescan(text.c_str(), '\0', wsbuf, sizeof wsbuf, nullptr);
        int n = 0;
        // The pointers are copied because a map result is tokenized during the rewrite and may
        // reuse the vector that prescan returned. WorkspaceMayBeThePrescanVector covers the call
        // without this copy.
        for (; pvp != nullptr && pvp[n] != nullptr; n++)
            ws[n] = pvp[n];
        ws[n] = nullptr;
        *stat = rewrite(ws, rs, 0, &env);
        return show(ws);
    }
};

// One rewriting case: rules of ruleset 5 (and others), input, result,
// status, and the last message expected ("" for none).
struct RuleText {
    int rs;
    const char *lhs;
    const char *rhs;
};
struct RewriteCase {
    const char *name;
    std::vector<RuleText> rules;
    std::string input;
    // Written as show prints it, with a blank between any two tokens: the input "foo.baz" left
    // unchanged is expected as "foo . baz".
    std::string result;
    int status;
    const char *message;
};

TEST_F(RewriteTest, RulesetsOverTheWorkspace) {
    // repeat - n copies of word separated by blanks
    auto repeat = [](const char *word, int n) {
        std::string s = word;
        for (int i = 1; i < n; i++)
            s += std::string(" ") + word;
        return s;
    };
    // One hundred tokens serve two limits. "$1 $1" doubles them to 200, which fits, and one more
    // token does not. With the rule that strips one "a" at a time, 100 applications empty the
    // workspace and the next attempt is the 101st, which is reported although nothing is left to
    // match.
    const std::string a100 = repeat("a", 100);
    // Ruleset 5 runs at level 0 and calls ruleset 7 at level 1 with 49 "x". Each level strips one,
    // so level 50 sees only "end" and the calls stop there. One more "x" would need level 51,
    // which is refused.
    const std::string xs49 = repeat("x", 49) + " end";
    // The result after an error is part of what is checked. A replacement that is too long or out
    // of bounds leaves the workspace as it was before the rule, and the loop message leaves the
    // status alone, so those cases expect 0 or the status a lookup had set earlier.
    const RewriteCase cases[] = {
        // Matching and backtracking.
        {"first $* stays short", {{5, "$* $* x", "$: < $1 > < $2 >"}}, "a b x", "< > < a b >", 0,
         ""},
        {"$+ takes one token first", {{5, "$+ @ $+", "$: < $1 > < $2 >"}}, "a @ b @ c",
         "< a > < b @ c >", 0, ""},
        {"$- is exactly one token", {{5, "$- $-", "$: two"}}, "a b c", "a b c", 0, ""},
        {"$@ on the left matches nothing", {{5, "$@", "$: empty"}}, "", "empty", 0, ""},
        {"plain tokens ignore case", {{5, "FOO . $+", "$: yes $1"}}, "foo.Bar", "yes Bar", 0, ""},
        {"more than nine wildcards never match",
         {{5, "$* $* $* $* $* $* $* $* $* $*", "$: matched"}}, "a", "a", 0, ""},

        // Classes.
        {"class phrase over operators", {{5, "$=x", "$: < $1 >"}}, "a.b", "< a . b >", 0, ""},
        {"class member is not a prefix", {{5, "$=x $*", "$: < $1 >"}}, "a", "a", 0, ""},
        {"shortest member first", {{5, "$=w $*", "$: < $1 > < $2 >"}}, "a.b", "< a > < . b >", 0,
         ""},
        {"longer member on backtracking", {{5, "$=w", "$: < $1 >"}}, "a.b", "< a . b >", 0, ""},
        {"adjacent atoms joined by a blank", {{5, "$=y", "$: < $1 >"}}, "c d", "< c d >", 0, ""},
        {"$~ refuses a member", {{5, "$~w $*", "$: no"}}, "a", "a", 0, ""},
        {"$~ takes a non-member", {{5, "$~w $*", "$: < $1 >"}}, "q r", "< q >", 0, ""},

        // Macro values.
        {"$& spells the value", {{5, "$&X", "$: yes"}}, "foo.bar", "yes", 0, ""},
        {"$& differs", {{5, "$&X", "$: yes"}}, "foo.baz", "foo . baz", 0, ""},
        {"$& undefined matches nothing", {{5, "$&U $+", "$: < $1 >"}}, "a", "< a >", 0, ""},
        {"$& undefined still needs a token", {{5, "$* $&U", "$: yes"}}, "a", "a", 0, ""},
        {"$& on the right is one token", {{5, "$*", "$: $&X $&U"}}, "a", "foo.bar", 0, ""},

        // Prefixes and the attempt limit.
        {"$: applies once", {{5, "$+", "$: x $1"}}, "a", "x a", 0, ""},
        {"$@ ends the ruleset", {{5, "$+", "$@ y $1"}, {5, "$+", "z"}}, "a", "y a", 0, ""},
        {"$# ends the ruleset", {{5, "$+", "$# local $: $1"}, {5, "$+", "z"}}, "a",
         "$# local $: a", 0, ""},
        {"99 applications and a failed attempt", {{5, "a $*", "$1"}}, repeat("a", 99), "", 0, ""},
        {"101st attempt is an infinite loop", {{5, "a $*", "$1"}}, a100, "", 0,
         "554 Infinite loop in ruleset 5, rule 1"},
        {"rule that always matches", {{5, "$+", "$1"}}, "a", "a", 0,
         "554 Infinite loop in ruleset 5, rule 1"},
        {"infinite loop keeps the status", {{5, "$+", "$( fake $1 $)"}}, "temp", "temp",
         EX_TEMPFAIL, "554 Infinite loop in ruleset 5, rule 1"},
        {"second rule numbered in the message", {{5, "x", "y"}, {5, "$+", "$1"}}, "a", "a", 0,
         "554 Infinite loop in ruleset 5, rule 2"},

        // Lookups.
        {"map result is tokenized", {{5, "$+", "$: $( fake $1 $)"}}, "known", "found . it", 0, ""},
        {"default when not found", {{5, "$+", "$: $( fake $1 $: def ault $)"}}, "other",
         "def ault", 0, ""},
        {"key when not found", {{5, "$+", "$: $( fake $1 $)"}}, "other thing", "other thing", 0,
         ""},
        {"closed map fails", {{5, "$+", "$: $( closed $1 $: dflt $)"}}, "known", "dflt", 0, ""},
        {"unknown map", {{5, "$+", "$: $( nosuch $1 $)"}}, "key", "key", 0,
         "554 rewrite: map nosuch not found"},
        {"host form failing", {{5, "$+", "$: $[ $1 $]"}}, "name", "name", 0, ""},
        {"host form found", {{5, "$+", "$: $[ $1 $]"}}, "known", "found . it", 0, ""},
        {"text around the construct kept", {{5, "$+", "$: pre $( fake $1 $) tail"}}, "known",
         "pre found . it tail", 0, ""},
        {"only the first lookup", {{5, "$+", "$: $( fake $1 $) $( fake $1 $)"}}, "known",
         "found . it $( fake known $)", 0, ""},
        {"arguments", {{5, "$+", "$: $( fake args $@ one $@ two words $: d $)"}}, "x",
         "one / two words", 0, ""},
        {"arguments past the eighth dropped",
         {{5, "$+", "$: $( fake args $@ 1 $@ 2 $@ 3 $@ 4 $@ 5 $@ 6 $@ 7 $@ 8 $@ 9 $@ 10 $)"}}, "x",
         "1 / 2 / 3 / 4 / 5 / 6 / 7 / 8", 0, ""},
        {"missing closing token runs to the end", {{5, "$+", "$: $( fake $1 $: d e"}}, "other",
         "d e", 0, ""},
        {"temporary failure", {{5, "$+", "$: $( fake $1 $)"}}, "temp", "temp", EX_TEMPFAIL, ""},

        // Ruleset calls.
        {"$> calls a ruleset", {{5, "$+", "$: $> 9 $1"}, {9, "$+", "$@ nine $1"}}, "x", "nine x",
         0, ""},
        {"$# from the call ends the caller",
         {{5, "$+", "$> 9 $1"}, {5, "$+", "changed"}, {9, "$+", "$# local $: $1"}}, "a",
         "$# local $: a", 0, ""},
        {"status of the call", {{5, "$+", "$: $> 9 $1"}, {9, "$+", "$: $( fake $1 $)"}}, "temp",
         "temp", EX_TEMPFAIL, ""},
        {"ruleset 100 refused", {{5, "$+", "$: $> 100 $1"}}, "a", "a", EX_CONFIG,
         "554 rewrite: illegal ruleset number 100"},
        {"$> without a number", {{5, "$+", "$: $>"}}, "a", "", 0,
         "554 parseaddr: NULL subroutine call in ruleset 5, rule 1"},
        {"51 levels allowed", {{5, "$*", "$@ $> 7 $1"}, {7, "x $*", "$@ $> 7 $1"}}, xs49, "end", 0,
         ""},
        {"52nd level refused", {{5, "$*", "$@ $> 7 $1"}, {7, "x $*", "$@ $> 7 $1"}}, "x " + xs49,
         "end", EX_CONFIG, "554 rewrite: infinite recursion, ruleset 7"},

        // Limits of the replacement.
        {"$n out of bounds", {{5, "$+", "$2"}}, "a", "a", EX_CONFIG,
         "554 rewrite: ruleset 5: replacement $2 out of bounds"},
        {"$0 out of bounds", {{5, "$+", "$0"}}, "a", "a", EX_CONFIG,
         "554 rewrite: ruleset 5: replacement $0 out of bounds"},
        {"200 tokens fit", {{5, "$+", "$: $1 $1"}}, a100, a100 + " " + a100, 0, ""},
        {"201 tokens do not", {{5, "$+", "$: $1 $1 b"}}, a100, a100, EX_DATAERR,
         "554 rewrite: expansion too long"},
    };
    for (const RewriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the table is cleared. The rules of earlier cases stay in the fixture's deques but
        // can no longer be reached from a ruleset.
        std::memset(RewriteRules, 0, sizeof RewriteRules);
        for (const RuleText &r : c.rules)
            addrule(r.rs, r.lhs, r.rhs);
        MsgBuf[0] = '\0';
        Errors = 0;
        errno = 0;
        int stat = -1;
        EXPECT_EQ(run(c.input, 5, &stat), c.result);
        EXPECT_EQ(stat, c.status);
        if (*c.message == '\0') {
            // The text of the message is printed on failure, since a bare error count would not
            // say what went wrong.
            EXPECT_EQ(Errors, 0) << MsgBuf;
        } else {
            // The count must be exactly one. When level 51 is refused, the error passes back
            // through 51 callers, and none of them may report it again.
            EXPECT_EQ(Errors, 1);
            EXPECT_STREQ(MsgBuf, c.message);
        }
    }
}

// One faulty configuration for the work budget: its rules, the ruleset
// run, the input, and the last message expected.
struct BudgetCase {
    const char *name;
    std::vector<RuleText> rules;
    // The chain of rulesets has to be entered at 20, while the other cases start at ruleset 5.
    int rs;
    std::string input;
    const char *message;
};

// repeated - n copies of token, joined by sep
std::string repeated(const char *token, int n, const char *sep) {
    std::string s;
    // n copies get n - 1 separators, so 95 copies of "a" joined by "." make 189 tokens. For n = 0
    // the result is empty.
    for (int i = 0; i < n; i++) {
        if (i > 0)
            s += sep;
        s += token;
    }
    return s;
}

TEST_F(RewriteTest, WorkBudgetEndsFaultyConfigurations) {
    // Rulesets 20 to 59 call the next one, each rule repeating until the
    // attempt limit: 100 to the power 40 applications within the nesting
    // limit.
    std::deque<std::string> calls;
    // The chain keeps plain pointers to the texts in calls. Those must stay valid while more texts
    // are added, hence the deque there.
    std::vector<RuleText> chain;
    // The last ruleset of the loop, 59, calls 60, which has no rules. The nesting goes no deeper
    // than level 40, so the recursion limit does not stop this case, and the step limit is reached
    // on entry to the empty ruleset 60.
    for (int rs = 20; rs < 60; rs++) {
        std::string &call = calls.emplace_back("$> ");
        call += std::to_string(rs + 1);
        call += " $1";
        chain.push_back({rs, "$*", call.c_str()});
    }
    // The closing "." brings the 189 tokens to 190. None of them is an "x", so the patterns below
    // can never match and every way of dividing the tokens among nine wildcards is a failure. Nine
    // is the most a rule may have and still be tried.
    std::string tokens190 = repeated("a", 95, ".");
    tokens190 += '.';
    // The ruleset named in a message can be worked out. With two rulesets calling each other, 5
    // runs at the even levels and 6 at the odd ones, so the refused level 51 belongs to 6.
    const BudgetCase cases[] = {
        {"self-calling rule", {{5, "$*", "$> 5 $1"}}, 5, "a",
         "554 rewrite: infinite recursion, ruleset 5"},
        {"mutually calling rulesets", {{5, "$*", "$> 6 $1"}, {6, "$*", "$> 5 $1"}}, 5, "a",
         "554 rewrite: infinite recursion, ruleset 6"},
        {"calls repeated at every level", chain, 20, "a",
         "554 rewrite: too many steps, ruleset 60"},
        {"exploding matcher", {{5, "$*$*$*$*$*$*$*$*$* x", "found"}}, 5, tokens190,
         "554 rewrite: pattern too complex, ruleset 5, rule 1"},
        {"exploding matcher in a called ruleset",
         {{5, "$*", "$: $> 6 $1"}, {6, "$* $* $* $* $* $* $* $* $+ x", "found"}}, 5, tokens190,
         "554 rewrite: pattern too complex, ruleset 6, rule 1"},
    };
    for (const BudgetCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(RewriteRules, 0, sizeof RewriteRules);
        for (const RuleText &r : c.rules)
            addrule(r.rs, r.lhs, r.rhs);
        MsgBuf[0] = '\0';
        int stat = -1;
        // The steady clock is used because setting the system time during the run cannot make the
        // measured time wrong.
        auto start = std::chrono::steady_clock::now();
        // The rewritten text is not checked, because how far a faulty configuration gets before it
        // is stopped is no promise. What counts is the status, the message and the time.
        run(c.input, c.rs, &stat);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(stat, EX_CONFIG);
        EXPECT_STREQ(MsgBuf, c.message);
        EXPECT_LT(took, std::chrono::seconds(1));  // for ever before the budget
    }
}

TEST_F(RewriteTest, WorkBudgetBelongsToOneOutsideCall) {
    // The first rule of ruleset 5 fails after three fifths of the matching
    // budget; so does the one of ruleset 6, called next.  Each alone fits,
    // the two in one rewrite do not, and every rewrite from outside starts
    // with a full budget.
    const char *heavy = "$* $* $* $* $* x";
    // There is no "x" among the 45 tokens, so the rule has to fail. The ends of five "$*" can be
    // placed over 45 tokens in 2118760 ways, 50 choose 5.
    const std::string input = repeated("a", 45, " ");
    addrule(5, heavy, "found");
    int stat = -1;
    run(input, 5, &stat);
    // This secures the premise: the heavy rule alone stays within the budget. Without it the
    // refusal below could come from one rule and would say nothing about sharing.
    ASSERT_EQ(stat, EX_OK);
    ASSERT_EQ(Errors, 0) << MsgBuf;

    std::memset(RewriteRules, 0, sizeof RewriteRules);
    addrule(5, heavy, "found");
    // The "$:" makes the rule apply once. Otherwise it would match its own result and call ruleset
    // 6 again.
    addrule(5, "$*", "$: $> 6 $1");
    addrule(6, heavy, "found");
    // The second round shows that the budget starts afresh. If the spent part were carried over,
    // the heavy rule of ruleset 5 would already exceed it and the message would name ruleset 5
    // instead of 6.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Errors = 0;
        EXPECT_EQ(run(input, 5, &stat), input);
        EXPECT_EQ(stat, EX_CONFIG);
        EXPECT_EQ(Errors, 1);
        EXPECT_STREQ(MsgBuf, "554 rewrite: pattern too complex, ruleset 6, rule 1");
    }
}

TEST_F(RewriteTest, WorkBudgetCountsCallsAndApplications) {
    // The rewrite itself is one step, each of the rules of ruleset 5 applies
    // once and calls the empty ruleset 6: two steps a rule.  A last rule
    // without a call makes the total MAXREWRITESTEPS; one more is refused.
    const int callrules = static_cast<int>((MAXREWRITESTEPS - 2) / 2);
    // With a limit of 10 this would be 4 rules: 1 step for the rewrite, 8 for the rules with calls
    // and 1 for the last rule make 10. The sum comes out exactly only for an even limit; with 11
    // the total would be one short, and the extra rule further down would still be allowed.
    for (int i = 0; i < callrules; i++)
        addrule(5, "$*", "$: $> 6 $1");
    addrule(5, "$*", "$: $1");
    int stat = -1;
    EXPECT_EQ(run("a", 5, &stat), "a");
    EXPECT_EQ(stat, EX_OK);
    EXPECT_EQ(Errors, 0) << MsgBuf;

    // The table is not cleared, so this rule comes on top of the others and is the one step too
    // many. The refusal names ruleset 5 because no call is involved.
    addrule(5, "$*", "$: $1");
    EXPECT_EQ(run("a", 5, &stat), "a");
    EXPECT_EQ(stat, EX_CONFIG);
    EXPECT_EQ(Errors, 1);
    EXPECT_STREQ(MsgBuf, "554 rewrite: too many steps, ruleset 5");
}

TEST_F(RewriteTest, BlankSubstitutionInClassPhrases) {
    // The tokens "e" and "f" are joined with SpaceSub before the class is searched, which gives
    // the member "e_f". With the blank from SetUp the phrase would be "e f", which is not in class
    // z.
    SpaceSub = '_';
    addrule(5, "$=z", "$: < $1 >");
    int stat = -1;
    EXPECT_EQ(run("e f", 5, &stat), "< e f >");
    EXPECT_EQ(run("c d", 5, &stat), "c d");
}

TEST_F(RewriteTest, EntryChecks) {
    errno = 0;
    EXPECT_EQ(rewrite(nullptr, 5, 0, &env), EX_USAGE);
    EXPECT_EQ(Errors, 0);
    // An empty workspace is an array with only the ending null pointer. Together with ruleset 99,
    // which has no rules, it leaves the checks on entry as the only thing that can fail.
    char *empty[1] = {nullptr};
    EXPECT_EQ(rewrite(empty, -1, 0, &env), EX_CONFIG);
    EXPECT_STREQ(MsgBuf, "554 rewrite: illegal ruleset number -1");
    EXPECT_EQ(rewrite(empty, 100, 0, &env), EX_CONFIG);
    EXPECT_STREQ(MsgBuf, "554 rewrite: illegal ruleset number 100");
    // 99 is the highest legal ruleset number. The next two calls do the same for the level:
    // MAXRECURSION itself is allowed and one more is refused.
    EXPECT_EQ(rewrite(empty, 99, 0, &env), EX_OK);
    EXPECT_EQ(rewrite(empty, 99, MAXRECURSION, &env), EX_OK);
    EXPECT_EQ(rewrite(empty, 99, MAXRECURSION + 1, &env), EX_CONFIG);
    EXPECT_STREQ(MsgBuf, "554 rewrite: infinite recursion, ruleset 99");
}

TEST_F(RewriteTest, WorkspaceMayBeThePrescanVector) {
    // The map result is tokenized over the vector the workspace lives in.
    addrule(5, "$+ @ $+", "$: $1 @ $( fake $2 $) . end");
    char buf[PSBUFSIZE];
    char **pvp = prescan("user @ known", '\0', buf, sizeof buf, nullptr);
    ASSERT_NE(pvp, nullptr);
    // The vector goes in without the copy that run makes. Three tokens grow to seven in it, and
    // "user", matched as $1, must survive the tokenizing of "found.it" in between.
    EXPECT_EQ(rewrite(pvp, 5, 0, &env), EX_OK);
    EXPECT_EQ(show(pvp), "user @ found . it . end");
}

TEST_F(RewriteTest, AddressTestModePrintsInputAndResult) {
    addrule(5, "$+ @ $+", "$# smtp $@ $2 $: $1");
    OpMode = 't';
    int stat = -1;
    testing::internal::CaptureStdout();
    // The rewrite has to run between the start and the end of the capture, as its printed lines
    // are compared below. TearDown puts OpMode back.
    std::string result = run("joe@h", 5, &stat);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, "$# smtp $@ h $: joe");
    EXPECT_EQ(out,
              "rewrite: ruleset  5   input: joe @ h\n"
              "rewrite: ruleset  5 returns: $# smtp $@ h $: joe\n");
}

TEST_F(RewriteTest, CountWildcards) {
    // The five that count are "$*", "$+", "$-", "$=w" and "$~x", the ones that take tokens for a
    // replacement. "$@", "$&X", "$1" and plain tokens do not.
    char **lhs = side("$* a $+ $- $=w . $~x $@ $&X $1");
    EXPECT_EQ(countwildcards(lhs), 5);
    EXPECT_EQ(countwildcards(side("a b")), 0);
}

// One join: tokens, the range, the buffer size, the blank substitution and
// the text expected.
struct JoinCase {
    const char *name;
    std::vector<std::string> tokens;
    int first;
    int last;  // -1 joins to the end
    // The size given to cataddr, not that of the real buffer, which is longer.
    int size;
    int blanksub;
    const char *text;
};

TEST_F(RewriteTest, Cataddr) {
    // A value other than a blank shows which character was used: a blanksub of '\0' must fall back
    // to SpaceSub and give "a.b", while the other cases pass a blank of their own.
    SpaceSub = '.';
    const JoinCase cases[] = {
        {"blanks between atoms only", {"a", "b", "@", "c"}, 0, -1, 64, ' ', "a b@c"},
        {"configured substitution", {"a", "b"}, 0, -1, 64, '\0', "a.b"},
        {"quoted strings are not atoms", {"\"x y\"", "b"}, 0, -1, 64, ' ', "\"x y\"b"},
        {"last is inclusive", {"a", "b", "c"}, 0, 1, 64, ' ', "a b"},
        {"from the middle", {"a", "b", "c"}, 1, -1, 64, ' ', "b c"},
        {"token equal to the room ends it", {"abc", "def"}, 0, -1, 9, ' ', "abc"},
        {"token below the room fits", {"abc", "def"}, 0, -1, 10, ' ', "abc def"},
        {"first token too long", {"abcdef"}, 0, -1, 8, ' ', ""},
    };
    for (const JoinCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char *> v;
        // cataddr takes pointers to writable text, so the tokens of the constant table are copied.
        // The copies are not added to after their addresses are taken.
        std::vector<std::string> copies = c.tokens;
        for (std::string &t : copies)
            v.push_back(t.data());
        v.push_back(nullptr);
        // Eight guard bytes follow the size that cataddr is told. They must still be "#"
        // afterwards, which shows that nothing was written past the end. The limit is stricter
        // than the text needs: "abc def" with its null takes 8 bytes, yet with a size of 9 the
        // join stops after "abc".
        std::string buf(static_cast<size_t>(c.size) + 8, '#');
        char **last = c.last < 0 ? nullptr : &v[static_cast<size_t>(c.last)];
        cataddr(&v[static_cast<size_t>(c.first)], last, buf.data(), c.size, c.blanksub);
        EXPECT_STREQ(buf.c_str(), c.text);
        EXPECT_EQ(buf.substr(static_cast<size_t>(c.size)), std::string(8, '#'));
    }
    // The buffer starts with other text, so the empty string expected shows that cataddr writes
    // the terminator even for a null vector.
    char buf[4] = "xyz";
    cataddr(nullptr, nullptr, buf, sizeof buf, ' ');
    EXPECT_STREQ(buf, "");
}

// One check: text, where it stops, ExitStat before and after, the result.
struct InvalidCase {
    const char *name;
    std::string text;
    // An offset and not a pointer, because each case runs on its own copy of the text.
    int stopoff;  // -1 for no stop position
    int exitbefore;
    int exitafter;
    bool invalid;
};

TEST_F(RewriteTest, Invalidaddr) {
    // A hex escape takes every hex digit that follows it. "\x85" can stand before "z" because "z"
    // is no hex digit; a letter from a to f there would change the byte.
    const InvalidCase cases[] = {
        {"internal code", "a\x85z", -1, EX_OK, EX_USAGE, true},
        {"after a temporary failure", "a\x9f", -1, EX_TEMPFAIL, EX_USAGE, true},
        {"other status kept", "\x80", -1, EX_SOFTWARE, EX_SOFTWARE, true},
        {"EUC-KR and controls accepted", "\xb0\xa1\xfe\x01\x7f", -1, EX_OK, EX_OK, false},
        {"code after the stop ignored", "ab,\x85", 2, EX_OK, EX_OK, false},
    };
    for (const InvalidCase &c : cases) {
        SCOPED_TRACE(c.name);
        ExitStat = c.exitbefore;
        Errors = 0;
        std::string text = c.text;
        char *stop = c.stopoff < 0 ? nullptr : text.data() + c.stopoff;
        EXPECT_EQ(invalidaddr(text.data(), stop), c.invalid);
        // The text has to come back unchanged, including the byte at the stop position.
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(ExitStat, c.exitafter);
        // The message is compared only for refused text, since MsgBuf is not cleared between cases
        // and may hold the message of an earlier one.
        if (c.invalid) {
            EXPECT_STREQ(MsgBuf, "553 Address contained invalid control characters");
        }
        EXPECT_EQ(Errors, c.invalid ? 1 : 0);
    }
}

}  // namespace
