// alias_test.cpp - the alias file reader (entries, continuation lines,
// comments and every error of the format), the declaration of alias
// databases from option A, the lookup through the alias maps, and the
// expansion of one alias: its owner, and the cases it leaves alone.
#include "recipients/alias.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <utility>
#include <vector>
#include <string>

#include "address/parseaddr.h"

#include "cf_fixture.h"
#include "savedglobals.h"

namespace {

// Resolution: "user@host" goes to smtp, anything else is local.
const char AliasConfig[] =
    "Do.:%@!^/[]\n"
    "S3\n"
    "R$* < $* > $*\t$2\n"
    "R$+ @ $+\t$: $1 < @ $2 >\n"
    "S0\n"
    "R$* < @ $+ >\t$#smtp $@ $2 $: $1\n"
    "Rbad . $*\t$#error $: nope\n"
    "R$+\t$#local $: $1\n"
    "Mlocal, P=/bin/mail, F=lsm, A=mail -d $u\n"
    "Msmtp, P=[IPC], F=mDFMX, A=IPC $h\n"
    "Mprog, P=/bin/sh, F=lsD, A=sh -c $u\n";

// What the recording class was asked to store, in order.
std::vector<std::pair<std::string, std::string>> Stored;

// recordstore - the store operation of the recording class
void recordstore(Map *, char *key, char *value) {
    Stored.emplace_back(key, value);
}

// fixedlookup - a lookup that answers every key with "wrong"
char *fixedlookup(Map *, char *, char **, int *) {
    static char wrong[] = "wrong";
    return wrong;
}

MapClass RecordClass{"qvrecord", nullptr, MCL_ALIASOK, nullptr, fixedlookup, recordstore,
                     nullptr,  nullptr};

class AliasTest : public cftest::ConfigTest {
protected:
    Map map{};
    std::string file;
    SavedGlobals saved{CheckAliases};

    std::string config() const override { return AliasConfig; }

    void SetUp() override {
        ConfigTest::SetUp();
        file = dir + "/aliases";
        map.mp_class = &RecordClass;
        map.mp_file = file.data();
        Stored.clear();
        NAliasDBs = 0;
        CheckAliases = false;
    }

    void TearDown() override {
        NAliasDBs = 0;
        ConfigTest::TearDown();
    }

    // readfile - readaliases of text written to the alias file
    void readfile(const std::string &text, bool automatic = false) {
        FILE *fp = fopen(file.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(text.c_str(), fp);
        fclose(fp);
        fp = fopen(file.c_str(), "r");
        ASSERT_NE(fp, nullptr);
        readaliases(&map, fp, automatic);
        fclose(fp);
    }

    // at - the prefix of a line reported while the file is read
    std::string at(const char *code, int line) const {
        return std::string(code) + " " + file + ": line " + std::to_string(line) + ": ";
    }
};

// freeaddrparts - release the copies parseaddr made for a record
void freeaddrparts(Address *a) {
    if (a->ad_user != a->ad_paddr)
        free(a->ad_user);
    free(a->ad_paddr);
    free(a->ad_host);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Entries, their keys and values, and the summary line.
TEST_F(AliasTest, EntriesAreStoredWithFoldedKeys) {
    struct Case {
        const char *text;
        Pairs stored;
    } cases[] = {
        {"Joe: a, b\n", {{"joe", "a, b"}}},
        {"list: a,\n\tb,\n c\n", {{"list", "a,\tb, c"}}},
        {"# comment\n\njoe:x\n#\nbob:\t \ty", {{"joe", "x"}, {"bob", "y"}}},
        {"joe: |/bin/prog, /tmp/file, :include:/etc/list\n",
         {{"joe", "|/bin/prog, /tmp/file, :include:/etc/list"}}},
        {"joe:\n", {{"joe", ""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Stored.clear();
        readfile(c.text);
        EXPECT_EQ(Stored, c.stored);
        EXPECT_EQ(transcript(), "");
        EXPECT_EQ(Errors, 0);
    }
    EXPECT_EQ(FileName, nullptr);
    EXPECT_EQ(env.e_curaddr, nullptr);
}

TEST_F(AliasTest, SummaryCountsAliasesAndBytes) {
    readfile("joe: a, b\nlist: x,\n\ty\n");
    EXPECT_EQ(std::string(MsgBuf), "050 " + file + ": 2 aliases, longest 4 bytes, 15 bytes total");
}

TEST_F(AliasTest, KeysKeepTheirCaseWithFlagU) {
    setbitn('u', LocalMailer->md_flags);
    readfile("Joe: a\n");
    EXPECT_EQ(Stored, (Pairs{{"Joe", "a"}}));
}

// Every error of the format, with the line it names; reading goes on.
TEST_F(AliasTest, FormatErrorsAreReportedAndSkipped) {
    struct Case {
        const char *text;
        std::vector<std::pair<int, const char *>> errors;  // line, text after the prefix
        Pairs stored;
    } cases[] = {
        {" x\n\ty\njoe: a\n", {{1, "Non-continuation line starts with space"}}, {{"joe", "a"}}},
        {"# c\n x\n\n y\n", {{2, "Non-continuation line starts with space"},
                             {4, "Non-continuation line starts with space"}}, {}},
        {"joe a\n b\nbob: c\n",
         {{1, "missing colon"}, {2, "Non-continuation line starts with space"}},
         {{"bob", "c"}}},
        {"joe@elsewhere.org: a\n\tb\nbob: c\n",
         {{2, "joe@elsewhere.org... cannot alias non-local names"}}, {{"bob", "c"}}},
        {"|/bin/prog: a\n", {{1, "|/bin/prog... cannot alias non-local names"}}, {}},
        {": a\n\tb\n", {{1, ": a... illegal alias name"},
                          {2, "Non-continuation line starts with space"}}, {}},
        {"\"a:b\" c\nbob: d\n", {{1, "missing colon"}}, {{"bob", "d"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Stored.clear();
        Errors = 0;
        readfile(c.text);
        std::string expect;
        for (const auto &[line, text] : c.errors)
            expect += at("554", line) + text + "\n";
        EXPECT_EQ(transcript(), expect);
        EXPECT_EQ(Stored, c.stored);
        EXPECT_EQ(Errors, static_cast<int>(c.errors.size()));
    }
}

TEST_F(AliasTest, IllegalAliasNameEchoesFortyCharacters) {
    std::string name;
    for (int i = 0; i < MAXATOM; i++)
        name += "a.";  // more tokens than an address may have
    readfile(name + ": y\nbob: z\n");
    std::string ts = transcript();
    EXPECT_NE(ts.find(at("554", 1) + name.substr(0, 40) + "... illegal alias name\n"),
              std::string::npos)
        << ts;
    EXPECT_EQ(Stored, (Pairs{{"bob", "z"}}));
}

// An entry is cut at 4095 bytes: the part read is stored, the rest of the
// long line is skipped and the next entry is read as usual.
// A cut entry keeps only the addresses that ended before the cut; the piece
// of the address in which it was cut ("alic" of "alice") is never stored.
TEST_F(AliasTest, LongEntriesAreCutAfterTheirLastCompleteAddress) {
    const std::string head = "joe: ";
    std::string firstline = head + std::string(5000, 'a');
    std::string contline = "\t" + std::string(5000, 'b');
    std::string list;  // "alice, alice, ...", cut inside an "alice"
    while (list.size() < 4100)
        list += "alice, ";
    size_t keep = (4095 - head.size()) / 7 * 7 - 2;  // up to the last comma that fits
    std::string quoted = "joe: x, \"a, b" + std::string(5000, 'q') + "\"\n";
    struct Case {
        std::string text;
        int line;
        std::string value;  // empty: joe is not stored
    } cases[] = {
        {firstline + "\nbob: c\n", 1, ""},
        {"joe: a\n" + contline + "\nbob: c\n", 2, ""},
        {head + list + "\nbob: c\n", 1, list.substr(0, keep)},
        {"joe: a, b,\n" + contline + "\nbob: c\n", 2, "a, b"},
        {"joe: <a, b> (c, d), e, <f,\n" + contline + "\nbob: c\n", 2, "<a, b> (c, d), e"},
        {quoted + "bob: c\n", 1, "x"},
    };
    for (const Case &c : cases) {
        Stored.clear();
        Errors = 0;
        readfile(c.text);
        EXPECT_EQ(transcript(), at("554", c.line) + "alias too long\n") << c.text.substr(0, 30);
        std::vector<std::pair<std::string, std::string>> want;
        if (!c.value.empty())
            want.emplace_back("joe", c.value);
        want.emplace_back("bob", "c");
        EXPECT_EQ(Stored, want) << c.text.substr(0, 30);
    }
}

TEST_F(AliasTest, EntryOfExactlyTheBufferFits) {
    std::string value(4095 - strlen("joe: "), 'v');
    readfile("joe: " + value + "\nbob: c\n");
    EXPECT_EQ(transcript(), "");
    ASSERT_EQ(Stored.size(), 2u);
    EXPECT_EQ(Stored[0].second, value);
}

TEST_F(AliasTest, CheckingReportsEveryBadAddress) {
    CheckAliases = true;
    readfile("joe: a, bad.x, b,\n\tbad.y\n");
    std::string ts = transcript();
    EXPECT_NE(ts.find(at("553", 1) + "bad.x... bad address\n"), std::string::npos) << ts;
    EXPECT_NE(ts.find(at("553", 2) + "bad.y... bad address\n"), std::string::npos) << ts;
    EXPECT_EQ(ts.find(" a... bad address"), std::string::npos) << ts;
    EXPECT_EQ(Stored, (Pairs{{"joe", "a, bad.x, b,\tbad.y"}}));

    CheckAliases = false;
    Stored.clear();
    readfile("joe: bad.x\n");
    EXPECT_EQ(transcript(), "");
    EXPECT_EQ(Stored.size(), 1u);
}

// --- setalias ---------------------------------------------------------------

struct Declared {
    const char *cls;
    const char *file;
    int flags;
};

TEST_F(AliasTest, OptionValuesDeclareMapsInOrder) {
    constexpr int ALIASFLAGS = MAP_DEFINED | MAP_ALIAS | MAP_TRYNONUL | MAP_TRYNUL;
    constexpr int IMPLICIT = ALIASFLAGS | MAP_KEYNUL | MAP_OPTIONAL;
    struct Case {
        const char *option;
        std::vector<Declared> maps;
    } cases[] = {
        {"dbm:/etc/aliases,/etc/more",
         {{"dbm", "/etc/aliases", ALIASFLAGS}, {"implicit", "/etc/more", IMPLICIT}}},
        {"/etc/aliases", {{"implicit", "/etc/aliases", IMPLICIT}}},
        {"aliases", {{"implicit", "aliases", IMPLICIT}}},
        {"  stab:-f /etc/a , \tdbm:/etc/b", {{"stab", "/etc/a", ALIASFLAGS | MAP_KEEPCASE},
                                            {"dbm", "/etc/b", ALIASFLAGS}}},
        {"nosuch:/x,/y", {{"implicit", "/y", IMPLICIT}}},
        {"", {}},
        {" \t ", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        NAliasDBs = 0;
        std::string option = c.option;
        setalias(option.data());
        ASSERT_EQ(NAliasDBs, static_cast<int>(c.maps.size()));
        for (int i = 0; i < NAliasDBs; i++) {
            EXPECT_STREQ(AliasDB[i]->mp_class->mc_name, c.maps[i].cls);
            EXPECT_STREQ(AliasDB[i]->mp_file, c.maps[i].file);
            EXPECT_EQ(AliasDB[i]->mp_flags, c.maps[i].flags);
            StabEntry *s = stab(("Alias" + std::to_string(i)).c_str(), SYM_MAP, SYM_FIND);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->s_value.sv_map, AliasDB[i]);
        }
        EXPECT_EQ(Errors, 0);
    }
}

TEST_F(AliasTest, OptionValueErrors) {
    std::string option = "host:/x,dequote:,/y";
    setalias(option.data());
    EXPECT_EQ(Errors, 2);
    ASSERT_EQ(NAliasDBs, 1);
    EXPECT_STREQ(AliasDB[0]->mp_file, "/y");
    EXPECT_EQ(transcript(), "554 setalias: map class host can't handle aliases\n"
                            "554 setalias: map class dequote can't handle aliases\n");

    // Twelve databases at most, in one value or over several.
    NAliasDBs = 0;
    Errors = 0;
    std::string many;
    for (int i = 0; i < MAXALIASDBS; i++)
        many += "/etc/a" + std::to_string(i) + ",";
    setalias(many.data());
    EXPECT_EQ(NAliasDBs, MAXALIASDBS);
    EXPECT_EQ(Errors, 0);
    std::string more = "/etc/b";
    setalias(more.data());
    EXPECT_EQ(NAliasDBs, MAXALIASDBS);
    EXPECT_STREQ(AliasDB[MAXALIASDBS - 1]->mp_file, "/etc/a11");
    EXPECT_EQ(transcript(), "554 Too many alias databases defined, 12 max\n");
}

// --- aliaslookup ------------------------------------------------------------

TEST_F(AliasTest, LookupUsesTheFirstOpenMapThatHasTheName) {
    // A stab alias map loaded from its file, behind a map that is not open.
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("qvlookup-joe: a, b\nQvLookup-List: x\n", fp);
    fclose(fp);
    std::string option = "qvrecord:/unused,stab:" + file;
    StabEntry *rc = stab("qvrecord", SYM_MAPCLASS, SYM_ENTER);
    rc->s_value.sv_mapclass = &RecordClass;
    RecordClass.mc_parse = map_parseargs;
    setalias(option.data());
    ASSERT_EQ(NAliasDBs, 2);
    Map *stabmap = AliasDB[1];
    ASSERT_TRUE(stabmap->mp_class->mc_open(stabmap, O_RDONLY));
    stabmap->mp_flags |= MAP_OPEN;
    EXPECT_EQ(transcript(), "");

    char joe[] = "qvlookup-joe", list[] = "qvlookup-list", upper[] = "QVLOOKUP-JOE",
         none[] = "qvlookup-none";
    EXPECT_STREQ(aliaslookup(joe, &env), "a, b");
    EXPECT_STREQ(aliaslookup(list, &env), "x");
    EXPECT_STREQ(aliaslookup(upper, &env), "a, b");
    EXPECT_EQ(aliaslookup(none, &env), nullptr);

    // Once open, the first map answers first.
    AliasDB[0]->mp_flags |= MAP_OPEN;
    EXPECT_STREQ(aliaslookup(joe, &env), "wrong");
    AliasDB[0]->mp_flags &= ~MAP_OPEN;
    stabmap->mp_flags &= ~MAP_OPEN;
    EXPECT_EQ(aliaslookup(joe, &env), nullptr);
    rc->s_value.sv_mapclass = nullptr;
}

// --- alias --------------------------------------------------------------------

// Lists that name themselves, so that the expansion enters nothing new.
TEST_F(AliasTest, AliasRecordsTheOwnerOfAList) {
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("qvexp-list: qvexp-list\nowner-qvexp-list: qvexp-boss\n"
          "qvexp-two: qvexp-two\nowner-qvexp-two: a, b\n"
          "qvexp-none: qvexp-none\n",
          fp);
    fclose(fp);
    std::string option = "stab:" + file;
    setalias(option.data());
    ASSERT_EQ(NAliasDBs, 1);
    ASSERT_TRUE(AliasDB[0]->mp_class->mc_open(AliasDB[0], O_RDONLY));
    AliasDB[0]->mp_flags |= MAP_OPEN;

    struct Case {
        const char *name;
        const char *owner;
    } cases[] = {
        {"qvexp-list", "qvexp-boss"},
        {"qvexp-two", "owner-qvexp-two"},  // a list as owner: its owner alias stands for it
        {"qvexp-none", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.name;
        Address a{};
        ASSERT_NE(parseaddr(text.data(), &a, PA_COPYPARTS | PA_COPYTEXT, '\0', nullptr, &env),
                  nullptr);
        a.ad_flags |= QORIGINAL;
        Address *sendq = &a;
        env.e_flags = 0;
        transcript();
        alias(&a, &sendq, &env);
        EXPECT_EQ(sendq, &a);
        EXPECT_EQ(a.ad_next, nullptr);
        EXPECT_NE(a.ad_flags & QSELFMEMBER, 0);
        EXPECT_EQ(a.ad_flags & QDONTSEND, 0);
        if (c.owner == nullptr) {
            EXPECT_EQ(a.ad_owner, nullptr);
            EXPECT_EQ(env.e_flags & EV_RECEIPT, 0u);
            EXPECT_EQ(transcript(), "");
        } else {
            EXPECT_STREQ(a.ad_owner, c.owner);
            EXPECT_NE(env.e_flags & EV_RECEIPT, 0u);
            EXPECT_EQ(transcript(),
                      std::string("Message delivered to mailing list ") + c.name + "\n");
        }
        free(a.ad_owner);
        freeaddrparts(&a);
    }
}

TEST_F(AliasTest, AliasIsSkippedOrOnlyVerified) {
    Stored.clear();
    map.mp_flags = MAP_OPEN;  // the recording class answers every name
    AliasDB[0] = &map;
    NAliasDBs = 1;
    std::string text = "qvverify";
    Address a{};
    ASSERT_NE(parseaddr(text.data(), &a, PA_COPYPARTS | PA_COPYTEXT, '\0', nullptr, &env), nullptr);
    Address *sendq = nullptr;

    // Nothing happens without aliasing or to addresses done with.
    const uint16_t done[] = {QDONTSEND, QFAILED, QCHECKED};
    for (uint16_t flag : done) {
        a.ad_flags = flag;
        alias(&a, &sendq, &env);
        EXPECT_EQ(a.ad_flags, flag);
    }
    a.ad_flags = 0;
    NoAlias = true;
    alias(&a, &sendq, &env);
    NoAlias = false;
    EXPECT_EQ(a.ad_flags, 0);

    // Verifying marks the alias deliverable and expands nothing.
    env.e_flags = EV_VERIFYONLY;
    env.e_rcptcount = 0;
    alias(&a, &sendq, &env);
    EXPECT_EQ(a.ad_flags, QCHECKED);
    EXPECT_EQ(env.e_rcptcount, 1);
    EXPECT_EQ(sendq, nullptr);
    EXPECT_EQ(a.ad_owner, nullptr);
    freeaddrparts(&a);
}

}  // namespace
