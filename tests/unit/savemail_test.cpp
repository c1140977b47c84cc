// savemail_test.cpp - error returns: the layout of a returned message as its
// recipient gets it (a failure, a warning, headers only, the MIME form, the
// configured explanation as text and as a file, addresses from an expansion,
// no data file, no transcript, no parent, the subject cut); where savemail
// puts the errors in each error mode (mail back, exit status of mode e,
// nothing for q, the sender's dead.letter, the postmaster for an error
// reply, the last-resort file and nowhere at all, which does not end the
// process); the receipt, the postmaster copy and the kept files of
// dropenvelope; the nesting limit; pruneroute's shapes and MX tests.
//
// Delivery is real: every address resolves to the mailer "capture", a
// script in the case's directory that appends its arguments to "args" and
// its input to "in", in delivery mode i.  The case's directory is the queue
// directory meanwhile.  Cases that reach "/usr/tmp/dead.letter" run in a
// child with a private /usr/tmp (usrtmp.h); the MX cases run in a child with
// a network of its own whose name server is a fake on the loopback.
#include "message/savemail.h"

#include <gtest/gtest.h>

#include <arpa/nameser.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "config/macro.h"
#include "delivery/deliver.h"
#include "message/arpadate.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "recipients/recipient.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

#include "cf_fixture.h"
#include "fakedns.h"
#include "inchild.h"
#include "readfile.h"
#include "usrtmp.h"

namespace {

using cftest::ConfigTest;

// The mailer program: its arguments to "args", its input to "in", and the
// exit status in the file "exit" when there is one.
const char CaptureScript[] =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\"\n"
    "echo \"$*\" >> args\n"
    "cat >> in\n"
    "test -f exit && exit $(cat exit)\n"
    "exit 0\n";

const char QID[] = "AB12345";
const char TRANSCRIPT[] = "550 ann... User unknown\n";
const char BODY[] = "Hello.\n--not a boundary\n";

// The configuration in force, the capture mailer, and the message being
// returned: queue id, data file, transcript file, one header, a sender
// "joe" of the capture mailer, and the error text.
class ReturnTest : public ConfigTest {
protected:
    // extrarules - rules of ruleset 0 before the one that takes every address
    virtual std::string extrarules() const { return ""; }

    std::string config() const override {
        const std::string p = "P=" + dir + "/capture";
        return "V2\n"
               "Do.:%@!^/[]\n"
               "DnMAILER-DAEMON\n"
               "Djhere.example\n"
               "Mlocal, " + p + ", F=lsSn, A=capture $u\n"
               "Mcapture, " + p + ", F=lsSn, A=capture $u\n"
               "S3\n"
               "R$* < $* > $*\t$2\n"
               "S0\n"
               "R/ $*\t$#local $: / $1\n" + extrarules() +
               "R$+\t$#capture $: $1\n";
    }

    int savedcwd = -1;
    char qid[8] = {};
    char joe[4] = "joe";
    char emptyhost[1] = "";
    char relay[16] = "joe@localhost";
    char hostname[16] = "here.example";
    std::string home;
    Envelope parent{};  // a parent that the message is an error reply about
    SavedGlobals savedreturn{BlankEnvelope, QueueLA,     RefuseLA,  CurrentLA, NoReturn,
                             SendMIMEErrors, ErrMsgFile, DontPruneRoutes, PostMasterCopy,
                             MyHostName,    DefUid,      DefGid,    DefUser,   FileMode,
                             Verbose,       PrivacyFlags, LogLevel};

    void SetUp() override {
        ConfigTest::SetUp();
        if (HasFatalFailure())
            return;
        savedcwd = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        writefile(path("capture"), CaptureScript, 0755);
        writefile(path("dfAB12345"), BODY);
        writefile(path("xfAB12345"), TRANSCRIPT);
        home = path("home");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);

        BlankEnvelope = Envelope{};
        BlankEnvelope.e_deliverymode = 'i';
        BlankEnvelope.e_errormode = 'm';
        QueueLA = RefuseLA = 10000;  // the machine's load never queues
        NoReturn = SendMIMEErrors = DontPruneRoutes = Verbose = false;
        ErrMsgFile = PostMasterCopy = nullptr;
        PrivacyFlags = 0;
        MyHostName = hostname;
        DefUid = geteuid();
        DefGid = getegid();
        DefUser = nullptr;
        FileMode = 0600;

        memcpy(qid, QID, sizeof QID);
        env.e_queueid = qid;
        env.e_created = 1700000000;
        env.e_datafile = newstr("dfAB12345");
        env.e_datafp = fopen("dfAB12345", "r");
        env.e_size = static_cast<long>(strlen(BODY));
        env.e_errormode = 'm';
        env.e_flags = EV_GLOBALERRS | EV_FATALERRS;
        env.e_from.ad_paddr = env.e_from.ad_user = joe;
        env.e_from.ad_host = emptyhost;
        env.e_from.ad_mailer = findmailer("capture");
        env.e_from.ad_flags = QDONTSEND;
        env.e_message = newstr("User unknown");
        env.e_headerwriter = putheader;
        env.e_bodywriter = putbody;
        char subject[] = "Subject: hello";
        chompheader(subject, false, &env);
        define('_', relay, &env);
    }

    void TearDown() override {
        if (env.e_datafp != nullptr)
            fclose(env.e_datafp);
        env.e_datafp = nullptr;
        free(env.e_datafile);
        env.e_datafile = nullptr;
        freeaddrlist(env.e_errlist, &env);
        env.e_errlist = nullptr;
        freeaddrlist(env.e_rcptlist, &env);
        env.e_rcptlist = nullptr;
        free(env.e_statustext);
        savedreturn.restore();
        if (savedcwd >= 0) {
            EXPECT_EQ(fchdir(savedcwd), 0);
            close(savedcwd);
        }
        ConfigTest::TearDown();
    }

    // rcpt - a recipient of the message entered as the delivery driver
    // leaves it, with flags added
    Address *rcpt(const char *text, uint16_t flags) {
        Address *list = nullptr;
        char buf[MAXNAME];
        snprintf(buf, sizeof buf, "%s", text);
        (void)sendtolist(buf, nullptr, &list, &env);
        EXPECT_NE(list, nullptr);
        list->ad_flags |= flags;
        Address **tail = &env.e_rcptlist;
        while (*tail != nullptr)
            tail = &(*tail)->ad_next;
        *tail = list;
        return list;
    }

    // args, in - what the capture mailer got since the last call: its
    // argument lines, its input
    std::string args() {
        std::string s = readfile(path("args"));
        unlink(path("args").c_str());
        return s;
    }
    std::string in() {
        std::string s = readfile(path("in"));
        unlink(path("in").c_str());
        return s;
    }

    // queuefiles - the queue files in the directory: those of the message
    // and none left by a generated one
    std::set<std::string> queuefiles() const {
        std::set<std::string> names;
        for (const auto &f : std::filesystem::directory_iterator(dir)) {
            std::string name = f.path().filename();
            const bool queuefile = name.size() > 2 && name[1] == 'f' &&
                                   (name[0] == 'd' || name[0] == 'q' || name[0] == 'x');
            if (queuefile)
                names.insert(name);
        }
        return names;
    }

    // received - the introduction of every returned message of the case
    std::string received() const {
        char ctimebuf[64];
        time_t created = env.e_created;
        ctime_r(&created, ctimebuf);
        ctimebuf[strcspn(ctimebuf, "\n")] = '\0';
        return std::string("The original message was received at ") + arpadate(ctimebuf) +
               "\nfrom joe@localhost\n\n";
    }
};

// --- The layout --------------------------------------------------------------------

const char BANNER[] =
    "    **********************************************\n"
    "    **      THIS IS A WARNING MESSAGE ONLY      **\n"
    "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **\n"
    "    **********************************************\n"
    "\n";
const char FAILED[] =
    "   ----- The following addresses had delivery problems -----\n"
    "ann  (unrecoverable error)\n"
    "\n";
const char XSCRIPT[] =
    "   ----- Transcript of session follows -----\n"
    "550 ann... User unknown\n"
    "\n";
const char ORIGINAL[] =
    "   ----- Original message follows -----\n"
    "Subject: hello\n"
    "\n"
    "Hello.\n"
    "--not a boundary\n"
    "\n";
const char HEADERONLY[] =
    "   ----- Message header follows -----\n"
    "Subject: hello\n"
    "\n"
    "   ----- Message body suppressed -----\n"
    "\n";

// A failure returned to the sender: the headers the return adds, the
// introduction, the problem, the transcript and the whole message; the
// generated message leaves no queue file behind.
TEST_F(ReturnTest, FailureLayout) {
    rcpt("ann", QFAILED);
    Address *to = rcpt("joe", 0);
    const std::set<std::string> before = queuefiles();

    EXPECT_EQ(returntosender(env.e_message, to, true, &env), 0);
    EXPECT_EQ(args(), "joe\n");
    EXPECT_EQ(in(), "To: joe\nSubject: Returned mail: User unknown\n\n" + received() + FAILED +
                        XSCRIPT + ORIGINAL);
    EXPECT_EQ(queuefiles(), before);
    EXPECT_EQ(CurEnv, &env);
    EXPECT_STREQ(macvalue('g', &env), "joe");
}

// The variants of the layout, each from the same message with one change.
TEST_F(ReturnTest, LayoutVariants) {
    writefile(path("explain"), "Mail for $j at $$5 a letter.\nSee the postmaster.\n");
    char explaintext[] = "This is \201j.";
    std::string explainfile = path("explain");
    std::string missingfile = path("nothing");
    struct Case {
        const char *name;
        std::function<void()> change;
        bool sendbody;
        std::string body;  // after the headers the return adds
    } cases[] = {
        {"a warning: the banner, a transient failure", [&] {
             env.e_flags &= ~EV_FATALERRS;
             env.e_rcptlist->ad_flags = QDEFERRED | QNOTIFY;
         },
         true,
         BANNER + received() +
             "   ----- The following addresses had delivery problems -----\n"
             "ann  (transient failure)\n\n" + XSCRIPT + ORIGINAL},
        {"a receipt: no banner, no problem", [&] {
             env.e_flags = EV_RECEIPT;
             env.e_rcptlist->ad_flags = QDELIVERED;
         },
         false, received() + XSCRIPT + HEADERONLY},
        {"no body asked for", [] {}, false, received() + FAILED + XSCRIPT + HEADERONLY},
        {"NoReturn wins over the body asked for", [] { NoReturn = true; }, true,
         received() + FAILED + XSCRIPT + HEADERONLY},
        {"the explanation as text", [&] { ErrMsgFile = explaintext; }, true,
         received() + "This is here.example.\n\n" + FAILED + XSCRIPT + ORIGINAL},
        {"the explanation from a file", [&] { ErrMsgFile = explainfile.data(); }, true,
         received() + "Mail for here.example at $5 a letter.\nSee the postmaster.\n\n" + FAILED +
             XSCRIPT + ORIGINAL},
        {"an explanation file that cannot be opened", [&] { ErrMsgFile = missingfile.data(); },
         true, received() + FAILED + XSCRIPT + ORIGINAL},
        {"an address from an expansion", [&] {
             static char listname[] = "team";
             static Address team{};
             team.ad_paddr = listname;
             env.e_rcptlist->ad_alias = &team;
         },
         true,
         received() +
             "   ----- The following addresses had delivery problems -----\n"
             "ann  (unrecoverable error)\n    (expanded from: team)\n\n" + XSCRIPT + ORIGINAL},
        {"no data file", [&] {
             fclose(env.e_datafp);
             env.e_datafp = nullptr;
             free(env.e_datafile);
             env.e_datafile = nullptr;
         },
         true, received() + FAILED + XSCRIPT + "  ----- No message was collected -----\n\n"},
        {"no transcript", [&] { unlink("xfAB12345"); }, true,
         received() + FAILED + "   ----- Transcript of session is unavailable -----\n\n" +
             ORIGINAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(checkinchild([&] {
                      rcpt("ann", QFAILED);
                      Address *to = rcpt("joe", 0);
                      c.change();
                      EXPECT_EQ(returntosender(env.e_message, to, c.sendbody, &env), 0);
                      EXPECT_EQ(in(), "To: joe\nSubject: Returned mail: User unknown\n\n" + c.body);
                  }),
                  0);
    }
}

// The MIME form: the headers, the boundary made of the new queue id, the
// time and this host, and the parts; a body line that only looks like a
// boundary line passes unchanged.
TEST_F(ReturnTest, MimeLayout) {
    SendMIMEErrors = true;
    rcpt("ann", QFAILED);
    Address *to = rcpt("joe", 0);
    const time_t before = time(nullptr);
    EXPECT_EQ(returntosender(env.e_message, to, true, &env), 0);
    std::string got = in();

    const std::string mark = "Content-Type: multipart/mixed; boundary=\"";
    size_t at = got.find(mark);
    ASSERT_NE(at, std::string::npos) << got;
    const std::string boundary = got.substr(at + mark.size(), got.find('"', at + mark.size()) -
                                                                  at - mark.size());
    // "<queue id>.<time>/here.example"
    const size_t dot = boundary.find('.');
    const size_t slash = boundary.find('/');
    ASSERT_NE(dot, std::string::npos);
    ASSERT_NE(slash, std::string::npos);
    EXPECT_EQ(boundary.substr(slash + 1), "here.example");
    const long stamp = std::stol(boundary.substr(dot + 1, slash - dot - 1));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time(nullptr));

    EXPECT_EQ(got, "To: joe\nSubject: Returned mail: User unknown\nMIME-Version: 1.0\n" + mark +
                       boundary + "\"\n\n"
                       "This is a MIME-encapsulated message\n\n--" + boundary + "\n\n" +
                       received() + FAILED + XSCRIPT +
                       "   ----- Original message follows -----\n\n--" + boundary +
                       "\nContent-Type: message/rfc822\n\nSubject: hello\n\nHello.\n"
                       "--not a boundary\n\n--" + boundary + "--\n\n");
}

// The subject takes 236 characters of the text; an empty list is refused.
TEST_F(ReturnTest, SubjectCutAndEmptyList) {
    Address *to = rcpt("joe", 0);
    const std::string text(300, 'x');
    EXPECT_EQ(returntosender(text.c_str(), to, true, &env), 0);
    std::string got = in();
    EXPECT_NE(got.find("\nSubject: Returned mail: " + std::string(236, 'x') + "\n"),
              std::string::npos) << got;

    EXPECT_EQ(returntosender("text", nullptr, true, &env), -1);
    EXPECT_EQ(args(), "joe\n");
    EXPECT_EQ(returntosender(nullptr, rcpt("joe", 0), true, &env), 0);
    EXPECT_NE(in().find("\nSubject: Returned mail: Unable to deliver mail\n"), std::string::npos);
}

// Without a parent the body says so.
TEST_F(ReturnTest, NoParent) {
    char *data = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&data, &size);
    Mci mci{};
    mci.mci_out = fp;
    mci.mci_mailer = findmailer("capture");
    Envelope orphan{};
    errbody(&mci, &orphan, nullptr);
    fclose(fp);
    EXPECT_EQ(std::string(data, size), "   ----- Original message lost -----\n");
    free(data);
    EXPECT_EQ(transcript(), "554 errbody: null parent\n");
}

// A sender that cannot be parsed from $n: nothing is sent and the id the
// generated message got is given up.
TEST_F(ReturnTest, UnparsableSelf) {
    Address *to = rcpt("joe", 0);
    const std::set<std::string> before = queuefiles();
    char empty[] = "";
    define('n', empty, &env);
    EXPECT_EQ(returntosender(env.e_message, to, true, &env), -1);
    EXPECT_EQ(transcript(), "553 Can't parse myself!\n");
    EXPECT_EQ(ExitStat, EX_SOFTWARE);
    EXPECT_EQ(args(), "");
    EXPECT_EQ(queuefiles(), before);
}

// --- Where savemail puts the errors -----------------------------------------------

// Per error mode, what reaches whom; the postmaster is added after a
// software or configuration error.
TEST_F(ReturnTest, ErrorModes) {
    struct Case {
        char mode;
        int exitbefore;
        int exitafter;
        std::string args;  // argument lines of the capture mailer
        std::string report;
        const char *subject;  // the error text when the report made one
    } cases[] = {
        {'m', EX_NOUSER, EX_NOUSER, "joe\n", "", "User unknown"},
        {'e', EX_NOUSER, EX_OK, "joe\n", "", "User unknown"},
        {'q', EX_NOUSER, EX_NOUSER, "", "", ""},
        {'m', EX_SOFTWARE, EX_SOFTWARE, "postmaster\njoe\n", "", "User unknown"},
        {'x', EX_NOUSER, EX_NOUSER, "joe\n", "554 savemail: bogus errormode x78\n",
         "savemail: bogus errormode x78"},
        // Mode p: a sender of another mailer than the local one gets mail.
        {'p', EX_NOUSER, EX_NOUSER, "joe\n", "", "User unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.mode) + " " + std::to_string(c.exitbefore));
        ASSERT_EQ(checkinchild([&] {
                      rcpt("ann", QFAILED);
                      env.e_errormode = static_cast<uint16_t>(c.mode);
                      ExitStat = c.exitbefore;
                      EXPECT_TRUE(savemail(&env));
                      EXPECT_EQ(ExitStat, c.exitafter);
                      std::string a = args();
                      EXPECT_EQ(a, c.args);
                      if (!c.args.empty()) {
                          EXPECT_NE(in().find(std::string("Subject: Returned mail: ") +
                                              c.subject + "\n"),
                                    std::string::npos);
                      }
                      EXPECT_EQ(transcript(), c.report);
                      EXPECT_EQ((env.e_flags & EV_PMNOTIFY) != 0, c.mode != 'q');
                  }),
                  0);
    }
}

// Nothing is done without a queue id, nor for an error about an error
// about an error; an error about a message goes to the postmaster.
TEST_F(ReturnTest, ErrorReplies) {
    env.e_queueid = nullptr;
    EXPECT_TRUE(savemail(&env));
    EXPECT_EQ(args(), "");
    env.e_queueid = qid;

    env.e_flags |= EV_ERRORREPLY;
    env.e_parentenv = &parent;
    parent.e_flags = EV_ERRORREPLY;
    EXPECT_TRUE(savemail(&env));
    EXPECT_EQ(args(), "");

    parent.e_flags = 0;
    EXPECT_TRUE(savemail(&env));
    EXPECT_EQ(args(), "postmaster\n");
    std::string got = in();
    EXPECT_NE(got.find("To: postmaster\n"), std::string::npos) << got;

    // A message without a sender is the postmaster's.
    EXPECT_EQ(checkinchild([&] {
                  env.e_flags &= ~EV_ERRORREPLY;
                  env.e_from = Address{};
                  EXPECT_TRUE(savemail(&env));
                  EXPECT_STREQ(env.e_senderaddr, "Postmaster");
                  EXPECT_EQ(args(), "postmaster\n");
              }),
              0);
}

// Mode p with a local sender: the message is appended to dead.letter in
// the sender's home, which macro z names; without a data file it is mailed.
// (Root is any user to the file checks: the home is open to everyone.)
TEST_F(ReturnTest, DeadLetter) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    env.e_from.ad_mailer = LocalMailer;
    env.e_from.ad_home = home.data();
    env.e_from.ad_flags |= QHAVEUID;
    env.e_from.ad_uid = static_cast<int>(geteuid());
    env.e_from.ad_gid = static_cast<int>(getegid());
    env.e_errormode = 'p';
    EXPECT_TRUE(savemail(&env));
    EXPECT_EQ(args(), "");
    EXPECT_EQ(output(), "Saving message in " + home + "/dead.letter\n");
    const std::string saved = readfile(home + "/dead.letter");
    EXPECT_NE(saved.find("\nSubject: hello\n\nHello.\n--not a boundary\n\n"), std::string::npos)
        << saved;
    EXPECT_EQ(macvalue('z', &env), home);

    fclose(env.e_datafp);
    env.e_datafp = nullptr;
    EXPECT_TRUE(savemail(&env));
    EXPECT_EQ(args(), "joe\n");
}

// Mode w without a terminal mails the errors back.
TEST_F(ReturnTest, TerminalModeWithoutTerminal) {
    env.e_errormode = 'w';
    ASSERT_EQ(checkinchild([&] {
                  // No standard descriptor is a terminal meanwhile.
                  fflush(stdout);
                  const int out = dup(1);
                  const int null = open("/dev/null", O_RDWR);
                  for (int fd = 0; fd <= 2; fd++)
                      dup2(null, fd);
                  const bool saved = savemail(&env);
                  dup2(out, 1);
                  EXPECT_TRUE(saved);
                  EXPECT_EQ(args(), "joe\n");
              }),
              0);
}

// The postmaster cannot be mailed: "postmaster" resolves to nothing.
class NoPostmasterTest : public ReturnTest {
protected:
    std::string extrarules() const override {
        return "Rpostmaster\t$#error $: 550 No postmaster here\n";
    }
};

// An error reply about a message whose postmaster cannot be mailed goes to
// "/usr/tmp/dead.letter", unless its class is negative; where that file
// cannot be written the errors are nowhere, which is reported and returned
// without ending the process.
TEST_F(NoPostmasterTest, LastResortAndNowhere) {
    env.e_flags |= EV_ERRORREPLY;
    struct Case {
        bool writable;
        int msgclass;
        bool saved;
        bool written;
        std::string report;
    } cases[] = {
        {true, 0, true, true, ""},
        {true, -1, true, false, ""},
        {false, 0, false, false,
         "554 savemail: cannot save rejected email anywhere: Read-only file system\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.writable) + " " + std::to_string(c.msgclass));
        const int status = inusrtmpchild(path("layer"), c.writable, [&] {
            env.e_msgclass = static_cast<int16_t>(c.msgclass);
            EXPECT_EQ(savemail(&env), c.saved);
            EXPECT_EQ(transcript(), "550 postmaster... No postmaster here\n"
                                    "553 cannot parse postmaster!\n" + c.report);
            EXPECT_EQ(ExitStat, EX_SOFTWARE);
            const std::string saved = readfile("/usr/tmp/dead.letter");
            if (c.written) {
                EXPECT_EQ(saved.rfind("From ", 0), 0u) << saved;
                EXPECT_NE(saved.find("\nSubject: hello\n\nHello.\n--not a boundary\n\n"),
                          std::string::npos) << saved;
            } else {
                EXPECT_EQ(saved, "");
            }
            EXPECT_EQ(args(), "");
        });
        if (status == USRTMP_UNAVAILABLE)
            GTEST_SKIP() << "no private /usr/tmp (needs root)";
        EXPECT_EQ(status, 0);
    }
}

// dropenvelope keeps the files of a message whose errors are nowhere; the
// reports on the way do not unwind it, even in SMTP command handling.
TEST_F(NoPostmasterTest, DropKeepsWhatCannotBeReturned) {
    char nullsender[] = "<>";
    env.e_from.ad_paddr = nullsender;
    rcpt("ann", QFAILED);
    const int status = inusrtmpchild(path("layer"), false, [&] {
        QuickAbort = true;
        EXPECT_NO_THROW(dropenvelope(&env));
        EXPECT_TRUE(QuickAbort);
        QuickAbort = false;
        EXPECT_TRUE(std::filesystem::exists(path("dfAB12345")));
        EXPECT_NE(transcript().find("554 savemail: cannot save rejected email anywhere"),
                  std::string::npos);
        EXPECT_EQ(env.e_queueid, nullptr);
    });
    if (status == USRTMP_UNAVAILABLE)
        GTEST_SKIP() << "no private /usr/tmp (needs root)";
    EXPECT_EQ(status, 0);
}

// A receipt to an address that does not resolve is reported, and in SMTP
// command handling the report does not unwind the drop.
TEST_F(NoPostmasterTest, BadReceiptAddressDoesNotUnwind) {
    char receipt[] = "postmaster";
    env.e_receiptaddr = receipt;
    env.e_flags = EV_RECEIPT;
    rcpt("ann", QDELIVERED);
    QuickAbort = true;
    EXPECT_NO_THROW(dropenvelope(&env));
    QuickAbort = false;
    EXPECT_EQ(env.e_queueid, nullptr);
    EXPECT_EQ(args(), "");
}

// --- dropenvelope's receipt and postmaster copy --------------------------------------

// The receipt goes to its address without the body and without the warning
// banner, once: the receipt flag is cleared; the message's files are removed.
TEST_F(ReturnTest, Receipt) {
    char receipt[] = "rr";
    env.e_receiptaddr = receipt;
    env.e_flags = EV_RECEIPT;
    rcpt("ann", QDELIVERED);
    dropenvelope(&env);
    EXPECT_EQ(args(), "rr\n");
    std::string got = in();
    EXPECT_NE(got.find("Subject: Returned mail: Return receipt\n\n" + received() + XSCRIPT +
                       HEADERONLY),
              std::string::npos) << got;
    EXPECT_EQ(env.e_flags & EV_RECEIPT, 0u);
    EXPECT_EQ(queuefiles(), std::set<std::string>{});
}

// The postmaster copy goes to the configured address with the error text
// as its subject and the headers only.
TEST_F(ReturnTest, PostmasterCopy) {
    char pmcopy[] = "pmcopy";
    PostMasterCopy = pmcopy;
    env.e_flags = EV_PMNOTIFY;
    rcpt("ann", QDELIVERED);
    dropenvelope(&env);
    EXPECT_EQ(args(), "pmcopy\n");
    std::string got = in();
    EXPECT_NE(got.find("To: pmcopy\nSubject: Returned mail: User unknown\n"), std::string::npos)
        << got;
    EXPECT_NE(got.find(HEADERONLY), std::string::npos) << got;
}

// --- The nesting limit ----------------------------------------------------------------

// A receipt that asks for a receipt of itself (a default header of every
// message) is returned five levels deep; the sixth return is refused
// quietly and leaves the counter raised, so that each later round returns
// one level less, until a round starts above the limit and reports it.
TEST_F(ReturnTest, NestingLimit) {
    ASSERT_EQ(checkinchild([&] {
                  char header[] = "Return-Receipt-To: rr";
                  chompheader(header, true, &BlankEnvelope);
                  char receipt[] = "rr";
                  std::vector<int> rounds;
                  for (int round = 0; round < 7; round++) {
                      Address *to = freshlist(receipt, nullptr, &env);
                      EXPECT_EQ(returntosender("Return receipt", to, false, &env), 0);
                      freeaddrlist(to, &env);
                      std::string a = args();
                      rounds.push_back(static_cast<int>(std::count(a.begin(), a.end(), '\n')));
                  }
                  EXPECT_EQ(rounds, (std::vector<int>{5, 4, 3, 2, 1, 0, 0}));
                  EXPECT_EQ(transcript(), "554 returntosender: infinite recursion on rr\n");
              }),
              0);
}

// --- pruneroute ------------------------------------------------------------------------

// The shapes that are left alone without a question to the resolver, and
// the route shortened to the last host with MX records, never to the first
// route element.
TEST_F(ReturnTest, Pruneroute) {
    writefile(path("resolv.conf"), "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
    struct Case {
        const char *addr;
        const char *after;
        std::vector<std::string> asked;
    } cases[] = {
        {"user@c.test", "user@c.test", {}},
        {"@a:user@c.test", "@a:user@c.test", {}},
        {"<@a.test:user@c.test", "<@a.test:user@c.test", {}},
        {"<@a.test,@b.test>", "<@a.test,@b.test>", {}},
        {"<@a.test,@b.test:user>", "<@a.test,@b.test:user>", {}},
        {"<@a.test,@b.test:user@c.test>", "<user@c.test>", {"c.test"}},
        {"<@a.test,@b.test:user@d.test>", "<@b.test:user@d.test>", {"d.test", "b.test"}},
        {"<@a.test,@e.test:user@d.test>", "<@a.test,@e.test:user@d.test>", {"d.test", "e.test"}},
        {"<@b.test:user@d.test>", "<@b.test:user@d.test>", {"d.test"}},
        {"<@a.test,@e.test,@b.test:user@d.test>", "<@b.test:user@d.test>", {"d.test", "b.test"}},
        {"<@a.test,@b.test,@e.test:user@d.test>", "<@b.test,@e.test:user@d.test>",
         {"d.test", "e.test", "b.test"}},
        {"<@a.test,x,@e.test:user@d.test>", "<@a.test,x,@e.test:user@d.test>",
         {"d.test", "e.test"}},
    };
    const int status = runinchild([&] {
        if (!upnetwork(path("resolv.conf")))
            return USRTMP_UNAVAILABLE;
        FakeNameServer ns;
        ns.records = {{"c.test", ns_t_mx, "10 mx.c.test"}, {"b.test", ns_t_mx, "10 mx.b.test"}};
        if (!ns.start())
            return USRTMP_UNAVAILABLE;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.addr);
            std::string addr = c.addr;
            const size_t before = ns.names().size();
            EXPECT_EQ(pruneroute(addr.data()), strcmp(c.after, c.addr) != 0);
            EXPECT_EQ(std::string(addr.c_str()), c.after);
            const std::vector<std::string> names = ns.names();
            EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(before), names.end()),
                      c.asked);
        }
        ns.finish();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (status == USRTMP_UNAVAILABLE)
        GTEST_SKIP() << "no network namespace with a fake name server (needs root)";
    EXPECT_EQ(status, 0);
}

// A shortened route gets the To header and the delivery of the short form.
TEST_F(ReturnTest, ReturnToARoute) {
    writefile(path("resolv.conf"), "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
    const int status = runinchild([&] {
        if (!upnetwork(path("resolv.conf")))
            return USRTMP_UNAVAILABLE;
        FakeNameServer ns;
        ns.records = {{"c.test", ns_t_mx, "10 mx.c.test"}};
        if (!ns.start())
            return USRTMP_UNAVAILABLE;
        Address *to = rcpt("<@a.test,@b.test:user@c.test>", 0);
        rcpt("joe", 0);
        EXPECT_EQ(returntosender(env.e_message, to, false, &env), 0);
        ns.finish();
        const std::string a = args();
        EXPECT_NE(a.find("user@c.test\n"), std::string::npos) << a;
        EXPECT_NE(a.find("joe\n"), std::string::npos) << a;
        const std::string got = in();
        EXPECT_EQ(got.find("a.test"), std::string::npos) << got;
        EXPECT_NE(got.find("user@c.test"), std::string::npos) << got;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (status == USRTMP_UNAVAILABLE)
        GTEST_SKIP() << "no network namespace with a fake name server (needs root)";
    EXPECT_EQ(status, 0);
}

}  // namespace
