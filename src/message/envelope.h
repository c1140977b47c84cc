// envelope.h - the life of an envelope: creating one for a message and
// resetting it to the template.
#pragma once

struct Envelope;

// newenvelope - make e a fresh envelope below parent; returns e
Envelope *newenvelope(Envelope *e, Envelope *parent);
// clearenvelope - reset e from BlankEnvelope; without fullclear its transcript
// and data streams are closed first
void clearenvelope(Envelope *e, bool fullclear);
