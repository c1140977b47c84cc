// readfile.h - the whole content of a file, for tests that check what the
// code under test wrote.
#pragma once

#include <cstdio>
#include <string>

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
