// mci_test.cpp - the connection cache over fake connections: each open
// record talks on one end of a socket pair, the test holds the far end
// (with the server's replies queued) and checks what the cache sent there.
// Cases: the least recently used entry replaced with QUIT, idle entries
// closed on the next mci_get or mci_cache, a closed entry's slot taken
// first, flushing with and without QUIT, the probe of an open record
// (alive, and dead), records per host and mailer, a failed host's status
// kept, caching disabled, and the dump and trace texts.  Host names are unique per test: records are never freed.
#include "delivery/mci.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"
#include "smtp/daemon.h"

#include "savedglobals.h"
#include "syslogcatch.h"

namespace {

// What the far end of a fake connection has received so far.
struct FarEnd {
    std::string got;  // the bytes sent by the cache
    bool closed;      // every copy of the near end is closed
};

class MciTest : public ::testing::Test {
protected:
    SavedGlobals saved{MciCache, MaxMciCache, MciCacheTimeout, CurEnv,  OutChannel,
                       Verbose,  HoldErrs,    MsgBuf,          Errors,  ExitStat,
                       CurHostAddr, CurHostName, tTdvect};
    Envelope env{};
    MailerDef smtp{};
    MailerDef relay{};  // a second network mailer, with flag 7
    FILE *out = nullptr;
    std::vector<int> farends;
    struct sigaction oldpipe {};
    time_t now = 0;

    void SetUp() override {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &oldpipe);  // as the program runs: a dead peer is an error
        MciCache = nullptr;
        MaxMciCache = 2;
        MciCacheTimeout = 300;
        CurEnv = &env;
        out = tmpfile();
        OutChannel = out;
        Verbose = true;
        HoldErrs = false;
        Errors = ExitStat = 0;
        memset(tTdvect, 0, sizeof tTdvect);
        smtp.md_name = const_cast<char *>("esmtp");
        smtp.md_path = const_cast<char *>("[IPC]");
        smtp.md_eol = const_cast<char *>("\r\n");
        smtp.md_number = 20;
        relay = smtp;
        relay.md_name = const_cast<char *>("relay");
        relay.md_number = 21;
        setbitn('7', relay.md_flags);
        now = curtime();
    }

    void TearDown() override {
        mci_flush(false, nullptr);
        free(MciCache);
        MciCache = nullptr;
        for (int fd : farends)
            close(fd);
        saved.restore();
        free(env.e_message);  // the text of a reported failure
        fclose(out);
        sigaction(SIGPIPE, &oldpipe, nullptr);
    }

    // connect - make mci an open connection last used at lastuse, whose
    // server has replies queued; the far end
    int connect(Mci *mci, const char *replies, time_t lastuse) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const ssize_t n = static_cast<ssize_t>(strlen(replies));
        EXPECT_EQ(write(sv[1], replies, static_cast<size_t>(n)), n);
        mci->mci_in = fdopen(sv[0], "r");
        mci->mci_out = fdopen(dup(sv[0]), "w");
        mci->mci_state = MCI_OPEN;
        mci->mci_lastuse = lastuse;
        if (mci->mci_mailer == nullptr)
            mci->mci_mailer = &smtp;  // as the connecting code does
        farends.push_back(sv[1]);
        return sv[1];
    }

    // opened - a fresh record for host by smtp, connected as above
    Mci *opened(const char *host, time_t lastuse, int *farend) {
        Mci *mci = mci_get(host, &smtp);
        *farend = connect(mci, "221 closing\r\n", lastuse);
        return mci;
    }

    // shown - what reached the output channel
    std::string shown() {
        fflush(out);
        rewind(out);
        std::string s;
        char buf[1024];
        while (fgets(buf, sizeof buf, out) != nullptr)
            s += buf;
        return s;
    }
};

// received - what fd has been sent, without waiting for more
FarEnd received(int fd) {
    FarEnd far{"", false};
    char buf[1024];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            far.got.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A near end closed with replies unread resets the connection.
        far.closed = n == 0 || (n < 0 && errno == ECONNRESET);
        return far;
    }
}

// expectquit - the record was closed politely and left the cache
void expectquit(Mci *mci, int farend) {
    FarEnd far = received(farend);
    EXPECT_EQ(far.got.rfind("QUIT\r\n", 0), 0u) << far.got;
    EXPECT_TRUE(far.closed);
    EXPECT_EQ(mci->mci_state, MCI_CLOSED);
    EXPECT_EQ(mci->mci_in, nullptr);
    EXPECT_EQ(mci->mci_out, nullptr);
    EXPECT_EQ(mci->mci_flags & MCF_CACHED, 0);
}

// expectuntouched - nothing was sent on the connection and it is still open
void expectuntouched(Mci *mci, int farend) {
    FarEnd far = received(farend);
    EXPECT_EQ(far.got, "");
    EXPECT_FALSE(far.closed);
    EXPECT_EQ(mci->mci_state, MCI_OPEN);
}

// With two slots, the third host replaces the least recently used of the
// first two (wherever it sits), which is told goodbye; the other one stays.
// The first mci_get makes the cache, so the first entry takes the last slot.
TEST_F(MciTest, ThirdHostReplacesTheLeastRecentlyUsed) {
    struct Case {
        const char *hosts[3];
        time_t firstage, secondage;  // seconds since their last use
        int replaced;                // slot of the one replaced
    };
    const Case cases[] = {
        {{"lru-a.example", "lru-b.example", "lru-c.example"}, 10, 30, 0},
        {{"lru-d.example", "lru-e.example", "lru-f.example"}, 30, 10, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hosts[0]);
        int ffirst, fsecond, fthird;
        Mci *first = opened(c.hosts[0], now - c.firstage, &ffirst);
        Mci *second = opened(c.hosts[1], now - c.secondage, &fsecond);
        Mci *third = opened(c.hosts[2], now, &fthird);
        mci_cache(first);
        mci_cache(second);
        ASSERT_NE(MciCache, nullptr);
        EXPECT_EQ(MciCache[1], first);
        EXPECT_EQ(MciCache[0], second);
        EXPECT_NE(first->mci_flags & MCF_CACHED, 0);

        mci_cache(third);
        EXPECT_EQ(MciCache[c.replaced], third);
        EXPECT_NE(third->mci_flags & MCF_CACHED, 0);
        Mci *gone = c.replaced == 1 ? first : second;
        Mci *kept = c.replaced == 1 ? second : first;
        expectquit(gone, c.replaced == 1 ? ffirst : fsecond);
        expectuntouched(kept, c.replaced == 1 ? fsecond : ffirst);
        EXPECT_EQ(MciCache[1 - c.replaced], kept);
        const std::string closing = std::string("Closing connection to ") + gone->mci_host + "\n";
        EXPECT_NE(shown().find(closing), std::string::npos) << shown();

        // A record already cached is left where it is.
        mci_cache(kept);
        EXPECT_EQ(MciCache[1 - c.replaced], kept);
        expectuntouched(kept, c.replaced == 1 ? fsecond : ffirst);
        mci_flush(false, nullptr);
    }
}

// An entry idle longer than the time-out is closed with QUIT by the next
// mci_get or mci_cache, before anything else; the record being cached is
// never expired by its own caching.
TEST_F(MciTest, IdleEntryClosedOnTheNextGetOrCache) {
    int fa;
    Mci *a = opened("idle-a.example", now - 301 - 300, &fa);
    mci_cache(a);
    mci_cache(a);
    expectuntouched(a, fa);
    (void)mci_get("idle-b.example", &smtp);
    expectquit(a, fa);
    EXPECT_EQ(MciCache[0], nullptr);
    EXPECT_EQ(MciCache[1], nullptr);

    int fc, fd;
    Mci *c = opened("idle-c.example", now - 400, &fc);
    Mci *d = opened("idle-d.example", now, &fd);
    mci_cache(c);
    mci_cache(d);
    expectquit(c, fc);
    EXPECT_EQ(MciCache[0], nullptr);
    EXPECT_EQ(MciCache[1], d);

    // Idle, but not past the time-out: kept.
    MciCacheTimeout = 3600;
    int fe;
    Mci *e = opened("idle-e.example", now - 400, &fe);
    mci_cache(e);
    (void)mci_get("idle-f.example", &smtp);
    expectuntouched(e, fe);
}

// A cached record that its conversation closed (a 421, a read error) frees
// its slot for the next entry, even when a live entry is older; nothing is
// sent on it again.
TEST_F(MciTest, ClosedEntryFreesItsSlot) {
    int fa, fb, fc;
    Mci *a = opened("closed-a.example", now, &fa);
    Mci *b = opened("closed-b.example", now - 100, &fb);
    Mci *c = opened("closed-c.example", now, &fc);
    mci_cache(b);
    mci_cache(a);
    ASSERT_EQ(MciCache[0], a);
    xfclose(a->mci_in, "test", "mci_in");
    xfclose(a->mci_out, "test", "mci_out");
    a->mci_in = a->mci_out = nullptr;
    a->mci_state = MCI_CLOSED;

    mci_cache(c);
    EXPECT_EQ(MciCache[0], c);
    EXPECT_EQ(MciCache[1], b);
    expectuntouched(b, fb);
    EXPECT_EQ(received(fa).got, "");
    EXPECT_EQ(a->mci_flags & MCF_CACHED, 0);
}

// Flushing without QUIT (a parent after a fork) only closes the streams and
// resets the record; allbut stays; flushing with QUIT says goodbye and
// keeps the record's status.
TEST_F(MciTest, FlushWithAndWithoutQuit) {
    int fa, fb;
    Mci *a = opened("flush-a.example", now - 10, &fa);
    Mci *b = opened("flush-b.example", now, &fb);
    mci_cache(a);
    mci_cache(b);
    a->mci_exitstat = EX_TEMPFAIL;
    a->mci_errno = ETIMEDOUT;
    a->mci_flags |= MCF_ESMTP;

    mci_flush(false, b);
    FarEnd far = received(fa);
    EXPECT_EQ(far.got, "");
    EXPECT_TRUE(far.closed);
    EXPECT_EQ(a->mci_state, MCI_CLOSED);
    EXPECT_EQ(a->mci_in, nullptr);
    EXPECT_EQ(a->mci_out, nullptr);
    EXPECT_EQ(a->mci_exitstat, 0);
    EXPECT_EQ(a->mci_errno, 0);
    EXPECT_EQ(a->mci_flags, 0);
    EXPECT_EQ(MciCache[0], b);
    expectuntouched(b, fb);

    b->mci_herrno = 2;
    mci_flush(true, nullptr);
    expectquit(b, fb);
    EXPECT_EQ(b->mci_herrno, 2);
    EXPECT_EQ(MciCache[0], nullptr);
    EXPECT_EQ(MciCache[1], nullptr);
}

// mci_get probes an open record with RSET: a live one stays open and gives
// its peer's address; a dead one comes back closed, its failure forgotten.
TEST_F(MciTest, ProbeKeepsALiveConnectionAndForgetsADeadOne) {
    Mci *live = mci_get("probe-live.example", &smtp);
    int flive = connect(live, "250 reset\r\n", now);
    EXPECT_EQ(mci_get("probe-live.example", &smtp), live);
    EXPECT_EQ(received(flive).got, "RSET\r\n");
    EXPECT_EQ(live->mci_state, MCI_OPEN);
    EXPECT_EQ(CurHostAddr.sa.sa_family, AF_UNIX);
    mci_cache(live);  // the fixture closes it

    Mci *dead = mci_get("probe-dead.example", &smtp);
    int fdead = connect(dead, "", now);
    close(fdead);
    farends.pop_back();
    dead->mci_exitstat = EX_TEMPFAIL;  // as a failed read would leave them
    dead->mci_errno = ECONNRESET;
    EXPECT_EQ(mci_get("probe-dead.example", &smtp), dead);
    EXPECT_EQ(dead->mci_state, MCI_CLOSED);
    EXPECT_EQ(dead->mci_in, nullptr);
    EXPECT_EQ(dead->mci_out, nullptr);
    EXPECT_EQ(dead->mci_exitstat, 0);
    EXPECT_EQ(dead->mci_errno, 0);
    EXPECT_EQ(CurHostAddr.sa.sa_family, 0);
}

// The same host through two mailers has two records, each under the host's
// lower-cased name; a closed record of a mailer with flag 7 is marked 7-bit.
TEST_F(MciTest, SameHostThroughTwoMailersHasTwoRecords) {
    Mci *bysmtp = mci_get("Two.Example", &smtp);
    Mci *byrelay = mci_get("two.example", &relay);
    ASSERT_NE(bysmtp, nullptr);
    ASSERT_NE(byrelay, nullptr);
    EXPECT_NE(bysmtp, byrelay);
    EXPECT_STREQ(bysmtp->mci_host, "two.example");
    EXPECT_STREQ(byrelay->mci_host, "two.example");
    EXPECT_EQ(bysmtp->mci_flags & MCF_7BIT, 0);
    EXPECT_NE(byrelay->mci_flags & MCF_7BIT, 0);
    EXPECT_EQ(mci_get("TWO.EXAMPLE", &smtp), bysmtp);
}

// A host whose connection failed keeps the failure in its record for the
// next delivery in the same process; nothing is sent to probe it.
TEST_F(MciTest, FailedHostKeepsItsStatus) {
    Mci *mci = mci_get("failed.example", &smtp);
    mci->mci_exitstat = EX_TEMPFAIL;
    mci->mci_errno = ECONNREFUSED;
    mci->mci_herrno = 1;
    Mci *again = mci_get("failed.example", &smtp);
    EXPECT_EQ(again, mci);
    EXPECT_EQ(again->mci_state, MCI_CLOSED);
    EXPECT_EQ(again->mci_exitstat, EX_TEMPFAIL);
    EXPECT_EQ(again->mci_errno, ECONNREFUSED);
    EXPECT_EQ(again->mci_herrno, 1);
}

TEST_F(MciTest, NegativeMailerNumberIsReported) {
    MailerDef broken = smtp;
    broken.md_name = const_cast<char *>("broken");
    broken.md_number = -1;
    errno = 0;
    EXPECT_EQ(mci_get("negative.example", &broken), nullptr);
    EXPECT_STREQ(MsgBuf, "554 negative mno -1 (broken)");
}

// With no slots, nothing is ever cached and the cache is never made.
TEST_F(MciTest, CachingDisabled) {
    for (int slots : {0, -1}) {
        SCOPED_TRACE(slots);
        MaxMciCache = slots;
        int fa;
        Mci *a = opened(slots == 0 ? "off-a.example" : "off-b.example", now, &fa);
        mci_cache(a);
        EXPECT_EQ(a->mci_flags & MCF_CACHED, 0);
        EXPECT_EQ(MciCache, nullptr);
        EXPECT_EQ(mci_scan(nullptr), nullptr);
        mci_flush(true, nullptr);
        mci_dump_all(false);
        expectuntouched(a, fa);
        xfclose(a->mci_in, "test", "mci_in");
        xfclose(a->mci_out, "test", "mci_out");
        a->mci_in = a->mci_out = nullptr;
        a->mci_state = MCI_CLOSED;
    }
}

// ctimetext - a time in ctime's layout, without its line end
std::string ctimetext(time_t t) {
    char buf[64];
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", localtime(&t));
    return buf;
}

std::string hexof(const void *p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", reinterpret_cast<unsigned long>(p));
    return buf;
}

// The dump of a full record, of one without texts and of an empty slot,
// printed (one field group per line) and logged (one line).
TEST_F(MciTest, DumpText) {
    Mci full{};
    full.mci_flags = MCF_CACHED | MCF_ESMTP;
    full.mci_errno = ECONNRESET;
    full.mci_herrno = 2;
    full.mci_exitstat = EX_TEMPFAIL;
    full.mci_state = MCI_OPEN;
    full.mci_maxsize = 1000000;
    full.mci_phase = "client greeting";
    full.mci_mailer = &smtp;
    full.mci_host = const_cast<char *>("dump.example");
    full.mci_lastuse = 1700000000;
    Mci bare{};
    bare.mci_pid = 4242;

    struct Case {
        Mci *mci;
        std::string printed;  // the separators as "|"
    };
    const Case cases[] = {
        {&full, "MCI@" + hexof(&full) + ": flags=14, errno=" + std::to_string(ECONNRESET) +
                    ", herrno=2, exitstat=75, state=2, pid=0,|maxsize=1000000, "
                    "phase=client greeting, mailer=esmtp,|host=dump.example, lastuse=" +
                    ctimetext(1700000000)},
        {&bare, "MCI@" + hexof(&bare) +
                    ": flags=0, errno=0, herrno=0, exitstat=0, state=0, pid=4242,|maxsize=0, "
                    "phase=NULL, mailer=NULL,|host=NULL, lastuse=" + ctimetext(0)},
        {nullptr, "MCI@0: NULL"},
    };
    for (const Case &c : cases) {
        // "|" stands for the separator: newline and tab printed, blank logged.
        std::string printed, logline;
        for (char ch : c.printed) {
            printed += ch == '|' ? std::string("\n\t") : std::string(1, ch);
            logline += ch == '|' ? ' ' : ch;
        }

        testing::internal::CaptureStdout();
        mci_dump(c.mci, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), printed + "\n");
        EXPECT_EQ(logged([&] { mci_dump(c.mci, true); }), logline + "\n");
    }

    // Every slot, the empty ones too.
    MciCache = static_cast<Mci **>(calloc(2, sizeof(Mci *)));
    MciCache[0] = &bare;
    EXPECT_EQ(logged([] { mci_dump_all(true); }),
              "MCI@" + hexof(&bare) +
                  ": flags=0, errno=0, herrno=0, exitstat=0, state=0, pid=4242, maxsize=0, "
                  "phase=NULL, mailer=NULL, host=NULL, lastuse=" + ctimetext(0) +
                  "\nMCI@0: NULL\n");
    MciCache[0] = nullptr;
}

// Flag 42.5 prints each caching and uncaching with its slot; 91.100 logs
// the same with the queue id; 42.2 prints each mci_get.
TEST_F(MciTest, TracesOfCachingAndUncaching) {
    int fa;
    Mci *a = opened("trace-a.example", now, &fa);
    env.e_queueid = const_cast<char *>("AA00042");
    tTdvect[42] = 5;
    tTdvect[91] = 100;
    std::string printed, log;
    log = logged([&] {
        testing::internal::CaptureStdout();
        mci_cache(a);
        mci_uncache(&MciCache[1], false);
        (void)mci_get("trace-a.example", &smtp);
        printed = testing::internal::GetCapturedStdout();
    });
    const std::string addr = hexof(a);
    EXPECT_EQ(printed, "mci_cache: caching " + addr + " (trace-a.example) in slot 1\n"
                       "mci_uncache: uncaching " + addr + " (trace-a.example) from slot 1 (0)\n"
                       "mci_get(trace-a.example esmtp): mci_state=0, _flags=0, _exitstat=0, "
                       "_errno=0\n");
    EXPECT_EQ(log, "AA00042: mci_cache: caching " + addr + " (trace-a.example) in slot 1\n"
                   "AA00042: mci_uncache: uncaching " + addr +
                       " (trace-a.example) from slot 1 (0)\n");
}

}  // namespace
