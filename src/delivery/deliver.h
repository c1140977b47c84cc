// deliver.h - the delivery driver and delivery status reporting.
#pragma once

struct Address;
struct Envelope;
struct MailerDef;
struct Mci;

// sendall - deliver or queue the envelope; mode is a delivery-mode letter or 0
void sendall(Envelope *e, int mode);
