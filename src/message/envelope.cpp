// envelope.cpp - creating and resetting envelopes.  A fresh envelope is a copy
// of the template BlankEnvelope with a header list of its own, the sender of
// the envelope being worked on (or the empty sender) and its parent.
//
// Error policy: nothing here fails; storage comes from xalloc and a stream
// that will not close is reported by xfclose.  The header and body writers
// are left null: no writer is installed until the message output exists.
// No function returns static storage.
#include "message/envelope.h"

#include <cstdio>

#include "message/headers.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

// newenvelope - make e a fresh envelope below parent; returns e
Envelope *newenvelope(Envelope *e, Envelope *parent) {
    if (e == parent && parent->e_parentenv != nullptr)
        parent = parent->e_parentenv;
    clearenvelope(e, true);
    e->e_from = e == CurEnv ? NullAddress : CurEnv->e_from;
    e->e_parentenv = parent;
    e->e_created = curtime();
    if (parent != nullptr)
        e->e_priority = parent->e_size;
    e->e_headerwriter = nullptr;
    e->e_bodywriter = nullptr;
    if (CurEnv->e_transcript != nullptr)
        fflush(CurEnv->e_transcript);
    return e;
}

// clearenvelope - reset e from BlankEnvelope; without fullclear its transcript
// and data streams are closed first
void clearenvelope(Envelope *e, bool fullclear) {
    if (!fullclear) {
        if (e->e_transcript != nullptr)
            xfclose(e->e_transcript, "clearenvelope", "xfp");
        e->e_transcript = nullptr;
        if (e->e_datafp != nullptr)
            xfclose(e->e_datafp, "clearenvelope", "dfp");
        e->e_datafp = nullptr;
    }

    *e = BlankEnvelope;
    if (Verbose)
        e->e_deliverymode = 'i';
    e->e_headers = copyheader(BlankEnvelope.e_headers);
}
