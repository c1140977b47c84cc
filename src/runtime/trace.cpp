// trace.cpp - the numbered debug flags: the level vector that tTd tests and
// the parser of flag lists such as "8.2,21.3" given with -d.
//
// Nothing is reported: every item of a list sets what it says, a malformed
// item sets what its digits give, and the parser never reads past the end of
// the text.  Flag numbers beyond the vector are taken as its last flag;
// levels wrap modulo 256.  No function returns static storage.

#include "runtime/trace.h"

#include "runtime/quorvane.h"

unsigned char tTdvect[DEBUGFLAGS];

static unsigned char *tTvect;     // vector that tTflag writes to
static int tTsize;                // its number of entries
static const char *DebugDefault;  // list applied when an empty one is given

// tTsetup - remember the vector the parser writes to, its size and default
void tTsetup(unsigned char *vect, int size, const char *deflist) {
    tTvect = vect;
    tTsize = size;
    DebugDefault = deflist;
}

// tTdigit - true when c is a decimal digit (in any locale)
static bool tTdigit(char c) {
    return c >= '0' && c <= '9';
}

// tTnumber - read a flag number at *pp, advancing over its digits; 0 when
// there are none, and any number above limit is returned as limit
static int tTnumber(const char **pp, int limit) {
    long n = 0;
    const char *p = *pp;
    for (; tTdigit(*p); p++) {
        if (n < limit)
            n = n * 10 + (*p - '0');
    }
    *pp = p;
    return n < limit ? static_cast<int>(n) : limit;
}

// tTlevel - read a level at *pp, advancing over its digits; 0 when there are
// none, and the value is taken modulo 256
static unsigned char tTlevel(const char **pp) {
    unsigned n = 0;
    const char *p = *pp;
    for (; tTdigit(*p); p++)
        n = (n * 10 + (*p - '0')) & 0xff;
    *pp = p;
    return static_cast<unsigned char>(n);
}

// tTflag - apply a list of items "first[-last][.level]", separated by any
// single character, to the vector; an empty list applies the default
void tTflag(const char *s) {
    if (tTvect == nullptr || tTsize <= 0)
        return;
    if (s == nullptr || *s == '\0')
        s = DebugDefault;
    if (s == nullptr)
        return;

    for (;;) {
        // Read one item; a missing number is 0, a missing level is 1.
        int first = tTnumber(&s, tTsize);
        int last = first;
        if (*s == '-') {
            s++;
            last = tTnumber(&s, tTsize);
        }
        unsigned char level = 1;
        if (*s == '.') {
            s++;
            level = tTlevel(&s);
        }

        // Set the range; nothing is set when first is above last.
        if (first >= tTsize)
            first = tTsize - 1;
        if (last >= tTsize)
            last = tTsize - 1;
        for (int i = first; i <= last; i++)
            tTvect[i] = level;

        // Skip the separator, whatever it is, unless the text has ended.
        if (*s == '\0')
            return;
        s++;
    }
}
