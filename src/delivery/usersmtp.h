// usersmtp.h - the client side of SMTP over a connection record: the
// greeting and HELO/EHLO, one transaction (MAIL, RCPT, DATA), RSET, QUIT,
// the liveness probe of a cached connection, and the reading of replies.
#pragma once

struct Address;
struct Envelope;
struct MailerDef;
struct Mci;

constexpr int SMTPLINESIZE = 2048;  // a command line sent, a reply line kept

extern char SmtpMsgBuffer[SMTPLINESIZE];    // the last command line sent
extern char SmtpReplyBuffer[SMTPLINESIZE];  // the first line of the last reply
extern char SmtpError[SMTPLINESIZE];        // the first 4xx reply line met
extern bool SmtpNeedIntro;  // the transcript has not had "... while talking to" yet
extern bool CheckLoopBack;  // refuse a server that greets with this host's name

// smtpinit - bring the connection mci to MCI_OPEN: the greeting and
// HELO/EHLO for a new one, RSET for one left in a transaction; a failure is
// left in mci (mci_exitstat, mci_errno) with the connection closed
void smtpinit(MailerDef *m, Mci *mci, Envelope *e);
// smtpmailfrom - MAIL with the return path of e; an exit-code status
int smtpmailfrom(MailerDef *m, Mci *mci, Envelope *e);
// smtprcpt - RCPT for to; an exit-code status for that recipient
int smtprcpt(Address *to, MailerDef *m, Mci *mci, Envelope *e);
// smtpdata - DATA, the message and the final dot; an exit-code status
int smtpdata(MailerDef *m, Mci *mci, Envelope *e);
// smtpquit - QUIT and close; the exit status of a piped mailer
int smtpquit(MailerDef *m, Mci *mci, Envelope *e);
// smtprset - end the current transaction
void smtprset(MailerDef *m, Mci *mci, Envelope *e);
// smtpprobe - RSET as a test that a cached connection still lives; the
// reply code (the connection is closed when it is not 2xx)
int smtpprobe(Mci *mci);
// reply - read one reply with a time-out in seconds, calling linefn for
// each line after the first; the reply code, or -1 when reading failed
int reply(MailerDef *m, Mci *mci, Envelope *e, long timeout, void (*linefn)(char *, Mci *));
// smtpmessage - send one command line (formatted) to the peer of mci
void smtpmessage(const char *fmt, MailerDef *m, Mci *mci, ...)
    __attribute__((format(printf, 1, 4)));
