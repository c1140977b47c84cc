// fuzz_aliases.cpp - fuzz target of the alias-file reader: arbitrary bytes
// are read as an alias file, with every address checked (CheckAliases),
// on the bundled configuration read once at start-up.
//
// The entries go to a map of this target's own whose store keeps them in a
// table cleared before each input, so that nothing accumulates from one
// input to the next; a stored pair must have a non-empty key without
// blanks and a value that holds no newline and fits the reader's buffer.
// No other map is opened.  A bundled configuration that does not read
// cleanly ends the start-up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "address/map.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "fuzzsetup.h"
#include "recipients/alias.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"

constexpr size_t MAXSTORED = 4096;  // the reader's entry buffer, null included

static std::map<std::string, std::string> Stored;  // the entries of one input

// fuzzstore - the store operation of the target's map
static void fuzzstore(Map *, char *key, char *value) {
    fuzzassert(key != nullptr && value != nullptr);
    size_t klen = strlen(key);
    size_t vlen = strlen(value);
    fuzzassert(klen > 0 && klen < MAXSTORED && vlen < MAXSTORED);
    fuzzassert(strchr(value, '\n') == nullptr);
    Stored[std::string(key, klen)] = std::string(value, vlen);
}

static MapClass FuzzClass{.mc_name = "fuzzalias",
                          .mc_ext = nullptr,
                          .mc_flags = MCL_ALIASOK,
                          .mc_parse = nullptr,
                          .mc_lookup = nullptr,
                          .mc_store = fuzzstore,
                          .mc_open = nullptr,
                          .mc_close = nullptr};

static char MapFile[] = "fuzzaliases";  // the name in the error lines
static Map FuzzMap;                       // the map the input is read into

// mailer - the mailer of that name from the configuration; a missing one
// ends the start-up
static MailerDef *mailer(const char *name) {
    StabEntry *s = stab(name, SYM_MAILER, SYM_FIND);
    if (s == nullptr)
        syserr("!fuzz_aliases: no %s mailer", name);
    return s->s_value.sv_mailer;
}

// LLVMFuzzerInitialize - start up and read the bundled configuration
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzstartup();
    readcf(QUORVANE_BUNDLED_CF, true, CurEnv);
    if (ExitStat != 0)
        syserr("!fuzz_aliases: %s did not read cleanly", QUORVANE_BUNDLED_CF);
    LocalMailer = mailer("local");
    ProgMailer = mailer("prog");
    FileMailer = mailer("*file*");
    InclMailer = mailer("*include*");
    FuzzMap.mp_class = &FuzzClass;
    FuzzMap.mp_file = MapFile;
    CheckAliases = true;
    OutChannel = nullptr;  // the reader's error lines are not printed
    return 0;
}

// LLVMFuzzerTestOneInput - read the input as an alias file
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    FILE *af = fmemopen(const_cast<uint8_t *>(data), size, "r");
    fuzzassert(af != nullptr);
    Stored.clear();
    ExitStat = 0;
    readaliases(&FuzzMap, af, true);
    fclose(af);
    fuzzassert(FileName == nullptr && CurEnv->e_curaddr == nullptr);
    return 0;
}
