// trace_test.cpp - the debug flag list parser: every item form, the bounds
// of the vector and the levels, and the end of the text.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "runtime/trace.h"

namespace {

constexpr unsigned char UNTOUCHED = 0xee;  // fill that shows what was not set
constexpr int GUARD = 8;                   // bytes past the vector that must stay

class TraceFlag : public ::testing::Test {
protected:
    unsigned char vect[DEBUGFLAGS + GUARD];

    void SetUp() override {
        std::memset(vect, UNTOUCHED, sizeof vect);
        tTsetup(vect, DEBUGFLAGS, "0-99.1");
    }
    void TearDown() override { tTsetup(tTdvect, DEBUGFLAGS, "0-99.1"); }

    // expectOnly - the entries in want hold their levels, all others are untouched
    void expectOnly(const std::map<int, int> &want, const std::string &list) {
        for (int i = 0; i < DEBUGFLAGS + GUARD; i++) {
            auto it = want.find(i);
            int expected = it == want.end() ? UNTOUCHED : it->second;
            EXPECT_EQ(vect[i], expected) << "list \"" << list << "\" flag " << i;
        }
    }
};

struct FlagCase {
    const char *list;
    std::map<int, int> set;  // flag -> level; every other entry is untouched
};

TEST_F(TraceFlag, Items) {
    const FlagCase cases[] = {
        {"21.12", {{21, 12}}},
        {"8.2,21.3", {{8, 2}, {21, 3}}},
        {"1.2;3.4", {{1, 2}, {3, 4}}},       // any separator
        {"2-4.7", {{2, 7}, {3, 7}, {4, 7}}},  // a range
        {"6", {{6, 1}}},                      // level defaults to 1
        {"3-1.5", {}},                        // first above last sets nothing
        {"5.", {{5, 0}}},                     // a bare dot turns the flag off
        {"x", {{0, 1}}},                      // no digits: flag 0
        {".4", {{0, 4}}},
        {"-2", {{0, 1}, {1, 1}, {2, 1}}},
        {"7.300", {{7, 44}}},                 // levels wrap modulo 256
        {"4.256", {{4, 0}}},
        {"1.99999999999999999999", {{1, 255}}},  // 10^20 - 1 wraps without overflow
        {"150", {{99, 1}}},                   // numbers past the vector: the last flag
        {"98-150.3", {{98, 3}, {99, 3}}},
        {"99999999999999999999.2", {{99, 2}}},
        {"5-", {}},                           // a hyphen at the end is range end 0
        {"5,", {{5, 1}, {0, 1}}},             // an empty last item is flag 0
        {"1.2.9", {{1, 2}, {9, 1}}},          // the second dot is a separator
    };
    for (const FlagCase &c : cases) {
        // The list is copied to storage of its exact size so that reading
        // past its end shows.
        auto list = std::make_unique<char[]>(std::strlen(c.list) + 1);
        std::strcpy(list.get(), c.list);
        SetUp();
        tTflag(list.get());
        expectOnly(c.set, c.list);
    }
}

TEST_F(TraceFlag, EmptyListAppliesTheDefault) {
    std::map<int, int> all;
    for (int i = 0; i < DEBUGFLAGS; i++)
        all[i] = 1;
    tTflag("");
    expectOnly(all, "");

    SetUp();
    tTflag(nullptr);
    expectOnly(all, "(null)");

    SetUp();
    tTsetup(vect, DEBUGFLAGS, "4.2");
    tTflag("");
    expectOnly({{4, 2}}, "");
}

TEST_F(TraceFlag, SmallerVectorBoundsTheFlags) {
    tTsetup(vect, 10, "0-99.1");
    tTflag("150.3");
    expectOnly({{9, 3}}, "150.3");

    SetUp();
    tTsetup(vect, 10, "0-99.1");
    tTflag("");
    std::map<int, int> ten;
    for (int i = 0; i < 10; i++)
        ten[i] = 1;
    expectOnly(ten, "");
}

}  // namespace
