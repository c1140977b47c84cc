// sysexits.cpp - the reply texts for the standard process exit statuses 64
// to 78, used when a delivery status is turned into a reply line.  A plain
// constant table: nothing here fails or allocates.
#include "runtime/sysexits.h"

#include "runtime/quorvane.h"

static_assert(EX_USAGE == 64 && EX_CONFIG == 78 && N_SysEx == EX_CONFIG - EX_USAGE + 1,
              "SysExMsg is indexed by status - 64 over the statuses 64 to 78");

// SysExMsg - marker, then the reply line of each status
const char *const SysExMsg[N_SysEx] = {
    " 500 Bad usage",                   // EX_USAGE
    " 501 Data format error",           // EX_DATAERR
    ":550 Cannot open input",           // EX_NOINPUT
    " 550 User unknown",                // EX_NOUSER
    " 550 Host unknown",                // EX_NOHOST
    " 554 Service unavailable",         // EX_UNAVAILABLE
    ":554 Internal error",              // EX_SOFTWARE
    ":451 Operating system error",      // EX_OSERR
    ":554 System file missing",         // EX_OSFILE
    ":550 Can't create output",         // EX_CANTCREAT
    ":451 I/O error",                   // EX_IOERR
    " 250 Deferred",                    // EX_TEMPFAIL
    " 554 Remote protocol error",       // EX_PROTOCOL
    ":550 Insufficient permission",     // EX_NOPERM
    " 554 Local configuration error",   // EX_CONFIG
};
