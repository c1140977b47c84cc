// fuzzsetup.cpp - the start-up shared by the fuzz targets.  It follows the
// program's own order (defaults, macros, then the configuration is read by
// the target) and holds two options as the command line would: the log
// level at 0, so that the errors that fuzzed input provokes stay out of
// the system log, and the delivery mode, because an unknown mode in a
// configuration ends the process by design and a fuzz run must end only
// on faults.  Error lines still go to standard output until a target
// clears OutChannel.
#include "fuzzsetup.h"

#include <cstdio>

#include "address/parseaddr.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "runtime/conf.h"
#include "runtime/quorvane.h"

// fuzzstartup - start up like the program, with the two options held
void fuzzstartup() {
    OpMode = 'm';
    InChannel = stdin;
    OutChannel = stdout;
    BlankEnvelope.e_from = NullAddress;
    CurEnv = &BlankEnvelope;
    setdefaults(&BlankEnvelope);
    setoption('L', "0", true, true, CurEnv);
    setoption('d', "b", true, true, CurEnv);
    initmacros(CurEnv);
    define('w', "testhost", CurEnv);
    define('j', "testhost.example.org", CurEnv);
    define('m', "example.org", CurEnv);
}

// fixoperators - define $o and make the first tokenizer call, which takes it
void fixoperators() {
    char tokbuf[PSBUFSIZE];
    define('o', ".:%@!^/[]", CurEnv);
    (void)prescan("", '\0', tokbuf, sizeof tokbuf, nullptr);
}
