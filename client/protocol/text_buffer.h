// TextBuffer: the one growable, NUL-terminated string of the client library. Error texts,
// strings read from server messages and composed reports all live in one. Running out of
// memory or past the 2147483647-byte limit ends the process with a message.
#pragma once

#include <cstddef>
#include <cstdint>

struct TextBuffer {
    char *text;          // null only when the first allocation failed
    uint64_t length;     // bytes in use, not counting the NUL
    uint64_t capacity;   // bytes allocated for text
};

void textBufferInit(TextBuffer *buffer);
void textBufferRelease(TextBuffer *buffer);
void textBufferReset(TextBuffer *buffer);
int textBufferReserve(TextBuffer *buffer, uint64_t n);
void textBufferFormat(TextBuffer *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
void textBufferAppendFormat(TextBuffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void textBufferAppend(TextBuffer *buffer, const char *string);
void textBufferAppendChar(TextBuffer *buffer, char c);
void textBufferAppendBytes(TextBuffer *buffer, const char *bytes, uint64_t n);
