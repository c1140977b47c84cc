// convtime_test.cpp - time intervals from option text and back to text.
#include "config/convtime.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

struct ConvCase {
    const char *text;
    char unit;
    time_t seconds;
};

TEST(ConvtimeTest, Intervals) {
    const ConvCase cases[] = {
        {"1h30m", 'm', 5400},
        {"90", 'm', 5400},
        {"2w", 'd', 1209600},
        {"5 m", 'm', 5 * 86400},  // the blank is a unit (days), "m" alone adds 0
        {"", 'm', 0},
        {"30s", 'm', 30},
        {"2", 'h', 7200},
        {"1d2", 'h', 86400 + 7200},  // digits at the end take the default unit
        {"3x", 'm', 3 * 86400},      // an unknown unit counts days
        {"4M", 's', 4 * 86400},      // units are lower case
        {"h", 'm', 0},
        {"1h1h1s", 'm', 7201},
        {"99999999999999999999999w", 'm', std::numeric_limits<time_t>::max()},
        {"9223372036854775807s1s", 'm', std::numeric_limits<time_t>::max()},
    };
    for (const ConvCase &c : cases)
        EXPECT_EQ(convtime(c.text, c.unit), c.seconds) << c.text << " unit " << c.unit;
}

struct PintvlCase {
    time_t seconds;
    bool brief;
    const char *text;
};

TEST(ConvtimeTest, PrintedIntervals) {
    const PintvlCase cases[] = {
        {0, true, "00:00:00"},
        {0, false, "zero seconds"},
        {3600, false, "1 hour"},
        {26 * 3600, true, "1+02:00:00"},
        {26 * 3600, false, "1 day, 2 hours"},
        {59, true, "00:00:59"},
        {61, false, "1 minute, 1 second"},
        {2 * 3600 + 2 * 60 + 2, false, "2 hours, 2 minutes, 2 seconds"},
        {604800, false, "1 week"},
        {2 * 604800 + 3 * 86400 + 5, false, "2 weeks, 3 days, 5 seconds"},
        {2 * 604800, true, "14+00:00:00"},
        {9 * 86400 + 3661, false, "1 week, 2 days, 1 hour, 1 minute, 1 second"},
    };
    for (const PintvlCase &c : cases)
        EXPECT_STREQ(pintvl(c.seconds, c.brief), c.text) << c.seconds << (c.brief ? " brief" : "");

    // The largest interval still fits the buffer whole.
    EXPECT_STREQ(pintvl(std::numeric_limits<time_t>::max(), false),
                 "15250284452471 weeks, 3 days, 15 hours, 30 minutes, 7 seconds");
}

}  // namespace
