// mci.cpp - the connection cache.  A network mailer's connection record
// lives in the symbol table under the host name, in one namespace per
// mailer (SYM_MCI plus the mailer's number), and remembers the host's state
// for the life of the process: an open connection, or why the last attempt
// failed.  Up to MaxMciCache open records stay in MciCache between
// deliveries; the least recently used one makes room for a new one, and
// those idle longer than MciCacheTimeout are closed with QUIT.
//
// Error policy: nothing here fails.  A negative mailer number is reported
// through syserr.  Closing a connection politely goes through smtpquit with
// BlankEnvelope, so that nothing of it reaches a real envelope's transcript.
// After a fork both processes hold the cached descriptors: the one that
// does not own the conversations closes its copies with mci_flush(false).
#include "delivery/mci.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/stab.h"
#include "delivery/usersmtp.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "smtp/daemon.h"

constexpr int MCIDUMPSIZE = 2048;  // the text of one record's dump

Mci **MciCache;

// slotindex - the number of a slot, for the traces
static int slotindex(Mci **slot) {
    return static_cast<int>(slot - MciCache);
}

// mci_scan - expire idle entries and choose the slot for a new one: an
// empty or closed slot (the last such), else the least recently used
Mci **mci_scan(Mci *save) {
    if (MaxMciCache <= 0)
        return nullptr;
    if (MciCache == nullptr) {
        MciCache = static_cast<Mci **>(xalloc(static_cast<long>(MaxMciCache) * sizeof(Mci *)));
        memset(MciCache, 0, static_cast<size_t>(MaxMciCache) * sizeof(Mci *));
        return &MciCache[0];
    }

    const time_t now = curtime();
    Mci **best = &MciCache[0];
    for (int i = 0; i < MaxMciCache; i++) {
        Mci **slot = &MciCache[i];
        Mci *mci = *slot;
        if (mci == nullptr || mci->mci_state == MCI_CLOSED) {
            best = slot;
        } else if (mci != save && mci->mci_lastuse + MciCacheTimeout < now) {
            mci_uncache(slot, true);
            best = slot;
        } else if (*best != nullptr && (*best)->mci_state != MCI_CLOSED &&
                   mci->mci_lastuse < (*best)->mci_lastuse) {
            // A free slot once found is kept: only a live entry is displaced
            // by an older one.
            best = slot;
        }
    }
    return best;
}

// mci_cache - put the open record mci into the slot mci_scan chooses
void mci_cache(Mci *mci) {
    Mci **slot = mci_scan(mci);
    if (slot == nullptr)
        return;
    if ((mci->mci_flags & MCF_CACHED) != 0)
        return;
    if (*slot != nullptr && *slot != mci)
        mci_uncache(slot, true);

    if (tTd(42, 5))
        printf("mci_cache: caching %lx (%s) in slot %d\n", ptrvalue(mci),
               mci->mci_host == nullptr ? "NULL" : mci->mci_host, slotindex(slot));
    if (tTd(91, 100))
        syslog(LOG_DEBUG, "%s: mci_cache: caching %lx (%s) in slot %d", queueidof(),
               ptrvalue(mci), mci->mci_host == nullptr ? "NULL" : mci->mci_host,
               slotindex(slot));
    *slot = mci;
    mci->mci_flags |= MCF_CACHED;
}

// mci_uncache - empty slot, closing its record with QUIT (doquit) or by
// closing the streams and resetting the record
void mci_uncache(Mci **slot, bool doquit) {
    Mci *mci = *slot;
    if (mci == nullptr)
        return;
    *slot = nullptr;

    const char *host = mci->mci_host == nullptr ? "NULL" : mci->mci_host;
    if (tTd(42, 5))
        printf("mci_uncache: uncaching %lx (%s) from slot %d (%d)\n", ptrvalue(mci), host,
               slotindex(slot), doquit ? 1 : 0);
    if (tTd(91, 100))
        syslog(LOG_DEBUG, "%s: mci_uncache: uncaching %lx (%s) from slot %d (%d)", queueidof(),
               ptrvalue(mci), host, slotindex(slot), doquit ? 1 : 0);

    if (doquit) {
        message("Closing connection to %s", host);
        mci->mci_flags &= ~MCF_CACHED;
        if (mci->mci_state != MCI_CLOSED)
            (void)smtpquit(mci->mci_mailer, mci, &BlankEnvelope);
        return;
    }

    xfclose(mci->mci_in, "mci_uncache", "mci_in");
    xfclose(mci->mci_out, "mci_uncache", "mci_out");
    mci->mci_in = nullptr;
    mci->mci_out = nullptr;
    mci->mci_state = MCI_CLOSED;
    mci->mci_exitstat = 0;
    mci->mci_errno = 0;
    mci->mci_flags = 0;
}

// mci_flush - empty every slot but the one holding allbut
void mci_flush(bool doquit, Mci *allbut) {
    if (MciCache == nullptr)
        return;
    for (int i = 0; i < MaxMciCache; i++)
        if (MciCache[i] != allbut)
            mci_uncache(&MciCache[i], doquit);
}

// mci_get - the record for host and mailer m, probed when it claims to be open
Mci *mci_get(const char *host, MailerDef *m) {
    CurHostAddr = SockAddrAny{};
    (void)mci_scan(nullptr);

    if (m->md_number < 0) {
        syserr("negative mno %d (%s)", m->md_number, m->md_name);
        return nullptr;
    }
    StabEntry *s = stab(host, SYM_MCI + m->md_number, SYM_ENTER);
    if (s->s_value.sv_mci == nullptr)
        s->s_value.sv_mci = xnew<Mci>();
    Mci *mci = s->s_value.sv_mci;
    mci->mci_host = s->s_name;
    if (tTd(42, 2))
        printf("mci_get(%s %s): mci_state=%d, _flags=%x, _exitstat=%d, _errno=%d\n", host,
               m->md_name, mci->mci_state, mci->mci_flags, mci->mci_exitstat, mci->mci_errno);

    // A CACHED CONNECTION is tried with RSET first.  One that died while
    // it waited is not held against the host.
    if (mci->mci_state == MCI_OPEN) {
        (void)smtpprobe(mci);
        if (mci->mci_state == MCI_OPEN) {
            socklen_t len = sizeof CurHostAddr;
            if (mci->mci_in == nullptr ||
                getpeername(fileno(mci->mci_in), &CurHostAddr.sa, &len) < 0)
                CurHostAddr = SockAddrAny{};
        } else {
            mci->mci_errno = 0;
            mci->mci_exitstat = 0;
            mci->mci_state = MCI_CLOSED;
        }
    }

    if (mci->mci_state == MCI_CLOSED && bitnset('7', m->md_flags))
        mci->mci_flags |= MCF_7BIT;
    return mci;
}

// mci_dump - the fields of one record, one per line when printed
void mci_dump(Mci *mci, bool to_log) {
    const char *sep = to_log ? " " : "\n\t";
    char buf[MCIDUMPSIZE];
    size_t len = appendf(buf, sizeof buf, 0, "MCI@%lx: ", ptrvalue(mci));
    if (mci == nullptr) {
        len = appendf(buf, sizeof buf, len, "NULL");
    } else {
        // ctime's own line end is not part of the field.
        char lastuse[32] = "";
        if (ctime_r(&mci->mci_lastuse, lastuse) != nullptr)
            lastuse[strcspn(lastuse, "\n")] = '\0';
        len = appendf(buf, sizeof buf, len,
                      "flags=%o, errno=%d, herrno=%d, exitstat=%d, state=%d, pid=%d,%s",
                      mci->mci_flags, mci->mci_errno, mci->mci_herrno, mci->mci_exitstat,
                      mci->mci_state, static_cast<int>(mci->mci_pid), sep);
        len = appendf(buf, sizeof buf, len, "maxsize=%ld, phase=%s, mailer=%s,%s",
                      mci->mci_maxsize, mci->mci_phase == nullptr ? "NULL" : mci->mci_phase,
                      mci->mci_mailer == nullptr || mci->mci_mailer->md_name == nullptr
                          ? "NULL"
                          : mci->mci_mailer->md_name,
                      sep);
        len = appendf(buf, sizeof buf, len, "host=%s, lastuse=%s",
                      mci->mci_host == nullptr ? "NULL" : mci->mci_host, lastuse);
    }
    if (to_log)
        syslog(LOG_DEBUG, "%s", buf);
    else
        printf("%s\n", buf);
}

// mci_dump_all - dump every slot of the cache
void mci_dump_all(bool to_log) {
    if (MciCache == nullptr)
        return;
    for (int i = 0; i < MaxMciCache; i++)
        mci_dump(MciCache[i], to_log);
}
