/*
 * copy_text.h — COPY's text format: one field's text with the characters the format gives a
 * meaning (backslash, tab, newline, carriage return) escaped.
 */
#ifndef ZEMBRA_CONVERT_COPY_TEXT_H
#define ZEMBRA_CONVERT_COPY_TEXT_H

#include <stddef.h>

#include <string>

namespace zconvert {

/* Appends length bytes at text to out, escaped for a field of COPY's text format. */
void appendCopyField(std::string *out, const char *text, size_t length);

} // namespace zconvert

#endif
