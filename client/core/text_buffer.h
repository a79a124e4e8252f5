// TextBuffer: the one growable, NUL-terminated string of the client library. Error texts,
// strings read from server messages and composed reports all live in one. Running out of
// memory or past the 2147483647-byte limit is a failure of the one call (the buffer keeps the
// complete text it had), never the end of the process: a library must not exit its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct TextBuffer {
    char *text;          // null only when the first allocation failed
    uint64_t length;     // bytes in use, not counting the NUL
    uint64_t capacity;   // bytes allocated for text
};

void textBufferInit(TextBuffer *buffer);
void textBufferRelease(TextBuffer *buffer);
void textBufferReset(TextBuffer *buffer);
// 0 when room for n more bytes (and the NUL) is there, -1 when it cannot be had (the buffer
// is left as it was).
[[nodiscard]] int textBufferReserve(TextBuffer *buffer, uint64_t n);
// The appends return 0, or -1 when the room could not be had: the counted and plain appends
// then leave the text as it was. A formatted text that cannot be had is replaced by
// "out of memory\n" where that fits (after the text kept, else in its place), so that an
// error text composed with them always says something: that is why the two formatted
// appends alone may be called for their effect.
int textBufferFormat(TextBuffer *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
int textBufferAppendFormat(TextBuffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] int textBufferAppend(TextBuffer *buffer, const char *string);
[[nodiscard]] int textBufferAppendChar(TextBuffer *buffer, char c);
[[nodiscard]] int textBufferAppendBytes(TextBuffer *buffer, const char *bytes, uint64_t n);
// Replaces the text with string; when there is no room for all of it, with as much of its
// start as the buffer already holds (-1 then). For texts that are copies of a result's text.
[[nodiscard]] int textBufferReplaceFitting(TextBuffer *buffer, const char *string);

// "out of memory\n": the text of every allocation failure without a text of its own.
extern const char pqOutOfMemoryText[];
// Replaces the text with pqOutOfMemoryText.
void pqReportOutOfMemory(TextBuffer *errorText);
