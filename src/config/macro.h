// macro.h - per-envelope macros with one-character names, looked up through
// parent envelopes, and their expansion with conditionals.
#pragma once

#include <cstddef>

struct Envelope;

constexpr int MACBUFSIZE = 4096;  // work area of one expansion pass
constexpr int MAXMACROEXPANSIONS = 25;  // re-expansion passes before giving up

// Internal token codes shared by the macro expander, the tokenizer, the
// configuration reader and the rewriting engine.
constexpr unsigned char META_MACRO = 0x81;        // $x: macro reference
constexpr unsigned char META_DEFER = 0x82;        // $&x: expanded when applied
constexpr unsigned char META_LOOKUPBEGIN = 0x85;  // $(
constexpr unsigned char META_LOOKUPEND = 0x86;    // $)
constexpr unsigned char META_STAR = 0x90;         // $*
constexpr unsigned char META_PLUS = 0x91;         // $+
constexpr unsigned char META_MINUS = 0x92;        // $-
constexpr unsigned char META_CLASS = 0x93;        // $=x
constexpr unsigned char META_NCLASS = 0x94;       // $~x
constexpr unsigned char META_REPL = 0x95;         // $1 .. $9
constexpr unsigned char META_NET = 0x96;          // $#
constexpr unsigned char META_HOST = 0x97;         // $@
constexpr unsigned char META_USER = 0x98;         // $:
constexpr unsigned char META_CALL = 0x99;         // $>n
constexpr unsigned char META_IF = 0x9a;           // $?x
constexpr unsigned char META_ELSE = 0x9b;         // $|
constexpr unsigned char META_FI = 0x9c;           // $.
constexpr unsigned char META_HOSTBEGIN = 0x9d;    // $[
constexpr unsigned char META_HOSTEND = 0x9e;      // $]

// One pair of the punctuation macros: the character after "$" and its code.
struct MetaMacro {
    char mm_char;
    unsigned char mm_code;
};

// The punctuation macros in their fixed order, ended by a zero pair.
extern const MetaMacro MetaMacros[];

// define - set macro name of envelope e to value (the reference is kept)
void define(int name, const char *value, Envelope *e);
// macvalue - the value of macro name seen from e, or null
const char *macvalue(int name, Envelope *e);
// expand - expand text into buf, storing at most bufsize - 1 bytes and a null
void expand(const char *text, char *buf, size_t bufsize, Envelope *e);
// initmacros - define the built-in macro values in e
void initmacros(Envelope *e);
