// envelope.h - the life of an envelope: creating one for a message,
// resetting it to the template, its per-message macros and transcript, its
// sender, and finishing with it at the end of its processing.
#pragma once

struct Envelope;

// newenvelope - make e a fresh envelope below parent; returns e
Envelope *newenvelope(Envelope *e, Envelope *parent);
// clearenvelope - reset e from BlankEnvelope; without fullclear its transcript
// and data streams are closed first
void clearenvelope(Envelope *e, bool fullclear);
// dropenvelope - finish with e in this process: warnings and returns by age,
// removal or re-queueing of its files, release of its queue entry
void dropenvelope(Envelope *e);
// initsys - open the transcript and set the per-message macros p, c and the dates
void initsys(Envelope *e);
// settime - set the date macros t, d, b (and a when it has no value)
void settime(Envelope *e);
// openxscript - open the transcript of e, "xf" + queue id (in memory until
// its file is needed), or "/dev/null" when it cannot be created
void openxscript(Envelope *e);
// xscriptfile - make the transcript file of e hold all that was written to
// the transcript; when it cannot be created the transcript goes to
// "/dev/null" from then on
void xscriptfile(Envelope *e);
// reopenxscript - start the transcript of e afresh, as a newly created
// file would
void reopenxscript(Envelope *e);
// closexscript - close the transcript, written out first when it holds text
void closexscript(Envelope *e);
// nullsender - true when the sender of e is the empty sender "<>"
bool nullsender(const Envelope *e);
// setsender - set e's sender from the address text from (null: none);
// *delimptr (when not null) gets where parsing stopped; internal is true for
// text from the system itself (queue file, generated message, header)
void setsender(char *from, Envelope *e, const char **delimptr, bool internal);
