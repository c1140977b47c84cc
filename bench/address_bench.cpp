// address_bench.cpp - benchmarks of the address engine: the tokenizer with
// rulesets 3 and 0 of the bundled configuration over a mix of addresses,
// and the configuration reader on generated files of growing size.
//
// The process starts up the way the program does (defaults, macros, the
// bundled configuration) but opens no maps, so lookups fail without asking
// the resolver.  Reading a configuration adds to process-wide tables: the
// generated files carry no M lines (there is room for 25 mailers only),
// each read replaces the rulesets it names and class words are entered in
// the symbol table once.  The configuration benchmark runs last because its
// rulesets replace those of the bundled configuration.  A configuration
// that does not read cleanly ends the benchmark concerned with an error.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "address/parseaddr.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"

namespace {

// One kind of address in the mix, with a few realistic examples.
struct AddressKind {
    const char *ak_name;
    const char *ak_addrs[6];  // null-terminated
};

const AddressKind AddressMix[] = {
    {"local", {"alice", "bob", "postmaster", "alice@testhost", "bob@testhost.example.org",
               nullptr}},
    {"remote", {"Alice Example <alice@mail.example.com>", "bob@relay.example.net (Bob Builder)",
                "\"Carol Q. Public\" <carol@lists.example.org>",
                "Dave Smith <dave.smith@mx1.branch.example.co.uk>",
                "eve@example.net", nullptr}},
    {"quoted", {"\"joe user\"@example.com", "\"a,b\"@example.org", "\"odd\\\"quote\"@example.net",
                "\"local part\"", nullptr}},
    {"literal", {"postmaster@[192.0.2.1]", "Root <root@[10.1.2.3]>", "user@[198.51.100.77]",
                 nullptr}},
    {"route", {"<@relay1.example.com,@relay2.example.org:user@dest.example.net>",
               "<@gw.example.com:carol@inner.example.org>", nullptr}},
    {"percent", {"user%dest.example.net@relay.example.com", "a%b%c@gateway.example.org",
                 "host!user", "gw.example.com!host!user", nullptr}},
    {"bad", {"<unbalanced@example.com", "\"unterminated@example.com", "user@@example.com",
             "(only a comment)", "a)b@example.com>", nullptr}},
};
constexpr int NADDRKINDS = sizeof AddressMix / sizeof AddressMix[0];

// Generated configurations: words and rules at scale 1.
constexpr int GENWORDS = 10000;     // class words
constexpr int GENRULES = 2000;      // R lines
constexpr int WORDSPERLINE = 10;    // words on one C line
constexpr int RULESPERSET = 100;    // R lines after one S line
constexpr int FIRSTGENSET = 10;     // first generated ruleset number
constexpr int NGENSETS = 80;        // generated rulesets cycle through 10 to 89

// The rule shapes of the generated files: left side, right side, comment.
const char *const GenRules[][3] = {
    {"$* < $* > $*", "$2", "focus on the route-addr"},
    {"$+ @ $=w", "$@ $1", "local host"},
    {"$+ % $+", "$1 @ $2", "percent hack"},
    {"$- ! $+", "$@ $2 < @ $1 . UUCP >", "UUCP form"},
    {"$* < @ $* . > $*", "$1 < @ $2 > $3", "drop the trailing dot"},
    {"$+ < @ $+ . $=A >", "$#smtp $@ $2 . $3 $: $1 < @ $2 . $3 >", "a known domain"},
    {"$~A $*", "$: $1 $2", "not in class A"},
    {"< @ $+ > : $+", "$>9 $2", "source route"},
};
constexpr int NGENRULES = sizeof GenRules / sizeof GenRules[0];

bool BundledRead;  // the bundled configuration was read without errors

// readbundled - the start-up steps of the program that the engine needs:
// defaults, the built-in and host macros, then the bundled configuration.
// Errors of the configuration are printed; error lines of the addresses
// that follow are not.
void readbundled() {
    OpMode = 'm';
    OutChannel = stdout;
    BlankEnvelope.e_from = NullAddress;
    CurEnv = &BlankEnvelope;
    setdefaults(&BlankEnvelope);
    initmacros(CurEnv);
    define('w', "testhost", CurEnv);
    define('j', "testhost.example.org", CurEnv);
    define('m', "example.org", CurEnv);
    readcf(QUORVANE_BUNDLED_CF, true, CurEnv);
    BundledRead = ExitStat == 0;
    OutChannel = nullptr;
}

// resolve - tokenize one address and run it through rulesets 3 and 0, as
// address parsing does; an address the tokenizer refuses goes no further
void resolve(const char *addr) {
    char tokbuf[PSBUFSIZE];
    const char *stop;
    char **pvp = prescan(addr, ',', tokbuf, sizeof tokbuf, &stop);
    if (pvp == nullptr)
        return;
    (void)rewrite(pvp, 3, 0, CurEnv);
    (void)rewrite(pvp, 0, 0, CurEnv);
    benchmark::DoNotOptimize(pvp[0]);
}

// resolvekinds - resolve every address of the kinds first..last once;
// returns how many there were
int resolvekinds(int first, int last) {
    int n = 0;
    for (int k = first; k <= last; k++) {
        for (const char *const *ap = AddressMix[k].ak_addrs; *ap != nullptr; ap++) {
            resolve(*ap);
            n++;
        }
    }
    return n;
}

// BM_ResolveMix - addresses per second over the whole mix
void BM_ResolveMix(benchmark::State &state) {
    if (!BundledRead) {
        state.SkipWithError("the bundled configuration did not read cleanly");
        return;
    }
    long n = 0;
    for (auto _ : state)
        n += resolvekinds(0, NADDRKINDS - 1);
    state.SetItemsProcessed(n);
}

// BM_ResolveKind - addresses per second for one kind of the mix
void BM_ResolveKind(benchmark::State &state) {
    if (!BundledRead) {
        state.SkipWithError("the bundled configuration did not read cleanly");
        return;
    }
    const int kind = static_cast<int>(state.range(0));
    long n = 0;
    for (auto _ : state)
        n += resolvekinds(kind, kind);
    state.SetItemsProcessed(n);
    state.SetLabel(AddressMix[kind].ak_name);
}

// The class words of a generated configuration: none, host names each in a
// domain of its own, or host names all in one domain.
enum class GenWords { none, manydomains, onedomain };

// genconfig - write a configuration of scale times the standard numbers of
// class words and rules into a new temporary file; returns the path, or an
// empty string when the file cannot be written
std::string genconfig(int scale, GenWords kind) {
    const char *tmpdir = getenv("TMPDIR");
    std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                       "/quorvane-bench-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        unlink(path.c_str());
        return "";
    }

    // CLASSES: words h<n>.dept<m>, or h<n>.dept<m>.example.org, in classes
    // A to Z.
    fprintf(fp, "V3\n");
    const int words = kind == GenWords::none ? 0 : GENWORDS * scale;
    const char *suffix = kind == GenWords::onedomain ? ".example.org" : "";
    for (int w = 0; w < words; w += WORDSPERLINE) {
        fprintf(fp, "C%c", 'A' + (w / WORDSPERLINE) % 26);
        for (int i = w; i < w + WORDSPERLINE && i < words; i++)
            fprintf(fp, " h%d.dept%d%s", i, i % 97, suffix);
        fprintf(fp, "\n");
    }

    // RULES: the shapes in turn, a new ruleset every RULESPERSET lines.
    const int rules = GENRULES * scale;
    for (int r = 0; r < rules; r++) {
        if (r % RULESPERSET == 0)
            fprintf(fp, "S%d\n", FIRSTGENSET + (r / RULESPERSET) % NGENSETS);
        const char *const *shape = GenRules[r % NGENRULES];
        fprintf(fp, "R%s\t%s\t%s %d\n", shape[0], shape[1], shape[2], r);
    }

    bool ok = ferror(fp) == 0;
    if (fclose(fp) != 0)
        ok = false;
    if (!ok) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

// readconfig - time the reads of a generated configuration; the argument
// is the scale, the complexity is fitted over the class words and rules
void readconfig(benchmark::State &state, GenWords kind) {
    const int scale = static_cast<int>(state.range(0));
    std::string path = genconfig(scale, kind);
    if (path.empty()) {
        state.SkipWithError("cannot write the generated configuration");
        return;
    }

    // One read before timing enters the class words, so that every timed
    // read sees the same symbol table.
    ExitStat = 0;
    readcf(path.c_str(), true, CurEnv);
    if (ExitStat != 0) {
        unlink(path.c_str());
        state.SkipWithError("the generated configuration did not read cleanly");
        return;
    }
    for (auto _ : state)
        readcf(path.c_str(), true, CurEnv);
    unlink(path.c_str());

    const long items = static_cast<long>(kind == GenWords::none ? 0 : GENWORDS) + GENRULES;
    state.SetComplexityN(items * scale);
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * items * scale);
}

// BM_ReadConfig - reading class words that are host names of many domains,
// and the rules
void BM_ReadConfig(benchmark::State &state) {
    readconfig(state, GenWords::manydomains);
}

// BM_ReadConfigOneDomain - the same with host names of one domain: the
// symbol table's hash depends on the last characters of a name, so such
// words share a few chains
void BM_ReadConfigOneDomain(benchmark::State &state) {
    readconfig(state, GenWords::onedomain);
}

// BM_ReadRules - reading the rules alone, without class words
void BM_ReadRules(benchmark::State &state) {
    readconfig(state, GenWords::none);
}

// BM_ReadLongClassLine - reading one C line of N megabytes (its expansion
// keeps the first 2047 characters): the line buffer grows geometrically, so
// the time grows with N, not with its square
void BM_ReadLongClassLine(benchmark::State &state) {
    const long megabytes = state.range(0);
    char tmpl[] = "/tmp/quorvane-longlineXXXXXX";
    int fd = mkstemp(tmpl);
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (fp == nullptr) {
        state.SkipWithError("cannot write the generated configuration");
        return;
    }
    fputs("V3\nCL", fp);
    for (long n = 0; n < megabytes * 1024 * 1024; n += 16)
        fputs(" longword.domain", fp);
    fputs("\n", fp);
    fclose(fp);
    for (auto _ : state) {
        ExitStat = 0;
        readcf(tmpl, true, CurEnv);
    }
    unlink(tmpl);
    state.SetComplexityN(megabytes);
    state.SetBytesProcessed(static_cast<long>(state.iterations()) * megabytes * 1024 * 1024);
}

// readsizes - the scales of the reading benchmarks and their complexity fit
void readsizes(benchmark::internal::Benchmark *b) {
    b->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity();
}

}  // namespace

BENCHMARK(BM_ResolveMix);
BENCHMARK(BM_ResolveKind)->DenseRange(0, NADDRKINDS - 1);
BENCHMARK(BM_ReadConfig)->Apply(readsizes);
BENCHMARK(BM_ReadConfigOneDomain)->Apply(readsizes);
BENCHMARK(BM_ReadRules)->Apply(readsizes);
BENCHMARK(BM_ReadLongClassLine)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity();

// main - start up like the program, then run the benchmarks asked for
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    readbundled();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
