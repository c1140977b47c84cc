// stats.h - traffic counts per mailer, kept in memory and added to the
// statistics file at the end of a message.
#pragma once

#include <cstdint>

#include "runtime/quorvane.h"

struct Address;
struct Envelope;

constexpr uint16_t STATSIZE = 408;  // bytes of the statistics record and file
constexpr long STATKBYTE = 1000;    // bytes counted as one kilobyte

// The statistics record, in memory and in the file, in the machine's own
// byte order and layout: reporting programs read the file directly.
struct MailStats {
    int32_t ms_since;                    // when the file's record was started
    uint16_t ms_size;                    // record size, always STATSIZE
    uint16_t ms_reserved;                // 0
    int32_t ms_msgsfrom[MAXMAILERS];     // messages received, by sender's mailer
    int32_t ms_kbytesfrom[MAXMAILERS];   // kilobytes received, same index
    int32_t ms_msgsto[MAXMAILERS];       // messages delivered, by recipient's mailer
    int32_t ms_kbytesto[MAXMAILERS];     // kilobytes delivered, same index
};
static_assert(sizeof(MailStats) == STATSIZE, "the statistics file layout is 408 bytes");

// markstats - count message e as received (to null) or as delivered to to
void markstats(Envelope *e, Address *to);
// poststats - add the counts to the statistics file at path and clear them
void poststats(const char *path);
