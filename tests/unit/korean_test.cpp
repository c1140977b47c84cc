// korean_test.cpp - the Korean conversions at the SMTP edges, as tables:
// base64 both ways, encoded words in headers both ways (mixed text, the
// older word order on input, words on folded lines, words that do not
// decode), ISO-2022-KR bodies both ways (shifts at line ends, blanks, a
// designator, a lone shift byte, a character cut off), which text counts
// as EUC-KR and which Content-Type names another charset; and the output
// of a whole message: converted only when it is EUC-KR text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delivery/deliver.h"
#include "message/headers.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

#include "savedglobals.h"

namespace {

// 한글 and 안녕 in EUC-KR, and their ISO-2022-KR bytes.
const std::string HANGUL = "\xc7\xd1\xb1\xdb";
const std::string HANGUL7 = "GQ1[";
const std::string ANNYEONG = "\xbe\xc8\xb3\xe7";
const std::string ANNYEONG7 = ">H3g";
const std::string SO = "\x0e", SI = "\x0f";

// A connection whose output is a memory stream, in the SMTP client's data
// phase (or not), with the line end of SMTP.
struct Output {
    char *data = nullptr;
    size_t size = 0;
    MailerDef m{};
    Mci mci{};
    explicit Output(bool dataphase = true) {
        m.md_eol = const_cast<char *>("\r\n");
        mci.mci_mailer = &m;
        mci.mci_out = open_memstream(&data, &size);
        mci.mci_phase = dataphase ? "client DATA 354" : "client DATA 250";
    }
    ~Output() {
        fclose(mci.mci_out);
        free(data);
    }
    std::string text() {
        fflush(mci.mci_out);
        return std::string(data, size);
    }
};

class KoreanTest : public ::testing::Test {
protected:
    SavedGlobals saved{KoreanOutput};
    void SetUp() override { KoreanOutput = true; }
};

TEST_F(KoreanTest, Base64BothWays) {
    struct Case {
        std::string bytes, text;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""},
                 {HANGUL, "x9Gx2w=="}, {"\xff\xfe\xfd", "//79"}};
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(string_to_base64(out, c.bytes), 0);
        EXPECT_EQ(out, c.text) << c.bytes;
        EXPECT_EQ(base64_to_string(out, c.text), 0);
        EXPECT_EQ(std::string(out.c_str()), c.bytes) << c.text;
    }
    // Padding decodes to nulls; a partial group is dropped; characters
    // outside the alphabet count as 0.
    struct Odd {
        const char *text;
        std::string bytes;
    } odd[] = {{"YWI=", std::string("ab\0", 3)}, {"YQ==", std::string("a\0\0", 3)},
               {"YWJjZA", "abc"},              {"YW", ""},
               {"!!!!", std::string(3, '\0')}, {"Y W J j", "\x60\x05\x80"}};
    for (const Odd &c : odd) {
        std::string out;
        base64_to_string(out, c.text);
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

TEST_F(KoreanTest, EncodedWordsOut) {
    struct Case {
        std::string line, sent;
    } cases[] = {
        {"Subject: " + HANGUL, "Subject: =?EUC-KR?B?x9Gx2w==?=\r\n"},
        {"Subject: Re: " + HANGUL + " test", "Subject: Re: =?EUC-KR?B?x9Gx2w==?= test\r\n"},
        // Blanks between Korean words are in the word: readers drop blanks
        // between two words.
        {"Subject: " + HANGUL + " " + ANNYEONG + " ", "Subject: =?EUC-KR?B?x9Gx2yC+yLPn?= \r\n"},
        {"Subject: " + HANGUL + " and " + ANNYEONG,
         "Subject: =?EUC-KR?B?x9Gx2w==?= and =?EUC-KR?B?vsiz5w==?=\r\n"},
        {"Subject: plain", "Subject: plain\r\n"},
        {"\t" + HANGUL, "\t=?EUC-KR?B?x9Gx2w==?=\r\n"},
    };
    for (const Case &c : cases) {
        Output out;
        std::string line = c.line;
        puthdrl(line.data(), &out.mci);
        EXPECT_EQ(out.text(), c.sent) << c.line;
    }
    // Outside the data phase, or for a message that is not Korean, as it is.
    for (bool dataphase : {false, true}) {
        KoreanOutput = !dataphase;
        Output out(dataphase);
        std::string line = "Subject: " + HANGUL;
        puthdrl(line.data(), &out.mci);
        EXPECT_EQ(out.text(), line + "\r\n");
    }
}

TEST_F(KoreanTest, EncodedWordsIn) {
    struct Case {
        std::string header, stored;
    } cases[] = {
        {"Subject: =?EUC-KR?B?x9Gx2w==?=", "Subject: " + HANGUL},
        {"Subject: =?B?EUC-KR?x9Gx2w==?=", "Subject: " + HANGUL},
        {"Subject: Re: =?EUC-KR?B?x9Gx2w==?= test", "Subject: Re: " + HANGUL + " test"},
        // Words on folded lines keep the fold between them.
        {"Subject: =?EUC-KR?B?x9Gx2w==?=\n\t=?EUC-KR?B?vsiz5w==?=",
         "Subject: " + HANGUL + "\n\t" + ANNYEONG},
        // Without its end the word runs to the end of the header; a final
        // partial group is dropped.
        {"Subject: =?EUC-KR?B?x9Gx2w==", "Subject: " + HANGUL},
        {"Subject: =?EUC-KR?B?x9Gx2w", "Subject: \xc7\xd1\xb1"},
        // Text that does not decode gives what it gives, up to a null.
        {"Subject: =?EUC-KR?B?!!!!?= x", "Subject:  x"},
        {"Subject: =?EUC-KR?B?" "?=", "Subject: "},
        // Other charsets and other cases are left alone.
        {"Subject: =?euc-kr?b?x9Gx2w==?=", "Subject: =?euc-kr?b?x9Gx2w==?="},
        {"Subject: =?UTF-8?B?7ZWc?=", "Subject: =?UTF-8?B?7ZWc?="},
        {"Subject: =?EUC-KR?B", "Subject: =?EUC-KR?B"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decodekoreanwords(c.header), c.stored) << c.header;
}

TEST_F(KoreanTest, BodyLinesOut) {
    struct Case {
        std::string line, sent;
    } cases[] = {
        {HANGUL, SO + HANGUL7 + SI},
        {"a " + HANGUL + " b", "a " + SO + HANGUL7 + SI + " b"},
        // A blank between Korean words ends the shift for itself.
        {HANGUL + " " + ANNYEONG, SO + HANGUL7 + SI + " " + SO + ANNYEONG7 + SI},
        {"x" + HANGUL + "y", "x" + SO + HANGUL7 + SI + "y"},
        {"plain", "plain"},
        // A character cut off by the end of the line is the byte there is.
        {"\xc7", SO + "G" + SI},
        // 0x80 is no Korean byte.
        {"\x80", "\x80"},
    };
    for (const Case &c : cases) {
        Output out;
        std::string line = c.line;
        putbodl(line.data(), &out.mci, false);
        EXPECT_EQ(out.text(), c.sent + "\r\n") << c.line;
    }
    Output out;
    std::string line = HANGUL;
    putbodl(line.data(), &out.mci, true);
    EXPECT_EQ(out.text(), ISO2022KR_DESIGNATOR + SO + HANGUL7 + SI + "\r\n");
}

TEST_F(KoreanTest, BodyLinesIn) {
    struct Case {
        std::string line, stored;
    } cases[] = {
        {SO + HANGUL7 + SI, HANGUL},
        {"a " + SO + HANGUL7 + SI + " b", "a " + HANGUL + " b"},
        // A blank within the shift is kept, as a blank.
        {SO + HANGUL7 + " " + ANNYEONG7 + SI, HANGUL + " " + ANNYEONG},
        // Still shifted at the end of the line; a lone shift byte.
        {SO + HANGUL7, HANGUL},
        {SO, ""},
        {SI, ""},
        {SI + "abc", "abc"},
        // An odd count: the last byte alone.
        {SO + "GQ1", "\xc7\xd1\xb1"},
        {"plain", "plain"},
    };
    for (const Case &c : cases) {
        std::string line = c.line;
        KoreanShift state;
        unshiftkorean(line.data(), state);
        EXPECT_EQ(std::string(line.c_str()), c.stored) << c.line;
    }
    // A line arriving in pieces: the shift and a cut character carry over.
    std::string first = SO + "GQ1", second = "[" + SI + "!";
    KoreanShift state;
    unshiftkorean(first.data(), state);
    unshiftkorean(second.data(), state);
    EXPECT_EQ(std::string(first.c_str()) + second.c_str(), HANGUL + "!");
}

TEST_F(KoreanTest, WhatCountsAsKoreanText) {
    struct Case {
        std::string text;
        bool euckr, eightbit;
    } cases[] = {
        {"plain ascii", true, false},
        {"Subject: " + HANGUL + " " + ANNYEONG, true, true},
        {"\xed\x95\x9c", false, false},        // UTF-8
        {"caf\xc3\xa9!", true, true},            // UTF-8 that is also EUC-KR
        {"\xc7", false, false},                  // cut off
        {"\xc7\x41", false, false},              // no second byte
        {"\x80\xa1", false, false},
        {"\xa1\xa1\xfe\xfe", true, true},
        {"\xff\xa1", false, false},
    };
    for (const Case &c : cases) {
        bool eightbit = false;
        EXPECT_EQ(euckrtext(c.text, &eightbit), c.euckr) << c.text;
        if (c.euckr) {
            EXPECT_EQ(eightbit, c.eightbit) << c.text;
        }
    }
    struct Label {
        const char *text;
        bool other;
    } labels[] = {
        {"Content-Type: text/plain; charset=utf-8", true},
        {"content-type: text/plain;\n\tcharset=\"UTF-8\"", true},
        {"Content-Type: text/plain; charset=EUC-KR", false},
        {"Content-Type: text/plain; charset=\"euc-kr\"", false},
        {"Content-Type: text/plain", false},
        {"Content-Type: multipart/mixed; boundary=x", false},
        {"Subject: charset=utf-8", false},
        {"Content-Type: text/plain; charset=iso-8859-1 (western)", true},
    };
    for (const Label &l : labels)
        EXPECT_EQ(namesothercharset(l.text), l.other) << l.text;
}

}  // namespace
