// stats_test.cpp - the traffic counts: the kilobyte rounding, counts by the
// sender's and the recipient's mailer number, a sender without a mailer;
// posting into a record of this layout (added, its start time kept), into an
// empty or foreign file (replaced), into no file at all (nothing written, the
// counts kept), and two processes posting at the same time.
#include "runtime/stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/conf.h"
#include "runtime/quorvane.h"

namespace {

constexpr int LOCALNUMBER = 0;  // mailer numbers of the fixture
constexpr int SMTPNUMBER = 3;
const MailStats ZERO{};  // a cleared record

class StatsTest : public ::testing::Test {
protected:
    std::string dir;
    std::string path;
    MailerDef local{};
    MailerDef smtp{};
    Address rcpt{};
    Envelope e{};

    void SetUp() override {
        char tmpl[] = "/tmp/stats_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/quorvane.st";
        Stat = MailStats{};
        GotStats = false;
        local.md_number = LOCALNUMBER;
        smtp.md_number = SMTPNUMBER;
        rcpt.ad_mailer = &smtp;
        e.e_from.ad_mailer = &local;
    }
    void TearDown() override {
        Stat = MailStats{};
        GotStats = false;
        std::filesystem::remove_all(dir);
    }

    // writebytes - the statistics file with exactly these bytes
    void writebytes(const void *data, size_t size) {
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fwrite(data, 1, size, fp), size);
        fclose(fp);
    }
    // readrecord - the first record of the file; its size in *filesize
    MailStats readrecord(off_t *filesize = nullptr) {
        MailStats ms{};
        FILE *fp = fopen(path.c_str(), "r");
        EXPECT_NE(fp, nullptr);
        if (fp == nullptr)
            return ms;
        EXPECT_EQ(fread(&ms, 1, sizeof ms, fp), sizeof ms);
        fclose(fp);
        struct stat st;
        if (filesize != nullptr && stat(path.c_str(), &st) == 0)
            *filesize = st.st_size;
        return ms;
    }
};

TEST_F(StatsTest, KilobytesAreRoundedUp) {
    const struct {
        long size;
        int kbytes;
    } cases[] = {{0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {2999, 3}, {-1, 0}};
    for (const auto &c : cases) {
        Stat = MailStats{};
        e.e_size = c.size;
        markstats(&e, &rcpt);
        markstats(&e, nullptr);
        EXPECT_EQ(Stat.ms_kbytesto[SMTPNUMBER], c.kbytes) << c.size;
        EXPECT_EQ(Stat.ms_kbytesfrom[LOCALNUMBER], c.kbytes) << c.size;
    }
}

TEST_F(StatsTest, CountsGoToTheMailerNumbers) {
    e.e_size = 1500;
    markstats(&e, nullptr);   // received through the sender's mailer
    markstats(&e, &rcpt);     // delivered twice
    markstats(&e, &rcpt);
    EXPECT_TRUE(GotStats);
    EXPECT_EQ(Stat.ms_msgsfrom[LOCALNUMBER], 1);
    EXPECT_EQ(Stat.ms_kbytesfrom[LOCALNUMBER], 2);
    EXPECT_EQ(Stat.ms_msgsto[SMTPNUMBER], 2);
    EXPECT_EQ(Stat.ms_kbytesto[SMTPNUMBER], 4);
    EXPECT_EQ(Stat.ms_msgsto[LOCALNUMBER], 0);
    EXPECT_EQ(Stat.ms_msgsfrom[SMTPNUMBER], 0);

    // A sender without a mailer counts nothing, yet there is something to post.
    Stat = MailStats{};
    GotStats = false;
    e.e_from.ad_mailer = nullptr;
    markstats(&e, nullptr);
    EXPECT_TRUE(GotStats);
    EXPECT_EQ(memcmp(&Stat, &ZERO, sizeof Stat), 0);
}

TEST_F(StatsTest, PostingAddsToTheRecordAndKeepsItsStart) {
    MailStats old{};
    old.ms_since = 1000;
    old.ms_size = STATSIZE;
    old.ms_msgsfrom[LOCALNUMBER] = 5;
    old.ms_kbytesto[SMTPNUMBER] = 7;
    old.ms_msgsto[24] = 9;
    writebytes(&old, sizeof old);

    e.e_size = 2000;
    markstats(&e, nullptr);
    markstats(&e, &rcpt);
    poststats(path.c_str());

    off_t size = 0;
    MailStats ms = readrecord(&size);
    EXPECT_EQ(size, STATSIZE);
    EXPECT_EQ(ms.ms_since, 1000);
    EXPECT_EQ(ms.ms_size, STATSIZE);
    EXPECT_EQ(ms.ms_msgsfrom[LOCALNUMBER], 6);
    EXPECT_EQ(ms.ms_kbytesfrom[LOCALNUMBER], 2);
    EXPECT_EQ(ms.ms_msgsto[SMTPNUMBER], 1);
    EXPECT_EQ(ms.ms_kbytesto[SMTPNUMBER], 9);
    EXPECT_EQ(ms.ms_msgsto[24], 9);

    // The counts were cleared: a second post has nothing to add.
    EXPECT_FALSE(GotStats);
    EXPECT_EQ(memcmp(&Stat, &ZERO, sizeof Stat), 0);
    poststats(path.c_str());
    EXPECT_EQ(readrecord().ms_msgsfrom[LOCALNUMBER], 6);
}

TEST_F(StatsTest, EmptyOrForeignFileIsReplaced) {
    MailStats foreign{};
    foreign.ms_since = 1000;
    foreign.ms_size = 400;
    foreign.ms_msgsto[SMTPNUMBER] = 50;
    std::string junk(100, 'x');
    const struct {
        const char *name;
        const void *data;
        size_t size;
    } cases[] = {
        {"empty file", "", 0},
        {"short file", junk.data(), junk.size()},
        {"record of another size", &foreign, sizeof foreign},
    };
    for (const auto &c : cases) {
        writebytes(c.data, c.size);
        e.e_size = 10;
        markstats(&e, &rcpt);
        time_t before = time(nullptr);
        poststats(path.c_str());

        off_t size = 0;
        MailStats ms = readrecord(&size);
        EXPECT_EQ(size, STATSIZE) << c.name;
        EXPECT_EQ(ms.ms_size, STATSIZE) << c.name;
        EXPECT_GE(ms.ms_since, before) << c.name;
        EXPECT_LE(ms.ms_since, time(nullptr)) << c.name;
        EXPECT_EQ(ms.ms_msgsto[SMTPNUMBER], 1) << c.name;
        EXPECT_EQ(ms.ms_kbytesto[SMTPNUMBER], 1) << c.name;
        EXPECT_EQ(ms.ms_reserved, 0) << c.name;
    }
}

TEST_F(StatsTest, WithoutAFileNothingIsWritten) {
    e.e_size = 10;
    markstats(&e, &rcpt);

    // No name, or a name that does not exist: nothing is created and the
    // counts wait for the next post.
    poststats(nullptr);
    poststats(path.c_str());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(GotStats);
    EXPECT_EQ(Stat.ms_msgsto[SMTPNUMBER], 1);

    writebytes("", 0);
    poststats(path.c_str());
    EXPECT_EQ(readrecord().ms_msgsto[SMTPNUMBER], 1);

    // Nothing counted: the file is not touched at all.
    MailStats old{};
    old.ms_size = 400;
    writebytes(&old, sizeof old);
    poststats(path.c_str());
    EXPECT_EQ(readrecord().ms_size, 400);
}

TEST_F(StatsTest, TwoProcessesPostingAtOnceAreBothAdded) {
    MailStats start{};
    start.ms_since = 1000;
    start.ms_size = STATSIZE;
    writebytes(&start, sizeof start);

    // Hold the lock so that both posters wait for it and then race.
    int lockfd = open(path.c_str(), O_RDWR);
    ASSERT_GE(lockfd, 0);
    ASSERT_TRUE(lockfile(lockfd, path.c_str(), nullptr, LOCK_EX));

    pid_t pids[2];
    for (int i = 0; i < 2; i++) {
        fflush(stdout);
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            close(lockfd);  // the parent's lock stays: locks are not inherited
            e.e_size = 1000 * (i + 1);
            for (int n = 0; n <= i; n++)
                markstats(&e, &rcpt);
            poststats(path.c_str());
            _exit(0);
        }
    }
    usleep(200000);
    for (pid_t pid : pids)
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "a poster did not wait for the lock";
    close(lockfd);

    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    MailStats ms = readrecord();
    EXPECT_EQ(ms.ms_since, 1000);
    EXPECT_EQ(ms.ms_msgsto[SMTPNUMBER], 3);    // 1 + 2
    EXPECT_EQ(ms.ms_kbytesto[SMTPNUMBER], 5);  // 1 + 2 * 2
}

}  // namespace
