/*
 * datetime_text.cpp — the fixed-layout date and time texts of ISO DateStyle, their time-zone
 * suffixes and postgres-style intervals, parsed without allocation.
 */
#include "convert/datetime_text.h"

#include <string.h>

namespace zconvert {

namespace {

// Reads p[0] and p[1] without a length, so the caller must have checked that both exist; out is
// left alone on failure.
bool twoDigits(const char *p, int *out)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return false;
    *out = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

// The month must already be known to be 1 to 12, since it indexes the table directly. Century
// years are leap only when divisible by 400: February 2000 has 29 days, February 1900 has 28.
int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))
        return 29;
    return days[month - 1];
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* The value of the digit at p[i], or a number above 9 when it is not a digit. These parsers
   run once per value of a result, so every character is checked without a branch. */
inline unsigned digitAt(const char *p, size_t i)
{
    // Unsigned subtraction wraps for characters below '0': '/' gives 4294967295, so one comparison
    // with 9 rejects characters on both sides of the digits.
    return static_cast<unsigned>(static_cast<unsigned char>(p[i])) - unsigned{'0'};
}

} // namespace

bool parseDate(const char *p, DateFields *out)
{
    unsigned y0 = digitAt(p, 0), y1 = digitAt(p, 1), y2 = digitAt(p, 2), y3 = digitAt(p, 3);
    unsigned m0 = digitAt(p, 5), m1 = digitAt(p, 6), d0 = digitAt(p, 8), d1 = digitAt(p, 9);
    // The & operators evaluate every comparison, leaving a single branch for all eight digits.
    bool digits = (y0 <= 9) & (y1 <= 9) & (y2 <= 9) & (y3 <= 9) & (m0 <= 9) & (m1 <= 9) &
                  (d0 <= 9) & (d1 <= 9);
    if (!digits || p[4] != '-' || p[7] != '-')
        return false;
    int year = static_cast<int>(y0 * 1000 + y1 * 100 + y2 * 10 + y3);
    int month = static_cast<int>(m0 * 10 + m1);
    int day = static_cast<int>(d0 * 10 + d1);
    // The month range is tested before daysInMonth uses it as an index, and days up to 28 skip
    // that call because they exist in every month.
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        (day > 28 && day > daysInMonth(year, month)))
        return false;
    out->year = year;
    out->month = month;
    out->day = day;
    return true;
}

bool parseTime(const char *p, size_t length, bool withFraction, TimeFields *out)
{
    if (length < 8)
        return false;
    unsigned h0 = digitAt(p, 0), h1 = digitAt(p, 1), m0 = digitAt(p, 3), m1 = digitAt(p, 4);
    unsigned s0 = digitAt(p, 6), s1 = digitAt(p, 7);
    // Limiting the tens digits to 5 already keeps minutes and seconds within 59; hours still need
    // their own check, as 24 to 99 pass here.
    bool digits = (h0 <= 9) & (h1 <= 9) & (m0 <= 5) & (m1 <= 9) & (s0 <= 5) & (s1 <= 9);
    if (!digits || p[2] != ':' || p[5] != ':')
        return false;
    int hour = static_cast<int>(h0 * 10 + h1);
    if (hour > 23)
        return false;
    int microsecond = 0;
    if (!withFraction) {
        if (length != 8)
            return false;
    } else {
        // Ten characters is the shortest form, a point and one digit. Testing that first also
        // keeps length - 9 from wrapping.
        if (length < 10 || p[8] != '.' || length - 9 > 6)
            return false;
        // Indexed by the number of fraction digits, to scale them to microseconds: ".5" gives 5 *
        // 100000 = 500000, ".000123" gives 123 * 1.
        static const int scale[] = {1, 100000, 10000, 1000, 100, 10, 1};
        size_t count = length - 9;
        unsigned fraction = 0;
        for (size_t i = 0; i < count; ++i) {
            unsigned digit = digitAt(p, 9 + i);
            if (digit > 9)
                return false;
            fraction = fraction * 10 + digit;
        }
        microsecond = static_cast<int>(fraction) * scale[count];
    }
    out->hour = hour;
    out->minute = static_cast<int>(m0 * 10 + m1);
    out->second = static_cast<int>(s0 * 10 + s1);
    out->microsecond = microsecond;
    return true;
}

bool parseTimeText(const char *p, size_t length, TimeFields *out)
{
    return parseTime(p, length, length > 8, out);
}

// The date is stored before the time is parsed, so after a false return date may already be
// overwritten.
bool parseTimestampText(const char *p, size_t length, DateFields *date, TimeFields *time)
{
    return length >= 19 && p[10] == ' ' && parseDate(p, date) &&
           parseTimeText(p + 11, length - 11, time);
}

// Works from the end, so the text in front need not be understood. "12:34:56+05:30" collects 30,
// then 5, stops at '+', stores 19800 and returns 8. "10:20:30" after a blank collects three
// groups, finds no sign and returns 0.
size_t splitZoneOffset(const char *p, size_t length, int *offsetSeconds)
{
    /* Scan back over at most three two-digit groups separated by ':'. */
    size_t end = length;
    int groups[3];
    int count = 0;
    while (count < 3) {
        if (end < 2 || !isDigit(p[end - 1]) || !isDigit(p[end - 2]))
            return 0;
        groups[count++] = (p[end - 2] - '0') * 10 + (p[end - 1] - '0');
        end -= 2;
        if (end == 0)
            return 0;
        if (p[end - 1] == '+' || p[end - 1] == '-')
            break;
        if (p[end - 1] != ':')
            return 0;
        --end;
    }
    // Three groups can also end the loop after a ':' was stepped over, which may leave end at 0 or
    // no sign in front.
    if (end == 0 || (p[end - 1] != '+' && p[end - 1] != '-'))
        return 0;
    // Groups were collected right to left, so the last one holds the hours.
    int hours = groups[count - 1];
    int minutes = count >= 2 ? groups[count - 2] : 0;
    int seconds = count == 3 ? groups[0] : 0;
    if (minutes > 59 || seconds > 59)
        return 0;
    int total = hours * 3600 + minutes * 60 + seconds;
    *offsetSeconds = p[end - 1] == '-' ? -total : total;
    return end - 1;
}

// Each turn reads an optional sign and a number, then either a clock part or a unit word. "1 year
// 2 mons -3 days 04:05:06.5" gives 365 + 60 - 3 = 422 days and 14706500000 microseconds.
bool parseInterval(const char *p, size_t length, IntervalFields *out)
{
    const char *end = p + length;
    // Summed in 128 bits so that a total passing outside 64 bits midway can still come back; the
    // range is checked once at the end.
    __int128 days = 0;
    int64_t micros = 0;
    bool any = false;
    bool clockSeen = false;
    while (p < end) {
        while (p < end && *p == ' ')
            ++p;
        if (p == end)
            break;
        // The clock part must come last; only blanks may follow it.
        if (clockSeen)
            return false;
        bool negative = *p == '-';
        const char *q = p + (*p == '-' || *p == '+' ? 1 : 0);
        const char *digitsStart = q;
        __int128 number = 0;
        while (q < end && isDigit(*q)) {
            number = number * 10 + (*q - '0');
            // Checked after every digit, so the next multiplication by 10 cannot overflow 128
            // bits.
            if (number > (static_cast<__int128>(1) << 62))
                return false;
            ++q;
        }
        if (q == digitsStart)
            return false;
        if (q < end && *q == ':') {
            /* The clock part: H+:MM:SS[.f] with hours of any width. */
            int minute, second;
            // The six characters of ":MM:SS" must be there before twoDigits reads them.
            if (end - q < 6 || !twoDigits(q + 1, &minute) || q[3] != ':' ||
                !twoDigits(q + 4, &second) || minute > 59 || second > 59)
                return false;
            const char *r = q + 6;
            int64_t fraction = 0;
            if (r < end && *r == '.') {
                ++r;
                int digits = 0;
                while (r < end && isDigit(*r)) {
                    // Digits past the sixth are accepted but dropped, not rounded: ".1234567"
                    // gives 123456.
                    if (digits < 6)
                        fraction = fraction * 10 + (*r - '0');
                    ++digits;
                    ++r;
                }
                if (digits == 0)
                    return false;
                for (; digits < 6; ++digits)
                    fraction *= 10;
            }
            if (r != end && *r != ' ')
                return false;
            __int128 clock = ((number * 60 + minute) * 60 + second) * 1000000 + fraction;
            if (clock > INT64_MAX)
                return false;
            // The sign covers the whole clock part: "-00:00:01.5" is -1500000.
            micros = static_cast<int64_t>(negative ? -clock : clock);
            clockSeen = true;
            any = true;
            p = r;
            continue;
        }
        if (q == end || *q != ' ')
            return false;
        // Exactly one blank is skipped; a second would make the unit empty and fail the match.
        ++q;
        const char *unit = q;
        while (q < end && *q != ' ')
            ++q;
        size_t unitLength = static_cast<size_t>(q - unit);
        auto is = [&](const char *a, const char *b) {
            return (unitLength == strlen(a) && memcmp(unit, a, unitLength) == 0) ||
                   (unitLength == strlen(b) && memcmp(unit, b, unitLength) == 0);
        };
        __int128 signedNumber = negative ? -number : number;
        if (is("year", "years"))
            days += signedNumber * 365;
        else if (is("mon", "mons"))
            days += signedNumber * 30;
        else if (is("day", "days"))
            days += signedNumber;
        else
            return false;
        any = true;
        p = q;
    }
    // An empty or all-blank text has no part and fails.
    if (!any || days > INT64_MAX || days < INT64_MIN)
        return false;
    out->days = static_cast<int64_t>(days);
    out->microseconds = micros;
    return true;
}

} // namespace zconvert
