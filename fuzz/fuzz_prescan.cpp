// fuzz_prescan.cpp - fuzz target of the address tokenizer: arbitrary bytes
// (up to the first NUL) are scanned with every delimiter the callers use,
// into the token buffers of address parsing and of the rule reader, each
// allocated to its exact size so that a write past it is caught.  A result
// must keep the tokenizer's limits; a broken one ends the run.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "address/parseaddr.h"
#include "fuzzsetup.h"
#include "runtime/quorvane.h"

// checkresult - the limits of a token vector that text produced in tokbuf,
// and the delimiter position
static void checkresult(char **pvp, const char *text, const char *stop, int stopchar,
                        const char *tokbuf, int tokbufsize) {
    fuzzassert(stop >= text && stop <= text + strlen(text));
    if (pvp == nullptr)
        return;
    fuzzassert(*stop == '\0' || *stop == stopchar ||
               (stopchar == ' ' && isspace(static_cast<unsigned char>(*stop))));
    int n = 0;
    for (; pvp[n] != nullptr; n++) {
        fuzzassert(n < MAXATOM);
        const char *tok = pvp[n];
        fuzzassert(tok >= tokbuf && tok < tokbuf + tokbufsize);
        size_t len = strlen(tok);
        fuzzassert(len > 0 && len <= static_cast<size_t>(MAXTOKENLEN));
        fuzzassert(tok + len < tokbuf + tokbufsize);
    }
    fuzzassert(n > 0);
}

// LLVMFuzzerInitialize - start up and fix the operator characters
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzstartup();
    fixoperators();
    OutChannel = nullptr;  // the unbalanced-bracket errors are not printed
    return 0;
}

// LLVMFuzzerTestOneInput - scan one input with each delimiter and buffer
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int stopchars[] = {'\0', ',', ' ', '\t'};
    static const int bufsizes[] = {PSBUFSIZE, RULEBUFSIZE};

    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';

    for (int bufsize : bufsizes) {
        std::unique_ptr<char[]> tokbuf(new char[bufsize]);
        for (int stopchar : stopchars) {
            const char *stop = nullptr;
            char **pvp = prescan(text.get(), stopchar, tokbuf.get(), bufsize, &stop);
            checkresult(pvp, text.get(), stop, stopchar, tokbuf.get(), bufsize);
        }
    }
    return 0;
}
