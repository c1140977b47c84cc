// sysexits.h - the table of reply texts for the standard process exit
// statuses, consulted when a delivery status is turned into a reply line.
#pragma once

#include <sysexits.h>

constexpr int N_SysEx = 15;  // entries, for statuses 64 to 78

// Indexed by status - 64.  The first character is a marker: a blank means the
// text is used unchanged; ":" means the caller appends ": " and the text of
// the current error number.
extern const char *const SysExMsg[N_SysEx];
