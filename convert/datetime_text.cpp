/*
 * datetime_text.cpp — the fixed-layout date and time texts of ISO DateStyle, their time-zone
 * suffixes and postgres-style intervals, parsed without allocation.
 */
#include "convert/datetime_text.h"

#include <string.h>

namespace zconvert {

namespace {

bool twoDigits(const char *p, int *out)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return false;
    *out = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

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

} // namespace

bool parseDate(const char *p, DateFields *out)
{
    int high, low;
    if (!twoDigits(p, &high) || !twoDigits(p + 2, &low) || p[4] != '-' ||
        !twoDigits(p + 5, &out->month) || p[7] != '-' || !twoDigits(p + 8, &out->day))
        return false;
    out->year = high * 100 + low;
    return out->year >= 1 && out->month >= 1 && out->month <= 12 && out->day >= 1 &&
           out->day <= daysInMonth(out->year, out->month);
}

bool parseTime(const char *p, size_t length, bool withFraction, TimeFields *out)
{
    if (length < 8 || !twoDigits(p, &out->hour) || p[2] != ':' ||
        !twoDigits(p + 3, &out->minute) || p[5] != ':' || !twoDigits(p + 6, &out->second))
        return false;
    if (out->hour > 23 || out->minute > 59 || out->second > 59)
        return false;
    out->microsecond = 0;
    if (!withFraction)
        return length == 8;
    if (length < 10 || p[8] != '.' || length - 9 > 6)
        return false;
    size_t digits = length - 9;
    int value = 0;
    for (size_t i = 0; i < 6; ++i) {
        int digit = 0;
        if (i < digits) {
            if (!isDigit(p[9 + i]))
                return false;
            digit = p[9 + i] - '0';
        }
        value = value * 10 + digit;
    }
    out->microsecond = value;
    return true;
}

bool parseTimeText(const char *p, size_t length, TimeFields *out)
{
    return parseTime(p, length, length > 8, out);
}

bool parseTimestampText(const char *p, size_t length, DateFields *date, TimeFields *time)
{
    return length >= 19 && p[10] == ' ' && parseDate(p, date) &&
           parseTimeText(p + 11, length - 11, time);
}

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
    if (end == 0 || (p[end - 1] != '+' && p[end - 1] != '-'))
        return 0;
    int hours = groups[count - 1];
    int minutes = count >= 2 ? groups[count - 2] : 0;
    int seconds = count == 3 ? groups[0] : 0;
    if (minutes > 59 || seconds > 59)
        return 0;
    int total = hours * 3600 + minutes * 60 + seconds;
    *offsetSeconds = p[end - 1] == '-' ? -total : total;
    return end - 1;
}

bool parseInterval(const char *p, size_t length, IntervalFields *out)
{
    const char *end = p + length;
    __int128 days = 0;
    int64_t micros = 0;
    bool any = false;
    bool clockSeen = false;
    while (p < end) {
        while (p < end && *p == ' ')
            ++p;
        if (p == end)
            break;
        if (clockSeen)
            return false;
        bool negative = *p == '-';
        const char *q = p + (*p == '-' || *p == '+' ? 1 : 0);
        const char *digitsStart = q;
        __int128 number = 0;
        while (q < end && isDigit(*q)) {
            number = number * 10 + (*q - '0');
            if (number > (static_cast<__int128>(1) << 62))
                return false;
            ++q;
        }
        if (q == digitsStart)
            return false;
        if (q < end && *q == ':') {
            /* The clock part: H+:MM:SS[.f] with hours of any width. */
            int minute, second;
            if (end - q < 6 || !twoDigits(q + 1, &minute) || q[3] != ':' ||
                !twoDigits(q + 4, &second) || minute > 59 || second > 59)
                return false;
            const char *r = q + 6;
            int64_t fraction = 0;
            if (r < end && *r == '.') {
                ++r;
                int digits = 0;
                while (r < end && isDigit(*r)) {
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
            micros = static_cast<int64_t>(negative ? -clock : clock);
            clockSeen = true;
            any = true;
            p = r;
            continue;
        }
        if (q == end || *q != ' ')
            return false;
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
    if (!any || days > INT64_MAX || days < INT64_MIN)
        return false;
    out->days = static_cast<int64_t>(days);
    out->microseconds = micros;
    return true;
}

} // namespace zconvert
