// queue.h - queue ids and the files of the queue directory.
// queuename returns static storage valid until its next call.
#pragma once

#include <cstdio>
#include <sys/types.h>

// QF_UNFINISHED - the first byte of a new control file until the message
// is on disk, where the "P" of its first line then takes its place
constexpr char QF_UNFINISHED = 'U';

struct Address;
struct Envelope;
struct WorkItem;

// queuename - letter + "f" + queue id, assigning and locking an id first;
// a letter of 0 only assigns the id and returns null
char *queuename(Envelope *e, int letter);
// preparequeuefiles - before forking a child that queues mail: make spare
// unnamed queue files ahead for it to take
void preparequeuefiles();
// forgetqueuefiles - in a process forked by one that takes spare queue
// files: they are not this process's to take
void forgetqueuefiles();
// opendatafile - the new data file name of the queue directory, locked
// and open for writing (an old file of that name is replaced), or null with
// errno
FILE *opendatafile(const char *name);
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

// runqueue - run the queue once; with forkflag in a child, the parent
// setting the next periodic run and returning
void runqueue(bool forkflag);
// orderq - build WorkQ from the queue directory; the number of eligible
// control files (may exceed what is kept); doall ignores the load
int orderq(bool doall);
// workcmpf - the order of two work items: smaller priority first
int workcmpf(const WorkItem *a, const WorkItem *b);
// dowork - deliver the queued message id, in a child with forkflag (its pid,
// or 0 when the fork failed), else in this process (0); requeue writes the
// control file again first
pid_t dowork(const char *id, bool forkflag, bool requeue, Envelope *e);
// printqueue - the queue listing on standard output
void printqueue();
