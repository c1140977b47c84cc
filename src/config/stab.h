// stab.h - the process-wide symbol table: names mapped, case-insensitively
// and by kind, to class memberships, mailers, maps and caches.  Entries are
// created on demand and never removed or moved.
#pragma once

#include "runtime/quorvane.h"

// Chain heads.  Chains stay short for configurations with tens of
// thousands of class words, so reading them and matching classes stay linear.
constexpr int STABSIZE = 16384;

// Kinds of entries.
constexpr unsigned char SYM_CLASS = 1;     // set of classes the word belongs to
constexpr unsigned char SYM_MAILER = 3;    // the mailer of that name
constexpr unsigned char SYM_MAPVALUE = 4;  // value stored by the stab map class
constexpr unsigned char SYM_MAPCLASS = 5;  // a map class
constexpr unsigned char SYM_MAP = 6;       // a map
constexpr unsigned char SYM_HOSTSIG = 7;   // a cached host signature
constexpr unsigned char SYM_NSCACHE = 8;   // a cached name-server answer
constexpr unsigned char SYM_MCI = 16;      // cached connection of mailer n: 16 + n

// Operations.
constexpr int SYM_FIND = 0;   // return the entry or null
constexpr int SYM_ENTER = 1;  // create the entry when missing

struct NsCacheEntry;

struct StabEntry {
    char *s_name;           // lower-cased private copy of the name
    unsigned char s_kind;   // SYM_* kind
    StabEntry *s_next;      // next entry in the same chain
    union {
        Bitmap sv_class;       // SYM_CLASS: bit c for class c
        MailerDef *sv_mailer;  // SYM_MAILER
        char *sv_mapvalue;     // SYM_MAPVALUE
        MapClass *sv_mapclass;  // SYM_MAPCLASS: record owned by the entry
        Map *sv_map;           // SYM_MAP: record owned by the entry
        char *sv_hostsig;      // SYM_HOSTSIG: the signature, lower-cased
        NsCacheEntry *sv_nscache;  // SYM_NSCACHE
        Mci *sv_mci;           // SYM_MCI + n
    } s_value;
};

// stab - find (name, kind); with SYM_ENTER create it when missing
StabEntry *stab(const char *name, int kind, int op);
// stabapply - call func(entry, arg) for every entry, chain by chain
void stabapply(void (*func)(StabEntry *, int), int arg);
