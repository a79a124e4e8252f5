/*
 * sql_text.h — what the client must know about a statement text before sending it: the
 * number of '?' placeholders outside literals, quoted names and comments, and whether it
 * holds more than one statement.
 */
#ifndef ZEMBRA_CONVERT_SQL_TEXT_H
#define ZEMBRA_CONVERT_SQL_TEXT_H

#include <stddef.h>

namespace zconvert {

/* Counts the '?' that stand for parameters: not inside '...' (with '' doubled, and E'...'
   with backslash escapes), "..." names, $tag$...$tag$ bodies, -- comments or nested
   block comments. */
size_t countPlaceholders(const char *text, size_t length);

/* True for a COPY ... FROM LOCAL statement (the client-side bulk load). */
bool isCopyLocal(const char *text, size_t length);
/* True for COPY ... FROM LOCAL STDIN (the load reads the client's input stream). */
bool isCopyLocalStdin(const char *text, size_t length);

/* True when a ';' outside those is followed by more than blanks and comments: the text
   holds more than one statement. */
bool severalStatements(const char *text, size_t length);

} // namespace zconvert

#endif
