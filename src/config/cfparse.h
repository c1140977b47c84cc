// cfparse.h - scanning helpers shared by the files of the configuration
// reader (readcf.cpp, options.cpp, mailers.cpp); private to config/.
#pragma once

// cflong - an optional sign and decimal digits at *pp, held within the
// range of a long; *pp moves past them; no digits give 0
long cflong(const char **pp);
// cfnumber - cflong held within the range of an int
int cfnumber(const char **pp);
