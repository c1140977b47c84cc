// stats.cpp - traffic counts per mailer.  Each process counts the messages
// it receives and delivers in Stat and, when it finishes with an envelope,
// adds them to the statistics file under an exclusive lock.  The file is
// never created here: without it the counts are simply kept or dropped.
//
// Error policy: nothing is reported; a file that cannot be opened leaves the
// counts in memory for the next post, and a record of a foreign size is
// replaced by this process's counts.  No function returns static storage.
#include "runtime/stats.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/conf.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

MailStats Stat;
bool GotStats;

// kbytes - a size in kilobytes of 1000 bytes, rounded up
static long kbytes(long size) {
    return (size + STATKBYTE - 1) / STATKBYTE;
}

// addcount - add n to a 32-bit counter, which wraps like the file's readers expect
static void addcount(int32_t &counter, long n) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(n));
}

// mailerindex - the counter index of mailer m, or -1 when it has none
static int mailerindex(const MailerDef *m) {
    if (m == nullptr || m->md_number < 0 || m->md_number >= MAXMAILERS)
        return -1;
    return m->md_number;
}

// markstats - count message e as received (to null) or as delivered to to
void markstats(Envelope *e, Address *to) {
    const long kb = kbytes(e->e_size);
    if (to != nullptr) {
        int n = mailerindex(to->ad_mailer);
        if (n >= 0) {
            addcount(Stat.ms_msgsto[n], 1);
            addcount(Stat.ms_kbytesto[n], kb);
        }
    } else {
        int n = mailerindex(e->e_from.ad_mailer);
        if (n >= 0) {
            addcount(Stat.ms_msgsfrom[n], 1);
            addcount(Stat.ms_kbytesfrom[n], kb);
        }
    }
    GotStats = true;
}

// poststats - add the counts to the statistics file at path and clear them
void poststats(const char *path) {
    if (path == nullptr || !GotStats)
        return;

    Stat.ms_since = static_cast<int32_t>(curtime());
    Stat.ms_size = STATSIZE;

    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        errno = 0;
        return;
    }
    (void)lockfile(fd, path, nullptr, LOCK_EX);

    // READ, ADD OR REPLACE, WRITE BACK.  Closing the file releases the lock.
    MailStats stat;
    if (read(fd, &stat, sizeof stat) == static_cast<ssize_t>(sizeof stat) &&
        stat.ms_size == STATSIZE) {
        for (int i = 0; i < MAXMAILERS; i++) {
            addcount(stat.ms_msgsfrom[i], Stat.ms_msgsfrom[i]);
            addcount(stat.ms_kbytesfrom[i], Stat.ms_kbytesfrom[i]);
            addcount(stat.ms_msgsto[i], Stat.ms_msgsto[i]);
            addcount(stat.ms_kbytesto[i], Stat.ms_kbytesto[i]);
        }
    } else {
        stat = Stat;
    }
    // A failed write is not reported: a partial record has a foreign size
    // and the next post replaces it.
    if (lseek(fd, 0, SEEK_SET) != 0 ||
        write(fd, &stat, sizeof stat) != static_cast<ssize_t>(sizeof stat))
        errno = 0;
    close(fd);

    Stat = MailStats{};
    GotStats = false;
}
