// message_bench.cpp - benchmarks of message collection: the time to collect
// a message of N and 4N headers, with the configured default headers of the
// bundled configuration in front, as the program collects one from standard
// input.  The fitted complexity shows whether a header costs the same
// however many came before it.
//
// The message is read from memory; its data file is written into a private
// temporary directory, which is the working directory only while collect
// runs, and removed after each run with the headers collected.  Each run's
// envelope gets its list by copying the configured one while the previous
// run's list still exists, as the program replaces a list.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "message/collect.h"
#include "message/headers.h"
#include "runtime/quorvane.h"

namespace {

constexpr int HEADERSTEP = 25000;  // headers of the smallest message

// headermessage - a message of n headers of distinct names and a short body
std::string headermessage(long n) {
    std::string m = "Subject: many headers\n";
    char line[64];
    for (long i = 0; i < n; i++) {
        snprintf(line, sizeof line, "X-Header-%ld: value %ld\n", i, i);
        m += line;
    }
    m += "\nbody\n";
    return m;
}

// freelist - free the records of list with their names and values, except
// the strings that its first records, copies of the configured ones, share
// with those
void freelist(HeaderEntry *list) {
    const HeaderEntry *def = BlankEnvelope.e_headers;
    for (HeaderEntry *h = list; h != nullptr;) {
        HeaderEntry *next = h->hd_next;
        if (def == nullptr) {
            free(const_cast<char *>(h->hd_name));
            free(h->hd_value);
        } else {
            if (h->hd_value != def->hd_value)
                free(h->hd_value);  // the expansion of the configured value
            def = def->hd_next;
        }
        free(h);
        h = next;
    }
}

// BM_CollectHeaders - collect a message of state.range(0) headers
void BM_CollectHeaders(benchmark::State &state) {
    const std::string message = headermessage(state.range(0));
    char dir[] = "/tmp/quorvane-benchcollect-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    int startdir = open(".", O_RDONLY | O_DIRECTORY);
    char queueid[] = "BNAA00001";
    FILE *saveout = OutChannel;
    OutChannel = nullptr;
    HeaderEntry *previous = nullptr;

    for (auto _ : state) {
        Envelope env{};
        env.e_parentenv = &BlankEnvelope;
        env.e_queueid = queueid;
        env.e_from = NullAddress;
        env.e_headers = copyheader(BlankEnvelope.e_headers);
        freelist(previous);
        InChannel = fmemopen(const_cast<char *>(message.data()), message.size(), "r");
        if (InChannel == nullptr || chdir(dir) != 0) {
            state.SkipWithError("cannot set up the input");
            break;
        }
        collect(false, false, &env);
        fclose(env.e_datafp);
        unlink(env.e_datafile);
        free(env.e_datafile);
        free(env.e_message);
        fclose(InChannel);
        InChannel = nullptr;
        if (fchdir(startdir) != 0) {
            state.SkipWithError("cannot go back");
            break;
        }
        previous = env.e_headers;
    }
    freelist(previous);
    OutChannel = saveout;
    close(startdir);
    rmdir(dir);
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_CollectHeaders)
    ->Arg(HEADERSTEP)
    ->Arg(4 * HEADERSTEP)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
