// conf.h - system hooks that isolate system-dependent decisions (load
// average and the decisions built on it, free space, descriptor table size,
// locking, the process title, child reaping and forking, signal
// installation, identity helpers) and the built-in defaults of every option.
#pragma once

#include <sys/file.h>  // LOCK_SH 0x1, LOCK_EX 0x2, LOCK_NB 0x4, LOCK_UN 0x8
#include <sys/types.h>

struct Envelope;
struct MailerDef;

// Lock request bits of lockfile are those of <sys/file.h>.

// setdefaults - set every option to its built-in default
void setdefaults(Envelope *e);
// init_md - start-up hook of the platform; changes nothing
void init_md(int argc, char **argv);
// getdtsize - the soft limit of open descriptors
int getdtsize();
// lockfile - lock or unlock the whole file; true on success
bool lockfile(int fd, const char *name, const char *ext, int type);
// setsignal - install handler with an empty mask and no flags; returns the old one
void (*setsignal(int sig, void (*handler)(int)))(int);
// getcfname - the configuration file to read
const char *getcfname();
// username - login name of the invoking user (cached)
const char *username();
// transienterror - true for error numbers worth retrying later
bool transienterror(int errnum);
// checkcompat - site hook; every recipient is allowed
int checkcompat(struct Address *to, Envelope *e);

// getla - the one-minute load average rounded to an integer; -1 when unknown
int getla();
// shouldqueue - true when a message of priority is queued instead of
// delivered at the load CurrentLA
bool shouldqueue(long priority, time_t created);
// refuseconnections - true when CurrentLA is at least RefuseLA
bool refuseconnections();
// freespace - free blocks of the file system holding dir (reserved ones
// included) and, when bsize is not null, its block size; -1 on failure
long freespace(const char *dir, long *bsize);
// enoughspace - false when a message of size bytes would leave the queue
// file system with too little space
bool enoughspace(long size);
// setproctitle - show "quorvane: " and the text in process listings
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// reapchild - child-exit signal action: collects every finished child,
// and forgets those trackchild counted
void reapchild(int sig);
// trackchild - count pid among the children still running until reapchild
// collects it
void trackchild(pid_t pid);
// trackedchildren - the counted children reapchild has not collected yet
int trackedchildren();
// dofork - fork, retrying while the system has no room for a process
pid_t dofork();
// chownsafe - true when only the superuser can give away files on the file
// system of fd
bool chownsafe(int fd);
// ttypath - the terminal a user message may be written to, or null
const char *ttypath();
