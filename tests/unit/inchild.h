// inchild.h - for tests that run a check in a process of its own: a child
// that inherits the test's state and whose changes (ids, mounts, locks,
// globals, the exit of the code under test) stay in it.
//
// Standard I/O is flushed before the fork, so that nothing buffered is
// written twice, and again in the child, which then ends with _exit: no
// exit handler or destructor of the test binary runs in it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// runinchild - run body in a child and wait for it; the child's exit status
// (body's result, or the status of an exit the code under test made), 128
// plus the number of the signal that ended it, or -1 when no child could be
// made
inline int runinchild(const std::function<int()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int status = body();
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// checkinchild - runinchild of a body of test assertions: 0 when the child
// recorded no failure, else 1 (the child prints its failures itself)
inline int checkinchild(const std::function<void()> &body) {
    return runinchild([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}
