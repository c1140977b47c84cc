// clock_test.cpp - timed events, deferred signals and the wait point.
#include "runtime/clock.h"
#include "runtime/quorvane.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/err.h"

#include "inchild.h"

namespace {

std::string Ran;  // letters of the events in the order they ran

void record(int arg) {
    Ran += static_cast<char>(arg);
}

// waits, outside every wait point, until the clock reaches the next second
void busyuntilnextsecond(int arg) {
    time_t start = time(nullptr);
    while (time(nullptr) <= start) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    record(arg);
}

double secondssince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        Ran.clear();
        errno = 0;
    }
    void TearDown() override {
        while (EventQueue != nullptr)
            clrevent(EventQueue);
    }
};

// Events of the same second run newest first, and an event that became due
// while an earlier function ran runs in the same tick.
TEST_F(ClockTest, OrderAndOverdueInOneTick) {
    setevent(10, record, 'C');
    setevent(10, record, 'D');
    setevent(10, busyuntilnextsecond, 'A');
    setevent(20, record, 'B');
    time_t now = time(nullptr);
    for (TimerEvent *ev = EventQueue; ev != nullptr; ev = ev->te_next)
        ev->te_time = ev->te_arg == 'B' ? now + 1 : now - 1;

    tick();
    EXPECT_EQ(Ran, "ADCB");
    EXPECT_EQ(EventQueue, nullptr);
}

// A child discards the events it inherited, unrun, even when they are due;
// the parent still runs them.
TEST_F(ClockTest, ForkedChildNeverRunsInheritedEvents) {
    TimerEvent *ev = setevent(10, record, 'P');
    ASSERT_NE(ev, nullptr);
    ev->te_time = time(nullptr) - 1;

    int inchild = runinchild([] {
        tick();
        return Ran.empty() && EventQueue == nullptr ? 0 : 1;
    });
    EXPECT_EQ(inchild, 0);

    tick();
    EXPECT_EQ(Ran, "P");
}

// sleep lets other events run and still sleeps its full time.
TEST_F(ClockTest, SleepRunsOtherEvents) {
    setevent(1, record, 'E');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sleep(3), 0u);
    double took = secondssince(start);
    EXPECT_EQ(Ran, "E");
    // Events are timed in whole seconds of the clock: three of them pass
    // in a little over two seconds when the sleep begins late in one.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 5.0);

    start = std::chrono::steady_clock::now();
    sleep(0);
    EXPECT_LT(secondssince(start), 0.5);
}

TEST_F(ClockTest, RefusesNonPositiveIntervals) {
    struct Case {
        time_t seconds;
        const char *msg;
    } cases[] = {
        {0, "554 setevent: intvl=0"},
        {-5, "554 setevent: intvl=-5"},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(setevent(c.seconds, record, 'X'), nullptr) << c.seconds;
        EXPECT_STREQ(MsgBuf, c.msg);
    }
    EXPECT_EQ(EventQueue, nullptr);
}

TEST_F(ClockTest, ClrEventCancelsAndIgnoresUnknown) {
    clrevent(nullptr);
    TimerEvent *keep = setevent(10, record, 'K');
    TimerEvent *drop = setevent(10, record, 'D');
    clrevent(drop);
    ASSERT_EQ(EventQueue, keep);
    EXPECT_EQ(keep->te_next, nullptr);
    keep->te_time = time(nullptr) - 1;
    tick();
    EXPECT_EQ(Ran, "K");
}

// tick leaves errno as the interrupted code had it.
TEST_F(ClockTest, TickPreservesErrno) {
    TimerEvent *ev = setevent(10, [](int) { errno = EIO; }, 0);
    ev->te_time = time(nullptr) - 1;
    errno = ENOENT;
    tick();
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ClockTest, WaitfdReadyDeadlineAndBadDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(waitfd(fds[0], POLLIN, 0), 1);

    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitfd(fds[0], POLLIN, time(nullptr) + 1), 0);
    EXPECT_GE(secondssince(start), 0.0);
    EXPECT_LT(secondssince(start), 2.5);
    EXPECT_EQ(waitfd(fds[0], POLLIN, time(nullptr) - 1), 0);

    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(waitfd(fds[0], POLLIN, time(nullptr) + 5), -1);
    EXPECT_EQ(errno, EBADF);
}

int Caught;  // signal seen by the deferred action

void onusr1(int sig) {
    Caught = sig;
    breakwait();
}

// A signal from another process wakes the wait through the self-pipe; its
// action runs in normal context and may end the wait.
TEST_F(ClockTest, DeferredSignalEndsTheWait) {
    EXPECT_FALSE(catchsignal(SIGALRM, onusr1));
    ASSERT_TRUE(catchsignal(SIGUSR1, onusr1));
    Caught = 0;

    fflush(stdout);
    pid_t parent = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct timespec ts = {0, 200 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        kill(parent, SIGUSR1);
        _exit(0);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitfd(-1, 0, time(nullptr) + 5), 0);
    EXPECT_LT(secondssince(start), 2.0);
    EXPECT_EQ(Caught, SIGUSR1);
    waitpid(pid, nullptr, 0);

    // Recorded but not yet run: runsignals runs it.
    Caught = 0;
    raise(SIGUSR1);
    EXPECT_EQ(Caught, 0);
    runsignals();
    EXPECT_EQ(Caught, SIGUSR1);
    signal(SIGUSR1, SIG_DFL);
}

// stopaction - the action of the stop tests: ends the child with status 7
void stopaction(int) {
    _exit(7);
}

// A stop signal is acted on inside a busy loop that calls checkstop; a loop
// that never checks is ended by the stop timer, with status 0, within its
// half-second grace; an action that returns disarms the timer.
TEST_F(ClockTest, StopSignalsEndBusyLoops) {
    const struct {
        const char *name;
        bool checks;  // the loop calls checkstop
        int status;   // the child's exit status
    } cases[] = {
        {"checking loop", true, 7},
        {"loop without checks", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        int status = runinchild([&] {
            if (!catchstopsignal(SIGTERM, stopaction))
                return 90;
            raise(SIGTERM);
            for (;;) {
                if (c.checks)
                    checkstop();
                asm volatile("" ::: "memory");  // the loop is not optimised away
            }
        });
        EXPECT_EQ(status, c.status);
        EXPECT_LT(secondssince(start), 1.5);
    }

    // The action returns: the process goes on, the timer does not fire.
    int status = runinchild([] {
        if (!catchstopsignal(SIGTERM, [](int) {}))
            return 90;
        raise(SIGTERM);
        checkstop();
        struct timespec ts = {1, 0};
        nanosleep(&ts, nullptr);
        return StopPending == 0 ? 3 : 4;
    });
    EXPECT_EQ(status, 3);
}

}  // namespace
