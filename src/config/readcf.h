// readcf.h - the configuration: the reader of the configuration file, the
// mailer definitions, the option setter with its precedence and safety
// rules, the time-out record and the option globals.
#pragma once

#include <ctime>
#include <sys/types.h>

#include "runtime/quorvane.h"

struct Envelope;

// setoption - apply one option letter with its value
void setoption(int opt, const char *val, bool safe, bool sticky, Envelope *e);
// settimeouts - null sets the time-out defaults, else parses option r
void settimeouts(const char *text);
// setdefuser - DefUser from the password entry of DefUid, or "nobody"
void setdefuser();

// readcf - read the configuration file path; safe allows the options
// reserved to trusted files; the D lines define macros in e
void readcf(const char *path, bool safe, Envelope *e);
// setclass - add word to class c
void setclass(int c, const char *word);
// wordinclass - true when word is a member of class c
bool wordinclass(const char *word, int c);
// fileclass - add every word of the file path to class c; format is traced
// only; optional: a missing file is no error
void fileclass(int c, const char *path, const char *format, bool safe, bool optional);
// makemapentry - declare a map from the text of a K line without its "K"
void makemapentry(char *line);
// toomany - report more than max lines of kind c
void toomany(int c, int max);
// munchstring - the value that starts at text, in static storage valid
// until the next call; *end (when end is not null) gets where it stopped
char *munchstring(const char *text, const char **end);
// setvendor - true when word names the vendor of this configuration language
bool setvendor(const char *word);
// printrules - debug print of rulesets 0 to 9
void printrules();
// freerules - release a chain of compiled rules and their token vectors
void freerules(RewriteRule *r);

// makemailer - declare a mailer from the text of an M line without its "M"
void makemailer(char *line);
// setupmailers - declare the built-in mailers prog, *file* and *include*
void setupmailers();
// freemailer - release a mailer record and everything it owns
void freemailer(MailerDef *m);
// makeargv - a new vector of copies of the first 40 words of text
char **makeargv(const char *text);
// printmailer - the debug line of one mailer
void printmailer(MailerDef *m);
