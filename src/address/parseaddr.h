// parseaddr.h - address processing: the table-driven tokenizer, the
// backtracking rewriting engine and the helpers that join tokens again.
// prescan returns a static token vector valid until its next call.
#pragma once

#include <cstddef>

struct Envelope;

constexpr int MAXTOKENLEN = 255;   // characters in one token
constexpr int PSBUFSIZE = 456;     // token buffer of address parsing
constexpr int RULEBUFSIZE = 2248;  // token buffer of the rule reader
constexpr int MAXOPERCHARS = 40;   // characters taken from $o
constexpr int MAXMATCH = 9;        // wildcard operators in one left-hand side
constexpr int MAXRECURSION = 50;   // nesting of ruleset calls
constexpr int MAXLOOPATTEMPTS = 100;  // applications of one rule in a row
constexpr int MAXMAPARGS = 8;      // $@ arguments of one lookup

// Character classes, which are also the scanner states.
constexpr int TK_OPER = 0;   // a token by itself
constexpr int TK_ATOM = 1;   // atom character
constexpr int TK_QUOTE = 2;  // double quote
constexpr int TK_SPACE = 3;  // white space and ")"
constexpr int TK_PAIR = 4;   // an internal code taking one following character

extern int TokenClass[256];  // class of every byte

// prescan - split text into tokens stored in tokbuf; null on failure or
// when the text holds no token; *stopptr gets where the scan stopped
char **prescan(const char *text, int stopchar, char *tokbuf, int tokbufsize,
               const char **stopptr);
// rewrite - apply ruleset to the token vector in place; returns a status
int rewrite(char **pvp, int ruleset, int nesting, Envelope *e);
// countwildcards - the wildcard operators of a rule's left-hand side
int countwildcards(char **lhs);
// cataddr - join the tokens first..last (null: to the end) into buf
void cataddr(char **first, char **last, char *buf, int size, int blanksub);
// invalidaddr - true (and reported) when text holds an internal code byte
bool invalidaddr(char *text, char *stopptr);
