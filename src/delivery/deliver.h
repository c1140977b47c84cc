// deliver.h - delivery: the per-envelope driver (deliver.cpp), mailer
// execution and batching (mailer.cpp), the message output and file delivery
// (output.cpp) and the delivery status reporting (status.cpp).
#pragma once

#include <cstdio>
#include <sys/types.h>

struct Address;
struct Envelope;
struct MailerDef;
struct Mci;

// The driver.

// sendall - deliver or queue the envelope; mode is a delivery-mode letter or 0
void sendall(Envelope *e, int mode);
// markfailure - record a failed delivery status on one address
void markfailure(Envelope *e, Address *q, int stat);
// FullNamesOnly - while it lives, an old configuration (version level
// below 2), whose hosts are named in full, has the resolver use no default
// domain and no search list
class FullNamesOnly {
public:
    FullNamesOnly();
    ~FullNamesOnly();
    FullNamesOnly(const FullNamesOnly &) = delete;
    FullNamesOnly &operator=(const FullNamesOnly &) = delete;

private:
    unsigned long oldoptions_;
};

// hostsignature - the hosts, colon-separated and lower-cased, that mail for
// host by mailer m is tried at; recipients with equal signatures are batched
const char *hostsignature(MailerDef *m, const char *host, Envelope *e);

// Mailer execution.

// deliver - one mailer invocation for first and every later recipient that
// can share it; the exit-code status, -1 when the argument template
// overflows before $u
int deliver(Envelope *e, Address *first);
// endmailer - close a piped mailer's streams and wait for it; its exit code
int endmailer(Mci *mci, Envelope *e, char **argv);

// switchuser - in a child that acts for a user: supplementary groups of name
// (only gid when name is null), then group gid, then user uid, each checked;
// false after a report when a switch failed.  A process without the
// privilege to switch stays as it is.
bool switchuser(const char *name, uid_t uid, gid_t gid);

// Message output.

// putfromline - write the "From " line unless the mailer has flag n
void putfromline(Mci *mci, Envelope *e);
// putbody - write the body of e, escaping lines that begin with "From " (flag
// E) or with the MIME separator (when separator is not null)
void putbody(Mci *mci, Envelope *e, const char *separator);
// koreanmessage - whether e is EUC-KR text to be sent in the 7-bit Korean
// forms: some 8-bit byte, all of them in EUC-KR characters, and no
// Content-Type naming another charset
bool koreanmessage(Envelope *e);
// writemessage - the message of e as the file mailer writes it: the "From "
// line, the headers, an empty line, the body and an empty line
void writemessage(FILE *fp, Envelope *e);
// mailfile - append the message to the file filename as the user of
// ctladdr, in a child process; an exit-code status
int mailfile(const char *filename, Address *ctladdr, Envelope *e);
