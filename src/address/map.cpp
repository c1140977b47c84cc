// map.cpp - named lookup maps: the five map classes, kept in the symbol
// table under their names, and the parsers of the arguments that K lines
// and the alias-file option give a map.
//
// Error policy: map_parseargs reports a map without a file name with syserr
// and returns false; the host and dequote parsers always succeed.  Nothing
// here returns static storage; the strings a parser stores in a map are
// fresh copies that the map owns.
#include "address/map.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "config/stab.h"
#include "runtime/err.h"
#include "runtime/util.h"

// The classes.  Their lookup, store, open and close operations are not
// attached yet: no map is opened, and a map that is not open answers no
// lookup.
static MapClass MapClasses[] = {
    {.mc_name = "dbm", .mc_ext = ".dir", .mc_flags = MCL_ALIASOK | MCL_REBUILD,
     .mc_parse = map_parseargs, .mc_lookup = nullptr, .mc_store = nullptr, .mc_open = nullptr,
     .mc_close = nullptr},
    {.mc_name = "stab", .mc_ext = nullptr, .mc_flags = MCL_ALIASOK, .mc_parse = map_parseargs,
     .mc_lookup = nullptr, .mc_store = nullptr, .mc_open = nullptr, .mc_close = nullptr},
    {.mc_name = "implicit", .mc_ext = nullptr, .mc_flags = MCL_ALIASOK | MCL_REBUILD,
     .mc_parse = map_parseargs, .mc_lookup = nullptr, .mc_store = nullptr, .mc_open = nullptr,
     .mc_close = nullptr},
    {.mc_name = "host", .mc_ext = nullptr, .mc_flags = 0, .mc_parse = host_map_init,
     .mc_lookup = nullptr, .mc_store = nullptr, .mc_open = nullptr, .mc_close = nullptr},
    {.mc_name = "dequote", .mc_ext = nullptr, .mc_flags = 0, .mc_parse = dequote_init,
     .mc_lookup = nullptr, .mc_store = nullptr, .mc_open = nullptr, .mc_close = nullptr},
};

// setupmaps - declare the map classes in the symbol table
void setupmaps() {
    for (MapClass &mc : MapClasses) {
        StabEntry *s = stab(mc.mc_name, SYM_MAPCLASS, SYM_ENTER);
        s->s_value.sv_mapclass = &mc;
    }
}

// isspacechar - any white space
static bool isspacechar(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// endword - end the word at p with a null; returns the start of the next
static char *endword(char *p) {
    while (*p != '\0' && !isspacechar(*p))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    return p;
}

// setapp - the text appended to every result, a copy of app
static void setapp(Map *map, const char *app) {
    free(map->mp_app);
    map->mp_app = newstr(app);
}

// map_parseargs - the argument parser of the dbm, stab and implicit
// classes: option words, the file name, and the rest for rebuilding
bool map_parseargs(Map *map, char *args) {
    map->mp_flags |= MAP_TRYNONUL | MAP_TRYNUL;

    // OPTIONS: words starting with "-".
    char *p = args;
    for (;;) {
        while (isspacechar(*p))
            p++;
        if (*p != '-')
            break;
        char *opt = ++p;
        p = endword(p);
        switch (*opt) {
        case 'N':
            map->mp_flags |= MAP_KEYNUL;
            map->mp_flags &= ~MAP_TRYNONUL;
            break;
        case 'O':
            map->mp_flags &= ~MAP_TRYNUL;
            break;
        case 'o':
            map->mp_flags |= MAP_OPTIONAL;
            break;
        case 'f':
            map->mp_flags |= MAP_KEEPCASE;
            break;
        case 'm':
            map->mp_flags |= MAP_MATCHONLY;
            break;
        case 'a':
            setapp(map, opt + 1);
            break;
        default:
            break;  // other letters are accepted and ignored
        }
    }

    // FILE NAME, then what remains.
    if (*p == '\0') {
        errno = 0;
        syserr("No file name for %s map %s", map->mp_class->mc_name,
               map->mp_name != nullptr ? map->mp_name : "");
        return false;
    }
    char *file = p;
    p = endword(p);
    map->mp_file = newstr(file);
    while (isspacechar(*p))
        p++;
    if (*p != '\0')
        map->mp_rebuild = newstr(p);
    return true;
}

// parseappendonly - option words of the classes that only know "-a"; the
// first other word ends the parse
static void parseappendonly(Map *map, char *args) {
    char *p = args;
    for (;;) {
        while (isspacechar(*p))
            p++;
        if (*p != '-')
            break;
        char *opt = ++p;
        p = endword(p);
        if (*opt == 'a')
            setapp(map, opt + 1);
    }
}

// host_map_init - the argument parser of the host class; always succeeds
bool host_map_init(Map *map, char *args) {
    parseappendonly(map, args);
    return true;
}

// dequote_init - the argument parser of the dequote class; always succeeds
bool dequote_init(Map *map, char *args) {
    parseappendonly(map, args);
    return true;
}
