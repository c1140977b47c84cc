// parseaddr.cpp - address processing: the table-driven tokenizer that splits
// an address or a rule side into tokens, the backtracking rewriting engine
// that applies the rulesets to a token vector, the resolution of an address
// to mailer, host and user with the address records it fills, the rewriting
// of an address into the form a mailer wants, and the helpers that join
// tokens into text again and refuse text holding internal codes.
//
// Error policy: faults of the data are reported with usrerr, faults of the
// configuration and overrun limits with syserr; the functions then return
// null, a sysexits status, or a record marked QFAILED.  While QuickAbort is
// set those reports unwind; prescan puts the envelope's current address back
// on the way out.  prescan returns a static token vector and remotename a
// static text, each valid until its next call; buildaddr leaves ad_user in a
// static buffer that the next resolution overwrites (PA_COPYPARTS copies
// it).  The engine's only allocations are the copies of map-result tokens,
// which are kept for the life of the process.

#include "address/parseaddr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sysexits.h>

#include "address/map.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "message/headers.h"
#include "recipients/recipient.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// --- Tokenizer tables -----------------------------------------------------

// Short names for the class table below.
static constexpr int O = TK_OPER;
static constexpr int A = TK_ATOM;
static constexpr int Q = TK_QUOTE;
static constexpr int S = TK_SPACE;
static constexpr int P = TK_PAIR;

// The class of every byte at program start; the first prescan makes the
// operator characters of the configuration TK_OPER.
int TokenClass[256] = {
    // 0x00 - 0x0f: tab, newline, vertical tab, form feed and return are white space
    A, A, A, A, A, A, A, A, A, S, S, S, S, S, A, A,
    // 0x10 - 0x1f
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    // 0x20 - 0x2f: blank ! " # $ % & ' ( ) * + , - . /
    S, A, Q, A, A, A, A, A, A, S, A, A, A, A, A, A,
    // 0x30 - 0x3f
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    // 0x40 - 0x4f
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    // 0x50 - 0x5f
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    // 0x60 - 0x6f
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    // 0x70 - 0x7f
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    // 0x80 - 0x8f: the internal codes; $&x takes its macro name
    O, O, P, O, O, O, O, O, O, O, O, O, O, O, O, O,
    // 0x90 - 0x9f: $=x, $~x and $n take their class name or digit
    O, O, O, P, P, P, O, O, O, O, O, O, O, O, O, O,
    // 0xa0 - 0xff: 8-bit text
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
    A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A,
};

constexpr int TK_STATEMASK = 0x0f;  // next state in a state-table entry
constexpr int TK_DROP = 0x10;       // the character is discarded
constexpr int TK_BREAK = 0x20;      // the token ends before the character

// Next state by current state (row) and character class (column).
static const int16_t TokenStateTable[5][5] = {
    //             OPER ATOM QUOTE SPACE PAIR
    /* TK_OPER  */ {040, 041, 042, 063, 044},
    /* TK_ATOM  */ {040, 001, 042, 063, 044},
    /* TK_QUOTE */ {002, 002, 000, 002, 002},
    /* TK_SPACE */ {000, 001, 002, 023, 004},
    /* TK_PAIR  */ {000, 000, 000, 000, 000},
};

constexpr int TOKBUFSLACK = 5;  // bytes at the end of a token buffer left unused

static char *TokenVector[MAXATOM + 1];  // the result of prescan
static bool OperatorsSet;               // the first prescan has run

constexpr int NOCHAR = -1;  // no character pending

// --- Tokenizer ------------------------------------------------------------

// setoperators - make the characters of $o and the fixed operators that are
// atoms into operators; runs once per process
static void setoperators() {
    static const char fixedopers[] = "()<>,;\r\n";
    char opers[MAXOPERCHARS + sizeof fixedopers];
    expand("\x81o", opers, MAXOPERCHARS + 1, CurEnv);
    strcat(opers, fixedopers);
    for (const char *p = opers; *p != '\0'; p++) {
        int &cl = TokenClass[static_cast<unsigned char>(*p)];
        if (cl == TK_ATOM)
            cl = TK_OPER;
    }
    OperatorsSet = true;
}

// CurAddrGuard - names the text being scanned as the current address, and
// gives the envelope its previous current address back however the scan ends
struct CurAddrGuard {
    Envelope *cg_env;
    char *cg_saved;

    explicit CurAddrGuard(const char *text)
        : cg_env(CurEnv), cg_saved(CurEnv != nullptr ? CurEnv->e_curaddr : nullptr) {
        if (cg_env != nullptr)
            cg_env->e_curaddr = const_cast<char *>(text);
    }
    ~CurAddrGuard() {
        if (cg_env != nullptr)
            cg_env->e_curaddr = cg_saved;
    }
    CurAddrGuard(const CurAddrGuard &) = delete;
    CurAddrGuard &operator=(const CurAddrGuard &) = delete;
};

// prescan - split text into tokens stored in tokbuf; null on failure or
// when the text holds no token; *stopptr gets where the scan stopped
char **prescan(const char *text, int stopchar, char *tokbuf, int tokbufsize,
               const char **stopptr) {
    if (!OperatorsSet)
        setoperators();
    CurAddrGuard guard(text);
    errno = 0;
    if (tTd(22, 11)) {
        printf("prescan: ");
        xputs(text);
        printf("\n");
    }

    const char *p = text;      // next input character
    char *q = tokbuf;          // next output byte
    const long room = static_cast<long>(tokbufsize) - TOKBUFSLACK;  // token text stays below
    int c = NOCHAR;            // the character in hand
    int state = TK_ATOM;
    int cmntcnt = 0;           // open parentheses
    int anglecnt = 0;          // open angle brackets
    bool bslashmode = false;   // the previous character was a backslash
    char **avp = TokenVector;
    // fail - give up the scan at position at; the token text written so
    // far is abandoned
    auto fail = [&](const char *at) -> char ** {
        if (stopptr != nullptr)
            *stopptr = at;
        return nullptr;
    };

    do {
        char *tok = q;  // the token being collected
        do {
            // Store the character held over from the last step.
            if (c != NOCHAR && !bslashmode) {
                if (q - tokbuf >= room) {
                    usrerr("553 Address too long");
                    return fail(p);
                }
                *q++ = static_cast<char>(c);
            }

            // Read the next character; close what is open at the end.
            c = static_cast<unsigned char>(*p++);
            if (c == '\0') {
                if (state == TK_QUOTE) {
                    usrerr("653 Unbalanced '\"'");
                    c = '"';
                } else if (cmntcnt > 0) {
                    usrerr("653 Unbalanced '('");
                    c = ')';
                } else if (anglecnt > 0) {
                    usrerr("653 Unbalanced '<'");
                    c = '>';
                } else {
                    break;
                }
                p--;
            } else if (c == stopchar && anglecnt <= 0 && cmntcnt <= 0 && state != TK_QUOTE) {
                break;
            }
            if (tTd(22, 101))
                printf("c=%c, s=%d; ", c, state);

            // An escaped character is stored with its backslash, except an
            // escaped "!" outside quotes; inside a comment it is dropped.
            if (bslashmode) {
                bslashmode = false;
                if (cmntcnt > 0) {
                    c = NOCHAR;
                    continue;
                }
                if (c != '!' || state == TK_QUOTE) {
                    if (q - tokbuf >= room) {
                        usrerr("553 Address too long");
                        return fail(p);
                    }
                    *q++ = '\\';
                    continue;
                }
            }

            // Comments, angle brackets and blank delimiters.
            if (c == '\\') {
                bslashmode = true;
            } else if (state == TK_QUOTE) {
                // quoted text is taken as it stands
            } else if (c == '(') {
                cmntcnt++;
                c = NOCHAR;
            } else if (c == ')') {
                if (cmntcnt <= 0) {
                    usrerr("653 Unbalanced ')'");
                    c = NOCHAR;
                } else {
                    cmntcnt--;
                }
            } else if (cmntcnt > 0) {
                c = NOCHAR;
            } else if (c == '<') {
                anglecnt++;
            } else if (c == '>') {
                if (anglecnt <= 0) {
                    usrerr("653 Unbalanced '>'");
                    c = NOCHAR;
                } else {
                    anglecnt--;
                }
            } else if (stopchar == ' ' && c < 0x80 && isspace(c)) {
                c = ' ';
            }
            if (c == NOCHAR)
                continue;
            if (c == stopchar && anglecnt <= 0 && state != TK_QUOTE)
                break;

            // The state table decides whether the token goes on.
            int newstate = TokenStateTable[state][TokenClass[c]];
            if (tTd(22, 101))
                printf("ns=%02o\n", newstate);
            state = newstate & TK_STATEMASK;
            if ((newstate & TK_DROP) != 0)
                c = NOCHAR;
            if ((newstate & TK_BREAK) != 0)
                break;
        } while (c != '\0');

        // End the token and enter it.
        if (tok != q) {
            *q++ = '\0';
            if (avp >= &TokenVector[MAXATOM]) {
                syserr("553 prescan: too many tokens");
                return fail(c == '\0' ? p - 1 : p);  // never past the end
            }
            if (q - tok > MAXTOKENLEN + 1) {
                syserr("553 prescan: token too long");
                return fail(c == '\0' ? p - 1 : p);
            }
            if (tTd(22, 36)) {
                printf("tok=");
                xputs(tok);
                printf("\n");
            }
            *avp++ = tok;
        }
    } while (c != '\0' && (c != stopchar || anglecnt > 0));

    *avp = nullptr;
    if (stopptr != nullptr)
        *stopptr = p - 1;
    if (TokenVector[0] == nullptr) {
        if (tTd(22, 1))
            printf("prescan: null leading token\n");
        return nullptr;
    }
    if (tTd(22, 12)) {
        printf("prescan==>");
        printav(TokenVector);
    }
    return TokenVector;
}

// --- Joining and checking text --------------------------------------------

// cataddr - join the tokens first..last (null: to the end) into buf
void cataddr(char **first, char **last, char *buf, int size, int blanksub) {
    if (blanksub == '\0')
        blanksub = SpaceSub;
    char *p = buf;
    if (first != nullptr) {
        long room = static_cast<long>(size) - 2;
        bool oatomtok = false;
        for (; *first != nullptr; first++) {
            long len = static_cast<long>(strlen(*first));
            if (len >= room)
                break;  // a token that does not fit ends the join
            bool natomtok = TokenClass[static_cast<unsigned char>(**first)] == TK_ATOM;
            if (oatomtok && natomtok)
                *p++ = static_cast<char>(blanksub);
            memcpy(p, *first, static_cast<size_t>(len));
            p += len;
            room -= len + 1;
            oatomtok = natomtok;
            if (first == last)
                break;
        }
    }
    *p = '\0';
}

// invalidaddr - true (and reported) when text, up to stopptr when given,
// holds an internal code byte (0x80 to 0x9f)
bool invalidaddr(char *text, char *stopptr) {
    char savedelim = '\0';
    if (stopptr != nullptr) {
        savedelim = *stopptr;
        *stopptr = '\0';
    }
    const char *p = text;
    while (*p != '\0' && (static_cast<unsigned char>(*p) & 0xe0) != 0x80)
        p++;
    bool bad = *p != '\0';
    if (stopptr != nullptr)
        *stopptr = savedelim;
    if (!bad)
        return false;
    if (ExitStat == EX_OK || ExitStat == EX_TEMPFAIL)
        ExitStat = EX_USAGE;
    usrerr("553 Address contained invalid control characters");
    return true;
}

// countwildcards - the wildcard operators of a rule's left-hand side
int countwildcards(char **lhs) {
    int n = 0;
    for (; *lhs != nullptr; lhs++) {
        switch (static_cast<unsigned char>(**lhs)) {
        case META_STAR:
        case META_PLUS:
        case META_MINUS:
        case META_CLASS:
        case META_NCLASS:
            n++;
            break;
        default:
            break;
        }
    }
    return n;
}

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
};

// The outcome of one matching step.
enum class MatchStep { Done, Next, Fail };

// tracestep - print a matching step: pattern token and workspace token
static void tracestep(const char *what, const char *rp, const char *ap) {
    printf("%s", what);
    xputs(rp);
    printf(", ap=");
    xputs(ap);
    printf("\n");
}

// inclass - true when word is a member of class cl
static bool inclass(const char *word, int cl) {
    const StabEntry *s = stab(word, SYM_CLASS, SYM_FIND);
    return s != nullptr && bitnset(cl, s->s_value.sv_class);
}

// pushmatch - record an entry for the operator at the pattern position
static void pushmatch(MatchState &ms, int first, int last) {
    ms.ms_list[ms.ms_count++] = MatchEntry{first, last, ms.ms_rp};
}

// extendclass - grow the newest entry, a $=x, one token at a time until the
// phrase it covers is a member of the class; false when the workspace runs out
static bool extendclass(MatchState &ms) {
    MatchEntry &m = ms.ms_list[ms.ms_count - 1];
    const char *rp = ms.ms_lhs[m.me_pattern];
    char phrase[MAXLINE];
    while (ms.ms_pvp[m.me_last + 1] != nullptr) {
        m.me_last++;
        cataddr(&ms.ms_pvp[m.me_first], &ms.ms_pvp[m.me_last], phrase, sizeof phrase, '\0');
        if (tTd(21, 36))
            tracestep("EXTEND  rp=", rp, phrase);
        if (inclass(phrase, rp[1])) {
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
        if (inclass(ap, rp[1]))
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
// token, and resume after it; false when the list runs empty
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

// matchrule - match the whole workspace against lhs, leaving the match list
// in ms; false when the rule does not match.  A left-hand side
// with more wildcards than the match list holds never matches (the rule
// reader refuses such rules).
static bool matchrule(MatchState &ms, char **pvp, char **lhs, Envelope *e) {
    if (countwildcards(lhs) > MAXMATCH)
        return false;
    ms.ms_pvp = pvp;
    ms.ms_lhs = lhs;
    ms.ms_env = e;
    ms.ms_count = 0;
    ms.ms_ap = 0;
    ms.ms_rp = 0;
    for (;;) {
        switch (matchstep(ms)) {
        case MatchStep::Done:
            return true;
        case MatchStep::Next:
            break;
        case MatchStep::Fail:
            if (!backup(ms))
                return false;
            break;
        }
    }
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
        auto *tp = static_cast<TokenPool *>(xalloc(sizeof(TokenPool)));
        tp->tp_next = TokenPools;
        tp->tp_used = 0;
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
                    auto addr = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pvp[i]));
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

// rewrite - apply ruleset to the token vector in place; returns a status
int rewrite(char **pvp, int ruleset, int nesting, Envelope *e) {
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
        return EX_CONFIG;
    }
    if (pvp == nullptr)
        return EX_USAGE;

    int rstat = EX_OK;
    int ruleno = 1;
    int loopcount = 0;
    MatchState ms;
    char *npvp[MAXATOM + 1];
    for (const RewriteRule *rwr = RewriteRules[ruleset]; rwr != nullptr;) {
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
        if (!matchrule(ms, pvp, rwr->r_lhs, e)) {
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
                int substat = rewrite(pvp, static_cast<int>(subr), nesting, e);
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

// --- Resolving an address -------------------------------------------------

// One symbolic name of the code part of "$#error $@ code $: text".
struct ErrorCode {
    const char *ec_name;
    int ec_code;
};

// The names the error mailer accepts; any other name gives EX_UNAVAILABLE.
static const ErrorCode ErrorCodes[] = {
    {"usage", EX_USAGE},       {"nouser", EX_NOUSER},
    {"nohost", EX_NOHOST},     {"unavailable", EX_UNAVAILABLE},
    {"software", EX_SOFTWARE}, {"tempfail", EX_TEMPFAIL},
    {"protocol", EX_PROTOCOL}, {"config", EX_CONFIG},
};

static MailerDef BadAddrMailer;  // the mailer of every bad address, set up on first use
static char BuildBuf[MAXNAME];   // the user (or :include: file) of the last resolution
static char EmptyString[1];      // the shared empty user or host of a record

static const char BareTemplate[] = {static_cast<char>(META_MACRO), 'g', '\0'};  // $g
static const char RouteTemplate[] = {'<', static_cast<char>(META_MACRO), 'g', '>', '\0'};  // <$g>

// ismeta - true when tok is the internal code token code
static bool ismeta(const char *tok, unsigned char code) {
    return tok != nullptr && static_cast<unsigned char>(*tok) == code;
}

// ptrvalue - a pointer as the number the debug lines print
static unsigned long ptrvalue(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// orstr - s, or text for a null pointer
static const char *orstr(const char *s, const char *text) {
    return s != nullptr ? s : text;
}

// setexitstat - make code the exit status unless another failure set it already
static void setexitstat(int code) {
    if (ExitStat == EX_OK || ExitStat == EX_TEMPFAIL)
        ExitStat = code;
}

// badaddr - mark a as bad and hand it to the error mailer
static Address *badaddr(Address *a) {
    static char name[] = "*error*";
    static char path[] = "ERROR";
    static char arg0[] = "ERROR";
    static char *argv[] = {arg0, nullptr};
    if (BadAddrMailer.md_name == nullptr) {
        BadAddrMailer.md_name = name;
        BadAddrMailer.md_path = path;
        BadAddrMailer.md_argv = argv;
        BadAddrMailer.md_number = 0;
    }
    a->ad_flags |= QFAILED;
    a->ad_mailer = &BadAddrMailer;
    return a;
}

// findmailer - the mailer called name, ignoring case, or null
static MailerDef *findmailer(const char *name) {
    for (int i = 0; i < NextMailer && i < MAXMAILERS; i++)
        if (Mailer[i] != nullptr && strcasecmp(Mailer[i]->md_name, name) == 0)
            return Mailer[i];
    return nullptr;
}

// concattokens - the tokens from p up to a $: or the end, put together
// without separators into buf, which keeps at most size - 1 characters;
// returns where the tokens stopped; *cut tells whether text was left out
static char **concattokens(char **p, char *buf, size_t size, bool *cut) {
    size_t len = 0;
    *cut = false;
    for (; *p != nullptr && !ismeta(*p, META_USER); p++) {
        size_t n = strlen(*p);
        if (len + n > size - 1) {
            n = size - 1 - len;
            *cut = true;
        }
        memcpy(buf + len, *p, n);
        len += n;
    }
    buf[len] = '\0';
    return p;
}

// errorcode - the exit code a code token of the error mailer stands for
static int errorcode(const char *tok) {
    if (*tok >= '0' && *tok <= '9') {
        long code = strtol(tok, nullptr, 10);
        return code > INT_MAX ? INT_MAX : static_cast<int>(code);
    }
    for (const ErrorCode &ec : ErrorCodes)
        if (strcasecmp(ec.ec_name, tok) == 0)
            return ec.ec_code;
    return EX_UNAVAILABLE;
}

// errormailer - the form "$#error [$@ code] $: text" after the mailer name
// at p: set ExitStat from the code and report the text as a user error
static void errormailer(char **p) {
    int code = EX_UNAVAILABLE;
    if (ismeta(*p, META_HOST)) {
        p++;
        if (*p != nullptr && !ismeta(*p, META_USER))
            code = errorcode(*p++);
    }
    setexitstat(code);

    if (!ismeta(*p, META_USER)) {
        errno = 0;  // a fault of the configuration, not of the system
        syserr("554 buildaddr: error: no user");
    }
    if (*p != nullptr)
        p++;
    char text[MAXNAME];
    cataddr(p, nullptr, text, sizeof text, ' ');
    stripquotes(text);

    // A text that starts with a reply code is reported with that code.
    auto isdigitchar = [](char c) { return c >= '0' && c <= '9'; };
    if (isdigitchar(text[0]) && isdigitchar(text[1]) && isdigitchar(text[2]) && text[3] == ' ') {
        char fmt[sizeof "999 %s"];
        snprintf(fmt, sizeof fmt, "%.3s %%s", text);
        usrerr(fmt, text + 4);
    } else {
        usrerr("553 %s", text);
    }
}

// buildaddr - the record of a token vector resolved by ruleset 0; never
// null.  A null a gets a new record; the record is zero-filled first.
Address *buildaddr(char **tv, Address *a, int flags, Envelope *e) {
    if (tTd(24, 5)) {
        printf("buildaddr, flags=%o, tv=", static_cast<unsigned>(flags));
        printav(tv);
    }
    if (a == nullptr)
        a = static_cast<Address *>(xalloc(sizeof(Address)));
    *a = Address{};

    // THE MAILER: "$#" and its name; the error mailer reports and fails.
    if (tv == nullptr || !ismeta(tv[0], META_NET)) {
        errno = 0;  // a fault of the configuration, not of the system
        syserr("554 buildaddr: no net");
        return badaddr(a);
    }
    const char *mname = tv[1] != nullptr ? tv[1] : "";
    char **p = tv[1] != nullptr ? tv + 2 : tv + 1;
    if (strcasecmp(mname, "error") == 0) {
        errormailer(p);
        return badaddr(a);
    }
    MailerDef *m = findmailer(mname);
    if (m == nullptr) {
        errno = 0;
        syserr("554 buildaddr: unknown mailer %s", mname);
        return badaddr(a);
    }

    // THE HOST: "$@" and the tokens up to "$:"; only local mailers go without.
    if (ismeta(*p, META_HOST)) {
        bool cut;
        p = concattokens(p + 1, BuildBuf, sizeof BuildBuf, &cut);
        if (cut) {
            errno = 0;
            syserr("554 buildaddr: host too long (%.40s...)", BuildBuf);
        }
        a->ad_host = newstr(BuildBuf);
    } else if (!bitnset('l', m->md_flags)) {
        errno = 0;
        syserr("554 buildaddr: no host");
        return badaddr(a);
    }
    if (!ismeta(*p, META_USER)) {
        errno = 0;
        syserr("554 buildaddr: no user");
        return badaddr(a);
    }
    p++;

    // SPECIAL LOCAL ADDRESSES: programs, files, include files, "@ user".
    if (m == LocalMailer && *p != nullptr) {
        const char *first = **p == '"' ? *p + 1 : *p;
        if (*first == '|') {
            m = ProgMailer;
        } else if (*first == '/') {
            m = FileMailer;
        } else if (*first == ':') {
            bool cut;
            concattokens(p, BuildBuf, sizeof BuildBuf, &cut);
            stripquotes(BuildBuf);
            if (strncasecmp(BuildBuf, ":include:", strlen(":include:")) == 0) {
                a->ad_mailer = InclMailer;
                a->ad_user = BuildBuf + strlen(":include:");
                return a;
            }
        } else if (strcmp(*p, "@") == 0) {
            p++;
            a->ad_flags |= QNOMAP;
        }
    }
    a->ad_mailer = m;

    // THE USER: rewritten for the mailer in a workspace of its own, then
    // folded to lower case as the mailer's flags say.
    define('h', a->ad_host, e);
    char *uvp[MAXATOM + 1];
    int n = 0;
    for (; p[n] != nullptr && n < MAXATOM; n++)
        uvp[n] = p[n];
    uvp[n] = nullptr;
    if ((flags & (PA_SENDER | PA_HEADER)) == 0) {
        (void)rewrite(uvp, 2, 0, e);
        if (m->md_envrcpt_rs > 0)
            (void)rewrite(uvp, m->md_envrcpt_rs, 0, e);
    }
    (void)rewrite(uvp, 4, 0, e);
    cataddr(uvp, nullptr, BuildBuf, sizeof BuildBuf, '\0');
    a->ad_user = BuildBuf;
    if (!bitnset('h', m->md_flags))
        makelower(a->ad_host);
    if (!bitnset('u', m->md_flags))
        makelower(a->ad_user);
    return a;
}

// allocaddr - set ad_paddr, default empty user and host, make the copies
// asked for.  A host set by buildaddr is a fresh copy already; only the
// empty default is copied for PA_COPYPARTS.
void allocaddr(Address *a, int flags, char *paddr) {
    if (tTd(24, 4))
        printf("allocaddr(flags=%o, paddr=%s)\n", static_cast<unsigned>(flags),
               orstr(paddr, "<null>"));
    a->ad_paddr = paddr;
    if (a->ad_user == nullptr)
        a->ad_user = EmptyString;
    if (a->ad_host == nullptr)
        a->ad_host = (flags & PA_COPYPARTS) != 0 ? newstr("") : EmptyString;
    if ((flags & PA_COPYPARTS) != 0 && a->ad_user != a->ad_paddr)
        a->ad_user = newstr(a->ad_user);
    if (a->ad_paddr == nullptr)
        a->ad_paddr = a->ad_user;
}

// parseaddr - resolve the first address of text to mailer, host and user;
// null when it cannot be tokenized or holds internal codes
Address *parseaddr(char *text, Address *a, int flags, int stopchar, const char **stopptr,
                   Envelope *e) {
    e->e_curaddr = text;
    if (tTd(20, 1))
        printf("\n--parseaddr(%s)\n", text);

    // TOKENS: the text up to the delimiter, without internal codes.
    char pvpbuf[PSBUFSIZE];
    const char *delimptr = nullptr;
    char **pvp = prescan(text, stopchar, pvpbuf, sizeof pvpbuf, &delimptr);
    if (stopptr != nullptr)
        *stopptr = delimptr;
    if (pvp == nullptr) {
        if (tTd(20, 1))
            printf("parseaddr-->NULL\n");
        return nullptr;
    }
    char *delim = text + (delimptr - text);  // prescan always says where it stopped
    if (invalidaddr(text, stopchar != '\0' ? delim : nullptr)) {
        if (tTd(20, 1))
            printf("parseaddr-->bad address\n");
        return nullptr;
    }
    char *paddr = text;
    if ((flags & PA_COPYTEXT) != 0) {
        char savedelim = *delim;
        *delim = '\0';
        paddr = newstr(text);
        *delim = savedelim;
        e->e_curaddr = paddr;
    }

    // RESOLUTION: rulesets 3 and 0, then the record.
    bool queueup = false;
    if (rewrite(pvp, 3, 0, e) == EX_TEMPFAIL)
        queueup = true;
    if (rewrite(pvp, 0, 0, e) == EX_TEMPFAIL)
        queueup = true;
    a = buildaddr(pvp, a, flags, e);
    allocaddr(a, flags, paddr);

    // A ruleset that could not finish leaves a good address for later.
    if ((a->ad_flags & QFAILED) == 0 && queueup) {
        if (tTd(20, 1))
            printf("parseaddr: queuing message\n");
        message("Transient parse error -- message queued for future delivery");
        if (e->e_message == nullptr || e->e_message[0] == '\0') {
            free(e->e_message);
            e->e_message = newstr("Transient parse error -- message queued for future delivery");
        }
        a->ad_flags |= QDEFERRED;
    }
    if (tTd(20, 1)) {
        printf("parseaddr-->");
        printaddr(a, false);
    }
    return a;
}

// --- Comparing and printing records ---------------------------------------

// samestring - exact comparison of two strings that may be null
static bool samestring(const char *a, const char *b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// sameaddr - true when two records denote the same delivery: same mailer,
// user and host, and for programs no two different controlling users
bool sameaddr(Address *a, Address *b) {
    if (a->ad_mailer != b->ad_mailer)
        return false;
    if (!samestring(a->ad_user, b->ad_user))
        return false;
    if (a->ad_mailer == ProgMailer) {
        // A controlling address found always has QHAVEUID.
        Address *ca = getctladdr(a);
        Address *cb = getctladdr(b);
        if (ca != nullptr && cb != nullptr && ca->ad_uid != cb->ad_uid)
            return false;
    }
    if (a->ad_host == b->ad_host)
        return true;
    if (a->ad_host == nullptr || b->ad_host == nullptr)
        return false;
    return strcmp(a->ad_host, b->ad_host) == 0;
}

// printaddr - debug print of one record, or of the chain when follow is set
void printaddr(Address *a, bool follow) {
    if (a == nullptr) {
        printf("[NULL]\n");
        return;
    }
    for (; a != nullptr; a = a->ad_next) {
        const MailerDef *m = a->ad_mailer;
        printf("%lx=", ptrvalue(a));
        printf("%s:\n\tmailer %d (%s), host `%s', user `%s', ruser `%s'\n",
               orstr(a->ad_paddr, "(none)"), m != nullptr ? m->md_number : -1,
               m != nullptr ? m->md_name : "NULL", orstr(a->ad_host, "(none)"),
               orstr(a->ad_user, "(none)"), orstr(a->ad_ruser, "<null>"));
        printf("\tnext=%lx, flags=%o, alias %lx, uid %d, gid %d\n", ptrvalue(a->ad_next),
               static_cast<unsigned>(a->ad_flags), ptrvalue(a->ad_alias), a->ad_uid, a->ad_gid);
        printf("\towner=%s, home=\"%s\", fullname=\"%s\"\n", orstr(a->ad_owner, "(none)"),
               orstr(a->ad_home, "(none)"), orstr(a->ad_fullname, "(none)"));
        if (!follow)
            break;
    }
}

// --- Rewriting for a mailer -----------------------------------------------

// tempstatus - a temporary failure of a ruleset reaches *status
static void tempstatus(int stat, int *status) {
    if (stat == EX_TEMPFAIL && status != nullptr)
        *status = EX_TEMPFAIL;
}

// remotename - name rewritten for mailer m (static storage), or name itself
// when it cannot be tokenized.  PA_SENDER and PA_HEADER choose the rulesets;
// the text around the address is kept unless PA_CANONICAL or flag c asks
// for the bare address; PA_ADDDOMAIN appends the sender's domain to an
// address without "@".
char *remotename(char *name, MailerDef *m, int flags, int *status, Envelope *e) {
    static char result[MAXNAME];
    const char *oldg = e->e_macros[static_cast<int>('g')];
    if (tTd(12, 1))
        printf("remotename(%s)\n", name);

    // THE MAILER'S RULESET AND THE TEMPLATE.
    int rwset;
    if ((flags & PA_SENDER) != 0)
        rwset = (flags & PA_HEADER) != 0 ? m->md_hdrsender_rs : m->md_envsender_rs;
    else
        rwset = (flags & PA_HEADER) != 0 ? m->md_hdrrcpt_rs : m->md_envrcpt_rs;
    char fancy[CRACKADDRBUFSIZE];
    const char *tmpl = BareTemplate;
    if ((flags & PA_CANONICAL) == 0 && !bitnset('c', m->md_flags)) {
        // A template cut short could lose the address; the bare one serves then.
        int n = snprintf(fancy, sizeof fancy, "%s", crackaddr(name));
        if (n >= 0 && static_cast<size_t>(n) < sizeof fancy)
            tmpl = fancy;
    }

    // THE ADDRESS: ruleset 3, the sender's domain where it lacks one, then
    // the general, the mailer's and the final ruleset.
    char pvpbuf[PSBUFSIZE];
    char **pvp = prescan(name, '\0', pvpbuf, sizeof pvpbuf, nullptr);
    if (pvp == nullptr)
        return name;
    tempstatus(rewrite(pvp, 3, 0, e), status);
    if ((flags & PA_ADDDOMAIN) != 0 && e->e_senderdomain != nullptr &&
        e->e_senderdomain[0] != nullptr) {
        int n = 0;
        bool hasat = false;
        for (; pvp[n] != nullptr; n++)
            hasat = hasat || strcmp(pvp[n], "@") == 0;
        int d = 0;
        while (e->e_senderdomain[d] != nullptr)
            d++;
        // An address that would not fit the workspace with the domain goes
        // on without it.
        if (!hasat && n + d <= MAXATOM) {
            memcpy(pvp + n, e->e_senderdomain, static_cast<size_t>(d + 1) * sizeof(char *));
            tempstatus(rewrite(pvp, 3, 0, e), status);
        }
    }
    tempstatus(rewrite(pvp, (flags & PA_SENDER) != 0 ? 1 : 2, 0, e), status);
    if (rwset > 0)
        tempstatus(rewrite(pvp, rwset, 0, e), status);
    tempstatus(rewrite(pvp, 4, 0, e), status);

    // THE RESULT: the template with $g standing for the address.
    char addr[MAXNAME];
    cataddr(pvp, nullptr, addr, sizeof addr, '\0');
    define('g', addr, e);
    if ((flags & PA_CANONICAL) != 0 && addr[0] == '@')
        tmpl = RouteTemplate;
    expand(tmpl, result, sizeof result - 1, e);
    define('g', oldg, e);
    if (tTd(12, 1))
        printf("remotename => `%s'\n", result);
    return result;
}

// maplocaluser - apply ruleset 5 to the local user of a; a resolution to
// another delivery replaces a (which gets QDONTSEND) by a new record whose
// parent is a, entered into sendq with recipient.
void maplocaluser(Address *a, Address **sendq, Envelope *e) {
    if (tTd(29, 1)) {
        printf("maplocaluser: ");
        printaddr(a, false);
    }
    char pvpbuf[PSBUFSIZE];
    char **pvp = prescan(a->ad_user, '\0', pvpbuf, sizeof pvpbuf, nullptr);
    if (pvp == nullptr)
        return;
    (void)rewrite(pvp, 5, 0, e);
    if (!ismeta(pvp[0], META_NET))
        return;

    // The new record gets its copies before the comparison, so that a host
    // left out compares as the empty host of a.  The same delivery again
    // changes nothing.
    Address *a1 = buildaddr(pvp, nullptr, 0, e);
    allocaddr(a1, PA_COPYPARTS | PA_COPYTEXT, nullptr);
    if (sameaddr(a, a1)) {
        free(a1->ad_host);
        free(a1->ad_user);  // also its ad_paddr
        free(a1);
        return;
    }
    a->ad_flags |= QDONTSEND;
    if (tTd(29, 5)) {
        printf("maplocaluser: QDONTSEND ");
        printaddr(a, false);
    }
    a1->ad_alias = a;
    (void)recipient(a1, sendq, e);
}
