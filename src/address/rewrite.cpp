// rewrite.cpp - the backtracking rewriting engine that applies a ruleset to
// a token vector: matching a left-hand side with its wildcards and classes,
// building the replacement with its ruleset calls and map lookups.
//
// Error policy: faults of the configuration and overrun limits are reported
// with syserr and the engine returns a sysexits status.  One rewrite from
// outside has a budget of calls, applications and matching steps that its
// nested calls share; when it is spent, or the nesting limit is reached,
// the whole rewrite is abandoned with EX_CONFIG.  The engine's only
// allocations are the copies of map-result tokens, which are kept for the
// life of the process.  The loops of the engine and the matcher act on a
// pending stop signal (checkstop).

#include "address/parseaddr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sysexits.h>

#include "address/map.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "runtime/clock.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// --- Matching a left-hand side --------------------------------------------

// One wildcard operator matched so far.
struct MatchEntry {
    int me_first;    // first matched workspace token
    int me_last;     // last matched token; me_first - 1 for an empty match
    int me_pattern;  // the operator's position in the left-hand side
};

// The state of one match of a left-hand side against the workspace.
struct MatchState {
    char **ms_pvp;                  // the workspace
    char **ms_lhs;                  // the pattern
    Envelope *ms_env;               // macro values for $&x
    MatchEntry ms_list[MAXMATCH];   // the match list
    int ms_count;                   // entries in use
    int ms_ap;                      // workspace position
    int ms_rp;                      // pattern position
    long ms_steps;                  // matching steps left to the rewrite
    long ms_nextcheck;              // below it, look for a stop signal (0: budget spent)
};

constexpr long STOPCHECKSTEPS = 1024;  // matching steps between two checkstop calls

// The outcome of one matching step.
enum class MatchStep { Done, Next, Fail };

// The outcome of matching a whole left-hand side.
enum class MatchResult { Match, NoMatch, TooComplex };

// tracestep - print a matching step: pattern token and workspace token
static void tracestep(const char *what, const char *rp, const char *ap) {
    printf("%s", what);
    xputs(rp);
    printf(", ap=");
    xputs(ap);
    printf("\n");
}


// nextround - act on a pending stop signal and set the next check; false
// when the matching budget is used up
static bool nextround(MatchState &ms) {
    checkstop();
    if (ms.ms_steps < 0)
        return false;
    ms.ms_nextcheck = ms.ms_steps > STOPCHECKSTEPS ? ms.ms_steps - STOPCHECKSTEPS : 0;
    return true;
}

// spend - take n steps from the matching budget, every STOPCHECKSTEPS steps
// with a look for a stop signal; false when the budget is used up
static bool spend(MatchState &ms, long n) {
    ms.ms_steps -= n;
    return ms.ms_steps >= ms.ms_nextcheck || nextround(ms);
}

// pushmatch - record an entry for the operator at the pattern position
static void pushmatch(MatchState &ms, int first, int last) {
    ms.ms_list[ms.ms_count++] = MatchEntry{first, last, ms.ms_rp};
}

// extendclass - grow the newest entry, a $=x, one token at a time until the
// phrase it covers is a member of the class; false when the workspace or
// the matching budget runs out
static bool extendclass(MatchState &ms) {
    MatchEntry &m = ms.ms_list[ms.ms_count - 1];
    const char *rp = ms.ms_lhs[m.me_pattern];
    char phrase[MAXLINE];
    while (ms.ms_pvp[m.me_last + 1] != nullptr) {
        m.me_last++;
        if (!spend(ms, m.me_last - m.me_first + 1))  // joining costs a step a token
            return false;
        cataddr(&ms.ms_pvp[m.me_first], &ms.ms_pvp[m.me_last], phrase, sizeof phrase, '\0');
        if (tTd(21, 36))
            tracestep("EXTEND  rp=", rp, phrase);
        if (wordinclass(phrase, rp[1])) {
            if (tTd(21, 36))
                printf("CLMATCH\n");
            ms.ms_ap = m.me_last + 1;
            ms.ms_rp = m.me_pattern + 1;
            return true;
        }
    }
    return false;
}

// matchmacro - match $&x: the workspace tokens must spell the macro's value
static MatchStep matchmacro(MatchState &ms, int name) {
    const char *v = macvalue(name, ms.ms_env);
    if (tTd(21, 2))
        printf("rewrite: LHS $&%c => \"%s\"\n", name, v != nullptr ? v : "(NULL)");
    if (v != nullptr) {
        while (*v != '\0') {
            const char *ap = ms.ms_pvp[ms.ms_ap];
            if (ap == nullptr)
                return MatchStep::Fail;
            size_t len = strlen(ap);
            if (strncasecmp(ap, v, len) != 0)
                return MatchStep::Fail;
            v += len;
            ms.ms_ap++;
        }
    }
    ms.ms_rp++;
    return MatchStep::Next;
}

// matchstep - match the pattern token at the pattern position
static MatchStep matchstep(MatchState &ms) {
    const char *rp = ms.ms_lhs[ms.ms_rp];
    const char *ap = ms.ms_pvp[ms.ms_ap];
    if (rp == nullptr)
        return ap == nullptr ? MatchStep::Done : MatchStep::Fail;
    if (tTd(21, 35))
        tracestep("ADVANCE rp=", rp, ap);
    const unsigned char op = static_cast<unsigned char>(*rp);
    if (ap == nullptr && op != META_STAR && op != META_HOST)
        return MatchStep::Fail;

    switch (op) {
    case META_STAR:
        pushmatch(ms, ms.ms_ap, ms.ms_ap - 1);
        ms.ms_rp++;
        return MatchStep::Next;

    case META_PLUS:
    case META_MINUS:
        pushmatch(ms, ms.ms_ap, ms.ms_ap);
        ms.ms_ap++;
        ms.ms_rp++;
        return MatchStep::Next;

    case META_CLASS:
        pushmatch(ms, ms.ms_ap, ms.ms_ap - 1);
        return extendclass(ms) ? MatchStep::Next : MatchStep::Fail;

    case META_NCLASS:
        if (wordinclass(ap, rp[1]))
            return MatchStep::Fail;
        pushmatch(ms, ms.ms_ap, ms.ms_ap);
        ms.ms_ap++;
        ms.ms_rp++;
        return MatchStep::Next;

    case META_DEFER:
        return matchmacro(ms, rp[1]);

    case META_HOST:
        ms.ms_rp++;
        return MatchStep::Next;

    default:
        if (strcasecmp(rp, ap) != 0)
            return MatchStep::Fail;
        ms.ms_ap++;
        ms.ms_rp++;
        return MatchStep::Next;
    }
}

// backup - take entries off the match list until one can cover one more
// token, and resume after it; false when the list runs empty or the
// matching budget runs out.  Taking entries off is not counted: it takes
// off at most MAXMATCH of them after each failed step.
static bool backup(MatchState &ms) {
    while (ms.ms_count > 0) {
        MatchEntry &m = ms.ms_list[--ms.ms_count];
        ms.ms_ap = m.me_last + 1;
        ms.ms_rp = m.me_pattern;
        const char *ap = ms.ms_pvp[ms.ms_ap];
        if (ap == nullptr)
            continue;
        const char *rp = ms.ms_lhs[ms.ms_rp];
        if (tTd(21, 36))
            tracestep("BACKUP  rp=", rp, ap);

        switch (static_cast<unsigned char>(*rp)) {
        case META_STAR:
        case META_PLUS:
            m.me_last = ms.ms_ap;
            ms.ms_count++;
            ms.ms_ap++;
            ms.ms_rp++;
            return true;

        case META_CLASS:
            ms.ms_count++;
            if (extendclass(ms))
                return true;
            ms.ms_count--;
            break;

        default:  // $- and $~x cover exactly one token
            break;
        }
    }
    return false;
}

// matchsteps - match the workspace against the pattern from the start.
// Each step forward advances the pattern position by one, so the steps from
// one resumption to the failure that ends them are counted at the next
// resumption; the steps that end in a match or a final failure are at most
// the length of the pattern, and only once per attempt.
static MatchResult matchsteps(MatchState &ms) {
    int resumed = 0;  // the pattern position matching last resumed from
    for (;;) {
        switch (matchstep(ms)) {
        case MatchStep::Done:
            return MatchResult::Match;
        case MatchStep::Next:
            break;
        case MatchStep::Fail: {
            const int failed = ms.ms_rp;
            if (!backup(ms))
                return ms.ms_steps < 0 ? MatchResult::TooComplex : MatchResult::NoMatch;
            if (!spend(ms, failed - resumed + 1))
                return MatchResult::TooComplex;
            resumed = ms.ms_rp;
            break;
        }
        }
    }
}

// matchrule - match the whole workspace against lhs, leaving the match list
// in ms; the steps are taken from *steps, and TooComplex tells that they ran
// out.  A left-hand side with more wildcards than the match list holds
// never matches (the rule reader refuses such rules).
static MatchResult matchrule(MatchState &ms, char **pvp, char **lhs, Envelope *e, long *steps) {
    if (countwildcards(lhs) > MAXMATCH)
        return MatchResult::NoMatch;
    ms.ms_pvp = pvp;
    ms.ms_lhs = lhs;
    ms.ms_env = e;
    ms.ms_count = 0;
    ms.ms_ap = 0;
    ms.ms_rp = 0;
    ms.ms_steps = *steps;
    ms.ms_nextcheck = *steps > STOPCHECKSTEPS ? *steps - STOPCHECKSTEPS : 0;
    MatchResult result = matchsteps(ms);
    *steps = ms.ms_steps;
    return result;
}

// --- Building the replacement ---------------------------------------------

// TokenPool - storage for the copies of map-result tokens.  Blocks are
// chained from TokenPools and never freed: a workspace may hold the copies
// for as long as its caller wants.
constexpr int TOKENPOOLSIZE = 4096;  // bytes of one block
struct TokenPool {
    TokenPool *tp_next;  // the block filled before this one
    int tp_used;         // bytes handed out
    char tp_text[TOKENPOOLSIZE];
};
static TokenPool *TokenPools;  // the block being filled

// pooltoken - a copy of a token (at most MAXTOKENLEN characters) in the pool
static char *pooltoken(const char *tok) {
    int len = static_cast<int>(strlen(tok)) + 1;
    if (TokenPools == nullptr || TOKENPOOLSIZE - TokenPools->tp_used < len) {
        auto *tp = xnew<TokenPool>();
        tp->tp_next = TokenPools;
        TokenPools = tp;
    }
    char *p = TokenPools->tp_text + TokenPools->tp_used;
    memcpy(p, tok, static_cast<size_t>(len));
    TokenPools->tp_used += len;
    return p;
}

// addtoken - append tok to the expansion of n tokens; false (and reported)
// when the expansion is full
static bool addtoken(char **npvp, int &n, char *tok) {
    if (n >= MAXATOM) {
        errno = 0;  // a fault of the configuration, not of the system
        syserr("554 rewrite: expansion too long");
        return false;
    }
    npvp[n++] = tok;
    return true;
}

// expandrhs - build the replacement from rvp into npvp; returns 0 or the
// status of a failure
static int expandrhs(char **rvp, const MatchState &ms, int ruleset, char **npvp, Envelope *e) {
    char **pvp = ms.ms_pvp;
    int n = 0;
    for (; *rvp != nullptr; rvp++) {
        const char *rp = *rvp;
        switch (static_cast<unsigned char>(*rp)) {
        case META_REPL: {
            int which = rp[1] - '1';
            if (which < 0 || which >= ms.ms_count) {
                errno = 0;  // a fault of the configuration, not of the system
                syserr("554 rewrite: ruleset %d: replacement $%c out of bounds", ruleset, rp[1]);
                return EX_CONFIG;
            }
            const MatchEntry &m = ms.ms_list[which];
            if (tTd(21, 15))
                printf("$%c:", rp[1]);
            for (int i = m.me_first; i <= m.me_last; i++) {
                if (tTd(21, 15)) {
                    auto addr = ptrvalue(pvp[i]);
                    printf(" %lx=\"", addr);
                    printf("%s\"", pvp[i]);
                }
                if (!addtoken(npvp, n, pvp[i]))
                    return EX_DATAERR;
            }
            if (tTd(21, 15))
                printf("\n");
            break;
        }

        case META_DEFER: {
            const char *v = macvalue(rp[1], e);
            if (tTd(21, 2))
                printf("rewrite: RHS $&%c => \"%s\"\n", rp[1], v != nullptr ? v : "(NULL)");
            if (v != nullptr && !addtoken(npvp, n, const_cast<char *>(v)))
                return EX_DATAERR;
            break;
        }

        default:
            if (!addtoken(npvp, n, *rvp))
                return EX_DATAERR;
            break;
        }
    }
    npvp[n] = nullptr;
    return EX_OK;
}

// A run of expansion tokens, first up to (not including) end.
struct TokenRange {
    int tr_first;
    int tr_end;
};

// jointokens - join the tokens of a range into buf (empty for an empty range)
static void jointokens(char **npvp, TokenRange r, char *buf, int size) {
    if (r.tr_first >= r.tr_end)
        buf[0] = '\0';
    else
        cataddr(&npvp[r.tr_first], &npvp[r.tr_end - 1], buf, size, '\0');
}

// dolookup - evaluate the first $[ $] or $( $) construct of the expansion in
// place; a temporary failure of the map makes *rstat EX_TEMPFAIL.  Returns 0,
// or EX_DATAERR when the result cannot be tokenized or does not fit.
static int dolookup(char **npvp, int *rstat) {
    // Find the construct and its map.
    int begin = 0;
    while (npvp[begin] != nullptr && static_cast<unsigned char>(*npvp[begin]) != META_HOSTBEGIN &&
           static_cast<unsigned char>(*npvp[begin]) != META_LOOKUPBEGIN)
        begin++;
    if (npvp[begin] == nullptr)
        return EX_OK;
    const bool hostform = static_cast<unsigned char>(*npvp[begin]) == META_HOSTBEGIN;
    const unsigned char endtok = hostform ? META_HOSTEND : META_LOOKUPEND;
    int i = begin + 1;
    const char *mapname = "host";
    if (!hostform)
        mapname = npvp[i] != nullptr ? npvp[i++] : "";

    // Split it into key, arguments and default.
    auto partend = [&](int j) {
        while (npvp[j] != nullptr) {
            unsigned char c = static_cast<unsigned char>(*npvp[j]);
            if (c == META_HOST || c == META_USER || c == endtok)
                break;
            j++;
        }
        return j;
    };
    TokenRange key{i, partend(i)};
    TokenRange args[MAXMAPARGS];
    int nargs = 0;
    TokenRange dflt{0, 0};
    bool havedefault = false;
    i = key.tr_end;
    while (npvp[i] != nullptr && static_cast<unsigned char>(*npvp[i]) != endtok) {
        bool isdefault = static_cast<unsigned char>(*npvp[i]) == META_USER;
        TokenRange part{i + 1, partend(i + 1)};
        if (isdefault) {
            dflt = part;
            havedefault = true;
        } else if (nargs < MAXMAPARGS) {
            args[nargs++] = part;  // arguments past the eighth are dropped
        }
        i = part.tr_end;
    }
    const int rest = npvp[i] != nullptr ? i + 1 : i;  // tokens after the construct

    // Texts of the key and of the arguments.
    char keybuf[MAXNAME + 1];
    jointokens(npvp, key, keybuf, sizeof keybuf);
    char argbuf[PSBUFSIZE];
    char *argvect[MAXMAPARGS + 2];
    argvect[0] = keybuf;
    char *ap = argbuf;
    for (int k = 0; k < nargs; k++) {
        // cataddr leaves at least two bytes of the area unused each time
        jointokens(npvp, args[k], ap, static_cast<int>(argbuf + sizeof argbuf - ap));
        argvect[k + 1] = ap;
        ap += strlen(ap) + 1;
    }
    argvect[nargs + 1] = nullptr;

    // The lookup itself.
    const char *replac = nullptr;
    const StabEntry *s = stab(mapname, SYM_MAP, SYM_FIND);
    if (s == nullptr) {
        errno = 0;  // a fault of the configuration, not of the system
        syserr("554 rewrite: map %s not found", mapname);
    } else if (Map *map = s->s_value.sv_map; map != nullptr && (map->mp_flags & MAP_OPEN) != 0) {
        int status = EX_OK;
        if (tTd(60, 1))
            printf("map_lookup(%s, %s) => ", mapname, keybuf);
        replac = map->mp_class->mc_lookup(map, keybuf, argvect, &status);
        if (tTd(60, 1))
            printf("%s (%d)\n", replac != nullptr ? replac : "NOT FOUND", status);
        if (status == EX_TEMPFAIL)
            *rstat = EX_TEMPFAIL;
    }
    char defbuf[MAXNAME + 1];
    if (replac == nullptr && havedefault) {
        jointokens(npvp, dflt, defbuf, sizeof defbuf);
        replac = defbuf;
    }

    // The result takes the place of the construct.
    char *result[MAXATOM + 1];
    int n = 0;
    for (int k = 0; k < begin; k++)
        result[n++] = npvp[k];
    if (replac == nullptr) {
        for (int k = key.tr_first; k < key.tr_end; k++)
            if (!addtoken(result, n, npvp[k]))
                return EX_DATAERR;
    } else if (*replac != '\0') {
        char pvpbuf[PSBUFSIZE];
        char **xpvp = prescan(replac, '\0', pvpbuf, sizeof pvpbuf, nullptr);
        if (xpvp == nullptr)
            return EX_DATAERR;
        for (; *xpvp != nullptr; xpvp++)
            if (!addtoken(result, n, pooltoken(*xpvp)))
                return EX_DATAERR;
    }
    for (int k = rest; npvp[k] != nullptr; k++)
        if (!addtoken(result, n, npvp[k]))
            return EX_DATAERR;
    result[n] = nullptr;
    memcpy(npvp, result, static_cast<size_t>(n + 1) * sizeof(char *));
    return EX_OK;
}

// copyvector - copy the null-terminated vector from into to
static void copyvector(char **to, char **from) {
    while ((*to++ = *from++) != nullptr)
        ;
}

// --- The engine -----------------------------------------------------------

// The work left to one rewrite from outside, shared by its nested calls.
struct RewriteBudget {
    long rb_steps;       // ruleset calls and rule applications left
    long rb_matchsteps;  // matching steps left
    bool rb_abandoned;   // a limit was reported: every level returns at once
};

// takestep - count one call or application; false (and reported, the
// rewrite abandoned) when the budget is spent
static bool takestep(RewriteBudget &budget, int ruleset) {
    if (--budget.rb_steps >= 0)
        return true;
    errno = 0;  // a fault of the configuration, not of the system
    syserr("554 rewrite: too many steps, ruleset %d", ruleset);
    budget.rb_abandoned = true;
    return false;
}

// rewriteset - apply ruleset at a nesting level within the budget of the
// outermost call; returns a status
static int rewriteset(char **pvp, int ruleset, int nesting, Envelope *e, RewriteBudget &budget) {
    if (OpMode == 't' || tTd(21, 2)) {
        printf("rewrite: ruleset %2d   input:", ruleset);
        printav(pvp);
    }
    if (ruleset < 0 || ruleset >= MAXRWSETS) {
        errno = 0;  // a fault of the configuration, not of the system
        syserr("554 rewrite: illegal ruleset number %d", ruleset);
        return EX_CONFIG;
    }
    if (nesting++ > MAXRECURSION) {
        errno = 0;  // a fault of the configuration, not of the system
        syserr("rewrite: infinite recursion, ruleset %d", ruleset);
        budget.rb_abandoned = true;  // the callers would only call again
        return EX_CONFIG;
    }
    if (pvp == nullptr)
        return EX_USAGE;
    if (!takestep(budget, ruleset))
        return EX_CONFIG;

    int rstat = EX_OK;
    int ruleno = 1;
    int loopcount = 0;
    MatchState ms;
    char *npvp[MAXATOM + 1];
    for (const RewriteRule *rwr = RewriteRules[ruleset]; rwr != nullptr;) {
        checkstop();

        // Match the left-hand side.
        if (++loopcount > MAXLOOPATTEMPTS) {
            errno = 0;  // a fault of the configuration, not of the system
            syserr("554 Infinite loop in ruleset %d, rule %d", ruleset, ruleno);
            if (tTd(21, 1)) {
                printf("workspace: ");
                printav(pvp);
            }
            break;
        }
        if (tTd(21, 12)) {
            printf("-----trying rule:");
            printav(rwr->r_lhs);
        }
        const MatchResult match = matchrule(ms, pvp, rwr->r_lhs, e, &budget.rb_matchsteps);
        if (match == MatchResult::TooComplex) {
            errno = 0;  // a fault of the configuration, not of the system
            syserr("554 rewrite: pattern too complex, ruleset %d, rule %d", ruleset, ruleno);
            budget.rb_abandoned = true;
            return EX_CONFIG;
        }
        if (match == MatchResult::NoMatch) {
            if (tTd(21, 10))
                printf("----- rule fails\n");
            rwr = rwr->r_next;
            ruleno++;
            loopcount = 0;
            continue;
        }
        if (tTd(21, 12)) {
            printf("-----rule matches:");
            printav(rwr->r_rhs);
        }
        if (!takestep(budget, ruleset))
            return EX_CONFIG;

        // The prefix of the right-hand side decides what comes next.
        char **rvp = rwr->r_rhs;
        bool nextrule = false;
        bool lastapply = false;
        const unsigned char prefix = *rvp != nullptr ? static_cast<unsigned char>(**rvp) : 0;
        if (prefix == META_USER) {
            rvp++;
            nextrule = true;
        } else if (prefix == META_HOST) {
            rvp++;
            lastapply = true;
        } else if (prefix == META_NET) {
            lastapply = true;
        }

        // Build the replacement and evaluate its first lookup.
        int stat = expandrhs(rvp, ms, ruleset, npvp, e);
        if (stat != EX_OK)
            return stat;
        stat = dolookup(npvp, &rstat);
        if (stat != EX_OK)
            return stat;

        // A replacement starting with $> calls a ruleset on the rest.
        if (npvp[0] != nullptr && static_cast<unsigned char>(*npvp[0]) == META_CALL) {
            if (npvp[1] == nullptr) {
                errno = 0;  // a fault of the configuration, not of the system
                syserr("parseaddr: NULL subroutine call in ruleset %d, rule %d", ruleset, ruleno);
                pvp[0] = nullptr;
            } else {
                long subr = strtol(npvp[1], nullptr, 10);
                if (subr < INT_MIN || subr > INT_MAX)
                    subr = -1;
                if (tTd(21, 3))
                    printf("-----callsubr %s\n", npvp[1]);
                copyvector(pvp, npvp + 2);
                int substat = rewriteset(pvp, static_cast<int>(subr), nesting, e, budget);
                if (budget.rb_abandoned)
                    return EX_CONFIG;
                if (rstat == EX_OK || substat == EX_TEMPFAIL)
                    rstat = substat;
                if (pvp[0] != nullptr && static_cast<unsigned char>(*pvp[0]) == META_NET)
                    lastapply = true;
            }
        } else {
            copyvector(pvp, npvp);
        }
        if (tTd(21, 4)) {
            printf("rewritten as:");
            printav(pvp);
        }
        if (lastapply)
            break;
        if (nextrule) {
            rwr = rwr->r_next;
            ruleno++;
            loopcount = 0;
        }
    }

    if (OpMode == 't' || tTd(21, 2)) {
        printf("rewrite: ruleset %2d returns:", ruleset);
        printav(pvp);
    }
    return rstat;
}

// rewrite - apply ruleset to the token vector in place within a budget of
// its own; returns a status
int rewrite(char **pvp, int ruleset, int nesting, Envelope *e) {
    RewriteBudget budget{MAXREWRITESTEPS, MAXMATCHSTEPS, false};
    return rewriteset(pvp, ruleset, nesting, e, budget);
}
