// udb.h - the user-database expansion entry point.
#pragma once

struct Address;
struct Envelope;

// udbexpand - the user database is not part of this system: does nothing
int udbexpand(Address *a, Address **sendq, Envelope *e);
