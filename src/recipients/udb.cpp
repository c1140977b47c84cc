// udb.cpp - the user-database expansion entry point.  This system has no
// user database: the entry point exists so that its callers need no special
// case, does nothing and reports nothing.  No static storage.
#include "recipients/udb.h"

// udbexpand - the user database is not part of this system: does nothing
// and returns 0
int udbexpand(Address *, Address **, Envelope *) {
    return 0;
}
