// macro.h - per-envelope macros with one-character names, looked up through
// parent envelopes, and their expansion with conditionals.
#pragma once

#include <cstddef>

struct Envelope;

constexpr int MACBUFSIZE = 4096;  // work area of one expansion pass
constexpr int MAXMACROEXPANSIONS = 25;  // re-expansion passes before giving up

// define - set macro name of envelope e to value (the reference is kept)
void define(int name, const char *value, Envelope *e);
// definecopy - set macro name of e to a private copy of value, releasing a
// copy of the same macro it made before
void definecopy(int name, const char *value, Envelope *e);
// macvalue - the value of macro name seen from e, or null
const char *macvalue(int name, Envelope *e);
// expand - expand text into buf, storing at most bufsize - 1 bytes and a null
void expand(const char *text, char *buf, size_t bufsize, Envelope *e);
// initmacros - define the built-in macro values in e
void initmacros(Envelope *e);
