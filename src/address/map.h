// map.h - named lookup maps and their classes.  Maps are declared by K lines
// and by the alias-file option; each belongs to a class that supplies its
// operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct Envelope;
struct Map;
struct StabEntry;

// One family of maps, kept in the symbol table under its name.
struct MapClass {
    const char *mc_name;   // class name
    const char *mc_ext;    // extension of the database file, or null
    int mc_flags;          // MCL_* below
    bool (*mc_parse)(Map *, char *);  // parses the K-line arguments
    char *(*mc_lookup)(Map *, char *, char **, int *);  // result or null
    void (*mc_store)(Map *, char *, char *);
    bool (*mc_open)(Map *, int);      // open mode of open(2)
    void (*mc_close)(Map *);
};

constexpr int MCL_ALIASOK = 0x1;  // may hold alias databases
constexpr int MCL_REBUILD = 0x4;  // its database can be rebuilt from an alias file

// One declared map, kept in the symbol table under its name.
struct Map {
    MapClass *mp_class;  // its class
    char *mp_name;       // map name of the K line
    int mp_flags;        // MAP_* below
    char *mp_file;       // database base name, or text file
    void *mp_db;         // open database handle
    char *mp_app;        // text appended to every result, or null
    char *mp_rebuild;    // argument text after the file name, or null
    time_t mp_mtime;     // modification time of the database when opened
};

constexpr int MAP_DEFINED = 0x0001;    // declared successfully
constexpr int MAP_KEYNUL = 0x0002;     // keys and values include their NUL
constexpr int MAP_OPTIONAL = 0x0004;   // no error when it cannot be opened
constexpr int MAP_KEEPCASE = 0x0008;   // keys are not folded to lower case
constexpr int MAP_MATCHONLY = 0x0010;  // a hit returns the key
constexpr int MAP_OPEN = 0x0020;       // open; only open maps are consulted
constexpr int MAP_WRITABLE = 0x0040;   // open for writing
constexpr int MAP_ALIAS = 0x0080;      // an alias database
constexpr int MAP_TRYNONUL = 0x0100;   // look keys up without their NUL
constexpr int MAP_TRYNUL = 0x0200;     // look keys up with their NUL
constexpr int MAP_LOCKED = 0x0400;     // locked exclusively at open
constexpr int MAP_INWAIT = 0x0800;     // the alias wait is running
constexpr int MAP_IMPLDBM = 0x2000;    // an implicit map uses its dbm database
constexpr int MAP_SENTINEL = 0x4000;   // an alias database whose sentinel "@" says it is complete
constexpr int MAP_WAITED = 0x8000;     // the wait for its sentinel ran out; not waited for again

// One cached answer of the host class, kept in the symbol table under the
// looked-up name (SYM_NSCACHE) for the life of the process.
struct NsCacheEntry {
    int16_t hc_errno;   // errno of the lookup
    int16_t hc_herrno;  // resolver error of the lookup
    int16_t hc_status;  // exit status of the lookup
    int16_t hc_flags;   // HC_* below
    char *hc_result;    // the result after map_rewrite, null for a failure
};

constexpr int HC_VALID = 0x1;  // a result is recorded

constexpr int MAXMAPKEY = 256;  // a dbm key is cut to this many characters

// setupmaps - declare the map classes in the symbol table
void setupmaps();
// map_parseargs - the argument parser of the dbm, stab and implicit classes
bool map_parseargs(Map *map, char *args);
// mapentry - the cleared map record of symbol-table entry name
Map *mapentry(const char *name);
// host_map_init - the argument parser of the host class
bool host_map_init(Map *map, char *args);
// dequote_init - the argument parser of the dequote class
bool dequote_init(Map *map, char *args);

// initmaps - open every declared map, or rebuild the alias databases
void initmaps(bool rebuild, Envelope *e);
// map_init - open (pass 0, 1) or rebuild (pass 2) the map of a symbol entry
void map_init(StabEntry *s, int pass);
// map_rewrite - a lookup result with %n replaced and the -a text appended
// (static storage valid until the next call)
char *map_rewrite(Map *map, const char *s, size_t slen, char **av);

// Operations of the classes.  Lookups return a result that is valid until
// the next map_rewrite, or storage of the map (stab, dequote), or null.
bool ndbm_map_open(Map *map, int mode);
char *ndbm_map_lookup(Map *map, char *name, char **av, int *statp);
void ndbm_map_store(Map *map, char *lhs, char *rhs);
void ndbm_map_close(Map *map);
bool stab_map_open(Map *map, int mode);
char *stab_map_lookup(Map *map, char *name, char **av, int *statp);
void stab_map_store(Map *map, char *lhs, char *rhs);
bool impl_map_open(Map *map, int mode);
char *impl_map_lookup(Map *map, char *name, char **av, int *statp);
void impl_map_store(Map *map, char *lhs, char *rhs);
void impl_map_close(Map *map);
bool null_map_open(Map *map, int mode);
void null_map_store(Map *map, char *lhs, char *rhs);
void null_map_close(Map *map);
char *host_map_lookup(Map *map, char *name, char **av, int *statp);
char *dequote_map(Map *map, char *name, char **av, int *statp);
