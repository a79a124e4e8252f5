/*
 * datetime_text.h — parsing of the server's date, time, timestamp, time-zone offset and
 * interval texts (ISO DateStyle, postgres IntervalStyle) into plain fields. Shared by both
 * Python faces; no interpreter headers here, so every rule is tested on its own.
 */
#ifndef ZEMBRA_CONVERT_DATETIME_TEXT_H
#define ZEMBRA_CONVERT_DATETIME_TEXT_H

#include <stddef.h>
#include <stdint.h>

namespace zconvert {

struct DateFields {
    int year, month, day;
};

struct TimeFields {
    int hour, minute, second, microsecond;
};

/* YYYY-MM-DD with a valid calendar date, year 1 to 9999; p must hold 10 characters. */
bool parseDate(const char *p, DateFields *out);

/* HH:MM:SS, then '.' and 1 to 6 fraction digits exactly when withFraction; length is the
   whole text. Hours 0-23, minutes and seconds 0-59. */
bool parseTime(const char *p, size_t length, bool withFraction, TimeFields *out);

/* The whole text: HH:MM:SS[.f{1,6}]. */
bool parseTimeText(const char *p, size_t length, TimeFields *out);

/* The whole text: YYYY-MM-DD HH:MM:SS[.f{1,6}]. */
bool parseTimestampText(const char *p, size_t length, DateFields *date, TimeFields *time);

/* A trailing time-zone offset +HH, +HH:MM or +HH:MM:SS (or '-'): returns the length of the
   text in front of it and stores the offset in seconds east of UTC, or returns 0 when the
   text does not end in an offset. */
size_t splitZoneOffset(const char *p, size_t length, int *offsetSeconds);

/* Interval texts as the server writes them with IntervalStyle postgres:
   [N year[s]] [N mon[s]] [N day[s]] [[-]HH:MM:SS[.f]], e.g. "1 year 2 mons -3 days 04:05:06.5".
   Years count 365 days and months 30 days. Fails on anything else and when the day count
   does not fit 64 bits. */
struct IntervalFields {
    int64_t days;
    int64_t microseconds; /* signed, of the clock part */
};
bool parseInterval(const char *p, size_t length, IntervalFields *out);

} // namespace zconvert

#endif
