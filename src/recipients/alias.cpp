// alias.cpp - aliases and forwarding: the alias databases declared by the
// alias-file option, the lookup and expansion of one alias with its list
// owner, the wait for a complete database and its rebuild from the text
// alias file, the reader of that file, and the search of a local user's
// forward files.
//
// Error policy: faults of the alias file and of the configuration are
// reported with syserr or usrerr (with "FILE: line N: " while the alias file
// is read) and reading goes on; nothing here ends the process.  aliaslookup
// returns the storage of the map's lookup, valid until the next lookup.
// rebuildaliases ignores SIGINT while it runs and restores the old handler;
// the reader acts on stop signals at every line.  Alias files must be
// regular files.
#include "recipients/alias.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sysexits.h>
#include <unistd.h>

#include "address/map.h"
#include "address/parseaddr.h"
#include "config/macro.h"
#include "config/stab.h"
#include "recipients/recipient.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

Map *AliasDB[MAXALIASDBS];
int NAliasDBs;

constexpr int ALIASBUFSIZE = 4096;    // one entry of the alias file, continuation lines included
constexpr int MAXFORWARDPATH = 1024;  // one expanded forward-file name, with its null
constexpr int MAXDBFILE = 1024;       // a database file name with its extension and null
constexpr int MAXALIASNAME = 24;      // "Alias%d" with any int index
constexpr unsigned FIRSTSLEEP = 2;    // first pause waiting for a complete database
constexpr unsigned MAXSLEEP = 60;     // longest pause waiting for a complete database

// queueid - the envelope's queue id, or "NOQUEUE" before one exists
static const char *queueid(Envelope *e) {
    return e != nullptr && e->e_queueid != nullptr ? e->e_queueid : "NOQUEUE";
}

// --- Declaring and looking up ---------------------------------------------

// newaliasmap - the cleared map of symbol entry "Alias<index>"; alias maps
// have no map name
static Map *newaliasmap(int index) {
    char name[MAXALIASNAME];
    snprintf(name, sizeof name, "Alias%d", index);  // index < MAXALIASDBS: always fits
    return mapentry(name);
}

// setalias - declare alias databases from the value of option A: a list of
// "class:arguments" or bare file names (implicit class), split at commas
void setalias(char *value) {
    if (tTd(27, 8))
        printf("setalias(%s)\n", value);

    char *p = value;
    for (;;) {
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        if (*p == '\0')
            break;
        if (NAliasDBs >= MAXALIASDBS) {
            errno = 0;  // a fault of the configuration, not of the system
            syserr("Too many alias databases defined, %d max", MAXALIASDBS);
            return;
        }
        Map *map = newaliasmap(NAliasDBs);
        AliasDB[NAliasDBs] = map;

        // CLASS: a name before ":", or the implicit class.
        char *q = p;
        while (*q != '\0' && !isblankchar(*q) && *q != ',' && *q != '/' && *q != ':')
            q++;
        const char *classname = "implicit";
        char *args = p;
        if (*q == ':') {
            *q++ = '\0';
            classname = p;
            args = q;
        } else {
            map->mp_flags = MAP_KEYNUL | MAP_OPTIONAL;
        }

        // ITEM: up to the next comma.
        p = strchr(args, ',');
        if (p != nullptr)
            *p++ = '\0';
        else
            p = args + strlen(args);

        StabEntry *cs = stab(classname, SYM_MAPCLASS, SYM_FIND);
        if (cs == nullptr) {
            if (tTd(27, 1))
                printf("Unknown alias class %s\n", classname);
            continue;
        }
        MapClass *mc = cs->s_value.sv_mapclass;
        if ((mc->mc_flags & MCL_ALIASOK) == 0) {
            errno = 0;
            syserr("setalias: map class %s can't handle aliases", classname);
            continue;
        }
        map->mp_class = mc;
        if (mc->mc_parse(map, args)) {
            map->mp_flags |= MAP_DEFINED | MAP_ALIAS;
            NAliasDBs++;
        }
    }
}

// aliaslookup - the value of name in the first open alias database that
// has it, or null
char *aliaslookup(char *name, Envelope *) {
    for (int i = 0; i < NAliasDBs; i++) {
        Map *map = AliasDB[i];
        if ((map->mp_flags & MAP_OPEN) == 0)
            continue;
        int status = 0;
        char *p = map->mp_class->mc_lookup(map, name, nullptr, &status);
        if (p != nullptr)
            return p;
    }
    return nullptr;
}

// --- Expanding one alias --------------------------------------------------

static bool waitforsentinel(Map *map, bool opened, bool *timedout);

// hassentinel - true when the database of map holds its sentinel "@", which
// the close of a rebuild stores last
static bool hassentinel(Map *map) {
    char sentinel[] = "@";
    int status = 0;
    return map->mp_class->mc_lookup(map, sentinel, nullptr, &status) != nullptr;
}

// incompletealiasdb - the first open alias database that lacks its sentinel
// (it is being rebuilt) after waiting for it as long as option a allows;
// null when every database is complete, so that a name none of them holds
// is no alias
static Map *incompletealiasdb() {
    for (int i = 0; i < NAliasDBs; i++) {
        Map *map = AliasDB[i];
        if ((map->mp_flags & (MAP_OPEN | MAP_SENTINEL)) != (MAP_OPEN | MAP_SENTINEL) ||
            hassentinel(map))
            continue;
        bool timedout = (map->mp_flags & MAP_WAITED) != 0;
        bool opened = true;
        if (SafeAlias > 0 && !timedout) {
            // The reopens of the wait must not wait once more.
            map->mp_flags |= MAP_INWAIT;
            opened = waitforsentinel(map, true, &timedout);
            map->mp_flags &= ~MAP_INWAIT;
        }
        if (!opened)
            map->mp_flags &= ~MAP_OPEN;
        else if (SafeAlias > 0 && !timedout)
            continue;
        if (timedout)
            map->mp_flags |= MAP_WAITED;
        return map;
    }
    return nullptr;
}

// deferalias - a that cannot be looked up while an alias database is being
// rebuilt: deferred, never taken for a name that is no alias
static void deferalias(Address *a, Map *map, Envelope *e) {
    if (LogLevel > 2)
        syslog(LOG_INFO, "%s: alias database %s is being rebuilt: %s deferred", queueid(e),
               map->mp_file, denlstring(a->ad_paddr, true, true));
    message("alias database %s is being rebuilt: message queued", map->mp_file);
    a->ad_flags |= QDEFERRED;
    if (ExitStat == EX_OK)
        ExitStat = EX_TEMPFAIL;
}

// setowner - look up the owner list of a and record it in ad_owner
static void setowner(Address *a, Envelope *e) {
    char key[MAXNAME + sizeof "owner-"];
    const char *user = strncmp(a->ad_user, "owner-", strlen("owner-")) == 0 ? "owner" : a->ad_user;
    int n = snprintf(key, sizeof key, "owner-%s", user);
    if (n < 0 || n >= static_cast<int>(sizeof key))
        return;  // longer than any name a list can have
    if (a->ad_mailer == nullptr || !bitnset('u', a->ad_mailer->md_flags))
        makelower(key);

    char *value = aliaslookup(key, e);
    if (value == nullptr)
        return;
    a->ad_owner = newstr(strpbrk(value, ",:/|\"") != nullptr ? key : value);
    if (e->e_transcript != nullptr) {
        fprintf(e->e_transcript, "Message delivered to mailing list %s\n", a->ad_paddr);
        e->e_flags |= EV_RECEIPT;
    }
}

// alias - expand a local address through the alias databases: its members
// become recipients, and it is no longer delivered to unless it is a member
// of its own list
void alias(Address *a, Address **sendq, Envelope *e) {
    if (tTd(27, 1))
        printf("alias(%s)\n", a->ad_paddr);
    if ((a->ad_flags & (QDONTSEND | QFAILED | QCHECKED)) != 0 || NoAlias)
        return;

    // LOOKUP: the user part is the key; the value is kept while it expands.
    e->e_curaddr = a->ad_paddr;
    char *found = aliaslookup(a->ad_user, e);
    if (found == nullptr) {
        // Only a complete database can tell that the name is no alias.
        if (Map *busy = incompletealiasdb(); busy != nullptr) {
            deferalias(a, busy, e);
            return;
        }
        found = aliaslookup(a->ad_user, e);  // a database completed while waited for
        if (found == nullptr)
            return;
    }
    char *value = newstr(found);
    if (tTd(27, 1))
        printf("%s (%s, %s) aliased to %s\n", a->ad_paddr, a->ad_host, a->ad_user, value);
    if ((e->e_flags & EV_VERIFYONLY) != 0) {
        a->ad_flags |= QCHECKED;
        e->e_rcptcount++;
        free(value);
        return;
    }
    message("aliased to %s", value);
    if (LogLevel > 9) {
        char *paddr = newstr(denlstring(a->ad_paddr, true, true));
        syslog(LOG_INFO, "%s: alias %s => %s", queueid(e), paddr, denlstring(value, true, true));
        free(paddr);
    }

    // EXPANSION: the members, one level deeper.
    a->ad_flags &= ~QSELFMEMBER;
    AliasLevel++;
    sendtolist(value, a, sendq, e);
    AliasLevel--;
    if ((a->ad_flags & QSELFMEMBER) == 0) {
        if (tTd(27, 5)) {
            printf("alias: QDONTSEND ");
            printaddr(a, false);
        }
        a->ad_flags |= QDONTSEND;
    }
    free(value);

    setowner(a, e);
}

// --- Waiting for and rebuilding a database --------------------------------

// waitforsentinel - close, sleep and reopen the map until its sentinel
// appears; sets *timedout when SafeAlias passes first.  Returns whether
// the map is open.
static bool waitforsentinel(Map *map, bool opened, bool *timedout) {
    time_t start = curtime();
    unsigned sleeptime = FIRSTSLEEP;
    char sentinel[] = "@";
    while (opened) {
        int status = 0;
        if (map->mp_class->mc_lookup(map, sentinel, nullptr, &status) != nullptr)
            break;
        if (curtime() - start > SafeAlias) {
            *timedout = true;
            break;
        }
        if (tTd(27, 2))
            printf("aliaswait: sleeping for %u seconds\n", sleeptime);
        map->mp_class->mc_close(map);
        sleep(sleeptime);
        sleeptime = sleeptime * 2 > MAXSLEEP ? MAXSLEEP : sleeptime * 2;
        opened = map->mp_class->mc_open(map, O_RDONLY);
    }
    return opened;
}

// aliaswait - wait for a complete database, rebuild it when out of date;
// returns whether the map is open
bool aliaswait(Map *map, const char *ext, bool opened) {
    if (tTd(27, 3))
        printf("aliaswait(%s:%s)\n", map->mp_class->mc_name, map->mp_file);
    if ((map->mp_flags & MAP_INWAIT) != 0)
        return opened;
    map->mp_flags |= MAP_INWAIT | MAP_SENTINEL;

    // COMPLETE: a database being rebuilt lacks its sentinel.
    bool timedout = false;
    if (SafeAlias > 0)
        opened = waitforsentinel(map, opened, &timedout);
    if (timedout)
        map->mp_flags |= MAP_WAITED;

    // UP TO DATE: the database against its alias file.
    struct stat stb;
    char dbfile[MAXDBFILE];
    int n = map->mp_file == nullptr ? -1
                                    : snprintf(dbfile, sizeof dbfile, "%s%s", map->mp_file, ext);
    if ((map->mp_class->mc_flags & MCL_REBUILD) == 0) {
        if (tTd(27, 3))
            printf("aliaswait: not rebuildable\n");
    } else if (n < 0 || n >= static_cast<int>(sizeof dbfile) || stat(map->mp_file, &stb) < 0) {
        if (tTd(27, 3))
            printf("aliaswait: no source file\n");
    } else {
        struct stat dbst;
        bool exists = stat(dbfile, &dbst) == 0;
        if (!exists || dbst.st_mtime < stb.st_mtime || timedout) {
            uid_t owner = exists ? dbst.st_uid : stb.st_uid;
            if (AutoRebuild && geteuid() == owner) {
                message("auto-rebuilding alias database %s", dbfile);
                if (opened)
                    map->mp_class->mc_close(map);
                rebuildaliases(map, true);
                opened = map->mp_class->mc_open(map, O_RDONLY);
            } else {
                if (LogLevel > 3)
                    syslog(LOG_INFO, "alias database %s out of date", dbfile);
                message("Warning: alias database %s out of date", dbfile);
            }
        }
    }

    map->mp_flags &= ~MAP_INWAIT;
    return opened;
}

// openaliasfile - the alias file of map opened for the rebuild; *unlocked
// set when it could only be opened for reading.  Null when it cannot be
// opened (reported unless automatic).
static FILE *openaliasfile(Map *map, bool automatic, bool *unlocked) {
    bool notregular = false;
    FILE *af = fopenregular(map->mp_file, O_RDWR, &notregular);
    if (af != nullptr)
        return af;
    int saveerrno = errno;
    if ((saveerrno == EACCES || saveerrno == EROFS) && !automatic) {
        af = fopenregular(map->mp_file, O_RDONLY, &notregular);
        if (af != nullptr) {
            *unlocked = true;
            message("warning: cannot lock %s: %s", map->mp_file, errstring(saveerrno));
            return af;
        }
        saveerrno = errno;
    }
    if (notregular) {
        syserr("%s: not a regular file", map->mp_file);  // errno is 0
        return nullptr;
    }
    if (tTd(27, 1))
        printf("Can't open %s: %s\n", map->mp_file, errstring(saveerrno));
    if (!automatic) {
        errno = 0;  // the error text is part of the report
        syserr("newaliases: cannot open %s: %s", map->mp_file, errstring(saveerrno));
    }
    errno = 0;
    return nullptr;
}

// rebuildaliases - rebuild the database of map from its alias file, under
// an exclusive lock of that file
void rebuildaliases(Map *map, bool automatic) {
    if ((map->mp_class->mc_flags & MCL_REBUILD) == 0)
        return;

    // LOCK: one rebuild at a time; a second one waits for the first.
    bool unlocked = false;
    FILE *af = openaliasfile(map, automatic, &unlocked);
    if (af == nullptr)
        return;
    if (!unlocked && !lockfile(fileno(af), map->mp_file, nullptr, LOCK_EX | LOCK_NB)) {
        message("Alias file %s is already being rebuilt", map->mp_file);
        if (OpMode != 'i')
            (void)lockfile(fileno(af), map->mp_file, nullptr, LOCK_EX);
        fclose(af);
        errno = 0;
        return;
    }
    void (*oldsigint)(int) = setsignal(SIGINT, SIG_IGN);

    // FILL: the class creates the database afresh.
    if (map->mp_class->mc_open(map, O_RDWR)) {
        if (LogLevel > 7)
            syslog(LOG_NOTICE, "alias database %s %srebuilt by %s", map->mp_file,
                   automatic ? "auto" : "", username());
        map->mp_flags |= MAP_OPEN | MAP_WRITABLE;
        readaliases(map, af, automatic);
    } else {
        if (tTd(27, 1))
            printf("Can't create database for %s: %s\n", map->mp_file, errstring(errno));
        if (!automatic)
            syserr("Cannot create database for alias file %s", map->mp_file);
    }

    // CLOSE: the close of a writable map stores the sentinel.
    fclose(af);
    if ((map->mp_flags & MAP_OPEN) != 0) {
        map->mp_class->mc_close(map);
        map->mp_flags &= ~(MAP_OPEN | MAP_WRITABLE);
    }
    setsignal(SIGINT, oldsigint);
}

// --- Reading an alias file ------------------------------------------------

// readline - read one line into buf (size at least 1) without its newline,
// counting it; false at the end of the file.  A line that does not fit is
// cut: *cut is set and the rest of it skipped.
static bool readline(char *buf, int size, FILE *af, bool *cut) {
    *cut = false;
    int c = getc(af);
    if (c == EOF)
        return false;
    LineNumber++;
    int n = 0;
    for (; c != EOF && c != '\n'; c = getc(af)) {
        if (n < size - 1)
            buf[n++] = static_cast<char>(c);
        else
            *cut = true;
    }
    buf[n] = '\0';
    return true;
}

// nextiscontinuation - true when the next line of af starts with a blank or tab
static bool nextiscontinuation(FILE *af) {
    int c = getc(af);
    if (c != EOF)
        ungetc(c, af);
    return c == ' ' || c == '\t';
}

// checkaddresses - report every address of one segment of a value that
// does not resolve
static void checkaddresses(char *value) {
    char *p = value;
    for (;;) {
        while (isspace(static_cast<unsigned char>(*p)) || *p == ',')
            p++;
        if (*p == '\0')
            return;
        Address bl{};
        const char *delim = nullptr;
        Address *a = parseaddr(p, &bl, PA_COPYPARTS, ',', &delim, CurEnv);
        size_t len = delim != nullptr && delim > p ? static_cast<size_t>(delim - p) : strlen(p);
        if (a == nullptr || (a->ad_flags & QFAILED) != 0) {
            len = strcspn(p, ",");  // where the scan of a bad address stops says little
            CurEnv->e_curaddr = nullptr;  // the address is part of the text
            usrerr("553 %.*s... bad address", static_cast<int>(len), p);
        }
        if (a != nullptr) {
            free(bl.ad_user);
            free(bl.ad_host);
        }
        p += len;
        if (*p == '\0')
            return;
        p++;
    }
}

// Counters of one alias file.
struct AliasCounts {
    int naliases;  // entries stored
    int bytes;     // key and value lengths
    int longest;   // longest value
};

// freeparts - release the copies a resolution with PA_COPYPARTS and
// PA_COPYTEXT made
static void freeparts(Address *a) {
    if (a->ad_user != a->ad_paddr)
        free(a->ad_user);
    free(a->ad_paddr);
    free(a->ad_host);
}

// readentry - the rest of an entry whose first line is in line: the name
// parsed, the continuation lines appended, the pair stored
static void readentry(Map *map, char *line, FILE *af, bool firstcut, AliasCounts *counts) {
    // NAME: an address resolving to the local mailer, up to the colon.
    char *colon = strchr(line, ':');
    if (colon == nullptr) {
        errno = 0;
        syserr("554 missing colon");
        return;
    }
    Address al{};
    const char *stop = nullptr;
    if (parseaddr(line, &al, PA_COPYPARTS | PA_COPYTEXT, ':', &stop, CurEnv) == nullptr) {
        errno = 0;
        syserr("554 %.40s... illegal alias name", line);
        return;
    }
    if (al.ad_user == nullptr || *al.ad_user == '\0') {  // no key to store it under
        errno = 0;
        syserr("554 %.40s... illegal alias name", line);
        freeparts(&al);
        CurEnv->e_curaddr = nullptr;
        return;
    }
    if (*stop != ':') {  // the colon found was quoted
        errno = 0;
        syserr("554 missing colon");
        freeparts(&al);
        CurEnv->e_curaddr = nullptr;
        return;
    }

    // VALUE: after the colon and its blanks, with the continuation lines.
    char *value = line + (stop - line) + 1;
    while (isblankchar(*value))
        value++;
    bool cut = firstcut;
    if (CheckAliases)
        checkaddresses(value);
    while (!cut && nextiscontinuation(af)) {
        char *end = value + strlen(value);
        if (!readline(end, static_cast<int>(line + ALIASBUFSIZE - end), af, &cut))
            break;
        if (CheckAliases)
            checkaddresses(end);
    }
    if (cut) {
        CurEnv->e_curaddr = nullptr;
        usrerr("554 alias too long");
        dropcutaddress(value);
    }

    // STORE: the folded user part as the key.
    if (cut && *value == '\0') {
        // nothing but the cut address: the entry is refused
    } else if (al.ad_mailer != LocalMailer) {
        errno = 0;
        syserr("554 %s... cannot alias non-local names", al.ad_paddr);
    } else {
        if (!bitnset('u', LocalMailer->md_flags))
            makelower(al.ad_user);
        map->mp_class->mc_store(map, al.ad_user, value);
        int vlen = static_cast<int>(strlen(value));  // both within one entry
        int klen = static_cast<int>(strlen(al.ad_user));
        counts->naliases++;
        counts->bytes =
            counts->bytes > INT_MAX - klen - vlen ? INT_MAX : counts->bytes + klen + vlen;
        if (vlen > counts->longest)
            counts->longest = vlen;
    }
    freeparts(&al);
    CurEnv->e_curaddr = nullptr;  // it was the copy just freed
}

// readaliases - read an alias file into map through its store operation
void readaliases(Map *map, FILE *af, bool automatic) {
    FileName = map->mp_file;
    LineNumber = 0;
    AliasCounts counts{};
    bool skipping = false;  // in a run of misplaced continuation lines
    char line[ALIASBUFSIZE];
    bool cut;
    while (readline(line, sizeof line, af, &cut)) {
        checkstop();
        switch (line[0]) {
        case '#':
        case '\0':
            skipping = false;
            continue;
        case ' ':
        case '\t':
            if (!skipping) {
                errno = 0;
                syserr("554 Non-continuation line starts with space");
            }
            skipping = true;
            continue;
        default:
            skipping = false;
            readentry(map, line, af, cut, &counts);
            break;
        }
    }

    CurEnv->e_curaddr = nullptr;
    FileName = nullptr;
    if (Verbose || !automatic)
        message("%s: %d aliases, longest %d bytes, %d bytes total", map->mp_file,
                counts.naliases, counts.longest, counts.bytes);
    if (LogLevel > 7)
        syslog(LOG_INFO, "%s: %d aliases, longest %d bytes, %d bytes total", map->mp_file,
               counts.naliases, counts.longest, counts.bytes);
}

// --- Forward files ----------------------------------------------------------

// forward - search the forward files of a local user: the first one that
// can be read gives the user's recipients; a transient error defers the user
void forward(Address *user, Address **sendq, Envelope *e) {
    if (tTd(27, 1))
        printf("forward(%s)\n", user->ad_paddr);
    if (user->ad_mailer != LocalMailer || (user->ad_flags & QFAILED) != 0)
        return;
    if (user->ad_home == nullptr) {
        errno = 0;
        syserr("554 forward: no home");
        user->ad_home = newstr("/nosuchdirectory");
    }

    define('z', user->ad_home, e);
    define('u', user->ad_user, e);
    define('h', user->ad_host, e);
    if (ForwardPath == nullptr)
        ForwardPath = newstr("\x81" "z/.forward");  // $z/.forward

    // A private copy: the include below may come back here for other users.
    char *path = newstr(ForwardPath);
    char *next = path;
    while (next != nullptr) {
        char *entry = next;
        next = strchr(entry, ':');
        if (next != nullptr)
            *next++ = '\0';

        char buf[MAXFORWARDPATH];
        expand(entry, buf, sizeof buf, e);
        if (strlen(buf) >= sizeof buf - 1)
            continue;  // possibly cut: never a file of this user
        if (tTd(27, 3))
            printf("forward: trying %s\n", buf);
        int err = include(buf, true, user, sendq, e);
        if (err == 0)
            break;
        if (err == ERR_NOTREGULAR) {
            // skipped like a file that cannot be read, and said so
            if (LogLevel > 2)
                syslog(LOG_NOTICE, "%s: forward %s: not a regular file", queueid(e),
                       denlstring(buf, true, true));
            message("%s: not a regular file", buf);
            continue;
        }
        if (transienterror(err)) {
            if (tTd(27, 2))
                printf("forward: transient error on %s\n", buf);
            if (LogLevel > 2)
                syslog(LOG_ERR, "%s: forward %s: transient error: %s", queueid(e),
                       denlstring(buf, true, true), errstring(err));
            message("%s: %s: message queued", buf, errstring(err));
            user->ad_flags |= QDEFERRED;
            break;
        }
    }
    free(path);
}
