// clock.cpp - timed events and deferred signals.
//
// One list of pending events, earliest first, drives every time-out of the
// process.  Signal handlers only record the signal and write a byte to a
// self-pipe; events and signal actions run in normal context from tick() and
// runsignals(), called after every change of the list and at the wait points
// (waitfd, sleep).  A forked child discards the events it inherited, unrun,
// and builds its own self-pipe.  errno is preserved across tick().
// Signals that end the process (catchstopsignal) are also acted on from
// inside long loops, which call checkstop(); should the process not get
// there within STOPGRACE, the stop timer ends it from its handler with only
// what is safe there: _exit, which closes every descriptor and so releases
// the queue lock.
//
// Error policy: a non-positive interval is reported through syserr and
// refused; nothing here ends the process but a stop signal.
#include "runtime/clock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sysexits.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

TimerEvent *EventQueue;
volatile sig_atomic_t StopPending;

static bool SleepDone;                           // set by endsleep
static unsigned long BreakCount;                 // raised by breakwait
static volatile sig_atomic_t SigSeen[NSIG];      // signals recorded by the handler
static void (*SigAction[NSIG])(int);             // actions of deferred signals
static int SigPipe[2] = {-1, -1};                // the self-pipe, read end first
static volatile sig_atomic_t SigPipeOut = -1;    // write end, as the handler sees it
static pid_t SigPipePid;                         // the process that made the pipe
static bool SigStops[NSIG];                      // signals that end the process
static timer_t StopTimer;                        // ends a process that does not stop
static volatile sig_atomic_t StopTimerSet;       // StopTimer belongs to this process

constexpr unsigned int LATEALARM = 3;  // alarm for an event already overdue
constexpr time_t MAXPOLLSECS = 86400;  // longest single poll
constexpr long STOPGRACE_NS = 500000000;  // a stop signal not acted on by then ends the process
constexpr int STOPTIMERSIG = SIGVTALRM;   // the stop timer's signal

// funcval - an event function as a number for the traces
static unsigned long funcval(void (*f)(int)) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(f));
}

// sighandler - record the signal and wake the wait points; for a stop
// signal also mark the stop as pending and start the stop timer
static void sighandler(int sig) {
    int saveerrno = errno;
    if (sig > 0 && sig < NSIG) {
        SigSeen[sig] = 1;
        if (SigStops[sig]) {
            StopPending = 1;
            if (StopTimerSet) {
                struct itimerspec its = {};
                its.it_value.tv_nsec = STOPGRACE_NS;
                timer_settime(StopTimer, 0, &its, nullptr);
            }
        }
    }
    int fd = SigPipeOut;
    if (fd >= 0) {
        ssize_t n = write(fd, "x", 1);
        (void)n;
    }
    errno = saveerrno;
}

// stoptimeout - the stop timer's handler: the process did not reach a point
// where its stop signal could be acted on; end it with the status of an
// operator's stop.  Only async-signal-safe calls here.
static void stoptimeout(int) {
    _exit(EX_OK);
}

// makestoptimer - the stop timer of this process (timers are not inherited
// by a forked child); without one, stops rely on checkstop alone
static void makestoptimer() {
    StopTimerSet = 0;
    struct sigaction sa = {};
    sa.sa_handler = stoptimeout;
    sigemptyset(&sa.sa_mask);
    if (sigaction(STOPTIMERSIG, &sa, nullptr) < 0)
        return;
    struct sigevent sev = {};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = STOPTIMERSIG;
    if (timer_create(CLOCK_MONOTONIC, &sev, &StopTimer) == 0)
        StopTimerSet = 1;
}

// ensurepipe - create the self-pipe (and the stop timer), or fresh ones in
// a forked child
static void ensurepipe() {
    pid_t pid = getpid();
    if (SigPipe[0] >= 0 && SigPipePid == pid)
        return;
    makestoptimer();
    if (SigPipe[0] >= 0) {
        SigPipeOut = -1;
        close(SigPipe[0]);
        close(SigPipe[1]);
        SigPipe[0] = SigPipe[1] = -1;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0)
        return;  // the wait points still wake at event times and on EINTR
    SigPipe[0] = fds[0];
    SigPipe[1] = fds[1];
    SigPipePid = pid;
    SigPipeOut = fds[1];
}

// installhandler - route sig to sighandler, without restarting system calls
static bool installhandler(int sig) {
    struct sigaction sa = {};
    sa.sa_handler = sighandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    return sigaction(sig, &sa, nullptr) == 0;
}

// armalarm - set the alarm for secs seconds from now (at least one)
static void armalarm(time_t secs) {
    if (secs < 1)
        secs = 1;
    if (secs > static_cast<time_t>(UINT_MAX))
        secs = static_cast<time_t>(UINT_MAX);
    alarm(static_cast<unsigned int>(secs));
}

// setevent - call func(arg) after seconds; null for a non-positive interval
TimerEvent *setevent(time_t seconds, void (*func)(int), int arg) {
    if (seconds <= 0) {
        syserr("554 setevent: intvl=%ld", static_cast<long>(seconds));
        return nullptr;
    }
    ensurepipe();

    // Insert before the first event that is not earlier, so that events of
    // the same second run in the reverse order of their creation.
    time_t when = time(nullptr) + seconds;
    TimerEvent **evp = &EventQueue;
    while (*evp != nullptr && (*evp)->te_time < when)
        evp = &(*evp)->te_next;
    auto *ev = xnew<TimerEvent>();
    ev->te_time = when;
    ev->te_func = func;
    ev->te_arg = arg;
    ev->te_pid = getpid();
    ev->te_next = *evp;
    *evp = ev;

    if (tTd(5, 5))
        printf("setevent: intvl=%ld, for=%ld, func=%lx, arg=%d, ev=%lx\n",
               static_cast<long>(seconds), static_cast<long>(when), funcval(func), arg,
               ptrvalue(ev));
    tick();
    return ev;
}

// clrevent - cancel an event; null or an event no longer pending is ignored
void clrevent(TimerEvent *ev) {
    if (ev == nullptr)
        return;
    if (tTd(5, 5))
        printf("clrevent: ev=%lx\n", ptrvalue(ev));
    for (TimerEvent **evp = &EventQueue; *evp != nullptr; evp = &(*evp)->te_next) {
        if (*evp == ev) {
            *evp = ev->te_next;
            free(ev);
            break;
        }
    }
    tick();
}

// tick - run every due event of this process, discard inherited ones, and
// re-arm the alarm for the next event
void tick() {
    pid_t mypid = getpid();
    int olderrno = errno;
    alarm(0);
    time_t now = time(nullptr);
    if (tTd(5, 4))
        printf("tick: now=%ld\n", static_cast<long>(now));

    while (EventQueue != nullptr &&
           (EventQueue->te_time <= now || EventQueue->te_pid != mypid)) {
        TimerEvent *ev = EventQueue;
        void (*func)(int) = ev->te_func;
        int arg = ev->te_arg;
        pid_t pid = ev->te_pid;
        EventQueue = ev->te_next;
        if (tTd(5, 6))
            printf("tick: ev=%lx, func=%lx, arg=%d, pid=%d\n", ptrvalue(ev), funcval(func), arg,
                   static_cast<int>(pid));
        free(ev);
        if (pid != mypid)
            continue;

        // The alarm stays armed for the next event while this one runs, so
        // that a function that blocks outside the wait points still sees
        // its system calls interrupted.
        if (EventQueue != nullptr) {
            time_t left = EventQueue->te_time - now;
            armalarm(left > 0 ? left : LATEALARM);
        }
        installhandler(SIGALRM);
        errno = olderrno;
        func(arg);
        alarm(0);
        now = time(nullptr);
    }

    installhandler(SIGALRM);
    if (EventQueue != nullptr)
        armalarm(EventQueue->te_time - now);
    errno = olderrno;
}

// sleep - wait seconds while other events keep running; always returns 0
unsigned int sleep(unsigned int seconds) {
    if (seconds == 0)
        return 0;
    SleepDone = false;
    TimerEvent *ev = setevent(static_cast<time_t>(seconds), endsleep, 0);
    if (ev == nullptr)
        return 0;
    while (!SleepDone) {
        if (waitfd(-1, 0, 0) < 0 && errno != EINTR) {
            clrevent(ev);  // the wait itself failed; give up sleeping
            break;
        }
    }
    return 0;
}

// endsleep - the event function of sleep
void endsleep(int) {
    SleepDone = true;
    breakwait();
}

// catchsignal - defer sig: its handler records it, runsignals calls action
bool catchsignal(int sig, void (*action)(int)) {
    if (sig <= 0 || sig >= NSIG || sig == SIGALRM || action == nullptr)
        return false;
    ensurepipe();
    SigAction[sig] = action;
    return installhandler(sig);
}

// catchstopsignal - defer sig like catchsignal, as a signal that ends the
// process: checkstop acts on it from inside long loops
bool catchstopsignal(int sig, void (*action)(int)) {
    if (!catchsignal(sig, action))
        return false;
    SigStops[sig] = true;
    return true;
}

// runstop - run the actions of the pending stop signals; called by checkstop
void runstop() {
    int saveerrno = errno;
    StopPending = 0;
    for (int sig = 1; sig < NSIG; sig++) {
        if (!SigStops[sig] || SigSeen[sig] == 0)
            continue;
        SigSeen[sig] = 0;
        SigAction[sig](sig);
    }
    // An action that returned has dealt with the stop: no timer ends it.
    if (StopTimerSet) {
        struct itimerspec off = {};
        timer_settime(StopTimer, 0, &off, nullptr);
    }
    errno = saveerrno;
}

// runsignals - run the actions of recorded signals, and tick() after an alarm
void runsignals() {
    int saveerrno = errno;
    ensurepipe();

    // Drain the pipe before looking at the flags: a signal that arrives
    // after the look leaves a byte that wakes the next poll.
    if (SigPipe[0] >= 0) {
        char drain[64];
        while (read(SigPipe[0], drain, sizeof drain) > 0)
            continue;
    }
    if (StopPending)
        runstop();
    for (int sig = 1; sig < NSIG; sig++) {
        if (SigSeen[sig] == 0)
            continue;
        SigSeen[sig] = 0;
        if (sig == SIGALRM)
            tick();
        else if (SigAction[sig] != nullptr)
            SigAction[sig](sig);
    }
    errno = saveerrno;
}

// breakwait - make every waitfd in progress return 0 once its events are run
void breakwait() {
    BreakCount++;
}

// polltimeout - milliseconds poll may wait, bounded by the deadline and by
// the next event of this process; -1 for no bound.  Both bounds count whole
// seconds from now, as the alarm does, so nothing is woken early.
static int polltimeout(time_t deadline, time_t now) {
    time_t secs = -1;
    if (deadline != 0)
        secs = deadline - now;
    if (EventQueue != nullptr) {
        time_t left = EventQueue->te_time - now;
        if (secs < 0 || left < secs)
            secs = left;
    }
    if (secs < 0 && deadline == 0 && EventQueue == nullptr)
        return -1;
    if (secs < 0)
        secs = 0;
    if (secs > MAXPOLLSECS)
        secs = MAXPOLLSECS;
    return static_cast<int>(secs * 1000);
}

// waitfd - wait for fd, the deadline or a break, running signals and events
int waitfd(int fd, short events, time_t deadline) {
    unsigned long breaks = BreakCount;
    ensurepipe();
    for (;;) {
        runsignals();

        // Events that are due (or were inherited from a parent) run even
        // when their alarm has not arrived yet.
        time_t now = time(nullptr);
        if (EventQueue != nullptr &&
            (EventQueue->te_time <= now || EventQueue->te_pid != getpid())) {
            tick();
            now = time(nullptr);
        }
        if (BreakCount != breaks)
            return 0;
        if (deadline != 0 && now >= deadline)
            return 0;

        struct pollfd pfd[2] = {};
        pfd[0].fd = SigPipe[0];
        pfd[0].events = POLLIN;
        pfd[1].fd = fd;
        pfd[1].events = events;
        int n = poll(pfd, 2, polltimeout(deadline, now));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fd >= 0 && pfd[1].revents != 0) {
            if ((pfd[1].revents & POLLNVAL) != 0) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
    }
}
