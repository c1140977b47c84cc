// convtime.cpp - time intervals: the option text "1h30m" turned into seconds,
// and seconds turned back into "1 day, 2 hours" or "1+02:00:00".
// Neither function reports errors: every text has a value (an interval too
// large for time_t stops growing at its largest value).  pintvl returns
// static storage valid until its next call.
#include "config/convtime.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "runtime/util.h"

constexpr int PINTVLSIZE = 128;  // the longest text is about 70 characters

constexpr time_t MAXINTERVAL = std::numeric_limits<time_t>::max();

// unitseconds - seconds in one unit: s, m, h, w; d and anything else is a day
static time_t unitseconds(char unit) {
    switch (unit) {
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 3600;
    case 'w':
        return 604800;
    default:
        return 86400;
    }
}

// addpart - total + number * seconds, stopping at the largest interval
static time_t addpart(time_t total, time_t number, time_t seconds) {
    time_t part;
    if (__builtin_mul_overflow(number, seconds, &part) ||
        __builtin_add_overflow(total, part, &total))
        return MAXINTERVAL;
    return total;
}

// convtime - sum of the parts "digits unit"; digits at the end take unit
time_t convtime(const char *text, char unit) {
    time_t total = 0;
    const char *p = text;
    while (*p != '\0') {
        time_t number = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            if (__builtin_mul_overflow(number, 10, &number) ||
                __builtin_add_overflow(number, *p - '0', &number))
                number = MAXINTERVAL;
            p++;
        }
        char partunit = unit;
        if (*p != '\0')
            partunit = *p++;
        total = addpart(total, number, unitseconds(partunit));
    }
    return total;
}

// pintvl - interval to text, brief ("1+02:00:00") or long ("1 day, 2 hours")
const char *pintvl(time_t seconds, bool brief) {
    static char buf[PINTVLSIZE];

    if (seconds == 0 && !brief)
        return "zero seconds";

    long long secs = seconds % 60;
    long long mins = (seconds / 60) % 60;
    long long hours = (seconds / 3600) % 24;
    long long days = seconds / 86400;

    if (brief) {
        int n;
        if (days != 0)
            n = snprintf(buf, sizeof buf, "%lld+%02lld:%02lld:%02lld", days, hours, mins, secs);
        else
            n = snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", hours, mins, secs);
        if (n < 0)
            buf[0] = '\0';
        return buf;
    }

    long long weeks = days / 7;
    days %= 7;

    // The parts are written each behind ", "; the text starts after the
    // first separator.
    struct Part {
        long long count;
        const char *name;
    };
    const Part parts[] = {
        {weeks, "week"}, {days, "day"}, {hours, "hour"}, {mins, "minute"}, {secs, "second"},
    };
    size_t len = 0;
    buf[0] = '\0';
    for (const Part &part : parts) {
        if (part.count == 0)
            continue;
        len = appendf(buf, sizeof buf, len, ", %lld %s%s", part.count, part.name,
                      part.count == 1 ? "" : "s");
    }
    return len >= 2 ? buf + 2 : buf;
}
