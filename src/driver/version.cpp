// version.cpp - the program's version text, shown by -d and macro v.
#include "driver/version.h"

#include "runtime/quorvane.h"

const char Version[] = "0.1.0";
