// queue.h - queue ids and the files of the queue directory.
// queuename returns static storage valid until its next call.
#pragma once

#include <cstdio>

struct Address;
struct Envelope;

// queuename - letter + "f" + queue id, assigning and locking an id first;
// a letter of 0 only assigns the id and returns null
char *queuename(Envelope *e, int letter);
// queueup - write e's control file: every recipient not yet done (queueall)
// or only the deferred ones; announce tells the user and the log that each
// written recipient is queued
void queueup(Envelope *e, bool queueall, bool announce);
// readqf - lock and read the control file of e's queue id into e; true when
// it was read, e then holding its lock
bool readqf(Envelope *e);
// printctladdr - write a "C" line when a's controlling user differs from
// the current one; with a null address or stream, end the current one
void printctladdr(Address *a, FILE *fp);
// setctluser - the controlling address of the text "user:address", or
// null for an empty text
Address *setctluser(const char *text);
// unlockqueue - give up the lock of e's control file and remove the transcript
void unlockqueue(Envelope *e);
