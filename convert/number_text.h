/*
 * number_text.h — fast exact conversions of the common integer and decimal texts the server
 * sends. Each answers only for texts it can convert exactly and leaves everything else to
 * the interpreter's own conversion, which then also decides every error.
 */
#ifndef ZEMBRA_CONVERT_NUMBER_TEXT_H
#define ZEMBRA_CONVERT_NUMBER_TEXT_H

#include <stddef.h>

namespace zconvert {

/* [-]digits with 1 to 18 digits (which always fit a long), the whole text. */
bool smallInteger(const char *text, size_t length, long *out);

/* A plain decimal [-]digits[.digits] with at most 15 digits in all: its digits form an
   integer below 2^53 and the divisor is a power of ten up to 10^15, both exact doubles, so
   one IEEE division gives the correctly rounded value. */
bool plainDecimal(const char *text, size_t length, double *out);

} // namespace zconvert

#endif
