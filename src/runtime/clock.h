// clock.h - timed events: one process-wide list of pending events, ordered by
// time.  The alarm signal only records that an event may be due; events run
// from tick(), which is called after every change of the list and at the wait
// points of the program (waitfd, sleep), never inside a signal handler.
// Events belong to the process that created them: a child discards the
// events it inherited, unrun.
//
// Other signals are deferred the same way: catchsignal installs a handler
// that records the signal and wakes the wait points through a self-pipe;
// runsignals runs the recorded actions in normal context.
#pragma once

#include <ctime>
#include <sys/types.h>
#include <unistd.h>  // the C library's sleep is declared first; ours replaces it

#include "runtime/quorvane.h"  // StopPending

struct TimerEvent {
    time_t te_time;          // when the event fires
    void (*te_func)(int);    // what to call
    int te_arg;              // argument passed to te_func
    pid_t te_pid;            // the process that created the event
    TimerEvent *te_next;     // next event
};

// setevent - call func(arg) after seconds; null for a non-positive interval
TimerEvent *setevent(time_t seconds, void (*func)(int), int arg);
// clrevent - cancel an event; null or an event no longer pending is ignored
void clrevent(TimerEvent *ev);
// tick - run every due event of this process and re-arm the alarm
void tick();
// sleep - wait seconds while other events keep running
unsigned int sleep(unsigned int seconds);
// endsleep - the event function of sleep
void endsleep(int arg);

// catchsignal - defer sig: its handler records it, runsignals calls
// action(sig); false for SIGALRM (owned by the events) or a bad signal
bool catchsignal(int sig, void (*action)(int));
// catchstopsignal - defer sig like catchsignal, as a signal that ends the
// process: checkstop acts on it at once, and a process that gets neither to
// a check nor to a wait point within half a second ends from the handler
bool catchstopsignal(int sig, void (*action)(int));
// runstop - run the actions of the pending stop signals
void runstop();
// checkstop - act on a pending stop signal now; every loop whose length
// outside input decides (lines of a file, rules, matches, headers,
// recipients) calls it, so that a busy process still ends when told
inline void checkstop() {
    if (StopPending)
        runstop();
}
// runsignals - run the actions of recorded signals and tick() after an alarm
void runsignals();
// waitfd - wait until fd is ready for events (fd -1: only for signals),
// until the deadline (0: none) or until an event calls breakwait; runs
// signals and events meanwhile.  1 ready, 0 deadline or break, -1 error.
int waitfd(int fd, short events, time_t deadline);
// breakwait - make every waitfd in progress return 0 once its events are run
void breakwait();
