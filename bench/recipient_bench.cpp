// recipient_bench.cpp - benchmarks of recipient lists: N distinct remote
// recipients entered from the command line (sendtoargv) and N lines of an
// include file named in a list of a local user, each at N and 4N, so that
// the growth of the time with the length of the list shows.
//
// The bundled configuration has been read by main (address_bench.cpp);
// the mailers the expansion needs are looked up once.  Each iteration
// starts from an empty list and frees it afterwards, outside the timing.
// Messages and error lines go nowhere (OutChannel is null).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/stab.h"
#include "recipients/recipient.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

namespace {

constexpr int NRECIPIENTS = 50000;  // N; the second size is 4N

// setmailers - the mailers the expansion needs, from the configuration;
// false when one is missing
bool setmailers() {
    struct {
        const char *name;
        MailerDef **slot;
    } need[] = {{"local", &LocalMailer}, {"prog", &ProgMailer}, {"*file*", &FileMailer},
                {"*include*", &InclMailer}};
    for (auto &n : need) {
        StabEntry *s = stab(n.name, SYM_MAILER, SYM_FIND);
        if (s == nullptr)
            return false;
        *n.slot = s->s_value.sv_mailer;
    }
    return true;
}

// freelist - release the records of a list and empty it
void freelist(Address *&list) {
    for (Address *a = list; a != nullptr;) {
        Address *next = a->ad_next;
        free(a->ad_host);
        if (a->ad_user != a->ad_paddr)
            free(a->ad_user);
        free(a->ad_paddr);
        free(a->ad_fullname);
        free(a->ad_ruser);
        free(a->ad_home);
        free(a);
        a = next;
    }
    list = nullptr;
}

// address - the i-th distinct remote recipient
std::string address(int i) {
    return "user" + std::to_string(i) + "@host" + std::to_string(i % 997) + ".example.org";
}

// BM_SendToArgv - N recipients given as N arguments
void BM_SendToArgv(benchmark::State &state) {
    if (!setmailers()) {
        state.SkipWithError("the configuration lacks a mailer");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> words;
    for (int i = 0; i < n; i++)
        words.push_back(address(i));
    Envelope env{};
    env.e_from = NullAddress;
    for (auto _ : state) {
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        sendtoargv(argv.data(), &env);
        state.PauseTiming();
        freelist(env.e_rcptlist);
        env.e_rcptcount = 0;
        env.e_firstrcpt = nullptr;
        state.ResumeTiming();
    }
    state.SetComplexityN(n);
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * n);
}

// BM_IncludeFile - an include file of N lines, named in a list of root
void BM_IncludeFile(benchmark::State &state) {
    if (!setmailers()) {
        state.SkipWithError("the configuration lacks a mailer");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const char *tmpdir = getenv("TMPDIR");
    std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                       "/quorvane-bench-include-XXXXXX";
    int fd = mkstemp(path.data());
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (fp == nullptr) {
        state.SkipWithError("cannot write the include file");
        return;
    }
    for (int i = 0; i < n; i++)
        fprintf(fp, "%s\n", address(i).c_str());
    fclose(fp);
    chmod(path.c_str(), 0644);

    char name[] = "root";
    char host[] = "";
    Address parent{};
    parent.ad_paddr = name;
    parent.ad_user = name;
    parent.ad_host = host;
    parent.ad_mailer = LocalMailer;
    parent.ad_flags = QHAVEUID;
    std::string incl = ":include:" + path;
    Envelope env{};
    env.e_from = NullAddress;
    for (auto _ : state) {
        (void)sendtolist(incl.data(), &parent, &env.e_rcptlist, &env);
        state.PauseTiming();
        freelist(env.e_rcptlist);
        free(parent.ad_ruser);
        parent.ad_ruser = nullptr;
        env.e_rcptcount = 0;
        state.ResumeTiming();
    }
    unlink(path.c_str());
    state.SetComplexityN(n);
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * n);
}

}  // namespace

BENCHMARK(BM_SendToArgv)->Arg(NRECIPIENTS)->Arg(4 * NRECIPIENTS)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_IncludeFile)->Arg(NRECIPIENTS)->Arg(4 * NRECIPIENTS)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->Complexity();
