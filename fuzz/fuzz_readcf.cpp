// fuzz_readcf.cpp - fuzz target of the configuration reader: arbitrary
// bytes are written to a temporary file and read as a configuration.
//
// Reading adds to process-wide tables, as it does once in the program:
// rulesets named by the input are replaced, class words, maps and mailers
// accumulate (after 25 mailers an M line is only reported), and options
// keep their last value.  Before each input the version level and the
// precedence count start again at 0, so that every input is read as the
// first file of a process would be in these respects.
//
// Inputs with an F line whose file name holds a "/" are passed over: a
// fuzzed name must not make the reader block on a device or read a file of
// the kernel's own; a name without one is a file of the current directory.
// The temporary file is removed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "config/readcf.h"
#include "fuzzsetup.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"

static std::string CfPath;  // the temporary configuration file

// removecf - remove the temporary configuration file at exit
static void removecf() {
    if (!CfPath.empty())
        unlink(CfPath.c_str());
}

// readsfar - true when an F line (or its continuation lines) of the input
// names a file through a "/"
static bool readsfar(const uint8_t *data, size_t size) {
    bool fline = false;
    size_t i = 0;
    while (i < size) {
        size_t end = i;
        while (end < size && data[end] != '\n')
            end++;
        bool continuation = data[i] == ' ' || data[i] == '\t';
        if (!continuation)
            fline = data[i] == 'F';
        if (fline && memchr(data + i, '/', end - i) != nullptr)
            return true;
        i = end + 1;
    }
    return false;
}

// LLVMFuzzerInitialize - start up and create the temporary file
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzstartup();
    fixoperators();
    const char *tmpdir = getenv("TMPDIR");
    std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                       "/quorvane-fuzzcf-XXXXXX";
    int fd = mkstemp(path.data());
    fuzzassert(fd >= 0);
    close(fd);
    CfPath = path;
    atexit(removecf);
    OutChannel = nullptr;  // the reader's error lines are not printed
    return 0;
}

// LLVMFuzzerTestOneInput - write the input to the file and read it
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (readsfar(data, size))
        return 0;
    int fd = open(CfPath.c_str(), O_WRONLY | O_TRUNC);
    fuzzassert(fd >= 0);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        fuzzassert(n > 0);
        done += static_cast<size_t>(n);
    }
    fuzzassert(close(fd) == 0);

    ConfigLevel = 0;
    NumPriorities = 0;
    ExitStat = 0;
    readcf(CfPath.c_str(), true, CurEnv);
    return 0;
}
