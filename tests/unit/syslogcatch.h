// syslogcatch.h - for tests of log sites: the lines logged while a function
// runs, caught from standard error, where the system log copies them when
// opened with LOG_PERROR (the "quorvane[pid]: " prefix removed).
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// logged - the lines logged while fn runs
template <typename Fn>
std::string logged(Fn fn) {
    fflush(stderr);
    FILE *catcher = tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(catcher), STDERR_FILENO);
    openlog("quorvane", LOG_PID | LOG_PERROR, LOG_MAIL);
    fn();
    closelog();
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string text;
    rewind(catcher);
    char buf[8192];
    while (fgets(buf, sizeof buf, catcher) != nullptr) {
        const char *p = strstr(buf, "]: ");
        text += p != nullptr ? p + 3 : buf;
    }
    fclose(catcher);
    return text;
}
