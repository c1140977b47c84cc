// fuzz_collect.cpp - fuzz target of message collection: the input is read as
// a message, headers and body, by collect into an envelope that carries a
// few configured default headers, with the data file written into a private
// temporary directory that is the working directory while collect runs (the
// fuzzer's own paths may be relative to the directory it was started in).
//
// The first byte of the input chooses how the message is read, one bit
// each: SMTP (run mode "s", the input then ends in a "." line, since SMTP
// input that breaks off ends the process by design), the ignore-dots
// option, the keep-"From "-line option, and a small maximum message size.
// The rest is the message.  The envelope has a fixed queue id, so that no
// control file is made, and every record, string and file of a run is
// freed or removed before the next, so that the process does not grow from
// one input to the next.  The temporary directory is removed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzzsetup.h"
#include "message/collect.h"
#include "message/headers.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"

constexpr uint8_t MODE_SMTP = 0x1;      // read as after DATA in an SMTP session
constexpr uint8_t MODE_IGNRDOT = 0x2;   // a lone "." does not end the message
constexpr uint8_t MODE_SAVEFROM = 0x4;  // keep the "From " line
constexpr uint8_t MODE_SMALLMAX = 0x8;  // the maximum message size is SMALLMAX
constexpr long SMALLMAX = 600;          // bytes, so that inputs cross it

// The configured defaults of every run, as H lines give them.
static const char *const Defaults[] = {
    "?P?Return-Path: <$g>", "Received: by $j", "From: $g", "Subject: none", "Date: $a",
};

static std::string WorkDir;           // the private working directory
static int StartDir = -1;             // the directory the fuzzer was started in
static char QueueId[] = "FZAA00001";  // the id of every run's envelope

// removeworkdir - remove the working directory and what a run left in it
static void removeworkdir() {
    if (WorkDir.empty())
        return;
    std::string df = WorkDir + "/df" + QueueId;
    unlink(df.c_str());
    rmdir(WorkDir.c_str());
}

// LLVMFuzzerInitialize - start up and make the private directory
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzstartup();
    const char *tmpdir = getenv("TMPDIR");
    std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                       "/quorvane-fuzzcollect-XXXXXX";
    fuzzassert(mkdtemp(path.data()) != nullptr);
    WorkDir = path;
    atexit(removeworkdir);
    StartDir = open(".", O_RDONLY | O_DIRECTORY);
    fuzzassert(StartDir >= 0);
    QueueDir = WorkDir.data();
    OutChannel = nullptr;  // the reports of collect are not printed
    FileMode = 0600;
    TimeOuts.to_datablock = 0;  // memory streams never wait
    return 0;
}

// remember - note the records of list with their names and values
static void remember(HeaderEntry *list, std::set<void *> &owned) {
    for (HeaderEntry *h = list; h != nullptr; h = h->hd_next) {
        owned.insert(h);
        owned.insert(const_cast<char *>(h->hd_name));
        if (h->hd_value != nullptr)
            owned.insert(h->hd_value);
    }
}

// LLVMFuzzerTestOneInput - collect the input as one message, then free it
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((mode & MODE_SMTP) != 0)
        input += "\r\n.\r\nQUIT\r\n";
    FILE *in = fmemopen(input.data(), input.size(), "r");
    fuzzassert(in != nullptr);
    InChannel = in;

    // THE ENVELOPE, with the configured defaults built afresh.
    Envelope env{};
    env.e_parentenv = &BlankEnvelope;
    env.e_queueid = QueueId;
    env.e_flags = EV_SPACELISTS;
    env.e_from = NullAddress;
    CurEnv = &env;
    std::set<void *> owned;
    for (const char *d : Defaults) {
        std::string line(d);
        (void)chompheader(line.data(), true, &env);
    }
    remember(env.e_headers, owned);
    size_t ndefaults = 0;
    for (const HeaderEntry *h = env.e_headers; h != nullptr; h = h->hd_next)
        ndefaults++;

    OpMode = (mode & MODE_SMTP) != 0 ? 's' : 'm';
    IgnrDot = (mode & MODE_IGNRDOT) != 0;
    SaveFrom = (mode & MODE_SAVEFROM) != 0;
    MaxMessageSize = (mode & MODE_SMALLMAX) != 0 ? SMALLMAX : 0;
    Errors = 0;
    ExitStat = 0;
    fuzzassert(chdir(WorkDir.c_str()) == 0);
    collect((mode & MODE_SMTP) != 0, false, &env);

    // Every header kept has a name, and under a maximum size the headers and
    // the body kept fit in it.
    size_t kept = 0;
    size_t n = 0;
    for (const HeaderEntry *h = env.e_headers; h != nullptr; h = h->hd_next, n++) {
        fuzzassert(h->hd_name[0] != '\0');
        if (n >= ndefaults && h->hd_value != nullptr)
            kept += strlen(h->hd_name) + 1 + strlen(h->hd_value);
    }
    struct stat st;
    fuzzassert(fstat(fileno(env.e_datafp), &st) == 0);
    kept += static_cast<size_t>(st.st_size);
    fuzzassert(MaxMessageSize <= 0 || kept <= static_cast<size_t>(MaxMessageSize));

    // FREE what the run made and remove its file.
    remember(env.e_headers, owned);
    for (void *p : owned)
        free(p);
    fclose(env.e_datafp);
    unlink(env.e_datafile);
    free(env.e_datafile);
    free(env.e_message);
    fuzzassert(fchdir(StartDir) == 0);
    fclose(in);
    InChannel = nullptr;
    CurEnv = &BlankEnvelope;
    return 0;
}
