// sysexits.h - the table of reply texts for the standard process exit
// statuses, consulted when a delivery status is turned into a reply line.
#pragma once

#include <sysexits.h>

#include "runtime/quorvane.h"  // SysExMsg, with the other shared globals
