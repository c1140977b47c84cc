// usersmtp_test.cpp - the SMTP client against a scripted peer: a child
// process on the other end of a socket pair that answers each command line
// with the next reply of its script and hands back what it was sent.
#include "delivery/usersmtp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/macro.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"
#include "readfile.h"
#include "savedglobals.h"

namespace {

// A peer: the greeting first, then one reply per line received; a reply
// "" closes the connection instead.  What it received comes back through
// a pipe when it ends.
struct Peer {
    pid_t pid = -1;
    int fd = -1;       // the client's end
    int record = -1;   // what the peer received

    explicit Peer(const std::vector<std::string> &script) {
        int sv[2], p[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0 || pipe(p) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(sv[0]);
            close(p[0]);
            FILE *in = fdopen(sv[1], "r");
            std::string got;
            size_t next = 0;
            auto say = [&](const std::string &text) {
                if (write(sv[1], text.data(), text.size()) < 0)
                    _exit(1);
            };
            if (next < script.size() && script[next].empty())
                _exit(0);
            if (next < script.size())
                say(script[next++]);
            char line[4096];
            bool indata = false;
            while (fgets(line, sizeof line, in) != nullptr) {
                got += line;
                if (indata) {  // the message, up to its final dot
                    if (strcmp(line, ".\r\n") != 0)
                        continue;
                    indata = false;
                }
                if (next >= script.size() || script[next].empty())
                    break;
                if (strncmp(script[next].c_str(), "354", 3) == 0)
                    indata = true;
                say(script[next++]);
            }
            if (write(p[1], got.data(), got.size()) < 0)
                _exit(1);
            _exit(0);
        }
        close(sv[1]);
        close(p[1]);
        fd = sv[0];
        record = p[0];
    }

    // received - everything the peer was sent, once it has ended
    std::string received() {
        std::string got = readfd(record);
        int st;
        waitpid(pid, &st, 0);
        close(record);
        return got;
    }
};

char Eol[] = "\r\n";
char HostName[] = "client.example";
char PeerName[] = "peer.example";
char MailerName[] = "smtp";
char MailerPath[] = "[IPC]";

class UserSmtpTest : public ::testing::Test {
protected:
    SavedGlobals saved{MyHostName, CheckLoopBack, CurEnv, OutChannel, HoldErrs, SuprErrs,
                       Errors,     ExitStat,      MsgBuf, LogLevel,   CurHostName, TimeOuts};
    MailerDef m{};
    Mci mci{};
    Envelope e{};

    void SetUp() override {
        MyHostName = HostName;
        CheckLoopBack = false;
        OutChannel = nullptr;
        HoldErrs = true;
        LogLevel = 0;
        TimeOuts = TimeoutValues{};
        TimeOuts.to_initial = TimeOuts.to_helo = TimeOuts.to_mail = TimeOuts.to_rcpt =
            TimeOuts.to_datainit = TimeOuts.to_datafinal = TimeOuts.to_rset = TimeOuts.to_quit =
                TimeOuts.to_misc = 10;
        m.md_name = MailerName;
        m.md_path = MailerPath;
        m.md_eol = Eol;
        setbitn('X', m.md_flags);
        e = Envelope{};
        CurEnv = &e;
    }

    void TearDown() override { free(e.e_message); }

    // connect - the record on the client's end of peer, as a new connection
    void connect(Peer &peer) {
        mci.mci_in = fdopen(dup(peer.fd), "r");
        mci.mci_out = fdopen(peer.fd, "w");
        mci.mci_state = MCI_OPENING;
        mci.mci_mailer = &m;
        mci.mci_host = PeerName;
    }
};

// Greeting, EHLO and its keywords; a server that refuses EHLO is greeted
// with HELO once.
TEST_F(UserSmtpTest, GreetingAndHello) {
    {
        Peer peer({"220-peer.example hello\r\n220 ESMTP spoken here\r\n",
                   "250-peer.example\r\n250-SIZE 1000\r\n250-8BITMIME\r\n250 EXPN\r\n", "221 bye\r\n"});
        connect(peer);
        mci.mci_flags = MCF_7BIT;
        smtpinit(&m, &mci, &e);
        EXPECT_EQ(mci.mci_state, MCI_OPEN);
        EXPECT_EQ(mci.mci_flags & (MCF_ESMTP | MCF_SIZE | MCF_8BITMIME | MCF_EXPN | MCF_7BIT),
                  MCF_ESMTP | MCF_SIZE | MCF_8BITMIME | MCF_EXPN);
        EXPECT_EQ(mci.mci_maxsize, 1000);
        EXPECT_STREQ(SmtpReplyBuffer, "250-peer.example");
        (void)smtpquit(&m, &mci, &e);
        EXPECT_EQ(mci.mci_state, MCI_CLOSED);
        EXPECT_EQ(peer.received(), "EHLO client.example\r\nQUIT\r\n");
    }
    {
        mci = Mci{};
        setbitn('a', m.md_flags);
        Peer peer({"220 peer.example\r\n", "500 what\r\n", "250 peer.example\r\n"});
        connect(peer);
        smtpinit(&m, &mci, &e);
        EXPECT_EQ(mci.mci_state, MCI_OPEN);
        EXPECT_EQ(mci.mci_flags & MCF_ESMTP, 0);
        mci.mci_state = MCI_ERROR;  // close without QUIT
        (void)smtpquit(&m, &mci, &e);
        EXPECT_EQ(peer.received(), "EHLO client.example\r\nHELO client.example\r\n");
    }
}

// Greetings and HELO answers that end the connection, with their statuses.
TEST_F(UserSmtpTest, RefusedGreetings) {
    struct Case {
        std::vector<std::string> script;
        bool loopcheck;
        int status;
        const char *sent;
    };
    const Case cases[] = {
        {{"554 go away\r\n", "221 bye\r\n"}, false, EX_UNAVAILABLE, "QUIT\r\n"},
        {{"421 busy\r\n", "221 bye\r\n"}, false, EX_TEMPFAIL, "QUIT\r\n"},
        {{"220 x\r\n", "550 no\r\n", "221 bye\r\n"}, false, EX_UNAVAILABLE,
         "HELO client.example\r\nQUIT\r\n"},
        {{"220 x\r\n", "250 CLIENT.example hi\r\n", "221 bye\r\n"}, true, EX_CONFIG,
         "HELO client.example\r\nQUIT\r\n"},
        {{""}, false, EX_TEMPFAIL, ""},  // closed before the greeting
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        mci = Mci{};
        CheckLoopBack = c.loopcheck;
        Peer peer(c.script);
        connect(peer);
        MsgBuf[0] = '\0';
        smtpinit(&m, &mci, &e);
        EXPECT_EQ(mci.mci_state, MCI_CLOSED);
        EXPECT_EQ(mci.mci_exitstat, c.status);
        EXPECT_EQ(peer.received(), c.sent);
        if (c.loopcheck) {
            EXPECT_STREQ(MsgBuf, "553 client.example config error: mail loops back to myself");
        }
        free(e.e_message);  // the error text a report leaves in the envelope
        e.e_message = nullptr;
    }
}

static void headerwriter(Mci *mci, Envelope *) {
    char h[] = "Subject: test";
    putline(h, mci);
}

static void bodywriter(Mci *mci, Envelope *, const char *) {
    char body[] = "line one\n.dot line\n..two dots";
    putline(body, mci);
}

// One transaction: SIZE with MAIL, recipients accepted, deferred, refused
// and rejected, the message with its dot lines doubled, and the final reply.
TEST_F(UserSmtpTest, Transaction) {
    Peer peer({"220 x\r\n", "250 x\r\n", "250 sender ok\r\n", "250 ok\r\n", "450 later\r\n",
               "550 no such user\r\n", "552 too much\r\n", "354 go\r\n", "250 queued as 42\r\n",
               "221 bye\r\n"});
    connect(peer);
    smtpinit(&m, &mci, &e);
    ASSERT_EQ(mci.mci_state, MCI_OPEN);
    mci.mci_flags |= MCF_SIZE;
    e.e_size = 123;
    e.e_headerwriter = headerwriter;
    e.e_bodywriter = bodywriter;
    EXPECT_EQ(smtpmailfrom(&m, &mci, &e), EX_OK);
    EXPECT_EQ(mci.mci_state, MCI_ACTIVE);
    const char *users[] = {"a@peer.example", "b@peer.example", "c@peer.example", "d@peer.example"};
    const int expect[] = {EX_OK, EX_TEMPFAIL, EX_NOUSER, EX_UNAVAILABLE};
    for (int i = 0; i < 4; i++) {
        Address to{};
        to.ad_user = const_cast<char *>(users[i]);
        EXPECT_EQ(smtprcpt(&to, &m, &mci, &e), expect[i]) << users[i];
    }
    EXPECT_STREQ(SmtpError, "450 later");
    EXPECT_EQ(smtpdata(&m, &mci, &e), EX_OK);
    EXPECT_EQ(mci.mci_state, MCI_OPEN);
    EXPECT_STREQ(e.e_statustext, "queued as 42");
    (void)smtpquit(&m, &mci, &e);
    EXPECT_EQ(peer.received(),
              "HELO client.example\r\nMAIL From:<> SIZE=123\r\n"
              "RCPT To:<a@peer.example>\r\nRCPT To:<b@peer.example>\r\n"
              "RCPT To:<c@peer.example>\r\nRCPT To:<d@peer.example>\r\n"
              "DATA\r\nSubject: test\r\n\r\nline one\r\n..dot line\r\n...two dots\r\n.\r\n"
              "QUIT\r\n");
    free(e.e_statustext);
}

// The return path on MAIL: as the sender macro gives it (its brackets
// taken off), in the source-route form with flag p for a sender from
// another mailer, and empty for an error report through a mailer without
// flag g; and VERB after HELO with flag I.
TEST_F(UserSmtpTest, ReturnPathsAndVerb) {
    struct Case {
        const char *sender;
        const char *flags;
        bool errorreport;
        const char *mail;
    } cases[] = {
        {"<a@b.example>", "", false, "MAIL From:<a@b.example>"},
        {"a@b.example", "p", false, "MAIL From:<@client.example:a@b.example>"},
        {"<@x.example:a@b.example>", "p", false, "MAIL From:<@client.example,@x.example:a@b.example>"},
        {"<a@b.example>", "", true, "MAIL From:<>"},
        {"<a@b.example>", "g", true, "MAIL From:<a@b.example>"},
        {"<a@b.example>", "I", false, "MAIL From:<a@b.example>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mail);
        mci = Mci{};
        MailerDef cm = m;
        for (const char *f = c.flags; *f != '\0'; f++)
            setbitn(*f, cm.md_flags);
        e.e_from.ad_mailer = &cm;  // not the local mailer
        e.e_flags = c.errorreport ? EV_ERRORREPLY : 0;
        define('g', c.sender, &e);
        const bool verb = strchr(c.flags, 'I') != nullptr;
        std::vector<std::string> script = {"220 x\r\n", "250 x\r\n"};
        if (verb)
            script.push_back("250 verbose\r\n");
        script.push_back("250 ok\r\n");
        script.push_back("221 bye\r\n");
        Peer peer(script);
        connect(peer);
        mci.mci_mailer = &cm;
        smtpinit(&cm, &mci, &e);
        ASSERT_EQ(mci.mci_state, MCI_OPEN);
        EXPECT_EQ(smtpmailfrom(&cm, &mci, &e), EX_OK);
        (void)smtpquit(&cm, &mci, &e);
        EXPECT_EQ(peer.received(), std::string("HELO client.example\r\n") +
                                       (verb ? "VERB\r\n" : "") + c.mail + "\r\nQUIT\r\n");
    }
    define('g', nullptr, &e);
}

// A 421 to RCPT shuts the connection down with QUIT; a peer that goes away
// in the middle leaves it closed without one.
TEST_F(UserSmtpTest, ShutdownAndLostPeer) {
    {
        Peer peer({"220 x\r\n", "250 x\r\n", "250 ok\r\n", "421 closing\r\n", "221 bye\r\n"});
        connect(peer);
        smtpinit(&m, &mci, &e);
        ASSERT_EQ(smtpmailfrom(&m, &mci, &e), EX_OK);
        Address to{};
        char user[] = "a@peer.example";
        to.ad_user = user;
        EXPECT_EQ(smtprcpt(&to, &m, &mci, &e), EX_TEMPFAIL);
        EXPECT_EQ(mci.mci_state, MCI_CLOSED);
        EXPECT_EQ(reply(&m, &mci, &e, 1, nullptr), 421);  // at once: nothing is read
        EXPECT_EQ(peer.received(),
                  "HELO client.example\r\nMAIL From:<>\r\nRCPT To:<a@peer.example>\r\nQUIT\r\n");
    }
    {
        mci = Mci{};
        Peer peer({"220 x\r\n", "250 x\r\n", ""});
        connect(peer);
        smtpinit(&m, &mci, &e);
        EXPECT_EQ(smtpmailfrom(&m, &mci, &e), EX_TEMPFAIL);
        EXPECT_EQ(mci.mci_state, MCI_CLOSED);
        EXPECT_EQ(mci.mci_exitstat, EX_TEMPFAIL);
        EXPECT_EQ(peer.received(), "HELO client.example\r\nMAIL From:<>\r\n");
    }
}

}  // namespace
