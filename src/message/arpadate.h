// arpadate.h - dates in the RFC 822 form of message headers.
// arpadate returns static storage valid until its next call.
#pragma once

constexpr int ARPADATESIZE = 64;  // the date arpadate returns, null included

// arpadate - "Sun, 16 Sep 1973 01:03:52 -0700" from a ctime text; null means now
const char *arpadate(const char *ctimetext);
