// srvrsmtp.h - the server side of one SMTP conversation on InChannel and
// OutChannel (the -bs run mode and each connection of the daemon).
#pragma once

struct Envelope;

extern bool OneXact;          // ONEX was given: no child per transaction
extern bool BrokenSmtpPeers;  // the greeting is one line, without "ESMTP spoken here"
extern const char *CurSmtpClient;  // the identified client, or the peer host

// smtp - run the conversation on e; never returns
[[noreturn]] void smtp(Envelope *e);
// smtpstart - the conversation's start: channels, state and the greeting
void smtpstart(Envelope *e);
// smtpcommand - read and answer one command; false when the conversation
// is over (QUIT, lost input, too many bad commands): the caller detaches
// and ends the process
bool smtpcommand(Envelope *e);
// runinchild - 1 in the parent once the child has finished (or when the
// fork failed), 0 in the child and, with OneXact, in the only process
int runinchild(const char *label, Envelope *e);
// smtpend - at the end of this process: a transaction child tells its
// parent it is done with exit code code; a parent collects the children
// still ending
void smtpend(int code);
// help - answer HELP topic from the help file
void help(const char *topic);
