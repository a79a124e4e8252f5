/*
 * number_text.cpp — the integer and plain-decimal fast paths of value conversion.
 */
#include "convert/number_text.h"

#include <stdint.h>

namespace zconvert {

bool smallInteger(const char *text, size_t length, long *out)
{
    const char *p = text;
    const char *end = text + length;
    bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    if (end - p < 1 || end - p > 18)
        return false;
    long value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    *out = negative ? -value : value;
    return true;
}

bool plainDecimal(const char *text, size_t length, double *out)
{
    static const double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char *p = text;
    const char *end = text + length;
    bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    uint64_t digits = 0;
    int count = 0;
    int fraction = 0;
    const char *start = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++count)
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (p == start || count > 15)
        return false;
    if (p < end && *p == '.') {
        const char *fractionStart = ++p;
        for (; p < end && *p >= '0' && *p <= '9' && count < 16; ++p, ++count, ++fraction)
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        if (p == fractionStart)
            return false;
    }
    if (p != end || count > 15)
        return false;
    double value = static_cast<double>(digits) / powersOfTen[fraction];
    *out = negative ? -value : value;
    return true;
}

} // namespace zconvert
