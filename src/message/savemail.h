// savemail.h - error returns: deciding where the errors of a message go
// (the sender's terminal, a mail back to the sender, a dead.letter file,
// the postmaster), building and sending the returned message with its
// body, and shortening the source routes of the addresses it goes to.
#pragma once

struct Address;
struct Envelope;
struct Mci;

// savemail - return the errors of e as its error mode says; true when they
// were put somewhere or nothing was to be done, false when no place at all
// would take them (the caller then keeps the message's files)
bool savemail(Envelope *e);
// returntosender - send a new message about e, with subject msg, to list;
// sendbody asks for the original body; 0 when it was handed to delivery (or
// the nesting limit was met), -1 when list is empty or the generated sender
// cannot be parsed
int returntosender(const char *msg, Address *list, bool sendbody, Envelope *e);
// errbody - the body writer of a generated message e: the explanation, the
// problem list and the transcript of its parent, then the parent's message
void errbody(Mci *mci, Envelope *e, const char *separator);
// pruneroute - shorten the source route of the address text "<@...:...>"
// in place to its last host that has MX records; true when it changed
bool pruneroute(char *addr);

// freshlist - the recipients of text, expanded into a list of their own
// with ctladdr (or none) as controlling address; e's recipient count and
// first recipient stay as they were, and reports never unwind.  Release it
// with freeaddrlist.
Address *freshlist(char *text, Address *ctladdr, Envelope *e);
// freeaddrlist - release a list made by freshlist; e's macros and current
// address that point into it are cleared
void freeaddrlist(Address *list, Envelope *e);
