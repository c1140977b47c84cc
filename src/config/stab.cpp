// stab.cpp - the symbol table: a fixed array of chains keyed by the pair
// (name, kind), the name compared without regard to ASCII case.  Entries are
// created on demand, linked at the tail of their chain and never removed or
// moved, so callers keep pointers to them and to the records they hold for
// the life of the process.
//
// Nothing is reported; entries are allocated with xalloc, which does not
// return on failure.  No function returns static storage.

#include "config/stab.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

static StabEntry *StabTable[STABSIZE];  // chain heads, all empty at start

constexpr uint32_t FNV_OFFSET = 2166136261u;  // the 32-bit FNV-1a constants
constexpr uint32_t FNV_PRIME = 16777619u;

// stabhash - the chain number of (name, kind): FNV-1a over the kind and the
// lower-cased bytes of the name.  Every byte moves every bit of the result,
// so names that share a long suffix (the hosts of one domain) still spread
// over all chains.
static int stabhash(const char *name, unsigned char kind) {
    uint32_t h = FNV_OFFSET;
    h = (h ^ kind) * FNV_PRIME;
    for (const char *p = name; *p != '\0'; p++) {
        uint32_t c = static_cast<uint32_t>(lower(static_cast<unsigned char>(*p)));
        h = (h ^ c) * FNV_PRIME;
    }
    return static_cast<int>(h % STABSIZE);
}

// stabsame - true when an entry's name equals name ignoring ASCII case
static bool stabsame(const char *ename, const char *name) {
    for (;; ename++, name++) {
        int a = lower(static_cast<unsigned char>(*ename));
        int b = lower(static_cast<unsigned char>(*name));
        if (a != b)
            return false;
        if (a == '\0')
            return true;
    }
}

// stabtrace - print the kind and the first four words of an entry's value
static void stabtrace(const StabEntry *s) {
    static_assert(sizeof(s->s_value) >= 4 * sizeof(uint32_t), "value holds four words");
    uint32_t w[4];
    std::memcpy(w, &s->s_value, sizeof w);
    printf("type %d val %lx %lx %lx %lx\n", s->s_kind, static_cast<unsigned long>(w[0]),
           static_cast<unsigned long>(w[1]), static_cast<unsigned long>(w[2]),
           static_cast<unsigned long>(w[3]));
}

// stab - find (name, kind); with SYM_ENTER create it, zero-filled and with
// a lower-cased copy of the name, at the tail of its chain when missing.
// Returns null only for SYM_FIND of a missing entry.
StabEntry *stab(const char *name, int kind, int op) {
    const unsigned char k = static_cast<unsigned char>(kind);
    if (tTd(36, 5))
        printf("STAB: %s %d ", name, kind);
    int h = stabhash(name, k);
    if (tTd(36, 9))
        printf("(hfunc=%d) ", h);

    // Walk the chain; ps ends on the link that a new entry goes into.
    StabEntry **ps = &StabTable[h];
    StabEntry *s;
    while ((s = *ps) != nullptr && (s->s_kind != k || !stabsame(s->s_name, name)))
        ps = &s->s_next;

    if (s != nullptr) {
        if (tTd(36, 5))
            stabtrace(s);
        return s;
    }
    if (op != SYM_ENTER) {
        if (tTd(36, 5))
            printf("not found\n");
        return nullptr;
    }

    if (tTd(36, 5))
        printf("entered\n");
    s = xnew<StabEntry>();
    s->s_name = newstr(name);
    makelower(s->s_name);
    s->s_kind = k;
    *ps = s;
    return s;
}

// stabapply - call func(entry, arg) for every entry, chain 0 to the last,
// each chain from head to tail
void stabapply(void (*func)(StabEntry *, int), int arg) {
    for (int h = 0; h < STABSIZE; h++) {
        for (StabEntry *s = StabTable[h]; s != nullptr; s = s->s_next) {
            if (tTd(38, 90))
                printf("stabapply: trying %d/%s\n", s->s_kind, s->s_name);
            func(s, arg);
        }
    }
}
