// convtime.h - time intervals: "1h30m" to seconds and seconds to text.
// pintvl returns static storage valid until its next call.
#pragma once

#include <ctime>

// convtime - interval text to seconds; unit is the default unit letter
time_t convtime(const char *text, char unit);
// pintvl - interval to text, brief ("1+02:00:00") or long ("1 day, 2 hours")
const char *pintvl(time_t seconds, bool brief);
