// fuzz_rewrite.cpp - fuzz target of the rewriting engine on the bundled
// configuration, read once at start-up: arbitrary bytes (up to the first
// NUL) are taken as an address, tokenized and refused when they hold
// internal codes, as address parsing does, then run through ruleset 3 and
// from there through ruleset 0 (resolution) and ruleset 4 (the final
// rewriting of header and envelope addresses).
//
// No map is opened, so lookups fail without asking the resolver and the
// engine falls back to the default or the key.  A result must stay within
// the token limit; a broken one ends the run.  A bundled configuration that
// does not read cleanly ends the start-up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "address/parseaddr.h"
#include "config/readcf.h"
#include "fuzzsetup.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"

// checkworkspace - the workspace is a null-terminated vector of at most
// MAXATOM tokens
static void checkworkspace(char **pvp) {
    int n = 0;
    while (pvp[n] != nullptr) {
        fuzzassert(n < MAXATOM);
        n++;
    }
}

// LLVMFuzzerInitialize - start up and read the bundled configuration
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzstartup();
    readcf(QUORVANE_BUNDLED_CF, true, CurEnv);
    if (ExitStat != 0)
        syserr("!fuzz_rewrite: %s did not read cleanly", QUORVANE_BUNDLED_CF);
    OutChannel = nullptr;  // the errors of bad addresses are not printed
    return 0;
}

// LLVMFuzzerTestOneInput - one address through rulesets 3, 0 and 4
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';

    char tokbuf[PSBUFSIZE];
    char **pvp = prescan(text.get(), '\0', tokbuf, sizeof tokbuf, nullptr);
    if (pvp == nullptr || invalidaddr(text.get(), nullptr))
        return 0;

    // The tokenizer's vector is static: ruleset 3 works on a copy of it,
    // which is copied again for each of the two rulesets that follow.
    char *canon[MAXATOM + 1];
    int n = 0;
    while (pvp[n] != nullptr && n < MAXATOM) {
        canon[n] = pvp[n];
        n++;
    }
    canon[n] = nullptr;
    (void)rewrite(canon, 3, 0, CurEnv);
    checkworkspace(canon);

    char *resolved[MAXATOM + 1];
    char *final[MAXATOM + 1];
    memcpy(resolved, canon, sizeof canon);
    memcpy(final, canon, sizeof canon);
    (void)rewrite(resolved, 0, 0, CurEnv);
    checkworkspace(resolved);
    (void)rewrite(final, 4, 0, CurEnv);
    checkworkspace(final);
    return 0;
}
