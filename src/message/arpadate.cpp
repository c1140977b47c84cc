// arpadate.cpp - turns a date in the form of ctime ("Sun Sep 16 01:03:52
// 1973") into the RFC 822 form used in headers.  The zone is that of the
// moment of the call.  The result is static storage, valid until the next
// call; a text too short to be a ctime date is replaced by the current date.
#include "message/arpadate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

constexpr size_t CTIMELEN = 24;       // "Sun Sep 16 01:03:52 1973"
constexpr int MAXZONEMINUTES = 1439;  // largest zone offset written

// zoneminutes - minutes by which local time is ahead of UTC just now
static int zoneminutes() {
    time_t now = time(nullptr);
    struct tm local, utc;
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    int off = (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    if (local.tm_year < utc.tm_year)
        off -= 1440;
    else if (local.tm_year > utc.tm_year)
        off += 1440;
    else if (local.tm_yday < utc.tm_yday)
        off -= 1440;
    else if (local.tm_yday > utc.tm_yday)
        off += 1440;
    return off;
}

// arpadate - the RFC 822 form of a ctime text, or of now when it is null
const char *arpadate(const char *ctimetext) {
    static char result[ARPADATESIZE];
    char nowtext[32];

    if (ctimetext == nullptr || strlen(ctimetext) < CTIMELEN) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (asctime_r(&local, nowtext) == nullptr)
            snprintf(nowtext, sizeof nowtext, "Thu Jan  1 00:00:00 1970");
        ctimetext = nowtext;
    }
    const char *p = ctimetext;

    // Day of the month: one digit when ctime pads it with a blank.
    char day[3];
    if (p[8] == ' ')
        snprintf(day, sizeof day, "%c", p[9]);
    else
        snprintf(day, sizeof day, "%c%c", p[8], p[9]);

    char zone[8];
    int off = zoneminutes();
    if (off == 0) {
        snprintf(zone, sizeof zone, "GMT");
    } else {
        char sign = off < 0 ? '-' : '+';
        off = abs(off);
        if (off > MAXZONEMINUTES)
            off = MAXZONEMINUTES;
        snprintf(zone, sizeof zone, "%c%02d%02d", sign, off / 60, off % 60);
    }

    snprintf(result, sizeof result, "%.3s, %s %.3s %.4s %.8s %s", p, day, p + 4, p + 20,
             p + 11, zone);
    return result;
}
