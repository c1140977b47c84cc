// queue.h - queue ids and the files of the queue directory.
// queuename returns static storage valid until its next call.
#pragma once

struct Envelope;

// queuename - letter + "f" + queue id, assigning and locking an id first;
// a letter of 0 only assigns the id and returns null
char *queuename(Envelope *e, int letter);
// unlockqueue - give up the lock of e's control file and remove the transcript
void unlockqueue(Envelope *e);
