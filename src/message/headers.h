// headers.h - the header lines of an envelope: the record, the table of known
// header names and the operations that parse, add, find, copy, examine and
// write headers.  crackaddr returns static storage valid until its next call.
#pragma once

#include <cstdint>

#include "runtime/quorvane.h"

constexpr int CRACKADDRBUFSIZE = 256;   // the template crackaddr returns, null included
constexpr int COMMAIZEBUFSIZE = MAXLINE;  // one output line of an address header

// chompheader - parse one header line into e's list; the header's flags, 0 on a
// syntax error; def is true for configuration H lines
uint16_t chompheader(char *line, bool def, Envelope *e);
// addheader - insert a configured header before the first of the same name
void addheader(const char *name, const char *value, Envelope *e);
// hvalue - the value of the first non-configured header called name, or null
char *hvalue(const char *name, Envelope *e);
// isheader - true when line has the shape "name:" of a header
bool isheader(const char *line);
// copyheader - a new list of copies of the records of list; strings are shared
HeaderEntry *copyheader(const HeaderEntry *list);
// freeheaders - release the records of a header list; their strings stay,
// since copies of a list share them
void freeheaders(HeaderEntry *list);
// eatheader - draw envelope information (macros, hop count, receipt address,
// class, priority, date) from the collected headers; full is false when the
// message is only examined again to be queued
void eatheader(Envelope *e, bool full);
// logsender - log the sender line of e; messageid may be null
void logsender(Envelope *e, const char *messageid);
// priencode - the class of precedence name, 0 when it is not configured
int priencode(const char *name);
// crackaddr - the template of an address header in which the address proper
// is the reference to macro g (static storage)
char *crackaddr(char *addr);
// putheader - write the headers of e for the connection's mailer
void putheader(Mci *mci, Envelope *e);
// commaize - write the address header h, whose value is value, with each
// address rewritten for the mailer and the lines folded; oldstyle lists are
// separated by blanks
void commaize(HeaderEntry *h, char *value, bool oldstyle, Mci *mci, Envelope *e);
