// The shared date, time, offset and interval parsers: accepted texts with their fields, and
// the texts each one must refuse.
#include <gtest/gtest.h>

#include <string.h>

#include "convert/datetime_text.h"

using namespace zconvert;

TEST(DateTimeText, DatesAndTimes)
{
    DateFields d;
    TimeFields t;
    ASSERT_TRUE(parseDate("2024-02-29", &d));
    EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20240229);
    for (const char *bad : {"2023-02-29", "0000-01-01", "2024-13-01", "2024-1-011", "infinity!!"})
        EXPECT_FALSE(parseDate(bad, &d)) << bad;
    ASSERT_TRUE(parseTimeText("23:59:59.5", 10, &t));
    EXPECT_EQ(t.microsecond, 500000);
    for (const char *bad : {"24:00:00", "12:60:00", "12:00:00.", "12:00:00.1234567", "12:00"})
        EXPECT_FALSE(parseTimeText(bad, strlen(bad), &t)) << bad;
    ASSERT_TRUE(parseTimestampText("0001-01-01 00:00:00", 19, &d, &t));
    EXPECT_FALSE(parseTimestampText("2020-01-01T00:00:00", 19, &d, &t));
}

TEST(DateTimeText, ZoneOffsets)
{
    struct Case {
        const char *text;
        size_t front;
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
        int64_t days;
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
