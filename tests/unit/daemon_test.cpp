// daemon_test.cpp - the daemon's option text (every key, first letter
// only, the errors that leave a setting alone) and outgoing connections
// to listeners on 127.0.0.1: an address literal, a literal without its
// closing bracket, a refused port, host names looked up (a trailing dot
// dropped when the name is not found with it) and a name that does not
// exist (looked up in the hosts file only, so no query leaves the machine).
#include "smtp/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nss.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"

#include "inchild.h"
#include "savedglobals.h"

namespace {

// --- setdaemonoptions ---------------------------------------------------------

struct OptionCase {
    const char *text;
    int family;
    int port;            // host order
    const char *address; // dotted
    int listen, rcvbuf, sndbuf, children;
    const char *msg;     // the last report, "" for none
};

class DaemonOptionsTest : public ::testing::Test {
protected:
    SavedGlobals saved{DaemonAddr,       ListenQueueSize, TcpRcvBufferSize, TcpSndBufferSize,
                       MaxConnectionChildren, MsgBuf,    Errors,           ExitStat,
                       OutChannel,       CurEnv,          HoldErrs};

    void SetUp() override {
        DaemonAddr = SockAddrAny{};
        ListenQueueSize = 10;
        TcpRcvBufferSize = TcpSndBufferSize = 0;
        MaxConnectionChildren = 100;
        MsgBuf[0] = '\0';
        Errors = ExitStat = 0;
        OutChannel = nullptr;
        CurEnv = &BlankEnvelope;
        HoldErrs = false;
    }
};

TEST_F(DaemonOptionsTest, EveryKeyAndItsErrors) {
    const OptionCase cases[] = {
        {"", AF_INET, 0, "0.0.0.0", 10, 0, 0, 100, ""},
        {"Port=2525, Address=127.0.0.1", AF_INET, 2525, "127.0.0.1", 10, 0, 0, 100, ""},
        // Only the first letter counts; blanks before a key and after "="
        // go; a pair without "=" and unknown keys are ignored.
        {" Pxyz= 26,Listen=3, bogus, Zap=1,RcvBuf=8192,SndBuf=4096,Children=5", AF_INET, 26,
         "0.0.0.0", 3, 8192, 4096, 5, ""},
        {"Family=INET,Port=submission", AF_INET, 587, "0.0.0.0", 10, 0, 0, 100, ""},
        {"port=2525", AF_INET, 0, "0.0.0.0", 10, 0, 0, 100, ""},
        {"Port=2525,Port=nosuchservice", AF_INET, 2525, "0.0.0.0", 10, 0, 0, 100,
         "554 service \"nosuchservice\" unknown"},
        {"Family=bogus", AF_INET, 0, "0.0.0.0", 10, 0, 0, 100,
         "554 Unknown address family bogus in Family=option"},
        {"Family=10,Port=25", AF_INET6, 0, "0.0.0.0", 10, 0, 0, 100,
         "554 Port= option unsupported for family 10"},
        {"Family=1,Address=127.0.0.1", AF_UNIX, 0, "0.0.0.0", 10, 0, 0, 100,
         "554 Address= option unsupported for family 1"},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        setdaemonoptions(c.text);
        EXPECT_EQ(DaemonAddr.sa.sa_family, c.family);
        if (c.family == AF_INET) {
            EXPECT_EQ(ntohs(DaemonAddr.sin.sin_port), c.port);
            EXPECT_STREQ(inet_ntoa(DaemonAddr.sin.sin_addr), c.address);
        }
        EXPECT_EQ(ListenQueueSize, c.listen);
        EXPECT_EQ(TcpRcvBufferSize, c.rcvbuf);
        EXPECT_EQ(TcpSndBufferSize, c.sndbuf);
        EXPECT_EQ(MaxConnectionChildren, c.children);
        EXPECT_STREQ(MsgBuf, c.msg);
        EXPECT_EQ(Errors, c.msg[0] != '\0' ? 1 : 0);
    }
}

// --- makeconnection -----------------------------------------------------------

// A listener on an ephemeral port of a loopback address.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(const char *address = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sin.sin_addr);
        socklen_t len = sizeof sin;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), len) < 0 || listen(fd, 4) < 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
            ADD_FAILURE() << "no listener: " << strerror(errno);
        port = ntohs(sin.sin_port);
    }
    ~Listener() {
        if (fd >= 0)
            close(fd);
    }
};

class MakeConnectionTest : public ::testing::Test {
protected:
    SavedGlobals saved{CurHostAddr, CurHostName, SmtpPhase, MsgBuf, Errors, ExitStat, OutChannel,
                       CurEnv,      HoldErrs,    QuickAbort};
    Mci mci{};

    void SetUp() override {
        MsgBuf[0] = '\0';
        Errors = ExitStat = 0;
        OutChannel = nullptr;
        CurEnv = &BlankEnvelope;
        HoldErrs = false;
        QuickAbort = false;
    }
    void TearDown() override {
        if (mci.mci_in != nullptr)
            fclose(mci.mci_in);
        if (mci.mci_out != nullptr)
            fclose(mci.mci_out);
    }

    // talk - both ways over the connection made to l: a line out through
    // mci_out, one back through mci_in
    void talk(const Listener &l) {
        ASSERT_NE(mci.mci_in, nullptr);
        ASSERT_NE(mci.mci_out, nullptr);
        int peer = accept(l.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        fputs("EHLO client\r\n", mci.mci_out);
        fflush(mci.mci_out);
        char got[32] = {};
        ASSERT_EQ(read(peer, got, 13), 13);
        EXPECT_STREQ(got, "EHLO client\r\n");
        ASSERT_EQ(write(peer, "250 ok\r\n", 8), 8);
        char line[32];
        ASSERT_NE(fgets(line, sizeof line, mci.mci_in), nullptr);
        EXPECT_STREQ(line, "250 ok\r\n");
        EXPECT_NE(fileno(mci.mci_in), fileno(mci.mci_out));
        close(peer);
    }
};

TEST_F(MakeConnectionTest, AddressLiteral) {
    Listener l;
    EXPECT_EQ(makeconnection("[127.0.0.1]", l.port, &mci, false), EX_OK);
    EXPECT_STREQ(SmtpPhase, "initial connection");
    EXPECT_STREQ(mci.mci_phase, "initial connection");
    EXPECT_STREQ(CurHostName, "[127.0.0.1]");
    EXPECT_EQ(CurHostAddr.sin.sin_family, AF_INET);
    EXPECT_EQ(ntohs(CurHostAddr.sin.sin_port), l.port);
    EXPECT_STREQ(anynet_ntoa(&CurHostAddr), "127.0.0.1");
    talk(l);
    // The client's descriptors do not reach the programs it runs.
    EXPECT_NE(fcntl(fileno(mci.mci_in), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fileno(mci.mci_out), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(Errors, 0);
}

TEST_F(MakeConnectionTest, LiteralWithoutClosingBracket) {
    EXPECT_EQ(makeconnection("[192.0.2.1", 25, &mci, false), EX_NOHOST);
    EXPECT_STREQ(MsgBuf, "553 Invalid numeric domain spec \"[192.0.2.1\"");
    EXPECT_EQ(mci.mci_in, nullptr);
    EXPECT_EQ(mci.mci_out, nullptr);
}

TEST_F(MakeConnectionTest, RefusedPortIsTemporary) {
    int port;
    {
        Listener gone;
        port = gone.port;
    }
    EXPECT_EQ(makeconnection("[127.0.0.1]", port, &mci, false), EX_TEMPFAIL);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(mci.mci_out, nullptr);
    EXPECT_STREQ(anynet_ntoa(&CurHostAddr), "127.0.0.1");
}

// Names are looked up in the hosts file only, in a child of the test.
TEST_F(MakeConnectionTest, HostNames) {
    Listener l;
    EXPECT_EQ(checkinchild([&] {
                  ASSERT_EQ(__nss_configure_lookup("hosts", "files"), 0);
                  for (const char *name : {"localhost", "localhost.", "[localhost]"}) {
                      SCOPED_TRACE(name);
                      mci = Mci{};
                      ASSERT_EQ(makeconnection(name, l.port, &mci, false), EX_OK);
                      EXPECT_STREQ(anynet_ntoa(&CurHostAddr), "127.0.0.1");
                      talk(l);
                      fclose(mci.mci_in);
                      fclose(mci.mci_out);
                      mci = Mci{};
                  }
                  for (const char *name : {"no-such-host.invalid", "no-such-host.invalid.",
                                           "[no-such-host.invalid]"}) {
                      SCOPED_TRACE(name);
                      EXPECT_EQ(makeconnection(name, l.port, &mci, false), EX_NOHOST);
                      EXPECT_EQ(mci.mci_out, nullptr);
                  }
              }),
              0);
}

// overmount - a file of text bind-mounted over path, in the mount namespace
// of this process
static void overmount(const char *path, const std::string &text, const std::string &dir) {
    std::string file = dir + "/" + std::string(strrchr(path, '/') + 1);
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(text.c_str(), fp);
    fclose(fp);
    ASSERT_EQ(mount(file.c_str(), path, nullptr, MS_BIND, nullptr), 0) << path << ": " << strerror(errno);
}

// A name with three addresses whose first two refuse: each is tried in
// turn, the third answers.  The child gets hosts files of its own in a
// private mount namespace, which takes the superuser.
TEST_F(MakeConnectionTest, EveryAddressInTurn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a private hosts file needs the superuser";
    Listener l("127.0.0.4");
    char dir[] = "/tmp/makeconnection.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    EXPECT_EQ(checkinchild([&] {
                  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
                  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
                  overmount("/etc/hosts",
                            "127.0.0.2 three.example\n127.0.0.3 three.example\n"
                            "127.0.0.4 three.example\n",
                            dir);
                  overmount("/etc/host.conf", "multi on\n", dir);
                  ASSERT_EQ(__nss_configure_lookup("hosts", "files"), 0);
                  fflush(stdout);
                  FILE *trace = tmpfile();
                  ASSERT_NE(trace, nullptr);
                  int saved = dup(STDOUT_FILENO);
                  dup2(fileno(trace), STDOUT_FILENO);
                  tTdvect[16] = 1;
                  int status = makeconnection("three.example", l.port, &mci, false);
                  tTdvect[16] = 0;
                  fflush(stdout);
                  dup2(saved, STDOUT_FILENO);
                  close(saved);
                  ASSERT_EQ(status, EX_OK);
                  EXPECT_STREQ(anynet_ntoa(&CurHostAddr), "127.0.0.4");
                  talk(l);

                  rewind(trace);
                  std::string tried;
                  char line[256];
                  while (fgets(line, sizeof line, trace) != nullptr)
                      if (strncmp(line, "makeconnection (", 16) == 0)
                          tried += line;
                  fclose(trace);
                  EXPECT_EQ(tried, "makeconnection (three.example [127.0.0.2])\n"
                                   "makeconnection (three.example [127.0.0.3])\n"
                                   "makeconnection (three.example [127.0.0.4])\n");
              }),
              0);
    for (const char *name : {"hosts", "host.conf"})
        unlink((std::string(dir) + "/" + name).c_str());
    rmdir(dir);
}

}  // namespace
