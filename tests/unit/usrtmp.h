// usrtmp.h - for tests that reach the last-resort file "/usr/tmp/dead.letter":
// a child (see inchild.h) in a private mount namespace where /usr has a
// writable layer of its own on a tmpfs and /usr/tmp is a fresh directory,
// writable or read-only, so that the machine's /usr is never written and
// its own /usr/tmp, if any, is never seen.  Needs root.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include "inchild.h"

constexpr int USRTMP_UNAVAILABLE = 2;  // the child could not make its /usr/tmp

// privateusrtmp - in this process, the private /usr/tmp with its layer under
// the directory layer; the step that failed, or "" on success
inline std::string privateusrtmp(const std::string &layer, bool writable) {
    const std::string upper = layer + "/upper";
    const std::string work = layer + "/work";
    const std::string options = "lowerdir=/usr,upperdir=" + upper + ",workdir=" + work;
    if (unshare(CLONE_NEWNS) != 0)
        return "unshare";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "private mounts";
    if ((mkdir(layer.c_str(), 0700) != 0 && errno != EEXIST) ||
        mount("usrtmp-layer", layer.c_str(), "tmpfs", 0, "size=4m") != 0)
        return "layer";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0 ||
        mount("usrtmp-usr", "/usr", "overlay", 0, options.c_str()) != 0)
        return "overlay of /usr";
    if ((mkdir("/usr/tmp", 01777) != 0 && errno != EEXIST) || chmod("/usr/tmp", 01777) != 0)
        return "/usr/tmp";
    if (!writable && mount("usrtmp-ro", "/usr/tmp", "tmpfs", MS_RDONLY, "mode=1777") != 0)
        return "read-only /usr/tmp";
    return "";
}

// inusrtmpchild - run the test assertions of body in a child with its
// private /usr/tmp; 0 when they held, 1 when one failed, USRTMP_UNAVAILABLE
// when the child could not make its /usr/tmp
inline int inusrtmpchild(const std::string &layer, bool writable,
                         const std::function<void()> &body) {
    return runinchild([&] {
        if (!privateusrtmp(layer, writable).empty())
            return USRTMP_UNAVAILABLE;
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}
