// The shared date, time, offset and interval parsers: accepted texts with their fields, and
// the texts each one must refuse.
#include <gtest/gtest.h>

#include <string.h>

#include "convert/datetime_text.h"

using namespace zconvert;

// Runs tables of texts through the date, time, zone offset and interval parsers, checking first
// whether each text is accepted and then the fields it yields. Date and time fields are folded
// into one decimal number, so a single comparison covers them all. Fields are compared only for
// accepted texts, and a failure prints the text that caused it.
TEST(DateTimeText, DatesAndTimes)
{
    DateFields d;
    TimeFields t;
    ASSERT_TRUE(parseDate("2024-02-29", &d));
    EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20240229);
    // All of these are ten characters long like a valid date, so length alone cannot be what
    // refuses them.
    for (const char *bad : {"2023-02-29", "0000-01-01", "2024-13-01", "2024-1-011", "infinity!!"})
        EXPECT_FALSE(parseDate(bad, &d)) << bad;
    // A short fraction is scaled to microseconds: ".5" gives 500000.
    ASSERT_TRUE(parseTimeText("23:59:59.5", 10, &t));
    EXPECT_EQ(t.microsecond, 500000);
    for (const char *bad : {"24:00:00", "12:60:00", "12:00:00.", "12:00:00.1234567", "12:00"})
        EXPECT_FALSE(parseTimeText(bad, strlen(bad), &t)) << bad;
    // The 19 characters are ten of date, one space and eight of time; a "T" in place of the space
    // is refused.
    ASSERT_TRUE(parseTimestampText("0001-01-01 00:00:00", 19, &d, &t));
    EXPECT_FALSE(parseTimestampText("2020-01-01T00:00:00", 19, &d, &t));
}

TEST(DateTimeText, CalendarAndClockLimits)
{
    struct DateCase {
        const char *text;
        int ymd;  // 0: refused
    } dates[] = {
        {"2000-02-29", 20000229}, {"1900-02-29", 0},        {"2100-02-28", 21000228},
        {"2023-04-30", 20230430}, {"2023-04-31", 0},        {"2023-12-31", 20231231},
        {"9999-12-31", 99991231}, {"0001-01-01", 10101},    {"2023-00-10", 0},
        {"2023-01-00", 0},        {"2023-01-32", 0},        {"2023/01/01", 0},
        {"2023-01-0a", 0},        {"2/23-01-01", 0},        {"2:23-01-01", 0},
    };
    // Century years need divisibility by 400, so 29 February passes in 2000 and fails in 1900. The
    // characters "/" and ":" sit just either side of the digits in ASCII and catch a digit test
    // that is off by one.
    for (const DateCase &c : dates) {
        DateFields d{};
        EXPECT_EQ(parseDate(c.text, &d), c.ymd != 0) << c.text;
        if (c.ymd != 0) {
            EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, c.ymd) << c.text;
        }
    }
    struct TimeCase {
        const char *text;
        long long hmsu;  // hour, minute, second, microsecond as HHMMSSuuuuuu; -1: refused
    } times[] = {
        {"00:00:00", 0},
        {"23:59:59.999999", 235959999999LL},
        {"12:34:56.1", 123456100000LL},
        {"12:34:56.000001", 123456000001LL},
        {"12:34:56.12345", 123456123450LL},
        {"12:59:60", -1},
        {"12:5a:00", -1},
        {"1a:00:00", -1},
        {"12:00:00.12a", -1},
        {"12:00:00,5", -1},
        {"12-00-00", -1},
    };
    for (const TimeCase &c : times) {
        TimeFields t{};
        EXPECT_EQ(parseTimeText(c.text, strlen(c.text), &t), c.hmsu >= 0) << c.text;
        if (c.hmsu >= 0) {
            // 12:34:56.1 becomes 123456 * 1000000 + 100000 = 123456100000, which needs more than
            // 32 bits.
            EXPECT_EQ(((t.hour * 100LL + t.minute) * 100 + t.second) * 1000000 + t.microsecond,
                      c.hmsu)
                << c.text;
        }
    }
}

TEST(DateTimeText, ZoneOffsets)
{
    struct Case {
        const char *text;
        // Length of the text before the offset, or 0 when no valid offset ends it.
        size_t front;
        // Seconds, signed: +05:30 is 5 * 3600 + 30 * 60 = 19800.
        int offset;
    } cases[] = {
        {"12:00:00+00", 8, 0},         {"12:00:00.25-05", 11, -18000},
        {"12:00:00+05:30", 8, 19800},  {"2020-01-01 00:00:00+01:02:03", 19, 3723},
        {"12:00:00", 0, 0},            {"12:00:00+5", 0, 0},
        {"12:00:00+05:75", 0, 0},
    };
    for (const Case &c : cases) {
        int offset = 0;
        EXPECT_EQ(splitZoneOffset(c.text, strlen(c.text), &offset), c.front) << c.text;
        if (c.front != 0) {
            EXPECT_EQ(offset, c.offset) << c.text;
        }
    }
}

TEST(DateTimeText, Intervals)
{
    struct Case {
        const char *text;
        bool ok;
        // A year counts as 365 days and a month as 30, so 1 year 2 mons 3 days is 365 + 60 + 3 =
        // 428. The row of -178000000 years goes far beyond 32 bits.
        int64_t days;
        // The clock part stays apart from the days, with its own sign, and its hours may pass 23:
        // 100 hours is 360000000000.
        int64_t micros;
    } cases[] = {
        {"1 year 2 mons 3 days 04:05:06.5", true, 428, 14706500000},
        {"-1 days -00:00:01", true, -1, -1000000},
        {"00:00:00", true, 0, 0},
        {"100:00:00.000001", true, 0, 360000000001},
        {"-178000000 years", true, -178000000LL * 365, 0},
        {"3 weeks", false, 0, 0},
        {"1 day 02:03", false, 0, 0},
        {"", false, 0, 0},
        {"1 day 00:00:00 2 days", false, 0, 0},
    };
    for (const Case &c : cases) {
        IntervalFields f{};
        EXPECT_EQ(parseInterval(c.text, strlen(c.text), &f), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(f.days, c.days) << c.text;
            EXPECT_EQ(f.microseconds, c.micros) << c.text;
        }
    }
}
