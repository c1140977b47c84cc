// version.h - the program's version text.
#pragma once

#include "runtime/quorvane.h"  // Version, with the other shared globals
