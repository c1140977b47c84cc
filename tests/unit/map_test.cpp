// map_test.cpp - the map classes: dbm lookups under both key conventions
// and the options of a map, long keys, the building of results, stores and
// the sentinel, the stab and implicit classes reading a text file, the host
// class with its cache, dequote, and the opening of maps by map_init.
//
// The dbm databases are written here with the ndbm interface itself; the
// alias files are read with a configuration that resolves every name to the
// local mailer.
#include "cf_fixture.h"
#include "fakedns.h"
#include "inchild.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
extern "C" {  // the ndbm header declares no C linkage of its own
#include <ndbm.h>
}
#include <string>
#include <sysexits.h>
#include <vector>

#include "address/map.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

using cftest::ConfigTest;

const char MapConfig[] =
    "Do.:%@!^/[]\n"
    "S3\n"
    "S0\n"
    "R$+\t$#local $: $1\n"
    "Mlocal, P=/bin/mail, F=lsmu, A=mail -d $u\n"
    "Mprog, P=/bin/sh, F=lsD, A=sh -c $u\n";

// One database entry as written: key and value with or without their NUL.
struct DbEntry {
    std::string key;
    std::string value;
};

class MapTest : public ConfigTest {
protected:
    std::vector<Map *> maps;

    std::string config() const override { return MapConfig; }

    void TearDown() override {
        for (Map *m : maps) {
            if ((m->mp_flags & MAP_OPEN) != 0)
                m->mp_class->mc_close(m);
            free(m->mp_name);
            free(m->mp_file);
            free(m->mp_app);
            free(m->mp_rebuild);
            delete m;
        }
        ConfigTest::TearDown();
    }

    // makedb - write a database at dir/name with the entries as given
    std::string makedb(const std::string &name, const std::vector<DbEntry> &entries) {
        std::string path = dir + "/" + name;
        DBM *db = dbm_open(path.data(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_NE(db, nullptr);
        for (const DbEntry &de : entries) {
            datum k{const_cast<char *>(de.key.data()), static_cast<int>(de.key.size())};
            datum v{const_cast<char *>(de.value.data()), static_cast<int>(de.value.size())};
            EXPECT_EQ(dbm_store(db, k, v, DBM_REPLACE), 0);
        }
        dbm_close(db);
        return path;
    }

    // declare - a map of the class with the argument text, as a K line
    // declares it; owned by the case
    Map *declare(const char *cls, const std::string &args) {
        StabEntry *s = stab(cls, SYM_MAPCLASS, SYM_FIND);
        EXPECT_NE(s, nullptr);
        Map *m = new Map{};
        m->mp_class = s->s_value.sv_mapclass;
        m->mp_name = newstr("testmap");
        std::vector<char> buf(args.begin(), args.end());
        buf.push_back('\0');
        if (m->mp_class->mc_parse(m, buf.data()))
            m->mp_flags |= MAP_DEFINED;
        maps.push_back(m);
        return m;
    }

    // opened - declare and open a map for reading
    Map *opened(const char *cls, const std::string &args) {
        Map *m = declare(cls, args);
        EXPECT_TRUE(m->mp_class->mc_open(m, O_RDONLY)) << args;
        m->mp_flags |= MAP_OPEN;
        return m;
    }

    // lookup - the result of a lookup as a string, "NULL" when none
    static std::string lookup(Map *m, const std::string &key, std::vector<const char *> args = {},
                              int *status = nullptr) {
        std::vector<char> buf(key.begin(), key.end());
        buf.push_back('\0');
        std::vector<std::string> copies(args.begin(), args.end());
        std::vector<char *> av;
        av.push_back(buf.data());
        for (std::string &c : copies)
            av.push_back(c.data());
        av.push_back(nullptr);
        int st = EX_OK;
        char *r = m->mp_class->mc_lookup(m, buf.data(), args.empty() ? nullptr : av.data(), &st);
        if (status != nullptr)
            *status = st;
        return r != nullptr ? std::string(r) : "NULL";
    }
};

// The dbm class finds keys stored without their NUL and with it; the first
// hit fixes the convention, -N only tries the NUL form, -O never does.
TEST_F(MapTest, DbmKeyConvention) {
    std::string plain = makedb("plain", {{"alpha", "one"}, {"beta", "two"}});
    std::string nul = makedb("nul", {{std::string("alpha", 6), std::string("one", 4)}});

    Map *m = opened("dbm", plain);
    EXPECT_EQ(m->mp_flags & (MAP_TRYNUL | MAP_TRYNONUL), MAP_TRYNUL | MAP_TRYNONUL);
    EXPECT_EQ(lookup(m, "nosuch"), "NULL");
    EXPECT_EQ(m->mp_flags & (MAP_TRYNUL | MAP_TRYNONUL), MAP_TRYNUL | MAP_TRYNONUL);
    EXPECT_EQ(lookup(m, "alpha"), "one");
    EXPECT_EQ(m->mp_flags & (MAP_TRYNUL | MAP_TRYNONUL), MAP_TRYNONUL);
    EXPECT_EQ(lookup(m, "beta"), "two");

    // A value stored with its NUL comes back without it.
    Map *n = opened("dbm", nul);
    EXPECT_EQ(lookup(n, "alpha"), "one");
    EXPECT_EQ(n->mp_flags & (MAP_TRYNUL | MAP_TRYNONUL), MAP_TRYNUL);

    Map *keynul = opened("dbm", "-N " + nul);
    EXPECT_NE(keynul->mp_flags & MAP_KEYNUL, 0);
    EXPECT_EQ(lookup(keynul, "alpha"), "one");
    Map *keynulplain = opened("dbm", "-N " + plain);
    EXPECT_EQ(lookup(keynulplain, "alpha"), "NULL");
    Map *nonul = opened("dbm", "-O " + nul);
    EXPECT_EQ(lookup(nonul, "alpha"), "NULL");
    EXPECT_EQ(transcript(), "");
}

// Keys are folded unless -f; -m returns the key as passed in, -a appends,
// and arguments are substituted into the value.
TEST_F(MapTest, DbmOptions) {
    std::string db = makedb("opts", {{"alpha", "one"}, {"Mixed", "exact"}, {"sub", "x%1y"}});

    Map *folded = opened("dbm", db);
    EXPECT_EQ(lookup(folded, "ALPHA"), "one");
    EXPECT_EQ(lookup(folded, "Mixed"), "NULL");
    EXPECT_EQ(lookup(folded, "sub", {"A"}), "xAy");

    Map *keep = opened("dbm", "-f " + db);
    EXPECT_EQ(lookup(keep, "Mixed"), "exact");
    EXPECT_EQ(lookup(keep, "ALPHA"), "NULL");

    Map *match = opened("dbm", "-m -a.found " + db);
    EXPECT_EQ(lookup(match, "AlPhA"), "AlPhA.found");
    EXPECT_EQ(lookup(match, "nosuch"), "NULL");

    Map *app = opened("dbm", "-a<ok> " + db);
    EXPECT_EQ(lookup(app, "alpha"), "one<ok>");
}

// A key of 300 characters is looked up by its first 256, folded unless -f.
TEST_F(MapTest, DbmLongKey) {
    std::string db = makedb("long", {{std::string(MAXMAPKEY, 'k'), "long"},
                                     {std::string(MAXMAPKEY, 'K'), "upper"}});
    Map *m = opened("dbm", db);
    EXPECT_EQ(lookup(m, std::string(300, 'K')), "long");
    EXPECT_EQ(lookup(m, std::string(MAXMAPKEY - 1, 'K')), "NULL");
    Map *keep = opened("dbm", "-f " + db);
    EXPECT_EQ(lookup(keep, std::string(300, 'K')), "upper");
}

// Stores insert, warn about a duplicate and replace it; the close of a
// written database adds the sentinel; -N stores the NUL too.
TEST_F(MapTest, DbmStoreAndSentinel) {
    Map *m = declare("dbm", "-N " + dir + "/aliases");
    ASSERT_TRUE(ndbm_map_open(m, O_RDWR));
    m->mp_flags |= MAP_OPEN | MAP_WRITABLE;
    EXPECT_NE(m->mp_flags & MAP_LOCKED, 0);
    char k[] = "joe", v1[] = "first", v2[] = "second";
    ndbm_map_store(m, k, v1);
    EXPECT_STREQ(MsgBuf, "");
    ndbm_map_store(m, k, v2);
    EXPECT_STREQ(MsgBuf, "050 Warning: duplicate alias name joe");
    ndbm_map_close(m);
    m->mp_flags &= ~(MAP_OPEN | MAP_WRITABLE);
    EXPECT_EQ(m->mp_flags & MAP_LOCKED, 0);

    DBM *db = dbm_open(m->mp_file, O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    datum key{const_cast<char *>("joe"), 4};
    datum val = dbm_fetch(db, key);
    ASSERT_NE(val.dptr, nullptr);
    EXPECT_EQ(std::string(val.dptr, static_cast<size_t>(val.dsize)), std::string("second", 7));
    datum at{const_cast<char *>("@"), 2};
    EXPECT_NE(dbm_fetch(db, at).dptr, nullptr);
    dbm_close(db);
}

// A dbm database that cannot be opened is a system error unless optional.
TEST_F(MapTest, DbmOpenFailure) {
    Map *m = declare("dbm", dir + "/missing");
    EXPECT_FALSE(ndbm_map_open(m, O_RDONLY));
    EXPECT_NE(transcript().find("Cannot open DBM database " + dir + "/missing"),
              std::string::npos);
    Map *opt = declare("dbm", "-o " + dir + "/missing");
    EXPECT_FALSE(ndbm_map_open(opt, O_RDONLY));
    EXPECT_EQ(transcript(), "");
}

// The argument parser: options, file name, the rest, and a missing name.
TEST_F(MapTest, ParseArgs) {
    Map *m = declare("dbm", "  -o -x -fz -a.dom   /etc/file  rest of  it ");
    EXPECT_EQ(m->mp_flags, MAP_DEFINED | MAP_TRYNUL | MAP_TRYNONUL | MAP_OPTIONAL | MAP_KEEPCASE);
    EXPECT_STREQ(m->mp_file, "/etc/file");
    EXPECT_STREQ(m->mp_app, ".dom");
    EXPECT_STREQ(m->mp_rebuild, "rest of  it ");

    Map *none = declare("stab", "-N -m ");
    EXPECT_EQ(none->mp_flags & MAP_DEFINED, 0);
    EXPECT_EQ(transcript().find("No file name for stab map testmap"), 4u);

    Map *host = declare("host", "-a.x -N file");
    EXPECT_EQ(host->mp_flags, MAP_DEFINED);
    EXPECT_STREQ(host->mp_app, ".x");
    EXPECT_EQ(host->mp_file, nullptr);
}

// map_rewrite: substitution with and without arguments, and the -a text.
TEST_F(MapTest, Rewrite) {
    Map *m = declare("host", "");
    char key[] = "thekey", a1[] = "A";
    char *withone[] = {key, a1, nullptr};
    char *keyonly[] = {key, nullptr};
    struct Case {
        const char *text;
        char **av;
        const char *result;
    } cases[] = {
        {"x%1y", withone, "xAy"},  {"x%1y", keyonly, "xy"},   {"50%%", withone, "50%"},
        {"%z", withone, "%z"},     {"%0", withone, "thekey"}, {"end%", withone, "end%"},
        {"%9%2", withone, ""},     {"x%1y", nullptr, "x%1y"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(map_rewrite(m, c.text, strlen(c.text), c.av), c.result) << c.text;
    EXPECT_STREQ(map_rewrite(m, "abc%1", 3, withone), "abc");
    EXPECT_STREQ(map_rewrite(m, "ab\0cd", 5, withone), "ab");

    // The result buffer grows and the -a text follows.
    Map *app = declare("host", "-a.suffix");
    std::string big(5000, 'v');
    EXPECT_EQ(std::string(map_rewrite(app, big.c_str(), big.size(), nullptr)), big + ".suffix");
    EXPECT_STREQ(map_rewrite(app, "%1", 2, withone), "A.suffix");
}

// The stab class reads a text file of aliases and returns the values as
// stored; writing is refused.  The implicit class falls back to it.
TEST_F(MapTest, StabAndImplicit) {
    std::string file = dir + "/aliases";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("# comment\nmaptest-joe: jim, %1\nMapTest-Ann: ann@far\n", fp);
    fclose(fp);

    Map *m = opened("stab", "-a.suffix " + file);
    EXPECT_EQ(transcript(), "");
    EXPECT_EQ(lookup(m, "maptest-joe", {"A"}), "jim, %1");
    EXPECT_EQ(lookup(m, "MAPTEST-ANN"), "ann@far");
    EXPECT_EQ(lookup(m, "maptest-nosuch"), "NULL");
    EXPECT_GT(m->mp_mtime, 0);
    errno = 0;
    EXPECT_FALSE(stab_map_open(m, O_RDWR));
    EXPECT_EQ(errno, ENODEV);
    Map *missing = declare("stab", dir + "/none");
    EXPECT_FALSE(stab_map_open(missing, O_RDONLY));

    // No database beside the file: the implicit map reads the file.
    Map *impl = opened("implicit", "-o " + file);
    EXPECT_EQ(impl->mp_flags & MAP_IMPLDBM, 0);
    EXPECT_EQ(lookup(impl, "maptest-ann"), "ann@far");
    Map *nofile = declare("implicit", dir + "/none");
    EXPECT_FALSE(impl_map_open(nofile, O_RDONLY));
    EXPECT_EQ(transcript(), "");
}

// The implicit class uses the dbm database beside the file when there is one.
TEST_F(MapTest, ImplicitDbm) {
    std::string file = makedb("impl", {{"maptest-key", "fromdbm"}});
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    Map *impl = opened("implicit", file);
    EXPECT_NE(impl->mp_flags & MAP_IMPLDBM, 0);
    EXPECT_EQ(lookup(impl, "maptest-key"), "fromdbm");
    impl_map_close(impl);
    impl->mp_flags &= ~MAP_OPEN;
    EXPECT_EQ(impl->mp_flags & MAP_IMPLDBM, 0);
}

// dequote: a quoted word loses its quotes; no quotes, a blank, unbalanced
// quotes, brackets or comments give nothing.
TEST_F(MapTest, Dequote) {
    Map *m = opened("dequote", "-a.never");
    struct Case {
        const char *key;
        const char *result;
    } cases[] = {
        {"\"joe\"", "joe"},
        {"jo\"e\"x", "joex"},
        {"\"a\\\"b\"", "a\\\"b"},
        {"\"x\"(a \"c\")", "NULL"},
        {"\"x\"(\"c\")", "x(\"c\")"},
        {"<\"joe\">", "<joe>"},
        {"joe", "NULL"},
        {"\"a b\"", "NULL"},
        {"\"joe", "NULL"},
        {"\"joe\\", "NULL"},
        {"\"joe\">", "NULL"},
        {"<\"joe\"", "NULL"},
        {"\"joe\")", "NULL"},
        {"(\"joe\"", "NULL"},
        {"", "NULL"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lookup(m, c.key), c.result) << c.key;

    // A refused key is left as it was.
    char key[] = "\"a b\"";
    int status = EX_OK;
    EXPECT_EQ(dequote_map(m, key, nullptr, &status), nullptr);
    EXPECT_STREQ(key, "\"a b\"");
}

// The host class: an address literal in reverse (from /etc/hosts), a
// literal without its bracket, and failures answered again from the cache.
TEST_F(MapTest, Host) {
    Map *m = opened("host", "-a.");
    int status = -1;
    EXPECT_EQ(lookup(m, "[127.0.0.1", {}, &status), "NULL");
    EXPECT_EQ(stab("[127.0.0.1", SYM_NSCACHE, SYM_FIND), nullptr);

    // A recorded failure is given again from the cache, without asking the
    // resolver (a unit test asks nothing beyond this host's files).
    static NsCacheEntry failed{};
    failed.hc_flags = HC_VALID;
    failed.hc_status = EX_NOHOST;
    stab("[192.0.2.1]", SYM_NSCACHE, SYM_ENTER)->s_value.sv_nscache = &failed;
    status = -1;
    EXPECT_EQ(lookup(m, "[192.0.2.1]", {}, &status), "NULL");
    EXPECT_EQ(status, EX_NOHOST);

    // A cached temporary failure gives the envelope its error text.
    failed.hc_status = EX_TEMPFAIL;
    ASSERT_EQ(env.e_message, nullptr);
    EXPECT_EQ(lookup(m, "[192.0.2.1]", {}, &status), "NULL");
    EXPECT_EQ(status, EX_TEMPFAIL);
    ASSERT_NE(env.e_message, nullptr);
    EXPECT_STREQ(env.e_message, "[192.0.2.1]: Name server timeout");

    // The names of this machine's /etc/hosts (a bare system may have none).
    if (gethostbyname("localhost") == nullptr)
        GTEST_SKIP() << "this machine's /etc/hosts does not name localhost";
    EXPECT_EQ(lookup(m, "[127.0.0.1]", {}, &status), "localhost.");
    EXPECT_EQ(status, EX_OK);
}

// Forward names go to the name server (one of the test's own, on a network
// of the child's): the search list completes a name, a missing one is 68,
// a failing server 75 with the time-out note.
TEST_F(MapTest, HostThroughTheNameServer) {
    Map *m = opened("host", "-a.");
    const std::string conf = dir + "/resolv.conf";
    writefile(conf, "nameserver 127.0.0.1\nsearch test\noptions attempts:1 timeout:1\n");
    const int status = runinchild([&] {
        FakeNameServer ns;
        ns.records = {{"foo.test", ns_t_a, "192.0.2.1"}};
        ns.rcodes = {{"broken.test", ns_r_servfail}};
        if (!upnetwork(conf) || !ns.start())
            return 77;
        UseNameServer = true;
        int st = -1;
        EXPECT_EQ(lookup(m, "foo", {}, &st), "foo.test.");
        EXPECT_EQ(st, EX_OK);
        EXPECT_EQ(lookup(m, "nx", {}, &st), "NULL");
        EXPECT_EQ(st, EX_NOHOST);
        EXPECT_EQ(lookup(m, "broken", {}, &st), "NULL");
        EXPECT_EQ(st, EX_TEMPFAIL);
        EXPECT_STREQ(env.e_message, "broken: Name server timeout");
        ns.finish();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (status == 77)
        GTEST_SKIP() << "no network namespace for the name server (needs root)";
    EXPECT_EQ(status, 0);
}

// map_init opens declared maps in their pass, closes open ones first, and
// leaves undeclared or unopenable ones closed.
TEST_F(MapTest, MapInit) {
    std::string db = makedb("init", {{"alpha", "one"}});
    Map *m = declare("dbm", db);
    Map *opt = declare("dbm", "-o " + dir + "/missing");
    Map *undecl = declare("dbm", "");
    transcript();
    StabEntry se{};
    se.s_kind = SYM_MAP;

    se.s_value.sv_map = m;
    map_init(&se, 2);
    EXPECT_EQ(m->mp_flags & MAP_OPEN, 0);
    map_init(&se, 1);
    EXPECT_NE(m->mp_flags & MAP_OPEN, 0);
    EXPECT_EQ(lookup(m, "alpha"), "one");
    map_init(&se, 0);
    EXPECT_NE(m->mp_flags & MAP_OPEN, 0);
    EXPECT_EQ(lookup(m, "alpha"), "one");

    se.s_value.sv_map = opt;
    map_init(&se, 0);
    EXPECT_EQ(opt->mp_flags & MAP_OPEN, 0);
    se.s_value.sv_map = undecl;
    map_init(&se, 0);
    EXPECT_EQ(undecl->mp_flags & MAP_OPEN, 0);
    se.s_kind = SYM_MAPVALUE;
    map_init(&se, 0);
    EXPECT_EQ(transcript(), "");
}

}  // namespace
