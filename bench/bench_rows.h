// The values of the comparison's prepared answer: row i of (bigint, double, varchar(20), date,
// timestamp) as the server's text forms. row_sender streams them; the tuple floor converts
// the very same texts from memory. They vary from row to row the way a real table's would:
// integers of one to seven digits, prices with two decimals, dates over 25 years and
// timestamps with a millisecond fraction.
#pragma once

#include <cstdio>

namespace bench {

constexpr int kRowColumns = 5;
constexpr int kValueSpace = 40;

inline void formatRow(int i, char (&value)[kRowColumns][kValueSpace], int (&length)[kRowColumns])
{
    int day = 1 + i % 28, month = 1 + (i / 28) % 12, year = 2000 + (i / 336) % 25;
    length[0] = snprintf(value[0], kValueSpace, "%d", i + 1);
    length[1] = snprintf(value[1], kValueSpace, "%d.%02d", (i * 7) % 100000, i % 100);
    length[2] = snprintf(value[2], kValueSpace, "label-%014d", i);
    length[3] = snprintf(value[3], kValueSpace, "%04d-%02d-%02d", year, month, day);
    length[4] = snprintf(value[4], kValueSpace, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month,
                         day, i % 24, (i / 24) % 60, i % 60, i % 1000);
}

}  // namespace bench
