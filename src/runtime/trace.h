// trace.h - numbered debug flags with levels, set from the command line and
// tested everywhere with tTd(flag, level).
#pragma once

#include "runtime/quorvane.h"

// tTd - true when flag is at level or above
inline bool tTd(int flag, int level) {
    return tTdvect[flag] >= level;
}

// tTsetup - remember the vector the parser writes to, its size and default
void tTsetup(unsigned char *vect, int size, const char *deflist);
// tTflag - apply a list of flag items such as "8.2,21.3" to the vector
void tTflag(const char *list);
