// readcf_test.cpp - the configuration file reader: every line type, the
// in-line comments by level, the compiled rules, precedences, classes from
// files, map declarations and the implicit host map, the reader's errors with
// their "FILE: line N: " prefix; and the mailer definitions of M lines with
// the built-in mailers and their debug line.
//
// Every case writes a real configuration file into a temporary directory.
// The symbol table lives for the whole process, so every case uses class
// words, map names and mailer names of its own; the cases that need a
// process without a host map run in a fresh one (death-test style
// "threadsafe").
#include "config/readcf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "address/map.h"
#include "config/macro.h"
#include "config/stab.h"
#include "message/headers.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

#include "cf_fixture.h"

namespace {

constexpr uid_t NOBODY = 65534;  // unprivileged id of the access test

// inclass - word is a member of class c
bool inclass(const char *word, int c) {
    StabEntry *s = stab(word, SYM_CLASS, SYM_FIND);
    // A word that no case has entered may have no symbol at all, so the null test has to come
    // before the class bits are read.
    return s != nullptr && bitnset(c, s->s_value.sv_class);
}

// findmap - the map declared under name, or null
Map *findmap(const char *name) {
    StabEntry *s = stab(name, SYM_MAP, SYM_FIND);
    return s == nullptr ? nullptr : s->s_value.sv_map;
}

// vectortext - a token vector as printav shows it
std::string vectortext(char **av) {
    // printav prints instead of returning text, so its output is caught from stdout. Google Test
    // allows one stdout capture at a time, so a caller must not have one open already.
    testing::internal::CaptureStdout();
    printav(av);
    return testing::internal::GetCapturedStdout();
}

// rulestext - every rule of a ruleset as "lhs -> rhs" lines
std::string rulestext(int ruleset) {
    std::string text;
    for (RewriteRule *r = RewriteRules[ruleset]; r != nullptr; r = r->r_next) {
        std::string lhs = vectortext(r->r_lhs);
        std::string rhs = vectortext(r->r_rhs);
        // printav puts a blank before each token and ends with a newline. Cutting the last
        // character of the left side joins both sides on one line: " k\n" and " l\n" become " k ->
        // l\n".
        text += lhs.substr(0, lhs.size() - 1) + " ->" + rhs;
    }
    return text;
}

// The reader's cases and those of the mailer definitions, each on the
// configuration fixture (cf_fixture.h).
class ReadcfTest : public cftest::CfTest {};
// Google Test names a suite after its fixture class, so this empty subclass gives the mailer cases
// the same setup under a suite name of their own.
class MailerTest : public ReadcfTest {};

// --- Errors of the reader ---------------------------------------------------------

struct ErrorCase {
    // A whole configuration with the single report it must cause. The line and text are handed to
    // report(), which builds the full expected output, so a second, unexpected message fails the
    // comparison too.
    const char *config;
    int line;
    const char *text;
};

TEST_F(ReadcfTest, EveryLineErrorCarriesFileAndLine) {
    const ErrorCase cases[] = {
        {"Xfoo\n", 1, "unknown control line \"Xfoo\""},
        {" indented\n", 1, "unknown control line \" indented\""},
        {"Cw a\n\tb\nZz\n", 3, "unknown control line \"Zz\""},
        {"Rnotab\n", 1, "invalid rewrite line \"Rnotab\" (tab expected)"},
        {"R\n", 1, "invalid rewrite line \"R\" (tab expected)"},
        {"R\tx\n", 1, "R line: null LHS"},
        {"Rx\t\n", 1, "R line: null RHS"},
        {"R$#local\tx\n", 1, "Inappropriate use of $# on LHS"},
        {"R$:x\tx\n", 1, "Inappropriate use of $: on LHS"},
        {"R$>3\tx\n", 1, "Inappropriate use of $> on LHS"},
        {"R$(x\tx\n", 1, "Inappropriate use of $( on LHS"},
        {"Rx$)\tx\n", 1, "Inappropriate use of $) on LHS"},
        {"R$[x\tx\n", 1, "Inappropriate use of $[ on LHS"},
        {"Rx$]\tx\n", 1, "Inappropriate use of $] on LHS"},
        {"R$1\tx\n", 1, "Inappropriate use of $0-$9 on LHS"},
        {"Rx\t$*\n", 1, "Inappropriate use of $* on RHS"},
        {"Rx\t$+\n", 1, "Inappropriate use of $+ on RHS"},
        {"Rx\t$-\n", 1, "Inappropriate use of $- on RHS"},
        {"Rx\t$=w\n", 1, "Inappropriate use of $= on RHS"},
        {"Rx\t$~w\n", 1, "Inappropriate use of $~ on RHS"},
        {"R$* @ $*\t$3\n", 1, "replacement $3 out of bounds"},
        {"R$*\t$0\n", 1, "replacement $0 out of bounds"},
        {"R$* $+ $- $=w $~w $* $* $* $* $*\tx\n", 1, "R line: more than 9 wildcards on LHS"},
        {"S\n", 1, "invalid argument to S line: \"\""},
        {"Sabcdefghijklmnopqrstuvwxyz\n", 1, "invalid argument to S line: \"abcdefghijklmnopqrst\""},
        {"S100\n", 1, "bad ruleset 100 (100 max)"},
        {"S 2500\n", 1, "bad ruleset 2500 (100 max)"},
        {"P\n", 1, "unknown control line \"P\""},
        {"Pnoequals\n", 1, "unknown control line \"Pnoequals\""},
        {"V\n", 1, "invalid argument to V line: \"\""},
        {"Vx5\n", 1, "invalid argument to V line: \"x5\""},
        {"V5/Other\n", 1, "invalid V line vendor code: \"Other\""},
        {"V5/\n", 1, "invalid V line vendor code: \"\""},
        {"K\n", 1, "readcf: config K line: no map name"},
        {"K -x dbm\n", 1, "readcf: config K line: no map name"},
        {"Kerrmap1\n", 1, "readcf: config K line, map errmap1: no map class"},
        {"Kerrmap2 nosuch /etc/x\n", 1, "readcf: map errmap2: class nosuch not available"},
        {"Kerrmap3 dbm -o\n", 1, "No file name for dbm map errmap3"},
        {"Kerrmap4 implicit\n", 1, "No file name for implicit map errmap4"},
        {"FX|/bin/cat\n", 1, "fileclass: pipes (FX|/bin/cat) not supported due to security problems"},
        {"FX/nonexistent/words\n", 1, "fileclass: cannot stat /nonexistent/words: No such file or directory"},
        {"FX/tmp\n", 1, "fileclass: /tmp not a regular file"},
    };
    for (const ErrorCase &c : cases) {
        // Cleared for each case, so that the nonzero status checked below comes from this
        // configuration and not from the one before it.
        ExitStat = 0;
        EXPECT_EQ(readconfig(c.config), report(c.line, c.text)) << c.config;
        EXPECT_NE(ExitStat, 0) << c.config;
        // The reader has to drop the file name when it finishes, also after an error; otherwise a
        // later message could still be tied to a file that is no longer being read.
        EXPECT_EQ(FileName, nullptr);
        // Rules and the level outlive a readconfig call. A rule with a bad replacement is kept
        // although it is reported, and "V5/Other" sets level 5 although its vendor is refused, so
        // both are reset before the next case.
        clearrules();
        ConfigLevel = 0;
    }
}

// A configuration fault is no system error: the status says so.
TEST_F(ReadcfTest, ConfigurationFaultsSetTheSoftwareStatus) {
    readconfig("Xfoo\n");
    EXPECT_EQ(ExitStat, EX_SOFTWARE);
    ExitStat = 0;
    // The unknown line above is a fault of the text alone and gives EX_SOFTWARE. Here a stat call
    // fails, which is a system error, and the status becomes EX_OSERR.
    readconfig("FX/nonexistent/words\n");
    EXPECT_EQ(ExitStat, EX_OSERR);
}

TEST_F(ReadcfTest, UnusableFileEndsTheProcess) {
    std::string missing = path("missing");
    EXPECT_EXIT(
        {
            OutChannel = stderr;
            readcf(missing.c_str(), true, &env);
        },
        testing::ExitedWithCode(EX_OSFILE),
        missing + ": line 0: cannot open: No such file or directory");
    // A directory exists and can be opened for reading, so the reader needs a check of the file
    // type besides the open; the different message shows that this check was the one that refused
    // it.
    EXPECT_EXIT(
        {
            OutChannel = stderr;
            readcf(dir.c_str(), true, &env);
        },
        testing::ExitedWithCode(EX_OSFILE), dir + ": line 0: not a plain file");
}

struct PermissionCase {
    char opmode;
    mode_t mode;
    bool warned;
};

// Only a daemon writes the warning to its terminal; the reading goes on.
TEST_F(ReadcfTest, WritableFileIsWarnedAboutInDaemonMode) {
    // Write permission for the group alone (0620) is enough for the warning, while 0644, writable
    // by its owner only, passes. The last two rows use the worst mode, 0666, to show that the
    // operation mode alone silences the warning.
    const PermissionCase cases[] = {
        {'d', 0666, true}, {'d', 0620, true}, {'d', 0644, false},
        {'m', 0666, false}, {'t', 0666, false},
    };
    std::string cf = path("cf");
    for (const PermissionCase &c : cases) {
        OpMode = c.opmode;
        writefile(cf, "CX permword\n", c.mode);
        testing::internal::CaptureStderr();
        readcf(cf.c_str(), true, &env);
        std::string err = testing::internal::GetCapturedStderr();
        // The whole of stderr is compared, so a silent case must write nothing at all, and a
        // warned one nothing beyond this line. The warning names the file but carries no line
        // number.
        EXPECT_EQ(err, c.warned ? cf + ": WARNING: dangerous write permissions\n" : "")
            << c.opmode << " " << c.mode;
        EXPECT_TRUE(inclass("permword", 'X'));
    }
}

// --- Line types ---------------------------------------------------------------------

TEST_F(ReadcfTest, IgnoredLinesReportNothing) {
    // The last line shows that "#" in the first column is looked at before anything else: without
    // it, "Xnot a line" would be an unknown control line.
    EXPECT_EQ(readconfig("# a comment\n\nTroot daemon\n#Xnot a line\n"), "");
    EXPECT_EQ(ExitStat, 0);
}

// Words that must and must not be in class X after the configuration is read. Membership lasts for
// the whole process, so a nonmember has to be a word that no other case adds to X.
struct ClassCase {
    const char *config;
    std::vector<const char *> members;
    std::vector<const char *> nonmembers;
};

// In-line comments exist from level 3 on; "\#" and "$#" are no comments.
TEST_F(ReadcfTest, ClassLinesAndCommentsByLevel) {
    // Without a V line the level is 0, so "#" in the second case is a word like any other. In the
    // ca6 case the comment is cut from each physical line before the lines are joined: "cb6 only"
    // is lost, but cc6 and ce6 on the following lines still count. In the last case $Y is expanded
    // before the line is split into words.
    const ClassCase cases[] = {
        {"CX ca1  cb1\tcc1\n", {"ca1", "cb1", "cc1"}, {}},
        {"CX ca2 # cb2\n", {"ca2", "#", "cb2"}, {}},
        {"V2\nCX ca3 #cb3\n", {"ca3", "#cb3"}, {}},
        {"V3\nCX ca4 cb4 # cc4 cd4\n", {"ca4", "cb4"}, {"cc4", "cd4"}},
        {"V3\nCX ca5\\#cb5\n", {"ca5#cb5"}, {"ca5\\#cb5", "ca5"}},
        {"V3\nCX ca6\n\t# cb6 only\n\tcc6 # cd6\n\tce6\n", {"ca6", "cc6", "ce6"}, {"cb6", "only", "cd6"}},
        {"DYcy7\nCX ca7 $Y\n", {"ca7", "cy7"}, {}},
    };
    for (const ClassCase &c : cases) {
        EXPECT_EQ(readconfig(c.config), "") << c.config;
        for (const char *w : c.members)
            EXPECT_TRUE(inclass(w, 'X')) << c.config << ": " << w;
        for (const char *w : c.nonmembers)
            EXPECT_FALSE(inclass(w, 'X')) << c.config << ": " << w;
        // The V3 of one case would otherwise turn in-line comments on for the cases after it that
        // have no V line.
        ConfigLevel = 0;
    }
}

// A C line whose expansion fills the buffer (2047 characters) is cut
// before the word the end falls in: no fragment joins the class, and the
// line is reported; a line that fits is whole.
TEST_F(ReadcfTest, LongClassLineIsCutBetweenWords) {
    // classline - a C line for class c of n words " <c>w0000abc", ten
    // characters each with its blank
    auto classline = [](char c, int n) {
        // A word is a blank, the class letter, "w", four digits and "abc", ten characters in all,
        // so n words expand to 10 * n characters.
        std::string line = std::string("C") + c;
        for (int i = 0; i < n; i++) {
            char word[16];
            snprintf(word, sizeof word, " %cw%04dabc", c, i);
            line += word;
        }
        return line + "\n";
    };
    // The buffer ends seven characters into word 204: " Xw0204".
    std::string reported = readconfig(classline('X', 210));
    EXPECT_NE(reported.find("C line: class X: longer than 2047 characters, the rest ignored"),
              std::string::npos)
        << reported;
    EXPECT_TRUE(inclass("Xw0203abc", 'X'));
    // This is the fragment that a plain cut at 2047 characters would leave behind: words 0 to 203
    // take 2040 characters, and the remaining seven hold " Xw0204".
    EXPECT_FALSE(inclass("Xw0204", 'X'));
    EXPECT_FALSE(inclass("Xw0204abc", 'X'));

    // 204 words make 2040 characters, which fits into 2047, so nothing is reported and the last
    // word, number 203, arrives complete.
    EXPECT_EQ(readconfig(classline('Y', 204)), "");
    EXPECT_TRUE(inclass("Yw0203abc", 'Y'));
}

struct MacroCase {
    const char *config;
    const char *value;
};

// D values stop at an unquoted comma and keep macro references unexpanded.
TEST_F(ReadcfTest, MacroLines) {
    // The stored form keeps a macro reference as the byte \x81 followed by its name, so "$w.x"
    // becomes "\x81w.x". "$$" turns into a plain dollar sign first, which is why the "#" in
    // "a$$#b" does start a comment at level 3 and leaves "a$", while "a$#b" is kept whole. Blanks
    // and tabs before a comment are cut with it.
    const MacroCase cases[] = {
        {"DZa,b\n", "a"},
        {"DZ\"a,b\"\n", "a,b"},
        {"DZa\\,b\\n\n", "a,b\n"},
        {"DZ$w.x\n", "\x81w.x"},
        {"DZa$$b\n", "a$b"},
        {"V3\nDZa$#b\n", "a\x81#b"},
        {"V3\nDZa$$#b\n", "a$"},
        {"V3\nDZab  \t# comment\n", "ab"},
        {"V2\nDZab # x\n", "ab # x"},
        {"DZ\n", ""},
    };
    for (const MacroCase &c : cases) {
        EXPECT_EQ(readconfig(c.config), "") << c.config;
        // A D line without a value still defines the macro, as an empty string; a null result
        // would mean that it was never defined.
        ASSERT_NE(macvalue('Z', &env), nullptr);
        EXPECT_STREQ(macvalue('Z', &env), c.value) << c.config;
        // The stored value is heap memory and is released here. The slot must be set to null as
        // well, or the next case could find the freed value still in place and take it for its
        // own.
        free(const_cast<char *>(env.e_macros[static_cast<int>('Z')]));
        env.e_macros[static_cast<int>('Z')] = nullptr;
        ConfigLevel = 0;
    }
}

// The header is linked into the envelope that was given to the reader, with the name stored
// without its colon and in the case in which it was written.
TEST_F(ReadcfTest, HeaderLinesGoToTheTemplateEnvelope) {
    EXPECT_EQ(readconfig("HSubject: about $w\n"), "");
    ASSERT_NE(env.e_headers, nullptr);
    EXPECT_STREQ(env.e_headers->hd_name, "Subject");
}

// The letter after O names the option and the rest is its value, so "h17" sets the hop limit to
// 17. An O line with nothing after it is accepted without a report.
TEST_F(ReadcfTest, OptionLinesGoToTheOptionSetter) {
    EXPECT_EQ(readconfig("Oh17\nO\n"), "");
    EXPECT_EQ(MaxHopCount, 17);
}

TEST_F(ReadcfTest, PrecedenceLines) {
    // Either "=" or a blank character separates name and number, as "Pjunk\t-100" shows. An empty
    // name is accepted, and text that is no number counts as 0. Only a line with no separator at
    // all, such as "Pnoequals" in the error table, is refused.
    EXPECT_EQ(readconfig("Pfirst-class=0\nPspecial-delivery=100\nPlist=-30\nPjunk\t-100\nP=7\n"
                         "Pbulk=x\n"),
              "");
    struct Expected {
        const char *name;
        int value;
    };
    const Expected want[] = {{"first-class", 0}, {"special-delivery", 100}, {"list", -30},
                             {"junk", -100},      {"", 7},                   {"bulk", 0}};
    // The loop below compares by index, so the count has to be right first. The table keeps the
    // order of the lines in the file.
    ASSERT_EQ(NumPriorities, 6);
    for (int i = 0; i < NumPriorities; i++) {
        EXPECT_STREQ(Priorities[i].p_name, want[i].name);
        EXPECT_EQ(Priorities[i].p_value, want[i].value) << want[i].name;
    }
}

TEST_F(ReadcfTest, PrecedenceLinesStopAtTwentyFive) {
    std::string cf;
    for (int i = 1; i <= MAXPRIORITIES + 2; i++)
        cf += "Pp" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    EXPECT_EQ(readconfig(cf), report(26, "too many P lines, 25 max") +
                                  report(27, "too many P lines, 25 max"));
    ASSERT_EQ(NumPriorities, MAXPRIORITIES);
    EXPECT_STREQ(Priorities[24].p_name, "p25");
    EXPECT_EQ(Priorities[24].p_value, 25);
}

TEST_F(ReadcfTest, VersionLines) {
    // $w starts as a full host name so that the effect of the level shows: level 4 leaves it
    // alone, and level 5 cuts it at the first dot.
    define('w', newstr("myhost.example.org"), &env);
    EXPECT_EQ(readconfig("V4 trailing text\n"), "");
    EXPECT_EQ(ConfigLevel, 4);
    EXPECT_STREQ(macvalue('w', &env), "myhost.example.org");

    EXPECT_EQ(readconfig("V5/Tamrisca\n"), "");
    EXPECT_EQ(ConfigLevel, 5);
    EXPECT_STREQ(macvalue('w', &env), "myhost");

    // Blanks may stand between V and the number, the vendor is compared without regard to case,
    // and a later V line may lower the level again.
    EXPECT_EQ(readconfig("V 3/tAMRISCA more\n"), "");
    EXPECT_EQ(ConfigLevel, 3);

    // A refused vendor still sets the level.
    EXPECT_EQ(readconfig("V2/Elsewhere\n"), report(1, "invalid V line vendor code: \"Elsewhere\""));
    EXPECT_EQ(ConfigLevel, 2);
    // Case does not matter, but the whole name must match; a name that is one letter short is
    // refused.
    EXPECT_TRUE(setvendor("TAMRISCA"));
    EXPECT_FALSE(setvendor("Tamrisc"));
}

TEST_F(ReadcfTest, ClassFromFile) {
    std::string words = path("words");
    // Words are separated by blanks, tabs and line ends in any mixture, and the empty line adds
    // nothing. The file ends without a newline, so fe1 checks that the last word is not lost.
    writefile(words, "fa1 fb1\n  fc1\tfd1\n\nfe1");
    EXPECT_EQ(readconfig("FX" + words + "\n"), "");
    for (const char *w : {"fa1", "fb1", "fc1", "fd1", "fe1"})
        EXPECT_TRUE(inclass(w, 'X')) << w;

    // The format is only traced: every word still counts.
    writefile(words, "fa2 #fb2\n");
    EXPECT_EQ(readconfig("FX " + words + " %[^#]\n"), "");
    EXPECT_TRUE(inclass("fa2", 'X'));
    EXPECT_TRUE(inclass("#fb2", 'X'));

    // -o (and any word starting with it) makes a missing file no error.
    EXPECT_EQ(readconfig("FX -o " + path("nofile1") + "\nFX -optional " + path("nofile2") + "\n"), "");
    EXPECT_EQ(ExitStat, 0);
    // The -o flag only forgives a missing file; a file that exists is read as usual.
    writefile(words, "fa3\n");
    EXPECT_EQ(readconfig("FX -o " + words + "\n"), "");
    EXPECT_TRUE(inclass("fa3", 'X'));
}

TEST_F(ReadcfTest, ClassFileTraces) {
    tTdvect[37] = 2;
    std::string missing = path("missing");
    testing::internal::CaptureStdout();
    // With the last argument true a missing file is no error, so the failed stat shows up only in
    // the trace.
    fileclass('X', missing.c_str(), "%s", true, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fileclass(" + missing + ", fmt=%s)\n  cannot stat (No such file or directory)\n");

    // At level 8 every word is traced as it enters the class, in addition to the line for the call
    // itself.
    tTdvect[37] = 8;
    std::string words = path("words");
    writefile(words, "tr1\n");
    testing::internal::CaptureStdout();
    fileclass('X', words.c_str(), "%s", true, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fileclass(" + words + ", fmt=%s)\nsetclass(X, tr1)\n");
}

// An untrusted configuration may only use files the real user can read.
TEST_F(ReadcfTest, ClassFileNeedsAReadableFileWhenNotSafe) {
    // The child gives up its root identity below and must still be able to pass through the
    // directory; the refusal then comes from the mode of the file alone.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string words = path("words");
    writefile(words, "secret1\n", 0600);
    // Without root the test runs as the owner of the file, who could read mode 0600, so all
    // permission bits are removed. With root, 0600 is enough, because the child changes to NOBODY
    // first.
    if (geteuid() != 0)
        chmod(words.c_str(), 0);
    // A setuid away from root cannot be taken back, so it is done in the child process. Exit
    // status 0 means that the word stayed out of the class, 1 that it got in, and 2 that the
    // change of identity failed.
    EXPECT_EXIT(
        {
            OutChannel = stderr;
            if (geteuid() == 0 && setuid(NOBODY) != 0)
                _exit(2);
            fileclass('X', words.c_str(), "%s", false, false);
            _exit(inclass("secret1", 'X') ? 1 : 0);
        },
        testing::ExitedWithCode(0), "fileclass: access denied on " + words);
}

// --- Rules ----------------------------------------------------------------------------

TEST_F(ReadcfTest, RulesAreCompiledIntoTokens) {
    EXPECT_EQ(readconfig("DZzed\nR$+ @ $=w $Z\t$@ $1 $: x\tcomment words\nR$@\t\t\t$2 c\n"
                         "R$* $* $* $* $* $* $* $* $*\tnine\n"),
              report(3, "replacement $2 out of bounds"));
    RewriteRule *r = RewriteRules[0];
    ASSERT_NE(r, nullptr);
    const std::vector<std::string> lhs = {"\x91", "@", "\x93w", "zed"};
    // The literal "\x95" "1" is written in two pieces because a hex escape takes every hex digit
    // that follows; "\x951" would be read as one number.
    const std::vector<std::string> rhs = {"\x97", "\x95" "1", "\x98", "x"};
    std::vector<std::string> got;
    for (char **p = r->r_lhs; *p != nullptr; p++)
        got.emplace_back(*p);
    EXPECT_EQ(got, lhs);
    got.clear();
    for (char **p = r->r_rhs; *p != nullptr; p++)
        got.emplace_back(*p);
    EXPECT_EQ(got, rhs);

    // The rule with a bad replacement is kept; nine wildcards are allowed.
    EXPECT_EQ(rulestext(0), " $+ @ $=w zed -> $@ $1 $: x\n $@ -> $2 c\n"
                            " $* $* $* $* $* $* $* $* $* -> nine\n");
}

TEST_F(ReadcfTest, RulesFollowTheirSection) {
    // "S 1" and "S5x" show how the number is read: blanks before it are skipped and text after it
    // is ignored.
    const char *cf =
        "Ra\tb\n"
        "S 1\nRc\td\nRe\tf\n"
        "S5x\nRg\th\n"
        "S1\nRi\tj\n"      // a second section replaces the first
        "S20\n"            // a section without rules keeps nothing new
        "S100\nRk\tl\n"   // reported; its rules replace ruleset 0
        "S99\nRm\tn\n"
        "S6\nRold\tx\nS6\nR\tbad\n";  // a dropped rule still starts the section
    EXPECT_EQ(readconfig(cf), report(10, "bad ruleset 100 (100 max)") +
                                  report(17, "R line: null LHS"));
    EXPECT_EQ(rulestext(0), " k -> l\n");
    EXPECT_EQ(rulestext(1), " i -> j\n");
    EXPECT_EQ(rulestext(5), " g -> h\n");
    EXPECT_EQ(rulestext(20), "");
    EXPECT_EQ(rulestext(99), " m -> n\n");
    EXPECT_EQ(rulestext(6), "");
}

TEST_F(ReadcfTest, RulesWithFaultsAreDropped) {
    EXPECT_NE(readconfig("R$* $* $* $* $* $* $* $* $* $*\tten\nR\tx\nRx\t\nRnotab\nRkept\tyes\n"),
              "");
    // The four faulty lines must leave no half-built entry in the list. Whoever walks r_next, as
    // rulestext does, would otherwise meet a rule with a missing side.
    EXPECT_EQ(rulestext(0), " kept -> yes\n");
}

TEST_F(ReadcfTest, PrintRulesShowsRulesetsZeroToNine) {
    // The sections are written out of order on purpose. The output goes by number, leaves out the
    // empty rulesets between 0 and 3, and stops before ruleset 10.
    EXPECT_EQ(readconfig("S3\nR$+ @ $-\t$2 . $1\nRa\tb\nS0\nR$+\t$#local $: $1\nS10\nRhidden\tx\n"),
              "");
    testing::internal::CaptureStdout();
    printrules();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n----Rule Set 0:\nLHS: $+\nRHS: $# local $: $1\n"
              "\n----Rule Set 3:\nLHS: $+ @ $-\nRHS: $2 . $1\n\nLHS: a\nRHS: b\n");
}

// --- Maps -------------------------------------------------------------------------------

struct MapCase {
    // The state expected of a map after its K line. A null file, app or rebuild has to be null in
    // the map too: EXPECT_STREQ treats null and "" as different, which separates a missing -a from
    // an empty one.
    const char *config;
    const char *name;
    const char *mapclass;
    int flags;
    const char *file;
    const char *app;
    const char *rebuild;
};

TEST_F(ReadcfTest, MapLinesDeclareMaps) {
    // Both bits are the default for a map with a file. In the table -N adds MAP_KEYNUL and leaves
    // only MAP_TRYNUL, and -O leaves only MAP_TRYNONUL.
    constexpr int TRY = MAP_TRYNONUL | MAP_TRYNUL;
    // A colon ends a map name just as a blank does (map2), and the rebuild text keeps its inner
    // blanks. The unknown flag -q of map4 passes without a report. For the host class only -a has
    // an effect: map5 gets neither the optional flag nor the file name.
    const MapCase cases[] = {
        {"Kmap1 dbm /etc/map1\n", "map1", "dbm", MAP_DEFINED | TRY, "/etc/map1", nullptr, nullptr},
        {"K  map2:stab  -o -a.x  /etc/map2  rebuild  args\n", "map2", "stab",
         MAP_DEFINED | MAP_OPTIONAL | TRY, "/etc/map2", ".x", "rebuild  args"},
        {"Kmap3 implicit -N -f -m /m3\n", "map3", "implicit",
         MAP_DEFINED | MAP_KEYNUL | MAP_KEEPCASE | MAP_MATCHONLY | MAP_TRYNUL, "/m3", nullptr,
         nullptr},
        {"Kmap4 dbm -O -q -a /m4\n", "map4", "dbm", MAP_DEFINED | MAP_TRYNONUL, "/m4", "", nullptr},
        {"Kmap5 host -a. -o file\n", "map5", "host", MAP_DEFINED, nullptr, ".", nullptr},
        {"Kmap6 dequote\n", "map6", "dequote", MAP_DEFINED, nullptr, nullptr, nullptr},
        {"Kmap7 dbm -a!\n", "map7", "dbm", TRY, nullptr, "!", nullptr},
    };
    for (const MapCase &c : cases) {
        // A missing file name is reported and MAP_DEFINED stays off, but the entry exists all the
        // same, with the options read so far. That is why map7 can still be found and checked
        // below.
        std::string want = (c.flags & MAP_DEFINED) != 0
                               ? ""
                               : report(1, std::string("No file name for dbm map ") + c.name);
        EXPECT_EQ(readconfig(c.config), want) << c.config;
        Map *map = findmap(c.name);
        ASSERT_NE(map, nullptr) << c.config;
        EXPECT_STREQ(map->mp_class->mc_name, c.mapclass);
        EXPECT_STREQ(map->mp_name, c.name);
        EXPECT_EQ(map->mp_flags, c.flags) << c.config;
        EXPECT_STREQ(map->mp_file, c.file) << c.config;
        EXPECT_STREQ(map->mp_app, c.app) << c.config;
        EXPECT_STREQ(map->mp_rebuild, c.rebuild) << c.config;
    }
}

TEST_F(ReadcfTest, RedeclaredMapReusesItsEntry) {
    readconfig("Kredo dbm -o -a1 /a rest\n");
    StabEntry *s = stab("redo", SYM_MAP, SYM_FIND);
    ASSERT_NE(s, nullptr);
    Map *first = s->s_value.sv_map;
    // Map names ignore case, so this line meets the entry of "redo". The Map object is filled
    // again in place, which keeps pointers to it valid. Everything from the first declaration has
    // to go: the optional flag, the "1" of -a and the rebuild text.
    EXPECT_EQ(readconfig("KREDO stab /b\n"), "");
    EXPECT_EQ(stab("redo", SYM_MAP, SYM_FIND), s);
    EXPECT_EQ(s->s_value.sv_map, first);
    EXPECT_STREQ(first->mp_class->mc_name, "stab");
    EXPECT_STREQ(first->mp_name, "REDO");
    EXPECT_EQ(first->mp_flags, MAP_DEFINED | MAP_TRYNONUL | MAP_TRYNUL);
    EXPECT_STREQ(first->mp_file, "/b");
    EXPECT_EQ(first->mp_app, nullptr);
    EXPECT_EQ(first->mp_rebuild, nullptr);
}

TEST_F(ReadcfTest, MapDeclarationTrace) {
    tTdvect[37] = 5;
    char dbmline[] = "trmap dbm -a.x /etc/trmap rebuild args";
    char hostline[] = "trhost host";
    testing::internal::CaptureStdout();
    makemapentry(dbmline);
    makemapentry(hostline);
    // Flags 1 on the host map is MAP_DEFINED alone; the 300 more on the dbm map are its two
    // default TRY bits.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "map trmap, class dbm, flags 301, file /etc/trmap,\n"
              "\tapp .x, domain (null), rebuild rebuild args\n"
              "map trhost, class host, flags 1, file (null),\n"
              "\tapp (null), domain (null), rebuild (null)\n");
}

struct HostMapCase {
    const char *config;
    const char *mapclass;
    const char *app;
};

// Run in a fresh process each: a host map declared once stays.
TEST_F(ReadcfTest, ImplicitHostMapByLevel) {
    // With no V line or at level 1 the implicit map has no suffix; from level 2 on it appends a
    // dot. In the last case the file declares a map named host itself, and that declaration must
    // stand, with its own class and suffix.
    const HostMapCase cases[] = {
        {"", "host", nullptr},
        {"V1\n", "host", nullptr},
        {"V2\n", "host", "."},
        {"V5/Tamrisca\n", "host", "."},
        {"V3\nKhost dequote -a!\n", "dequote", "!"},
    };
    // The "threadsafe" style starts the test binary anew for each child instead of only forking,
    // so the symbol table there holds no host map from an earlier case. The flag is global to
    // Google Test and is therefore put back after the loop.
    std::string style = testing::FLAGS_gtest_death_test_style;
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (const HostMapCase &c : cases) {
        // The map exists only in the child, where a failed EXPECT would not reach the parent. The
        // checks are gathered in one bool and passed on as the exit status.
        EXPECT_EXIT(
            {
                std::string reported = readconfig(c.config);
                Map *map = findmap("host");
                bool ok = reported.empty() && map != nullptr &&
                          (map->mp_flags & MAP_DEFINED) != 0 &&
                          strcmp(map->mp_class->mc_name, c.mapclass) == 0 &&
                          (c.app == nullptr ? map->mp_app == nullptr
                                            : map->mp_app != nullptr && strcmp(map->mp_app, c.app) == 0);
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.config;
    }
    testing::FLAGS_gtest_death_test_style = style;
}

// --- munchstring --------------------------------------------------------------------------

struct MunchCase {
    std::string text;
    std::string value;
    size_t end;
};

TEST_F(ReadcfTest, MunchString) {
    // Quotes may open and close in the middle of a value: a"b,c"d gives ab,cd and the scan ends at
    // offset 7. An unknown escape such as \q yields the letter, and a lone backslash at the end is
    // dropped. The overlong value is cut to MAXLINE - 1 characters, but the end still lands on the
    // comma at 3000, so a caller continues at the right field.
    const MunchCase cases[] = {
        {"a,b", "a", 1},
        {"\"a,b\",c", "a,b", 5},
        {"a\"b,c\"d", "ab,cd", 7},
        {"a\\,b", "a,b", 4},
        {"\\b\\f\\n\\r\\q\\\\", "\b\f\n\r" "q\\", 12},
        {"ab\\", "ab", 3},
        {"", "", 0},
        {std::string(3000, 'x') + ",y", std::string(MAXLINE - 1, 'x'), 3000},
    };
    for (const MunchCase &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(munchstring(c.text.c_str(), &end), c.value) << c.text.substr(0, 20);
        EXPECT_EQ(static_cast<size_t>(end - c.text.c_str()), c.end) << c.text.substr(0, 20);
    }
    // The end pointer may be null when the caller has no use for the stop position.
    EXPECT_STREQ(munchstring("p,q", nullptr), "p");
}

// --- Mailers ------------------------------------------------------------------------------

// printed - the debug line of a mailer
std::string printed(MailerDef *m) {
    testing::internal::CaptureStdout();
    printmailer(m);
    return testing::internal::GetCapturedStdout();
}

TEST_F(MailerTest, BuiltinMailers) {
    // The built-in mailers take slots 0 to 2, so the first mailer of a configuration gets number
    // 3. Other cases rely on this count.
    ASSERT_EQ(NextMailer, 3);
    EXPECT_EQ(printed(Mailer[0]), "mailer 0 (prog): P=/bin/sh S=0/0 R=0/0 M=0 F=Dls E= A=sh -c $u\n");
    EXPECT_EQ(printed(Mailer[1]),
              "mailer 1 (*file*): P=/dev/null S=0/0 R=0/0 M=0 F=DEFMPlsu E= A=FILE\n");
    EXPECT_EQ(printed(Mailer[2]),
              "mailer 2 (*include*): P=/dev/null S=0/0 R=0/0 M=0 F=su E= A=INCLUDE\n");
    EXPECT_STREQ(Mailer[0]->md_argv[2], "\x81u");
    // The line end is a real newline here, although the debug lines above show nothing after E=.
    EXPECT_STREQ(Mailer[0]->md_eol, "\n");
    EXPECT_EQ(findmailer("PROG"), Mailer[0]);
    EXPECT_EQ(findmailer("*include*"), Mailer[2]);
}

TEST_F(MailerTest, MailerLineFields) {
    EXPECT_EQ(readconfig("Mlocal, P=/bin/mail, F=lsDFMmn, S=10/30, R=20, M=100000, L=500,\n"
                         "\tE=\\r\\n, D=$z:/, Z=ignored, A=mail -d $u\n"
                         "Mlong,Path=/bin/x,Flags=a b,Argv=x y\n"),
              "");
    // The second line of the text is a continuation, and the unknown field Z= is skipped without a
    // report. Flags are printed in character order, so lsDFMmn comes back as DFMlmns.
    MailerDef *m = findmailer("local");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->md_number, 3);
    EXPECT_EQ(Mailer[3], m);
    EXPECT_STREQ(m->md_path, "/bin/mail");
    // "S=10/30" sets the envelope and header rulesets separately, while the single number in
    // "R=20" is used for both.
    EXPECT_EQ(m->md_envsender_rs, 10);
    EXPECT_EQ(m->md_hdrsender_rs, 30);
    EXPECT_EQ(m->md_envrcpt_rs, 20);
    EXPECT_EQ(m->md_hdrrcpt_rs, 20);
    EXPECT_EQ(m->md_maxsize, 100000);
    EXPECT_EQ(m->md_linelimit, 500);
    EXPECT_STREQ(m->md_eol, "\r\n");
    EXPECT_STREQ(m->md_execdir, "\x81z:/");
    EXPECT_EQ(printed(m),
              "mailer 3 (local): P=/bin/mail S=10/30 R=20/20 M=100000 F=DFMlmns E= A=mail -d $u\n");

    // Only the first letter of a field name counts, so Path, Flags and Argv work as P, F and A.
    // The blank inside the flags is skipped.
    MailerDef *l = findmailer("long");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(printed(l), "mailer 4 (long): P=/bin/x S=0/0 R=0/0 M=0 F=ab E= A=x y\n");
    EXPECT_EQ(NextMailer, 5);
}

TEST_F(MailerTest, QuotedArgumentKeepsItsCommas) {
    // Without the quotes the A field would end at the comma, and "b" would be taken for a field
    // with no "=". The quotes protect the comma only: the value is still split at blanks, giving
    // three arguments. F=l checks that reading goes on after the closing quote.
    EXPECT_EQ(readconfig("Mquoted, P=/bin/sh, A=\"sh -c a,b\", F=l\n"), "");
    MailerDef *m = findmailer("quoted");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->md_argv, nullptr);
    EXPECT_STREQ(m->md_argv[0], "sh");
    EXPECT_STREQ(m->md_argv[1], "-c");
    EXPECT_STREQ(m->md_argv[2], "a,b");
    EXPECT_EQ(m->md_argv[3], nullptr);
    EXPECT_TRUE(bitnset('l', m->md_flags));
}

TEST_F(MailerTest, ReplacedProgKeepsNumberZero) {
    EXPECT_EQ(readconfig("Mprog, P=/bin/ksh, F=lsDq, A=ksh -c $u\n"), "");
    // A known name takes over its old slot and number, so the count does not grow and the number 0
    // still leads to prog.
    EXPECT_EQ(NextMailer, 3);
    EXPECT_EQ(findmailer("prog"), Mailer[0]);
    EXPECT_EQ(Mailer[0]->md_number, 0);
    EXPECT_STREQ(Mailer[0]->md_path, "/bin/ksh");
    EXPECT_TRUE(bitnset('q', Mailer[0]->md_flags));
}

struct LineLimitCase {
    const char *config;
    int limit;
    bool sevenbit;
};

TEST_F(MailerTest, FlagLImpliesALineLimit) {
    // F=L sets a limit of 990 unless the line gives its own L=, as with 72. Below level 2 it also
    // turns on flag 7; from level 2 on it does not. Without F=L the limit stays 0.
    const LineLimitCase cases[] = {
        {"Mll1, P=/x, F=L, A=x\n", 990, true},
        {"V1\nMll2, P=/x, F=L, A=x\n", 990, true},
        {"V2\nMll3, P=/x, F=L, A=x\n", 990, false},
        {"Mll4, P=/x, F=L, L=72, A=x\n", 72, true},
        {"Mll5, P=/x, F=l, A=x\n", 0, false},
    };
    for (const LineLimitCase &c : cases) {
        // The V2 of the third case would otherwise still hold for the fourth, which expects flag 7
        // and has no V line.
        ConfigLevel = 0;
        EXPECT_EQ(readconfig(c.config), "") << c.config;
        // Each case uses a new name, so its mailer is always the last one added.
        MailerDef *m = Mailer[NextMailer - 1];
        EXPECT_EQ(m->md_linelimit, c.limit) << c.config;
        EXPECT_EQ(bitnset('7', m->md_flags), c.sevenbit) << c.config;
    }
}

TEST_F(MailerTest, MailerLineErrorsDeclareNothing) {
    // Both halves of a ruleset pair are checked, and negative numbers are refused as well. Mbad4
    // lacks P= and A= but gets one report, for A=, because the first fault ends the line.
    const ErrorCase cases[] = {
        {"Mbad1, P=/x, R=100, A=x\n", 1, "invalid rewrite set, 100 max"},
        {"Mbad2, P=/x, S=10/100, A=x\n", 1, "invalid rewrite set, 100 max"},
        {"Mbad3, P=/x, S=-1, A=x\n", 1, "invalid rewrite set, 100 max"},
        {"Mbad4, F=l\n", 1, "Mbad4: A= argument required"},
        {"Mbad5, A=x\n", 1, "Mbad5: P= argument required"},
        {"Mbad6, P=/x, Axx\n", 1, "mailer bad6: `=' expected"},
        {"Mbad7, P, A=x\n", 1, "mailer bad7: `=' expected"},
    };
    for (const ErrorCase &c : cases) {
        EXPECT_EQ(readconfig(c.config), report(c.line, c.text)) << c.config;
        // A rejected line must not use up a slot, or the next mailer would get a number with a gap
        // before it.
        EXPECT_EQ(NextMailer, 3) << c.config;
    }
    for (const char *name : {"bad1", "bad2", "bad3", "bad4", "bad5", "bad6", "bad7"})
        EXPECT_EQ(findmailer(name), nullptr) << name;
    EXPECT_NE(ExitStat, 0);
}

TEST_F(MailerTest, TwentySixthMailerIsRejected) {
    std::string cf;
    // 22 lines fill slots 3 to 24, which brings the table to its limit of 25 with m24 at the last
    // index.
    for (int i = NextMailer; i < MAXMAILERS; i++)
        cf += "Mm" + std::to_string(i) + ", P=/x, A=x\n";
    EXPECT_EQ(readconfig(cf), "");
    EXPECT_EQ(NextMailer, MAXMAILERS);
    EXPECT_STREQ(Mailer[24]->md_name, "m24");

    // With the table full, even a new definition of prog is refused, although it would need no new
    // slot. The old one stays untouched, so its path is still /bin/sh.
    EXPECT_EQ(readconfig("Mm25, P=/x, A=x\nMprog, P=/bin/ksh, A=x\n"),
              report(1, "too many mailers defined (25 max)") +
                  report(2, "too many mailers defined (25 max)"));
    EXPECT_EQ(findmailer("m25"), nullptr);
    EXPECT_STREQ(findmailer("prog")->md_path, "/bin/sh");
}

TEST_F(MailerTest, ArgumentVectorHoldsFortyWords) {
    std::string text = "  ";
    // One word more than the vector holds: w41 is dropped without a report, and the terminating
    // null follows w40. The leading blanks and the mixed separators must not produce empty
    // arguments.
    for (int i = 1; i <= 41; i++) {
        text += 'w';
        text += std::to_string(i);
        text += " \t";
    }
    char **av = makeargv(text.c_str());
    int n = 0;
    while (av[n] != nullptr)
        n++;
    EXPECT_EQ(n, 40);
    EXPECT_STREQ(av[0], "w1");
    EXPECT_STREQ(av[39], "w40");
    freevector(av);

    // Text with no words still gives a vector, with the terminating null as its first entry, and
    // the caller has to free it like any other.
    av = makeargv(" \t ");
    EXPECT_EQ(av[0], nullptr);
    freevector(av);
}

}  // namespace
