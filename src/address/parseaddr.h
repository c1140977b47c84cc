// parseaddr.h - address processing: the table-driven tokenizer, the
// backtracking rewriting engine, the resolution of an address to mailer,
// host and user, the rewriting of an address for a mailer, and the helpers
// that join tokens again.  prescan returns a static token vector and
// remotename a static text, each valid until its next call; a record built
// without PA_COPYPARTS has its ad_user in storage the next resolution reuses.
#pragma once

#include <cstddef>

struct Address;
struct Envelope;
struct MailerDef;

constexpr int MAXTOKENLEN = 255;   // characters in one token
constexpr int PSBUFSIZE = 456;     // token buffer of address parsing
constexpr int RULEBUFSIZE = 2248;  // token buffer of the rule reader
constexpr int MAXOPERCHARS = 40;   // characters taken from $o
constexpr int MAXMATCH = 9;        // wildcard operators in one left-hand side
constexpr int MAXRECURSION = 50;   // nesting of ruleset calls
constexpr int MAXLOOPATTEMPTS = 100;  // applications of one rule in a row
// The work of one rewrite from outside, nested calls included.  The bundled
// configuration takes at most 5 calls and applications and 18,000 matching
// steps (a 190-token address, most of them class phrases), the busiest
// rule of the tests 102 applications (a rule applied a hundred times): the
// limits leave room for configurations two hundred times busier, and
// spending either takes some tens of milliseconds.
constexpr long MAXREWRITESTEPS = 20000;     // ruleset calls and rule applications
constexpr long MAXMATCHSTEPS = 4000000;     // matching, backtracking and class steps
constexpr int MAXMAPARGS = 8;      // $@ arguments of one lookup

// Parse flags of parseaddr, buildaddr, allocaddr and remotename.
constexpr int PA_SENDER = 0x01;     // a sender address
constexpr int PA_HEADER = 0x02;     // an address from a header
constexpr int PA_CANONICAL = 0x04;  // the bare address, without comments
constexpr int PA_ADDDOMAIN = 0x08;  // add the sender's domain when there is no "@"
constexpr int PA_COPYPARTS = 0x10;  // copy ad_user and ad_host into fresh storage
constexpr int PA_COPYTEXT = 0x20;   // copy the address text for ad_paddr

// Character classes, which are also the scanner states.
constexpr int TK_OPER = 0;   // a token by itself
constexpr int TK_ATOM = 1;   // atom character
constexpr int TK_QUOTE = 2;  // double quote
constexpr int TK_SPACE = 3;  // white space and ")"
constexpr int TK_PAIR = 4;   // an internal code taking one following character

// prescan - split text into tokens stored in tokbuf; null on failure or
// when the text holds no token; *stopptr gets where the scan stopped
char **prescan(const char *text, int stopchar, char *tokbuf, int tokbufsize,
               const char **stopptr);
// rewrite - apply ruleset to the token vector in place, with a budget of
// work shared by its nested calls; returns a status
int rewrite(char **pvp, int ruleset, int nesting, Envelope *e);
// countwildcards - the wildcard operators of a rule's left-hand side
int countwildcards(char **lhs);
// cataddr - join the tokens first..last (null: to the end) into buf
void cataddr(char **first, char **last, char *buf, int size, int blanksub);
// invalidaddr - true (and reported) when text holds an internal code byte
bool invalidaddr(char *text, char *stopptr);

// parseaddr - resolve the first address of text to mailer, host and user;
// null when it cannot be tokenized or holds internal codes
Address *parseaddr(char *text, Address *a, int flags, int stopchar, const char **stopptr,
                   Envelope *e);
// buildaddr - the record of a token vector resolved by ruleset 0; never null
Address *buildaddr(char **tv, Address *a, int flags, Envelope *e);
// allocaddr - set ad_paddr, default empty user and host, make the copies asked for
void allocaddr(Address *a, int flags, char *paddr);
// sameaddr - true when two records denote the same delivery
bool sameaddr(Address *a, Address *b);
// printaddr - debug print of one record, or of the chain when follow is set
void printaddr(Address *a, bool follow);
// remotename - name rewritten for mailer m (static storage), or name itself
char *remotename(char *name, MailerDef *m, int flags, int *status, Envelope *e);
// maplocaluser - apply ruleset 5 to a local user
void maplocaluser(Address *a, Address **sendq, Envelope *e);
