/*
 * number_text.cpp — the integer and plain-decimal fast paths of value conversion.
 */
#include "convert/number_text.h"

#include <stdint.h>

namespace zconvert {

/* The digits of a value are checked and summed in one pass: a character is a digit when
   its distance from '0', taken unsigned, is at most 9. */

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
        unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
        if (digit > 9)
            return false;
        value = value * 10 + static_cast<long>(digit);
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
    /* More than 15 digits and a point never make a plain decimal: longer texts are left to
       the general conversion before a digit is read. */
    if (end - p > 16)
        return false;
    uint64_t digits = 0;
    const char *start = p;
    for (; p < end; ++p) {
        unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
        if (digit > 9)
            break;
        digits = digits * 10 + digit;
    }
    size_t whole = static_cast<size_t>(p - start);
    if (whole == 0 || whole > 15)
        return false;
    size_t fraction = 0;
    if (p < end && *p == '.') {
        const char *fractionStart = ++p;
        for (; p < end; ++p) {
            unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
            if (digit > 9)
                return false;
            digits = digits * 10 + digit;
        }
        fraction = static_cast<size_t>(p - fractionStart);
        if (fraction == 0 || whole + fraction > 15)
            return false;
    }
    if (p != end)
        return false;
    double value = static_cast<double>(digits) / powersOfTen[fraction];
    *out = negative ? -value : value;
    return true;
}

} // namespace zconvert
