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
#include <sys/socket.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/quorvane.h"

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

// A listener on an ephemeral port of 127.0.0.1.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

}  // namespace
