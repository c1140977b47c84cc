// fuzzsetup.h - the start-up shared by the fuzz targets: the program's
// defaults and macros, with the settings that keep a fuzz run quiet and
// inside its process.
#pragma once

// fuzzstartup - start up like the program (defaults, built-in and host
// macros), with the log level held at 0 and the delivery mode at b as if
// both were given on the command line
void fuzzstartup();
// fixoperators - define the usual operator characters and let the
// tokenizer take them, as the first rule of a configuration would
void fixoperators();

// fuzzassert - a broken invariant ends the run through the fuzzer's crash
// report, with the stack of the check
inline void fuzzassert(bool ok) {
    if (!ok)
        __builtin_trap();
}
