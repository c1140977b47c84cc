// readfile.h - the whole content of a file or a pipe, for tests that check
// what the code under test wrote.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

// readfile - the whole content of path, empty when it cannot be read
inline std::string readfile(const std::string &path) {
    std::string s;
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    fclose(fp);
    return s;
}

// readfd - everything that can be read from fd until its end
inline std::string readfd(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}
