// macro.cpp - macros with one-character names kept per envelope and looked
// up through the parent envelopes, their expansion with the three-part
// conditional, and the built-in values, among them the punctuation and digit
// macros that produce the internal rule codes.
//
// expand never overflows: one pass works in a bounded area and the result is
// cut to the caller's buffer.  A value that keeps bringing in references
// (a macro that refers to itself) is stopped after MAXMACROEXPANSIONS passes
// with a syserr.  define keeps the reference it is given; definecopy keeps a
// copy it owns; initmacros defines built-in static strings.  No function
// returns static storage.

#include "config/macro.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

const MetaMacro MetaMacros[] = {
    {'*', META_STAR},        {'+', META_PLUS},         {'-', META_MINUS},
    {'=', META_CLASS},       {'~', META_NCLASS},       {'#', META_NET},
    {'@', META_HOST},        {':', META_USER},         {'>', META_CALL},
    {'?', META_IF},          {'|', META_ELSE},         {'.', META_FI},
    {'[', META_HOSTBEGIN},   {']', META_HOSTEND},      {'(', META_LOOKUPBEGIN},
    {')', META_LOOKUPEND},   {'&', META_DEFER},        {'\0', 0},
};

// define - set macro name of envelope e to value (the reference is kept)
void define(int name, const char *value, Envelope *e) {
    const int index = name & 0x7f;
    if (tTd(35, 9)) {
        printf("define(%c as ", index);
        xputs(value);
        printf(")\n");
    }
    e->e_macros[index] = value;
}

// The copies definecopy made, by macro name, with the envelope each was
// defined in.
struct OwnedMacro {
    Envelope *om_env;
    char *om_value;
};
static OwnedMacro OwnedMacros[MAXMACROS];

// definecopy - set macro name of e to a private copy of value; a copy that
// definecopy made for the same macro of e and that is still its value is
// released, so that a configuration defining a macro again leaves nothing
// behind
void definecopy(int name, const char *value, Envelope *e) {
    const int index = name & 0x7f;
    OwnedMacro &om = OwnedMacros[index];
    if (om.om_value != nullptr && om.om_env == e && e->e_macros[index] == om.om_value)
        free(om.om_value);
    om.om_env = e;
    om.om_value = newstr(value);
    define(index, om.om_value, e);
}

// macvalue - the value of macro name seen from e, or null
const char *macvalue(int name, Envelope *e) {
    const int index = name & 0x7f;
    for (; e != nullptr; e = e->e_parentenv) {
        if (e->e_macros[index] != nullptr)
            return e->e_macros[index];
    }
    return nullptr;
}

// expandpass - one pass of expansion of text into work, which holds
// MACBUFSIZE bytes and a null; true when an inserted value brought in an
// internal code, so that another pass is due
static bool expandpass(const unsigned char *text, char *work, Envelope *e) {
    size_t used = 0;
    bool skipping = false;
    int nesting = 0;
    bool again = false;

    while (*text != '\0') {
        const unsigned char c = *text++;
        const char *insert = nullptr;

        // Internal codes: references and the conditional.
        if (c == META_MACRO) {
            const int name = *text & 0x7f;
            if (name == 0)
                continue;  // the marker ends the text: drop it
            text++;
            insert = macvalue(name, e);
            if (insert == nullptr)
                continue;
        } else if (c == META_IF) {
            if (*text == '\0')
                break;
            const int name = *text++;
            if (skipping)
                nesting++;
            else
                skipping = macvalue(name, e) == nullptr;
            continue;
        } else if (c == META_ELSE) {
            if (nesting == 0)
                skipping = !skipping;
            continue;
        } else if (c == META_FI) {
            if (nesting == 0)
                skipping = false;
            else if (skipping)
                nesting--;
            continue;
        }

        // Output: a literal byte or the value of a reference.
        if (skipping || used >= static_cast<size_t>(MACBUFSIZE))
            continue;
        if (insert == nullptr) {
            work[used++] = static_cast<char>(c);
            continue;
        }
        for (const unsigned char *q = reinterpret_cast<const unsigned char *>(insert);
             *q != '\0' && used < static_cast<size_t>(MACBUFSIZE - 1); q++) {
            if (*q >= 0x80 && *q <= 0x9f)
                again = true;
            work[used++] = static_cast<char>(*q);
        }
    }
    work[used] = '\0';
    return again;
}

// expand - expand text (null counts as empty) into buf, storing at most
// bufsize - 1 bytes and a null; values are expanded in further passes while
// they bring in internal codes, at most MAXMACROEXPANSIONS passes in all
void expand(const char *text, char *buf, size_t bufsize, Envelope *e) {
    char area[2][MACBUFSIZE + 1];
    const char *in = text != nullptr ? text : "";
    char *out = area[0];
    int passes = 0;
    bool again;

    // Expand afresh while inserted values bring in codes.
    do {
        if (tTd(35, 24)) {
            printf("expand(");
            xputs(in);
            printf(")\n");
        }
        out = area[passes % 2];
        again = expandpass(reinterpret_cast<const unsigned char *>(in), out, e);
        in = out;
        passes++;
    } while (again && passes < MAXMACROEXPANSIONS);

    // Copy the result of the last pass, cut to the caller's buffer.
    if (bufsize > 0) {
        size_t len = std::strlen(out);
        if (len > bufsize - 1)
            len = bufsize - 1;
        std::memcpy(buf, out, len);
        buf[len] = '\0';
        if (tTd(35, 24)) {
            printf("expand ==> ");
            xputs(buf);
            printf("\n");
        }
    }

    // Report a value that never stopped bringing in references; the result
    // is in place first, as the report may unwind to a command loop.
    if (again) {
        errno = 0;  // a fault of the configuration, not of a system call
        syserr("554 expand: macro expansion too deep (%d passes)", MAXMACROEXPANSIONS);
    }
}

// initmacros - define the punctuation and digit macros as their internal
// codes and the built-in texts, all in static storage
void initmacros(Envelope *e) {
    static char metastrings[sizeof MetaMacros / sizeof MetaMacros[0]][2];
    static char digitstrings[10][3];

    for (size_t i = 0; MetaMacros[i].mm_char != '\0'; i++) {
        metastrings[i][0] = static_cast<char>(MetaMacros[i].mm_code);
        metastrings[i][1] = '\0';
        define(MetaMacros[i].mm_char, metastrings[i], e);
    }
    for (int d = 0; d < 10; d++) {
        digitstrings[d][0] = static_cast<char>(META_REPL);
        digitstrings[d][1] = static_cast<char>('0' + d);
        digitstrings[d][2] = '\0';
        define('0' + d, digitstrings[d], e);
    }
    define('e', "\x81" "j Quorvane \x81" "v ready at \x81" "b", e);
    define('l', "From \x81" "g  \x81" "d", e);
    define('n', "MAILER-DAEMON", e);
    define('o', ".:@[]", e);
    define('q', "<\x81" "g>", e);
}
