// collect_test.cpp - reading a message through a real pipe into a real queue
// directory: dot handling in SMTP and on standard input, "From " lines,
// continuation and over-long header lines, the length of one header, NUL
// bytes, Apparently-To, the maximum size, input that ends early in SMTP, a
// full disk; queue ids, their exclusive creation and lock, and giving the
// lock up.
//
// Every collection runs in a forked child: the child is a mail process with
// the queue directory as its working directory, checks what collect left
// and ends with the test's failure state.  Paths that end the process are
// checked by the parent from the files the child left behind.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

#include "config/macro.h"
#include "config/readcf.h"
#include "message/arpadate.h"
#include "message/collect.h"
#include "message/headers.h"
#include "queue/queue.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"

#include "inchild.h"
#include "readfile.h"

namespace {

constexpr int CHILD_NONAMESPACE = 77;  // the full-disk child could not set up its mount


// readstream - the rest of an open stream
std::string readstream(FILE *fp) {
    std::string s;
    char buf[4096];
    size_t n;
    while (fp != nullptr && (n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    return s;
}

// headerlist - "name: value" for each header of e that has a value
std::vector<std::string> headerlist(const Envelope &e) {
    std::vector<std::string> v;
    for (const HeaderEntry *h = e.e_headers; h != nullptr; h = h->hd_next)
        if (h->hd_value != nullptr)
            v.push_back(std::string(h->hd_name) + ": " + h->hd_value);
    return v;
}

// hourletter - the first letter of a queue id made now
char hourletter() {
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    return static_cast<char>('A' + local.tm_hour);
}

// locktakenbyother - true when another process cannot lock path for writing
bool locktakenbyother(const std::string &path) {
    return runinchild([&] {
               int fd = open(path.c_str(), O_RDWR);
               struct flock fl = {};
               fl.l_type = F_WRLCK;
               fl.l_whence = SEEK_SET;
               int r = fd < 0 ? -1 : fcntl(fd, F_SETLK, &fl);
               return r < 0 && (errno == EAGAIN || errno == EACCES) ? 1 : 0;
           }) == 1;
}

// One collection: what is written into the pipe and how the process runs.
struct CollectRun {
    std::string input;     // written to the pipe, which is then closed
    bool smtpmode = false;  // the argument of collect
    char opmode = 'm';      // the run mode
    int holdopen = 0;       // seconds the writer keeps the pipe open after the input
    time_t datablock = 30;  // the data-block time-out
};

class CollectTest : public ::testing::Test {
protected:
    std::string root;      // results of the child: out, xscript
    std::string queuedir;  // the queue directory, below root
    Envelope env{};
    Envelope reporting{};  // the current envelope when it is not env
    char sender[32] = "sender@example.org";
    char hostname[32] = "testhost.example.org";

    void SetUp() override {
        char tmpl[] = "/tmp/collect_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        queuedir = root + "/queue";
        ASSERT_EQ(mkdir(queuedir.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // datafiles - names of the data files in the queue directory
    std::vector<std::string> datafiles() {
        std::vector<std::string> v;
        DIR *d = opendir(queuedir.c_str());
        if (d == nullptr)
            return v;
        while (struct dirent *de = readdir(d))
            if (strncmp(de->d_name, "df", 2) == 0)
                v.push_back(de->d_name);
        closedir(d);
        return v;
    }

    // becomemailprocess - in a child: the process state of a mail process
    // working in the queue directory, reading from fd
    void becomemailprocess(const CollectRun &r, int fd) {
        if (chdir(queuedir.c_str()) != 0)
            _exit(2);
        QueueDir = queuedir.data();
        InChannel = fdopen(fd, "r");
        OutChannel = fopen((root + "/out").c_str(), "w");
        env.e_transcript = fopen((root + "/xscript").c_str(), "w");
        env.e_from.ad_paddr = sender;
        CurEnv = &env;
        OpMode = r.opmode;
        Errors = 0;
        ExitStat = 0;
        HoldErrs = false;
        QuickAbort = false;
        Verbose = false;
        LogLevel = 0;
        IgnrDot = false;
        SaveFrom = false;
        MaxMessageSize = 0;
        InChild = false;
        TimeOuts.to_datablock = r.datablock;
        FileMode = 0600;
        MyHostName = hostname;
        RealHostName = nullptr;
    }

    // runcollect - collect r.input in a child after setup, then check there;
    // the child's exit status (0: no check failed; see runinchild)
    int runcollect(const CollectRun &r, const std::function<void(Envelope &)> &setup,
                   const std::function<void(Envelope &)> &check) {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        fflush(stdout);
        pid_t writer = fork();
        if (writer == 0) {
            close(fds[0]);
            signal(SIGPIPE, SIG_IGN);
            const char *p = r.input.data();
            size_t left = r.input.size();
            while (left > 0) {
                ssize_t n = write(fds[1], p, left);
                if (n <= 0)
                    break;
                p += n;
                left -= static_cast<size_t>(n);
            }
            if (r.holdopen > 0) {
                struct timespec ts = {r.holdopen, 0};
                nanosleep(&ts, nullptr);
            }
            _exit(0);
        }
        close(fds[1]);  // the writer's end is the only one
        // The child leaves through exit, as collect does on the paths that
        // end the process, so that a sanitizer build checks for leaks on
        // every path.
        int status = runinchild([&]() -> int {
            becomemailprocess(r, fds[0]);
            setup(env);
            collect(r.smtpmode, false, &env);
            fflush(OutChannel);
            fflush(env.e_transcript);
            check(env);
            exit(::testing::Test::HasFailure() ? 1 : 0);
        });
        close(fds[0]);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        return status;
    }

    std::string out() { return readfile(root + "/out"); }
    std::string transcript() { return readfile(root + "/xscript"); }
};

void nosetup(Envelope &) {}

// --- SMTP and standard input ------------------------------------------------------

// In SMTP a leading dot is removed from ".." lines and a lone "." ends the
// message; what follows it stays unread.
TEST_F(CollectTest, SmtpUnstuffsDotsAndStopsAtTheDotLine) {
    CollectRun r;
    r.input = "Subject: test\r\nTo: a@example.org\r\n\r\n"
              "line one\r\n..dot\r\n...dots\r\n.x\r\n.\r\nafter\r\n";
    r.smtpmode = true;
    r.opmode = 's';
    int status = runcollect(r, nosetup, [&](Envelope &e) {
        std::string data = readstream(e.e_datafp);
        EXPECT_EQ(data, "line one\n.dot\n..dots\n.x\n");
        EXPECT_EQ(headerlist(e),
                  (std::vector<std::string>{"Subject: test", "To: a@example.org"}));
        EXPECT_EQ(e.e_size, static_cast<long>(strlen("Subject: test") +
                                               strlen("To: a@example.org") + data.size()));
        EXPECT_EQ(readfile(root + "/out"),
                  "354 Enter mail, end with \".\" on a line by itself\r\n");
        char rest[64];
        EXPECT_STREQ(fgets(rest, sizeof rest, InChannel), "after\r\n");
        EXPECT_EQ(Errors, 0);
    });
    EXPECT_EQ(status, 0);
}

// The Korean forms of SMTP are stored in EUC-KR: encoded words, the
// ISO-2022-KR label of a MIME message and its encoding, and the body after
// a designator line (which stays as an empty line); off SMTP only the
// designator goes.
TEST_F(CollectTest, SmtpKoreanFormsAreStoredInEucKr) {
    struct Case {
        bool smtp;
        std::string headers, body;
        std::vector<std::string> stored;
        std::string data;
    } cases[] = {
        {true,
         "Subject: =?EUC-KR?B?x9Gx2w==?= x\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=ISO-2022-KR\r\nContent-Transfer-Encoding: 7bit\r\n",
         "plain\r\n\x1b$)C\r\n\x0eGQ1[\x0f a\r\n\x0eGQ\r\n",
         {"Subject: \xc7\xd1\xb1\xdb x", "MIME-Version: 1.0",
          "Content-Type: text/plain; charset=euc-kr", "Content-Transfer-Encoding: 8bit"},
         "plain\n\n\xc7\xd1\xb1\xdb a\n\xc7\xd1\n"},
        // Without MIME-Version the label stays.
        {true, "Content-Type: text/plain; charset=ISO-2022-KR\r\n", "x\r\n",
         {"Content-Type: text/plain; charset=ISO-2022-KR"}, "x\n"},
        {false, "Subject: =?EUC-KR?B?x9Gx2w==?=\n", "\x1b$)C\x0eGQ1[\x0f\n",
         {"Subject: =?EUC-KR?B?x9Gx2w==?="}, "\x0eGQ1[\x0f\n"},
    };
    for (const Case &c : cases) {
        CollectRun r;
        r.input = c.headers + (c.smtp ? "\r\n" : "\n") + c.body + (c.smtp ? ".\r\n" : "");
        r.smtpmode = c.smtp;
        r.opmode = c.smtp ? 's' : 'm';
        int status = runcollect(r, nosetup, [&](Envelope &e) {
            EXPECT_EQ(readstream(e.e_datafp), c.data);
            EXPECT_EQ(headerlist(e), c.stored);
        });
        EXPECT_EQ(status, 0) << c.headers;
    }
}

// Messages on standard input: the header section and where the body begins,
// the dot rules off SMTP, line ends, the ISO-2022-KR designator, and body
// lines longer than the line buffer.
TEST_F(CollectTest, StandardInputMessages) {
    const std::string longline(2047, 'x');
    struct Case {
        const char *name;
        std::string input;
        bool ignrdot;
        bool savefrom;
        std::vector<std::string> headers;
        std::string data;
        size_t uncounted;  // bytes counted in e_size but stored nowhere
    } cases[] = {
        {"dot ends the message, .. stays", "Subject: x\n\nbody\n..two\n.\nrest\n", false, false,
         {"Subject: x"}, "body\n..two\n", 0},
        {"ignore dots", "Subject: x\n\nbody\n..two\n.\nrest\n", true, false, {"Subject: x"},
         "body\n..two\n.\nrest\n", 0},
        {"no separator line", "Subject: x\nTo: y\nthis is body\nmore\n", false, false,
         {"Subject: x", "To: y"}, "this is body\nmore\n", 0},
        {"continuation lines", "Subject: a\n\tb\n c\nTo: y\n\nbody\n", false, false,
         {"Subject: a\n\tb\n c", "To: y"}, "body\n", 0},
        {"CRLF and a last line without newline", "Subject: x\r\n\r\nbody\r\nend", false, false,
         {"Subject: x"}, "body\nend\n", 0},
        {"only a header without newline", "Subject: x", false, false, {"Subject: x"}, "", 0},
        {"empty input", "", false, false, {}, "", 0},
        {"a body-start header", "Subject: x\nText: starts the body\nbody\n", false, false,
         {"Subject: x"}, "body\n", strlen("Text: starts the body")},
        {"designator removed at line start only", "Subject: x\n\n\033$)Chello\nworld \033$)C\n",
         false, false, {"Subject: x"}, "hello\nworld \033$)C\n", 0},
        {"a dot that continues a long line", "Subject: x\n\n" + longline + ".\ntail\n", false,
         false, {"Subject: x"}, longline + ".\ntail\n", 0},
        {"a long last line without a newline", "Subject: x\n\n" + longline + "yz", false, false,
         {"Subject: x"}, longline + "yz\n", 0},
        {"From line kept with SaveFrom",
         "From user Sun Sep 16 01:03:52 1973\nSubject: x\n\nbody\n", false, true, {},
         "From user Sun Sep 16 01:03:52 1973\nSubject: x\n\nbody\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CollectRun r;
        r.input = c.input;
        int status = runcollect(
            r,
            [&](Envelope &) {
                IgnrDot = c.ignrdot;
                SaveFrom = c.savefrom;
            },
            [&](Envelope &e) {
                std::string data = readstream(e.e_datafp);
                EXPECT_EQ(data, c.data);
                EXPECT_EQ(headerlist(e), c.headers);
                size_t size = data.size() + c.uncounted;
                for (const std::string &h : c.headers)
                    size += h.size();  // each header was written "name: value"
                EXPECT_EQ(e.e_size, static_cast<long>(size));
                EXPECT_EQ(transcript(), "");
                EXPECT_EQ(e.e_macros[static_cast<int>('a')], nullptr);
            });
        EXPECT_EQ(status, 0);
    }
}

// A header line longer than the buffer keeps its first buffer-full; the rest
// is dropped and "553 header line too long" is reported after the whole
// message has been read.
TEST_F(CollectTest, OverlongHeaderLines) {
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> headers;
        const char *report;
    } cases[] = {
        {"2046 characters fit", "X-Long: " + std::string(2038, 'a') + "\nSubject: s\n\nbody\n",
         {"X-Long: " + std::string(2038, 'a'), "Subject: s"}, ""},
        {"3000 characters are cut", "X-Long: " + std::string(2992, 'a') + "\nSubject: s\n\nbody\n",
         {"X-Long: " + std::string(2039, 'a'), "Subject: s"}, "553 header line too long\n"},
        {"a continuation line is cut", "Subject: s\n " + std::string(2999, 'b') + "\n\nbody\n",
         {"Subject: s\n " + std::string(2046, 'b')}, "553 header line too long\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CollectRun r;
        r.input = c.input;
        int status = runcollect(r, nosetup, [&](Envelope &e) {
            EXPECT_EQ(readstream(e.e_datafp), "body\n");
            EXPECT_EQ(headerlist(e), c.headers);
            EXPECT_EQ(transcript(), c.report);
        });
        EXPECT_EQ(status, 0);
    }
}

// A leading "From " line is consumed and its date becomes macro a, unless a
// Date header of the message gives it (the date of the "From " line is then
// dropped, and must not be lost storage).
TEST_F(CollectTest, FromLineGivesTheDate) {
    struct Case {
        const char *input;
        std::vector<std::string> headers;
        std::string date;
    } cases[] = {
        {"From user Sun Sep 16 01:03:52 1973\nSubject: x\n\nbody\n", {"Subject: x"},
         arpadate("Sun Sep 16 01:03:52 1973")},
        {"From user Sun Sep 16 01:03:52 1973\nDate: Mon, 17 Sep 1973 02:00:00 +0000\n\nbody\n",
         {"Date: Mon, 17 Sep 1973 02:00:00 +0000"}, "Mon, 17 Sep 1973 02:00:00 +0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        CollectRun r;
        r.input = c.input;
        int status = runcollect(r, nosetup, [&](Envelope &e) {
            EXPECT_EQ(readstream(e.e_datafp), "body\n");
            EXPECT_EQ(headerlist(e), c.headers);
            ASSERT_NE(e.e_macros[static_cast<int>('a')], nullptr);
            EXPECT_EQ(e.e_macros[static_cast<int>('a')], c.date);
        });
        EXPECT_EQ(status, 0);
    }
}

// NUL bytes of the input are dropped: the rest of their line, its line end
// included, stays, so that in SMTP the "." line after one still ends the
// message.
TEST_F(CollectTest, NulBytesAreDropped) {
    CollectRun r;
    r.input = std::string("Subject: a\0b\r\n\r\nx\0\0y\r\n.\r\nafter\r\n", 32);
    r.smtpmode = true;
    r.opmode = 's';
    // A message that does not end leaves the child with status 22.
    int status = runcollect(r, [](Envelope &) { InChild = true; }, [&](Envelope &e) {
        EXPECT_EQ(headerlist(e), std::vector<std::string>{"Subject: ab"});
        EXPECT_EQ(readstream(e.e_datafp), "xy\n");
        char rest[64];
        EXPECT_STREQ(fgets(rest, sizeof rest, InChannel), "after\r\n");
    });
    EXPECT_EQ(status, 0);
}

// eatfrom takes the first word that has the shape of a ctime date, and
// never looks past the end of a short line.
TEST(Eatfrom, FindsTheDateWord) {
    struct Case {
        const char *line;
        const char *date;  // the ctime text expected in macro a, or null
    } cases[] = {
        {"From user Sun Sep 16 01:03:52 1973\n", "Sun Sep 16 01:03:52 1973"},
        {"From a b   Mon Jan  2 03:04:05 1995", "Mon Jan  2 03:04:05 1995"},
        {"From user Sun Foo 16 01:03:52 1973", nullptr},
        {"From user sun Sep 16 01:03:52 1973", nullptr},
        {"From user Sun Sep 16 01:03", nullptr},
        {"From user", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Envelope e{};
        std::string line(c.line);
        eatfrom(line.data(), &e);
        if (c.date == nullptr) {
            EXPECT_EQ(e.e_macros[static_cast<int>('a')], nullptr);
        } else {
            ASSERT_NE(e.e_macros[static_cast<int>('a')], nullptr);
            EXPECT_STREQ(e.e_macros[static_cast<int>('a')], arpadate(c.date));
        }
    }
}

// Without To, Cc, Bcc and Apparently-To headers of its own, the message gets
// one Apparently-To header per recipient given directly; a configured
// default does not count as a header of the message.
TEST_F(CollectTest, ApparentlyToForMessagesWithoutRecipientHeaders) {
    static char one[] = "one@example.org";
    static char two[] = "two@example.org";
    static char three[] = "three@example.org";
    struct Case {
        const char *name;
        const char *input;
        bool configuredto;
        std::vector<std::string> headers;
    } cases[] = {
        {"no recipient header", "Subject: x\n\nbody\n", false,
         {"Subject: x", "Apparently-To: two@example.org", "Apparently-To: one@example.org"}},
        {"only Bcc", "Bcc: hidden@example.org\n\nbody\n", false, {"Bcc: hidden@example.org"}},
        {"Cc", "Cc: c@example.org\n\nbody\n", false, {"Cc: c@example.org"}},
        {"configured To only", "Subject: x\n\nbody\n", true,
         {"To: ", "Subject: x", "Apparently-To: two@example.org",
          "Apparently-To: one@example.org"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CollectRun r;
        r.input = c.input;
        Address a1{}, a2{}, a3{};
        int status = runcollect(
            r,
            [&](Envelope &e) {
                a1.ad_paddr = one;
                a2.ad_paddr = two;
                a3.ad_paddr = three;
                a3.ad_alias = &a1;  // produced by an expansion
                a1.ad_next = &a2;
                a2.ad_next = &a3;
                e.e_rcptlist = &a1;
                if (c.configuredto)
                    addheader("To", "", &e);
            },
            [&](Envelope &e) { EXPECT_EQ(headerlist(e), c.headers); });
        EXPECT_EQ(status, 0);
    }
}

// A message over the maximum size is read to its end and reported, but
// nothing beyond the limit is kept: neither the header or body line that
// crosses it nor anything after; e_size counts all that was read.
TEST_F(CollectTest, MaximumMessageSize) {
    struct Case {
        const char *name;
        const char *input;
        long max;
        std::vector<std::string> headers;
        const char *data;
        long size;
        const char *report;
    } cases[] = {
        {"just fits", "Subject: s\n\n0123456789\n", 21, {"Subject: s"}, "0123456789\n", 21, ""},
        {"a body line crosses", "Subject: s\n\n0123456789\nx\n", 20, {"Subject: s"}, "", 23,
         "552 Message exceeds maximum fixed size (20)\n"},
        {"a header crosses", "Subject: s\nTo: t\nCc: c\n\nbody\n", 14, {"Subject: s"}, "", 25,
         "552 Message exceeds maximum fixed size (14)\n"},
        {"a folded header crosses", "Subject: s\nX-F: a\n bbbb\n cccc\nTo: t\n\nbody\n", 25,
         {"Subject: s"}, "", 38, "552 Message exceeds maximum fixed size (25)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CollectRun r;
        r.input = c.input;
        int status = runcollect(
            r, [&](Envelope &) { MaxMessageSize = c.max; },
            [&](Envelope &e) {
                EXPECT_EQ(headerlist(e), c.headers);
                EXPECT_EQ(readstream(e.e_datafp), c.data);
                EXPECT_EQ(e.e_size, c.size);
                EXPECT_EQ(transcript(), c.report);
            });
        EXPECT_EQ(status, 0);
    }
}

// One header keeps at most MAXHEADERLEN bytes with its continuation lines:
// the lines beyond are read, counted and dropped, "553 header too long" is
// reported once the message has been read, and the next header is stored.
TEST_F(CollectTest, HeaderLengthLimit) {
    for (size_t extra = 0; extra <= 1; extra++) {
        SCOPED_TRACE(extra);
        // "X-F: a" and continuation lines of 1000 characters, then one line
        // that brings the header to MAXHEADERLEN + extra.
        std::string header = "X-F: a";
        const std::string piece = " " + std::string(999, 'b');
        while (header.size() + 1 + piece.size() <= MAXHEADERLEN - 100)
            header += "\n" + piece;
        const std::string kept = header;
        const std::string last = " " + std::string(MAXHEADERLEN + extra - header.size() - 2, 'c');
        header += "\n" + last;
        ASSERT_EQ(header.size(), MAXHEADERLEN + extra);
        CollectRun r;
        r.input = header + "\nSubject: s\n\nbody\n";
        int status = runcollect(r, nosetup, [&](Envelope &e) {
            EXPECT_EQ(readstream(e.e_datafp), "body\n");
            EXPECT_EQ(headerlist(e),
                      (std::vector<std::string>{extra == 0 ? header : kept, "Subject: s"}));
            EXPECT_EQ(transcript(), extra == 0 ? "" : "553 header too long\n");
            EXPECT_EQ(e.e_size, static_cast<long>(header.size() + strlen("Subject: s") + 5));
        });
        EXPECT_EQ(status, 0);
    }
}

// --- Paths that end the process ----------------------------------------------------

// SMTP input that ends or times out before the "." line: the partial
// message is thrown away and a transaction child leaves with status 22.
TEST_F(CollectTest, SmtpInputThatEndsEarly) {
    struct Case {
        const char *name;
        int holdopen;
        std::vector<std::string> replies;
    } cases[] = {
        {"closed", 0,
         {"451 collect: unexpected close on connection from localhost, "
          "from=sender@example.org\r\n"}},
        {"silent", 5,
         {"451 timeout waiting for input during message body read\r\n",
          "451 collect: read timeout on connection from localhost, from=sender@example.org"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CollectRun r;
        r.input = "Subject: s\r\n\r\nbody\r\n";
        r.smtpmode = true;
        r.opmode = 's';
        r.holdopen = c.holdopen;
        r.datablock = 1;
        int status = runcollect(
            r, [](Envelope &) { InChild = true; },
            [](Envelope &) { ADD_FAILURE() << "collect returned"; });
        EXPECT_EQ(status, 22);
        std::string replies = out();
        EXPECT_EQ(replies.rfind("354 Enter mail, end with \".\" on a line by itself\r\n", 0), 0u)
            << replies;
        for (const std::string &reply : c.replies)
            EXPECT_NE(replies.find(reply), std::string::npos) << replies;
        EXPECT_TRUE(datafiles().empty());
    }
}

// A data file that cannot be created ends the process.
TEST_F(CollectTest, DataFileThatCannotBeCreated) {
    CollectRun r;
    r.input = "Subject: s\n\nbody\n";
    int status = runcollect(
        r,
        [](Envelope &e) {
            (void)queuename(&e, 0);
            mkdir(queuename(&e, 'd'), 0700);  // a directory in the data file's place
        },
        [](Envelope &) { ADD_FAILURE() << "collect returned"; });
    EXPECT_TRUE(status > 0 && status < 128) << "not ended by an exit of its own: " << status;
    std::string report = transcript();
    EXPECT_NE(report.find("Cannot create df"), std::string::npos) << report;
}

// On a full disk the data file is replaced by a notice, the rest of the
// message is read and dropped, and "452 Out of disk space for temp file" is
// reported.  The queue directory is a small file system of its own, mounted
// in a mount namespace of a child.
TEST_F(CollectTest, FullDisk) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system as the queue directory needs root";

    std::string body;
    for (int i = 0; body.size() < 256 * 1024; i++)
        body += "line " + std::to_string(i) + " of a message too large for the disk\n";
    CollectRun r;
    r.input = "Subject: big\n\n" + body;

    int status = runinchild([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", queuedir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            return CHILD_NONAMESPACE;

        // finis drops the current envelope: the message's own is kept out of
        // its reach so that the data file stays to be looked at.
        int collected = runcollect(
            r,
            [&](Envelope &e) {
                reporting.e_transcript = e.e_transcript;
                CurEnv = &reporting;
            },
            [](Envelope &) { ADD_FAILURE() << "collect returned"; });
        std::vector<std::string> df = datafiles();
        if (df.size() != 1)
            return 3;
        std::string notice = readfile(queuedir + "/" + df[0]);
        FILE *copy = fopen((root + "/notice").c_str(), "w");
        if (copy == nullptr)
            return 4;
        fwrite(notice.data(), 1, notice.size(), copy);
        fclose(copy);
        return collected >= 0 && collected < 128 ? collected : 5;
    });
    if (status == CHILD_NONAMESPACE)
        GTEST_SKIP() << "no mount namespace with a tmpfs could be made here";
    EXPECT_EQ(status, EX_OSERR);

    std::string report = transcript();
    EXPECT_NE(report.find("452 Out of disk space for temp file"), std::string::npos) << report;

    std::string notice = readfile(root + "/notice");
    const std::string head = "\n*** Mail of at least ";
    const std::string middle = " bytes could not be accepted\n*** at testhost.example.org due to "
                               "lack of disk space for temp file.\n*** Currently, ";
    const std::string tail = " kilobytes are available for mail temp files.\n";
    ASSERT_EQ(notice.rfind(head, 0), 0u) << notice;
    size_t m = notice.find(middle);
    ASSERT_NE(m, std::string::npos) << notice;
    long size = std::stol(notice.substr(head.size(), m - head.size()));
    EXPECT_GT(size, 0);
    EXPECT_LE(size, 64 * 1024);
    size_t t = notice.find(tail, m + middle.size());
    ASSERT_NE(t, std::string::npos) << notice;
    EXPECT_EQ(t + tail.size(), notice.size());
    long kb = std::stol(notice.substr(m + middle.size(), t - m - middle.size()));
    EXPECT_GT(kb, 0);
    EXPECT_LE(kb, 64);
}

// --- Queue ids --------------------------------------------------------------------------

// Ids run in sequence within a process, skip a control file that exists, and
// leave the new control file locked against other processes.
TEST_F(CollectTest, QueueIdsInSequenceCreatedExclusivelyAndLocked) {
    int failed = checkinchild([&] {
        ASSERT_EQ(chdir(queuedir.c_str()), 0);
        QueueDir = queuedir.data();
        FileMode = 0600;
        LogLevel = 0;
        char letter = hourletter();
        char expect[32];
        Envelope e1{}, e2{}, e3{};

        EXPECT_EQ(queuename(&e1, 0), nullptr);
        snprintf(expect, sizeof expect, "%cAA%05d", letter, static_cast<int>(getpid()));
        ASSERT_NE(e1.e_queueid, nullptr);
        EXPECT_STREQ(e1.e_queueid, expect);
        EXPECT_STREQ(e1.e_macros[static_cast<int>('i')], expect);
        ASSERT_NE(e1.e_lockstream, nullptr);
        std::string qf1 = std::string("qf") + expect;
        struct stat st;
        ASSERT_EQ(stat(qf1.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(locktakenbyother(qf1));
        EXPECT_EQ(std::string(queuename(&e1, 'd')), std::string("df") + expect);

        // Another process took the next id but one already.
        snprintf(expect, sizeof expect, "qf%cAC%05d", letter, static_cast<int>(getpid()));
        close(open(expect, O_WRONLY | O_CREAT | O_EXCL, 0600));
        EXPECT_STREQ(queuename(&e2, 'x'), (std::string("xf") + letter + "AB" + (expect + 5)).c_str());
        (void)queuename(&e3, 0);
        EXPECT_STREQ(e3.e_queueid, (std::string(1, letter) + "AD" + (expect + 5)).c_str());

        // A child process starts its own sequence.
        int other = runinchild([&] {
            Envelope e4{};
            (void)queuename(&e4, 0);
            char first[32];
            snprintf(first, sizeof first, "%cAA%05d", letter, static_cast<int>(getpid()));
            return e4.e_queueid != nullptr && strcmp(e4.e_queueid, first) == 0 ? 0 : 1;
        });
        EXPECT_EQ(other, 0);
    });
    EXPECT_EQ(failed, 0);
}

// unlockqueue releases the lock and removes the transcript, but keeps the
// control file; a transcript is kept at debug level 51.104.
TEST_F(CollectTest, UnlockqueueReleasesTheLockAndRemovesTheTranscript) {
    int failed = checkinchild([&] {
        ASSERT_EQ(chdir(queuedir.c_str()), 0);
        QueueDir = queuedir.data();
        FileMode = 0600;
        LogLevel = 0;
        for (int keep = 0; keep <= 1; keep++) {
            SCOPED_TRACE(keep);
            tTdvect[51] = keep ? 104 : 0;
            Envelope e{};
            std::string qf = queuename(&e, 'q');
            std::string xf = queuename(&e, 'x');
            close(open(xf.c_str(), O_WRONLY | O_CREAT, 0600));
            ASSERT_TRUE(locktakenbyother(qf));
            unlockqueue(&e);
            EXPECT_EQ(e.e_lockstream, nullptr);
            EXPECT_FALSE(locktakenbyother(qf));
            EXPECT_EQ(access(qf.c_str(), F_OK), 0);
            EXPECT_EQ(access(xf.c_str(), F_OK) == 0, keep == 1);
        }
        tTdvect[51] = 0;
    });
    EXPECT_EQ(failed, 0);
}

}  // namespace
