// mci.h - the connection cache: one connection record per host and network
// mailer, kept in the symbol table for the life of the process, and up to
// MaxMciCache of them held open between deliveries in MciCache.
#pragma once

struct MailerDef;
struct Mci;

// MciCache - the cache slots, MaxMciCache of them, allocated on first use;
// null until then
extern Mci **MciCache;

// mci_get - the record for host and mailer m, created zero-filled on first
// use; an open one is probed first and comes back closed (its status
// cleared) when the probe failed.  Null only for a mailer with a negative
// number, an internal error that is reported.
Mci *mci_get(const char *host, MailerDef *m);
// mci_cache - put the open record mci into a slot, replacing (with QUIT)
// the least recently used entry when none is free; nothing when caching
// is disabled
void mci_cache(Mci *mci);
// mci_scan - close the entries idle longer than MciCacheTimeout (but not
// save) and return the slot a new entry should use; null when caching is
// disabled
Mci **mci_scan(Mci *save);
// mci_uncache - take the record out of slot; with doquit end the
// conversation with QUIT (the record keeps its status), else only close
// the streams and reset the record
void mci_uncache(Mci **slot, bool doquit);
// mci_flush - mci_uncache every slot whose record is not allbut
void mci_flush(bool doquit, Mci *allbut);
// mci_dump - one record (or "NULL") to standard output, or to the system
// log when to_log
void mci_dump(Mci *mci, bool to_log);
// mci_dump_all - mci_dump every slot, when the cache exists
void mci_dump_all(bool to_log);
