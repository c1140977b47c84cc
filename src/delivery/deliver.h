// deliver.h - the delivery driver and delivery status reporting.
#pragma once

struct Address;
struct Envelope;
struct MailerDef;
struct Mci;

// sendall - deliver or queue the envelope; mode is a delivery-mode letter or 0
void sendall(Envelope *e, int mode);
// giveresponse - report one delivery status
void giveresponse(int stat, MailerDef *m, Mci *mci, Address *ctladdr, Envelope *e);
// logdelivery - write the log lines of a delivery to e_curaddr
void logdelivery(MailerDef *m, Mci *mci, const char *stat, Address *ctladdr, Envelope *e);
