// envelope_test.cpp - a new envelope from the template: the parent rule, the
// sender taken over, the priority from the parent's size, an own header list
// with shared strings, the verbose delivery mode, the ordinary header and body writers, and
// the streams closed or left open by clearenvelope.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "delivery/deliver.h"
#include "message/envelope.h"
#include "message/headers.h"
#include "runtime/quorvane.h"

#include "savedglobals.h"

namespace {

// A pipe whose write end is a stream: reading shows what reached the other end.
struct Pipe {
    int fds[2] = {-1, -1};
    FILE *fp = nullptr;

    Pipe() {
        if (pipe(fds) == 0) {
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            fp = fdopen(fds[1], "w");
            setvbuf(fp, nullptr, _IOFBF, BUFSIZ);
        }
    }
    // drain - what is waiting at the read end; "EOF" once the write end is closed
    std::string drain() {
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n == 0)
            return "EOF";
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }
    ~Pipe() { close(fds[0]); }
};

// The template with two headers and some defaults; the global envelopes are
// saved and restored around each case.
class EnvelopeTest : public ::testing::Test {
protected:
    SavedGlobals saved{BlankEnvelope, CurEnv, NullAddress, Verbose};
    HeaderEntry second{};
    HeaderEntry first{};
    char name1[8] = "Subject";
    char value1[8] = "default";
    char name2[8] = "From";
    char value2[8] = "$q";
    Envelope e{};
    Envelope parent{};
    Envelope current{};
    char curaddr[16] = "cur@x.org";
    char nulladdr[4] = "<>";

    void SetUp() override {
        Verbose = false;

        second = {name2, value2, nullptr, HI_SENDERHDR | HI_CONFIGURED, {}};
        first = {name1, value1, &second, HI_CONFIGURED | HI_HASCOND, {}};
        setbitn('P', first.hd_mailerflags);
        BlankEnvelope = Envelope{};
        BlankEnvelope.e_headers = &first;
        BlankEnvelope.e_flags = EV_SPACELISTS | EV_METOO;
        BlankEnvelope.e_deliverymode = 'b';
        BlankEnvelope.e_errormode = 'p';
        BlankEnvelope.e_priority = 7;
        BlankEnvelope.e_macros[static_cast<int>('j')] = "here.org";

        NullAddress = Address{};
        NullAddress.ad_paddr = nulladdr;
        current.e_from.ad_paddr = curaddr;
        CurEnv = &current;
        parent.e_size = 1234;
    }
    void TearDown() override {
        freeheaders(e.e_headers);
    }
};

TEST_F(EnvelopeTest, NewenvelopeFromTemplate) {
    e.e_queueid = curaddr;  // old state is forgotten
    e.e_rcptcount = 3;
    // An error text of the template (reported while it was the current
    // envelope) is not the new envelope's to keep or free.
    char templatemessage[] = "554 reported while reading the configuration";
    BlankEnvelope.e_message = templatemessage;
    time_t before = time(nullptr);
    EXPECT_EQ(newenvelope(&e, &parent), &e);
    BlankEnvelope.e_message = nullptr;
    EXPECT_EQ(e.e_message, nullptr);

    EXPECT_EQ(e.e_parentenv, &parent);
    EXPECT_EQ(e.e_from.ad_paddr, curaddr);  // the sender of CurEnv
    EXPECT_EQ(e.e_priority, 1234);          // the parent's size
    EXPECT_GE(e.e_created, before);
    EXPECT_LE(e.e_created, time(nullptr));
    EXPECT_EQ(e.e_flags, EV_SPACELISTS | EV_METOO);
    EXPECT_EQ(e.e_deliverymode, 'b');
    EXPECT_EQ(e.e_errormode, 'p');
    EXPECT_STREQ(e.e_macros[static_cast<int>('j')], "here.org");
    EXPECT_EQ(e.e_queueid, nullptr);
    EXPECT_EQ(e.e_rcptcount, 0);
    EXPECT_EQ(e.e_headerwriter, &putheader);
    EXPECT_EQ(e.e_bodywriter, &putbody);

    // Its own records, in order, with the template's strings and flags.
    HeaderEntry *h = e.e_headers;
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->hd_next, nullptr);
    EXPECT_NE(h, &first);
    EXPECT_NE(h->hd_next, &second);
    EXPECT_EQ(h->hd_name, name1);
    EXPECT_EQ(h->hd_value, value1);
    EXPECT_EQ(h->hd_flags, HI_CONFIGURED | HI_HASCOND);
    EXPECT_TRUE(bitnset('P', h->hd_mailerflags));
    EXPECT_EQ(h->hd_next->hd_name, name2);
    EXPECT_EQ(h->hd_next->hd_value, value2);
    EXPECT_EQ(h->hd_next->hd_next, nullptr);

    // Suppressing a header in the new envelope leaves the template alone.
    h->hd_value = nullptr;
    EXPECT_EQ(first.hd_value, value1);
}

TEST_F(EnvelopeTest, ParentAndPriorityRules) {
    // Without a parent the template's priority stays.
    newenvelope(&e, nullptr);
    EXPECT_EQ(e.e_parentenv, nullptr);
    EXPECT_EQ(e.e_priority, 7);
    freeheaders(e.e_headers);

    // An envelope that is its own parent takes its parent's parent.
    e.e_parentenv = &parent;
    newenvelope(&e, &e);
    EXPECT_EQ(e.e_parentenv, &parent);
    EXPECT_EQ(e.e_priority, 1234);
    freeheaders(e.e_headers);

    // ... and keeps itself when it has none.
    e.e_parentenv = nullptr;
    newenvelope(&e, &e);
    EXPECT_EQ(e.e_parentenv, &e);
    EXPECT_EQ(e.e_priority, 0);  // the template's size
}

TEST_F(EnvelopeTest, CurrentEnvelopeGetsTheEmptySender) {
    CurEnv = &e;
    e.e_from.ad_paddr = curaddr;
    newenvelope(&e, &parent);
    EXPECT_EQ(e.e_from.ad_paddr, nulladdr);
}

TEST_F(EnvelopeTest, VerboseMeansInteractiveDelivery) {
    Verbose = true;
    clearenvelope(&e, true);
    EXPECT_EQ(e.e_deliverymode, 'i');
    EXPECT_EQ(BlankEnvelope.e_deliverymode, 'b');
}

TEST_F(EnvelopeTest, NewenvelopeFlushesTheCurrentTranscript) {
    Pipe xf;
    ASSERT_NE(xf.fp, nullptr);
    current.e_transcript = xf.fp;
    fputs("held line\n", xf.fp);
    EXPECT_EQ(xf.drain(), "");
    newenvelope(&e, &parent);
    EXPECT_EQ(xf.drain(), "held line\n");
    fclose(xf.fp);
}

TEST_F(EnvelopeTest, ClearenvelopeClosesStreamsUnlessFull) {
    Pipe xf, df;
    ASSERT_NE(xf.fp, nullptr);
    ASSERT_NE(df.fp, nullptr);

    // A full clear forgets the streams without closing them.
    e.e_transcript = xf.fp;
    e.e_datafp = df.fp;
    clearenvelope(&e, true);
    EXPECT_EQ(e.e_transcript, nullptr);
    EXPECT_EQ(e.e_datafp, nullptr);
    EXPECT_EQ(xf.drain(), "");
    EXPECT_EQ(df.drain(), "");

    // Otherwise both are closed first, and the header records released.
    e.e_transcript = xf.fp;
    e.e_datafp = df.fp;
    clearenvelope(&e, false);
    EXPECT_EQ(e.e_transcript, nullptr);
    EXPECT_EQ(e.e_datafp, nullptr);
    EXPECT_EQ(xf.drain(), "EOF");
    EXPECT_EQ(df.drain(), "EOF");
    EXPECT_NE(e.e_headers, nullptr);
}

}  // namespace
