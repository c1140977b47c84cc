// stab_test.cpp - the symbol table: case folding, kinds kept apart, the
// chain a name hashes to (seen through the trace of flag 36) and the order
// of entries within a chain (seen through stabapply).
//
// The table lives for the whole process and is shared with other tests, so
// every test uses names of its own and never expects an entry to be absent
// unless the name is used nowhere else.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/stab.h"
#include "runtime/trace.h"
#include "runtime/util.h"

#include "savedglobals.h"

namespace {

// expectedhash - the chain of (name, kind), computed independently: FNV-1a
// over the kind and the lower-cased name, modulo the number of chains
int expectedhash(const std::string &name, int kind) {
    uint32_t h = 2166136261u;
    h = (h ^ static_cast<unsigned char>(kind)) * 16777619u;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c + ('a' - 'A'));
        h = (h ^ c) * 16777619u;
    }
    return static_cast<int>(h % STABSIZE);
}

// tracedstab - stab with flag 36 at level 9; out receives what it printed
StabEntry *tracedstab(const char *name, int kind, int op, std::string &out) {
    SavedGlobals saved{tTdvect[36]};
    tTdvect[36] = 9;
    testing::internal::CaptureStdout();
    StabEntry *s = stab(name, kind, op);
    out = testing::internal::GetCapturedStdout();
    return s;
}

// uniquename - a name no other call of this process has used
std::string uniquename(const char *base) {
    static int counter;
    return std::string(base) + "-" + std::to_string(++counter);
}

struct HashCase {
    const char *name;
    int kind;
};

TEST(StabTest, LookupTraceShowsTheDocumentedHash) {
    const HashCase cases[] = {
        {"stabhash-plain", SYM_CLASS},
        {"StabHash-Plain", SYM_CLASS},      // folded before hashing
        {"stabhash-\xC9t\xE9", SYM_CLASS},  // eighth-bit bytes as unsigned values
        {"\xFF\xFF\xFF", SYM_MAP},
        {"stabhash-mci", SYM_MCI + 3},
    };
    for (const HashCase &c : cases) {
        std::string out;
        EXPECT_EQ(tracedstab(c.name, c.kind, SYM_FIND, out), nullptr) << c.name;
        std::string want = std::string("STAB: ") + c.name + " " + std::to_string(c.kind) +
                           " (hfunc=" + std::to_string(expectedhash(c.name, c.kind)) +
                           ") not found\n";
        EXPECT_EQ(out, want);
    }
}

TEST(StabTest, EmptyNameIsEnteredLikeAnyOther) {
    std::string out;
    StabEntry *s = tracedstab("", SYM_HOSTSIG, SYM_ENTER, out);
    ASSERT_NE(s, nullptr);
    std::string want = "STAB:  7 (hfunc=" + std::to_string(expectedhash("", SYM_HOSTSIG)) + ") ";
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    EXPECT_STREQ(s->s_name, "");
    EXPECT_EQ(s->s_kind, SYM_HOSTSIG);
    EXPECT_EQ(stab("", SYM_HOSTSIG, SYM_FIND), s);
}

TEST(StabTest, MailerNameIsCaseInsensitive) {
    StabEntry *s = stab("local", SYM_MAILER, SYM_ENTER);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stab("Local", SYM_MAILER, SYM_FIND), s);
    EXPECT_EQ(stab("LOCAL", SYM_MAILER, SYM_ENTER), s);
    EXPECT_STREQ(s->s_name, "local");

    std::string name = uniquename("StabMixed");
    StabEntry *m = stab(name.c_str(), SYM_MAILER, SYM_ENTER);
    EXPECT_EQ(std::string(m->s_name), "stabmixed" + name.substr(9));  // lower-cased copy
    EXPECT_NE(m->s_name, name.c_str());
}

TEST(StabTest, EighthBitBytesAreNotFolded) {
    StabEntry *lowercase = stab("stab\xE9", SYM_CLASS, SYM_ENTER);
    StabEntry *uppercase = stab("STAB\xC9", SYM_CLASS, SYM_ENTER);
    EXPECT_NE(lowercase, uppercase);
    EXPECT_STREQ(lowercase->s_name, "stab\xE9");
    EXPECT_STREQ(uppercase->s_name, "stab\xC9");
}

TEST(StabTest, KindsAreDistinct) {
    StabEntry *word = stab("stabword", SYM_CLASS, SYM_ENTER);
    StabEntry *map = stab("stabword", SYM_MAP, SYM_ENTER);
    ASSERT_NE(word, nullptr);
    ASSERT_NE(map, nullptr);
    EXPECT_NE(word, map);
    EXPECT_EQ(stab("StabWord", SYM_CLASS, SYM_FIND), word);
    EXPECT_EQ(stab("StabWord", SYM_MAP, SYM_FIND), map);
    EXPECT_EQ(stab("stabword", SYM_MAILER, SYM_FIND), nullptr);
    EXPECT_EQ(map->s_kind, SYM_MAP);
}

TEST(StabTest, EnteringAnExistingEntryReturnsItUnchanged) {
    std::string name = uniquename("stabkeep");
    StabEntry *s = stab(name.c_str(), SYM_CLASS, SYM_ENTER);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(bitzerop(s->s_value.sv_class)) << "a new entry is zero-filled";
    setbitn('w', s->s_value.sv_class);
    setbitn('Z', s->s_value.sv_class);
    Bitmap before = s->s_value.sv_class;

    std::string upper = name;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string out;
    EXPECT_EQ(tracedstab(upper.c_str(), SYM_CLASS, SYM_ENTER, out), s);
    EXPECT_EQ(std::memcmp(&before, &s->s_value.sv_class, sizeof before), 0);
    EXPECT_EQ(s->s_name, name) << "the name is not replaced";
    char words[80];
    snprintf(words, sizeof words, " type 1 val %x %x %x %x\n", before.bm_words[0],
             before.bm_words[1], before.bm_words[2], before.bm_words[3]);
    EXPECT_NE(out.find(words), std::string::npos) << out;
}

std::vector<StabEntry *> Visited;  // entries in the order stabapply gave them

// visit - collect one entry
void visit(StabEntry *s, int arg) {
    EXPECT_EQ(arg, 17);
    Visited.push_back(s);
}

// position - index of s in Visited, or -1
long position(const StabEntry *s) {
    for (size_t i = 0; i < Visited.size(); i++) {
        if (Visited[i] == s)
            return static_cast<long>(i);
    }
    return -1;
}

TEST(StabTest, NewEntriesGoToTheTailAndChainsAreVisitedInOrder) {
    // Three names in one chain, entered in order, and one in a later chain.
    std::string first = uniquename("stabtail");
    int h = expectedhash(first, SYM_MAP);
    ASSERT_LT(h, STABSIZE - 1) << "pick another base name";
    std::vector<std::string> same{first};
    std::string later;
    for (int i = 0; same.size() < 3 || later.empty(); i++) {
        std::string n = first + "/" + std::to_string(i);
        int hn = expectedhash(n, SYM_MAP);
        if (hn == h && same.size() < 3)
            same.push_back(n);
        else if (hn > h && later.empty())
            later = n;
        ASSERT_LT(i, 2000000) << "no name found";
    }
    std::vector<StabEntry *> entries;
    StabEntry *afterward = stab(later.c_str(), SYM_MAP, SYM_ENTER);
    for (const std::string &n : same)
        entries.push_back(stab(n.c_str(), SYM_MAP, SYM_ENTER));

    Visited.clear();
    stabapply(visit, 17);
    ASSERT_GE(position(entries[0]), 0);
    EXPECT_LT(position(entries[0]), position(entries[1]));
    EXPECT_LT(position(entries[1]), position(entries[2]));
    EXPECT_LT(position(entries[2]), position(afterward));
    EXPECT_EQ(entries[0]->s_next, entries[1]);
    EXPECT_EQ(entries[1]->s_next, entries[2]);
}

}  // namespace
