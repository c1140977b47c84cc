// prescan.cpp - the address tokenizer: the table-driven scanner that splits
// an address or a rule side into tokens, and the helpers that join tokens
// into text again and refuse text holding internal codes.
//
// Error policy: faults of the data are reported with usrerr and overrun
// limits with syserr; prescan then returns null.  While QuickAbort is set
// those reports unwind; prescan puts the envelope's current address back on
// the way out.  prescan returns a static token vector valid until its next
// call.

#include "address/parseaddr.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sysexits.h>

#include "config/macro.h"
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
