// map.cpp - named lookup maps: the five map classes, kept in the symbol
// table under their names, the parsers of the arguments that K lines and
// the alias-file option give a map, the opening of every map at start-up,
// and the building of lookup results.
//
// Error policy: a map without a file name, a dbm database that cannot be
// opened (unless the map is optional) and a failed dbm store are system
// errors; a duplicate key at store is a warning to the user.  Lookups
// report nothing but a name-server time-out: they return null and set their
// status.  map_rewrite returns static storage valid until its next call, and
// so do dbm lookups and host lookups not answered from the cache; cached
// host answers and stab values belong to the symbol table.  The strings a
// parser stores in a map are fresh copies that the map owns.
#include "address/map.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
extern "C" {  // the ndbm header declares no C linkage of its own
#include <ndbm.h>
}
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sysexits.h>

#include "address/domain.h"
#include "config/stab.h"
#include "recipients/alias.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

constexpr int MAXCANONNAME = 255;  // longest host name the host class canonicalises
constexpr int MAXTIMEOUTNAME = 33;  // the name in a name-server time-out text

static MapClass MapClasses[] = {
    {.mc_name = "dbm", .mc_ext = ".dir", .mc_flags = MCL_ALIASOK | MCL_REBUILD,
     .mc_parse = map_parseargs, .mc_lookup = ndbm_map_lookup, .mc_store = ndbm_map_store,
     .mc_open = ndbm_map_open, .mc_close = ndbm_map_close},
    {.mc_name = "stab", .mc_ext = nullptr, .mc_flags = MCL_ALIASOK, .mc_parse = map_parseargs,
     .mc_lookup = stab_map_lookup, .mc_store = stab_map_store, .mc_open = stab_map_open,
     .mc_close = null_map_close},
    {.mc_name = "implicit", .mc_ext = nullptr, .mc_flags = MCL_ALIASOK | MCL_REBUILD,
     .mc_parse = map_parseargs, .mc_lookup = impl_map_lookup, .mc_store = impl_map_store,
     .mc_open = impl_map_open, .mc_close = impl_map_close},
    {.mc_name = "host", .mc_ext = nullptr, .mc_flags = 0, .mc_parse = host_map_init,
     .mc_lookup = host_map_lookup, .mc_store = null_map_store, .mc_open = null_map_open,
     .mc_close = null_map_close},
    {.mc_name = "dequote", .mc_ext = nullptr, .mc_flags = 0, .mc_parse = dequote_init,
     .mc_lookup = dequote_map, .mc_store = null_map_store, .mc_open = null_map_open,
     .mc_close = null_map_close},
};

// setupmaps - declare the map classes in the symbol table
void setupmaps() {
    for (MapClass &mc : MapClasses) {
        StabEntry *s = stab(mc.mc_name, SYM_MAPCLASS, SYM_ENTER);
        s->s_value.sv_mapclass = &mc;
    }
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

// nextmapoption - the next option word of map arguments at p, without its
// "-" and ended with a null; null at the first word that is no option.  p
// moves past what was read.
static char *nextmapoption(char *&p) {
    while (isspacechar(*p))
        p++;
    if (*p != '-')
        return nullptr;
    char *opt = ++p;
    p = endword(p);
    return opt;
}

// mapentry - the map record of symbol-table entry name, cleared: a map
// declared again under the same name starts from an empty record
Map *mapentry(const char *name) {
    StabEntry *s = stab(name, SYM_MAP, SYM_ENTER);
    Map *map = s->s_value.sv_map;
    if (map == nullptr) {
        map = xnew<Map>();
        s->s_value.sv_map = map;
        return map;
    }
    free(map->mp_name);
    free(map->mp_file);
    free(map->mp_app);
    free(map->mp_rebuild);
    *map = Map{};
    return map;
}

// map_parseargs - the argument parser of the dbm, stab and implicit
// classes: option words, the file name, and the rest for rebuilding
bool map_parseargs(Map *map, char *args) {
    map->mp_flags |= MAP_TRYNONUL | MAP_TRYNUL;

    // OPTIONS: words starting with "-".
    char *p = args;
    while (char *opt = nextmapoption(p)) {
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
    while (char *opt = nextmapoption(p))
        if (*opt == 'a')
            setapp(map, opt + 1);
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

// --- Opening the maps -------------------------------------------------------

// initmaps - open every declared map, or with rebuild rebuild the alias
// databases (pass 1 opens the other maps, pass 2 rebuilds)
void initmaps(bool rebuild, Envelope *e) {
    checkfd012("entering initmaps");
    CurEnv = e;
    if (rebuild) {
        stabapply(map_init, 1);
        stabapply(map_init, 2);
    } else {
        stabapply(map_init, 0);
    }
    checkfd012("exiting initmaps");
}

// map_init - open (pass 0, 1) or rebuild (pass 2) the map of a symbol entry;
// entries that are not declared maps are skipped
void map_init(StabEntry *s, int pass) {
    if (s->s_kind != SYM_MAP)
        return;
    Map *map = s->s_value.sv_map;
    if (map == nullptr || (map->mp_flags & MAP_DEFINED) == 0)
        return;
    const char *file = map->mp_file != nullptr ? map->mp_file : "NULL";
    if (tTd(38, 2))
        printf("map_init(%s:%s, %d)\n", map->mp_class->mc_name, file, pass);

    // PASS: alias databases that can be rebuilt are opened in pass 0 and
    // rebuilt in pass 2; every other map is opened in pass 0 or 1.
    bool rebuildable =
        (map->mp_flags & MAP_ALIAS) != 0 && (map->mp_class->mc_flags & MCL_REBUILD) != 0;
    if ((rebuildable && pass == 1) || (!rebuildable && pass == 2)) {
        if (tTd(38, 3))
            printf("\twrong pass\n");
        return;
    }

    if ((map->mp_flags & MAP_OPEN) != 0) {
        map->mp_class->mc_close(map);
        map->mp_flags &= ~(MAP_OPEN | MAP_WRITABLE);
    }

    if (pass == 2) {
        rebuildaliases(map, false);
        return;
    }
    if (map->mp_class->mc_open(map, O_RDONLY)) {
        if (tTd(38, 4))
            printf("\t%s:%s: valid\n", map->mp_class->mc_name, file);
        map->mp_flags |= MAP_OPEN;
    } else if (tTd(38, 4)) {
        printf("\t%s:%s: invalid: %s\n", map->mp_class->mc_name, file, errstring(errno));
    }
}

// --- Results ----------------------------------------------------------------

// rewritten - build the result of map_rewrite into out, or only count its
// length when out is null; returns the length without the final NUL
static size_t rewritten(Map *map, const char *s, size_t slen, char **av, char *out) {
    size_t n = 0;
    auto put = [&](const char *text, size_t len) {
        if (out != nullptr)
            memcpy(out + n, text, len);
        n += len;
    };

    if (av == nullptr) {
        put(s, slen);
    } else {
        int nav = 0;
        while (av[nav] != nullptr)
            nav++;
        const char *end = s + slen;
        for (const char *p = s; p < end && *p != '\0'; p++) {
            if (*p != '%' || p + 1 >= end || p[1] == '\0') {
                put(p, 1);  // a plain character, or a % at the end
                continue;
            }
            char c = *++p;
            if (c == '%') {
                put(p, 1);
            } else if (isdigit(static_cast<unsigned char>(c))) {
                int k = c - '0';
                if (k < nav)
                    put(av[k], strlen(av[k]));
            } else {
                put(p - 1, 2);
            }
        }
    }
    if (map->mp_app != nullptr)
        put(map->mp_app, strlen(map->mp_app));
    return n;
}

// map_rewrite - a lookup result: slen bytes of s with %n replaced by the
// arguments (when av is given) and the -a text appended; static storage
// valid until the next call
char *map_rewrite(Map *map, const char *s, size_t slen, char **av) {
    static char *buf = nullptr;
    static size_t bufsize = 0;

    if (tTd(39, 1)) {
        printf("map_rewrite(%.*s), av =", static_cast<int>(slen), s);
        if (av == nullptr) {
            printf(" (nullv)");
        } else {
            for (char **ap = av; *ap != nullptr; ap++)
                printf("\n\t%s", *ap);
        }
        printf("\n");
    }

    size_t need = rewritten(map, s, slen, av, nullptr);
    if (need + 1 > bufsize) {
        free(buf);
        bufsize = need + 1;
        buf = static_cast<char *>(xalloc(static_cast<long>(bufsize)));
    }
    rewritten(map, s, slen, av, buf);
    buf[need] = '\0';

    if (tTd(39, 1))
        printf("map_rewrite => %s\n", buf);
    return buf;
}

// --- The dbm class ----------------------------------------------------------

// ndbm_map_open - open the database of map; read-write mode creates it
// afresh under an exclusive lock.  An alias database opened for reading
// must first pass the alias wait.
bool ndbm_map_open(Map *map, int mode) {
    if (tTd(38, 2))
        printf("ndbm_map_open(%s, %d)\n", map->mp_file, mode);
    bool writing = (mode & O_ACCMODE) == O_RDWR;
    if (writing)
        mode |= O_CREAT | O_TRUNC;

    DBM *dbm = dbm_open(map->mp_file, mode, 0644);
    if (dbm == nullptr) {
        if ((map->mp_flags & MAP_OPTIONAL) == 0) {
            int saveerrno = errno;
            syserr("Cannot open DBM database %s", map->mp_file);
            errno = saveerrno;
        }
        return false;
    }
    // Through reads, not a mapping: a rebuild recreates the database in
    // place, and a reader of a mapping would fault (SIGBUS) on the pages
    // its truncation takes away.
    int mapped = 0;
    (void)gdbm_setopt(dbm->file, GDBM_SETMMAP, &mapped, sizeof mapped);
    map->mp_db = dbm;
    int fd = dbm_dirfno(dbm);
    if (writing && (map->mp_flags & MAP_LOCKED) == 0 &&
        lockfile(fd, map->mp_file, ".dir", LOCK_EX))
        map->mp_flags |= MAP_LOCKED;
    struct stat st;
    if (fstat(fd, &st) == 0)
        map->mp_mtime = st.st_mtime;

    // An alias database being rebuilt is waited for; the wait may reopen it.
    if (!writing && (map->mp_flags & MAP_ALIAS) != 0 && !aliaswait(map, ".pag", true)) {
        if (map->mp_db != nullptr)
            ndbm_map_close(map);
        return false;
    }
    return true;
}

// fetch - the value stored under len bytes of key, or a null datum
static datum fetch(Map *map, char *key, size_t len) {
    datum k;
    k.dptr = key;
    k.dsize = static_cast<int>(len);
    return dbm_fetch(static_cast<DBM *>(map->mp_db), k);
}

// ndbm_map_lookup - the value of name, tried without and with its NUL as
// the map allows; the first hit fixes the convention for the process
char *ndbm_map_lookup(Map *map, char *name, char **av, int *) {
    if (tTd(38, 20))
        printf("ndbm_map_lookup(%s)\n", name);

    // KEY: at most MAXMAPKEY characters, folded unless -f.
    char keybuf[MAXMAPKEY + 1];
    size_t len = strnlen(name, MAXMAPKEY);
    memcpy(keybuf, name, len);
    keybuf[len] = '\0';
    if ((map->mp_flags & MAP_KEEPCASE) == 0)
        makelower(keybuf);

    // FETCH, under a shared lock unless the map is locked already.
    int fd = dbm_dirfno(static_cast<DBM *>(map->mp_db));
    bool locked = (map->mp_flags & MAP_LOCKED) == 0 &&
                  lockfile(fd, map->mp_file, ".dir", LOCK_SH);
    datum val;
    val.dptr = nullptr;
    val.dsize = 0;
    if ((map->mp_flags & MAP_TRYNONUL) != 0) {
        val = fetch(map, keybuf, len);
        if (val.dptr != nullptr)
            map->mp_flags &= ~MAP_TRYNUL;
    }
    if (val.dptr == nullptr && (map->mp_flags & MAP_TRYNUL) != 0) {
        val = fetch(map, keybuf, len + 1);
        if (val.dptr != nullptr)
            map->mp_flags &= ~MAP_TRYNONUL;
    }
    if (locked)
        (void)lockfile(fd, map->mp_file, ".dir", LOCK_UN);
    if (val.dptr == nullptr)
        return nullptr;

    if ((map->mp_flags & MAP_MATCHONLY) != 0)
        return map_rewrite(map, name, strlen(name), nullptr);
    size_t vlen = val.dsize > 0 ? static_cast<size_t>(val.dsize) : 0;
    if (vlen > 0 && val.dptr[vlen - 1] == '\0')
        vlen--;  // a value stored with its NUL
    return map_rewrite(map, val.dptr, vlen, av);
}

// ndbm_map_store - store rhs under lhs, both with their NUL under -N; a
// duplicate replaces the old entry with a warning
void ndbm_map_store(Map *map, char *lhs, char *rhs) {
    if (tTd(38, 12))
        printf("ndbm_map_store(%s, %s)\n", lhs, rhs);
    size_t nul = (map->mp_flags & MAP_KEYNUL) != 0 ? 1 : 0;
    datum key;
    key.dptr = lhs;
    key.dsize = static_cast<int>(strlen(lhs) + nul);
    datum data;
    data.dptr = rhs;
    data.dsize = static_cast<int>(strlen(rhs) + nul);

    DBM *dbm = static_cast<DBM *>(map->mp_db);
    int stat = dbm_store(dbm, key, data, DBM_INSERT);
    if (stat > 0) {
        usrerr("050 Warning: duplicate alias name %s", lhs);
        stat = dbm_store(dbm, key, data, DBM_REPLACE);
    }
    if (stat != 0)
        syserr("readaliases: dbm put (%s)", lhs);
}

// ndbm_map_close - close the database; a database written is marked
// complete by its sentinel first
void ndbm_map_close(Map *map) {
    if (tTd(38, 9))
        printf("ndbm_map_close(%s, %x)\n", map->mp_file, static_cast<unsigned>(map->mp_flags));
    if ((map->mp_flags & MAP_WRITABLE) != 0) {
        char sentinel[] = "@";
        ndbm_map_store(map, sentinel, sentinel);
    }
    dbm_close(static_cast<DBM *>(map->mp_db));
    map->mp_db = nullptr;
    map->mp_flags &= ~MAP_LOCKED;  // the close released the lock
}

// --- The stab class ---------------------------------------------------------

// stab_map_open - load the text file of map into the symbol table as an
// alias file; writing is refused with ENODEV
bool stab_map_open(Map *map, int mode) {
    if (tTd(38, 2))
        printf("stab_map_open(%s)\n", map->mp_file);
    if ((mode & O_ACCMODE) != O_RDONLY) {
        errno = ENODEV;
        return false;
    }
    bool notregular = false;
    FILE *af = fopenregular(map->mp_file, O_RDONLY, &notregular);
    if (af == nullptr) {
        if (notregular)
            syserr("%s: not a regular file", map->mp_file);  // errno is 0
        return false;
    }
    readaliases(map, af, true);
    struct stat st;
    if (fstat(fileno(af), &st) == 0)
        map->mp_mtime = st.st_mtime;
    fclose(af);
    return true;
}

// stab_map_lookup - the value stored for name, as stored (no -a text, no
// argument substitution), or null
char *stab_map_lookup(Map *, char *name, char **, int *) {
    if (tTd(38, 20))
        printf("stab_lookup(%s)\n", name);
    StabEntry *s = stab(name, SYM_MAPVALUE, SYM_FIND);
    return s != nullptr ? s->s_value.sv_mapvalue : nullptr;
}

// stab_map_store - keep a copy of rhs under lhs, replacing an older value
void stab_map_store(Map *, char *lhs, char *rhs) {
    StabEntry *s = stab(lhs, SYM_MAPVALUE, SYM_ENTER);
    free(s->s_value.sv_mapvalue);
    s->s_value.sv_mapvalue = newstr(rhs);
}

// --- The implicit class -----------------------------------------------------

// impl_map_open - the dbm database of map when it opens, else its text file
// loaded into the symbol table; fails when the text file does not exist
bool impl_map_open(Map *map, int mode) {
    if (tTd(38, 2))
        printf("impl_map_open(%s, %d)\n", map->mp_file, mode);
    struct stat st;
    if (stat(map->mp_file, &st) < 0) {
        if (tTd(38, 3))
            printf("no map file\n");
        return false;
    }
    map->mp_flags |= MAP_IMPLDBM;
    if (ndbm_map_open(map, mode))
        return true;
    map->mp_flags &= ~MAP_IMPLDBM;
    if (Verbose)
        message("WARNING: cannot open alias database %s", map->mp_file);
    return stab_map_open(map, mode);
}

// impl_map_lookup - look name up where the map was opened
char *impl_map_lookup(Map *map, char *name, char **av, int *statp) {
    if (tTd(38, 20))
        printf("impl_map_lookup(%s)\n", name);
    if ((map->mp_flags & MAP_IMPLDBM) != 0)
        return ndbm_map_lookup(map, name, av, statp);
    return stab_map_lookup(map, name, av, statp);
}

// impl_map_store - store in the dbm database when it is open, and always in
// the symbol table
void impl_map_store(Map *map, char *lhs, char *rhs) {
    if ((map->mp_flags & MAP_IMPLDBM) != 0)
        ndbm_map_store(map, lhs, rhs);
    stab_map_store(map, lhs, rhs);
}

// impl_map_close - close the dbm database when it is open
void impl_map_close(Map *map) {
    if ((map->mp_flags & MAP_IMPLDBM) != 0) {
        ndbm_map_close(map);
        map->mp_flags &= ~MAP_IMPLDBM;
    }
}

// --- Null operations --------------------------------------------------------

// null_map_open - nothing to open; always succeeds
bool null_map_open(Map *, int) {
    return true;
}

// null_map_store - nothing to store
void null_map_store(Map *, char *, char *) {}

// null_map_close - nothing to close
void null_map_close(Map *) {}

// --- The host class ---------------------------------------------------------

// timeoutnote - the name-server time-out text for name as the envelope's
// error text, unless it has one
static void timeoutnote(const char *name) {
    if (CurEnv == nullptr || CurEnv->e_message != nullptr)
        return;
    char buf[MAXTIMEOUTNAME + sizeof ": Name server timeout"];  // the name fits shortened
    snprintf(buf, sizeof buf, "%s: Name server timeout", shortenstring(name, MAXTIMEOUTNAME));
    CurEnv->e_message = newstr(buf);
}

// hoststatus - the exit status of a failed resolver lookup
static int hoststatus(int herrno) {
    switch (herrno) {
    case HOST_NOT_FOUND:
        return EX_NOHOST;
    case TRY_AGAIN:
        return EX_TEMPFAIL;
    case NO_RECOVERY:
        return EX_SOFTWARE;
    default:
        return EX_UNAVAILABLE;
    }
}

// reverselookup - the host name of the address literal between the
// brackets of name (which holds both); sets *statp
static char *reverselookup(Map *map, const char *name, char **av, NsCacheEntry *hc, int *statp) {
    char addr[MAXNAME + 1];
    const char *close = strchr(name, ']');
    size_t len = static_cast<size_t>(close - name - 1);
    struct hostent *hp = nullptr;
    if (len < sizeof addr) {
        memcpy(addr, name + 1, len);
        addr[len] = '\0';
        struct in_addr in;
        in.s_addr = inet_addr(addr);
        hp = gethostbyaddr(&in, sizeof in, AF_INET);
    } else {
        h_errno = HOST_NOT_FOUND;  // too long to be an address
    }
    hc->hc_errno = static_cast<int16_t>(errno);
    hc->hc_herrno = static_cast<int16_t>(h_errno);
    hc->hc_flags |= HC_VALID;
    if (hp == nullptr) {
        *statp = EX_NOHOST;
        return nullptr;
    }
    *statp = EX_OK;
    return map_rewrite(map, hp->h_name, strlen(hp->h_name), av);
}

// canonhost - the canonical name of name through the resolver, into buf of
// size bufsize; false with h_errno set when it has none
static bool canonhost(const char *name, char *buf, size_t bufsize) {
    if (strlen(name) >= bufsize) {
        h_errno = HOST_NOT_FOUND;
        return false;
    }
    snprintf(buf, bufsize, "%s", name);
    return getcanonname(buf, static_cast<int>(bufsize), true);
}

// forwardlookup - the canonical name of name; sets *statp
static char *forwardlookup(Map *map, const char *name, char **av, NsCacheEntry *hc, int *statp) {
    if (tTd(9, 1))
        printf("host_map_lookup(%s) => ", name);
    hc->hc_flags |= HC_VALID;
    char hbuf[MAXCANONNAME + 1];
    if (canonhost(name, hbuf, sizeof hbuf)) {
        if (tTd(9, 1))
            printf("%s\n", hbuf);
        *statp = EX_OK;
        return map_rewrite(map, hbuf, strlen(hbuf), av);
    }

    // FAILURE: recorded, and a time-out reported.
    if (tTd(9, 1))
        printf("FAIL (%d)\n", h_errno);
    int herrno = h_errno;
    hc->hc_errno = static_cast<int16_t>(errno);
    hc->hc_herrno = static_cast<int16_t>(herrno);
    *statp = hoststatus(herrno);
    if (herrno == TRY_AGAIN && UseNameServer) {
        message("%s: Name server timeout", shortenstring(name, MAXTIMEOUTNAME));
        timeoutnote(name);
    }
    if (*statp != EX_TEMPFAIL || UseNameServer)
        return nullptr;

    // Without the name server a temporary failure asks the host database;
    // its answer leaves no resolver error behind (a cached one would be
    // given as the reason of later, unrelated deferrals).
    struct hostent *hp = gethostbyname(name);
    if (hp == nullptr) {
        *statp = EX_NOHOST;
        return nullptr;
    }
    errno = h_errno = 0;
    hc->hc_errno = hc->hc_herrno = 0;
    *statp = EX_OK;
    return map_rewrite(map, hp->h_name, strlen(hp->h_name), av);
}

// host_map_lookup - the canonical name of a host name, or the host name of
// an address literal "[a.b.c.d]"; every answer, failures included, is
// cached for the life of the process
char *host_map_lookup(Map *map, char *name, char **av, int *statp) {
    // CACHE: a recorded answer is given again with its status.
    StabEntry *s = stab(name, SYM_NSCACHE, SYM_FIND);
    NsCacheEntry *hc = s != nullptr ? s->s_value.sv_nscache : nullptr;
    if (hc != nullptr && (hc->hc_flags & HC_VALID) != 0) {
        if (tTd(9, 1))
            printf("host_map_lookup(%s) => CACHE %s\n", name,
                   hc->hc_result != nullptr ? hc->hc_result : "NULL");
        errno = hc->hc_errno;
        h_errno = hc->hc_herrno;
        *statp = hc->hc_status;
        if (*statp == EX_TEMPFAIL)
            timeoutnote(name);
        return hc->hc_result;
    }

    // LOOKUP: an address literal in reverse, a name forward.
    if (*name == '[' && strchr(name, ']') == nullptr)
        return nullptr;
    if (hc == nullptr) {
        s = stab(name, SYM_NSCACHE, SYM_ENTER);
        hc = xnew<NsCacheEntry>();
        s->s_value.sv_nscache = hc;
    }
    char *result = *name == '[' ? reverselookup(map, name, av, hc, statp)
                                : forwardlookup(map, name, av, hc, statp);

    // RECORD the answer.
    if (result != nullptr)
        hc->hc_result = newstr(result);
    hc->hc_status = static_cast<int16_t>(*statp);
    return result;
}

// --- The dequote class ------------------------------------------------------

// dequotescan - check that key is a quoted word without blanks and with
// balanced brackets and comments; with remove, drop its double quotes in
// place.  False when the key does not qualify.
static bool dequotescan(char *key, bool remove) {
    int cmntcnt = 0;
    int anglecnt = 0;
    int quotecnt = 0;
    int spacecnt = 0;
    bool quotemode = false;
    bool bslashmode = false;
    char *q = key;
    for (char *p = key; *p != '\0'; p++) {
        char c = *p;
        if (bslashmode) {
            bslashmode = false;
        } else if (c == '\\') {
            bslashmode = true;
        } else if (c == '(') {
            cmntcnt++;
        } else if (c == ')') {
            if (cmntcnt-- <= 0)
                return false;
        } else if (isspacechar(c)) {
            spacecnt++;
        } else if (cmntcnt == 0) {
            if (c == '"') {
                quotemode = !quotemode;
                quotecnt++;
                continue;  // dropped
            }
            if (c == '<') {
                anglecnt++;
            } else if (c == '>' && anglecnt-- <= 0) {
                return false;
            }
        }
        if (remove)
            *q++ = c;
    }
    if (anglecnt != 0 || cmntcnt != 0 || bslashmode || quotemode || quotecnt == 0 ||
        spacecnt != 0)
        return false;
    if (remove)
        *q = '\0';
    return true;
}

// dequote_map - the key without its double quotes (rewritten in place), or
// null when it is not a single quoted word
char *dequote_map(Map *, char *name, char **, int *) {
    if (!dequotescan(name, false))
        return nullptr;
    dequotescan(name, true);
    return name;
}
