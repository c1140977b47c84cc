// collect.h - reading a message into its header list and data file.
#pragma once

#include <cstddef>
#include <cstdio>

struct Envelope;

constexpr size_t MAXHEADERLEN = 65536;  // one header with its continuation lines

// collect - read a message from InChannel into e's headers and data file
void collect(bool smtpmode, bool requeue, Envelope *e);
// flusheol - discard the rest of an over-long line; false when the input ended
bool flusheol(char *line, FILE *fp);
// tferror - handle an error on the data file stream; tf is null when the
// stream is already closed
void tferror(FILE *tf, Envelope *e);
// eatfrom - set macro a from the date of a "From " line
void eatfrom(char *line, Envelope *e);
