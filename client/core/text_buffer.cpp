// Growable text buffer: doubling growth from 256 bytes (64 after a failed first allocation),
// bounded formatting that retries in a larger buffer, and the failure of a growth that cannot
// be had.
#include "core/text_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps a NUL-terminated text whose capacity includes the terminator; a NULL text goes with
// capacity 0. Plain appends reserve the exact room first, while formatted ones try, grow and try
// again, and both grow through textBufferReserve. A failed growth leaves the old text and capacity
// as they were, so a plain append then changes nothing, whereas a formatted one puts the text
// below into the room there is.
const char pqOutOfMemoryText[] = "out of memory\n";

namespace {

constexpr uint64_t kMaxCapacity = 2147483647;

// A formatted append that could not be had: say so in the room there is.
void noteOutOfMemory(TextBuffer *buffer)
{
    if (buffer->text == nullptr)
        return;
    uint64_t n = sizeof pqOutOfMemoryText - 1;
    if (buffer->capacity < n + 1)
        return;
    // With fewer than 15 bytes left, the earlier text is given up for the message: at capacity 64
    // and length 55 only 9 remain, so it is written from the start.
    if (buffer->capacity - buffer->length < n + 1)
        buffer->length = 0;
    memcpy(buffer->text + buffer->length, pqOutOfMemoryText, n + 1);
    buffer->length += n;
}

int appendFormatted(TextBuffer *buffer, const char *format, va_list args)
{
    for (;;) {
        if (buffer->text != nullptr && buffer->capacity > buffer->length + 16) {
            size_t room = buffer->capacity - buffer->length - 1;
            va_list attempt;
            // vsnprintf consumes its argument list, so each attempt works on a copy and args stays
            // usable for the next round.
            va_copy(attempt, args);
            int count = vsnprintf(buffer->text + buffer->length, room, format, attempt);
            va_end(attempt);
            // A count near the room is treated as cut off. An empty 256-byte buffer has room 255,
            // so up to 253 characters are accepted and 254 cause a growth.
            if (count >= 0 && static_cast<size_t>(count) < room - 1) {
                buffer->length += count;
                return 0;
            }
            // A partial attempt may have overwritten the terminator position: restore it.
            buffer->text[buffer->length] = '\0';
        }
        // Asking for the whole capacity again always exceeds what is there, so each round either
        // enlarges the buffer or fails, and the loop ends.
        if (textBufferReserve(buffer, buffer->capacity) != 0) {
            noteOutOfMemory(buffer);
            return -1;
        }
    }
}

}  // namespace

void textBufferInit(TextBuffer *buffer)
{
    buffer->length = 0;
    buffer->text = static_cast<char *>(malloc(256));
    if (buffer->text == nullptr) {
        buffer->capacity = 0;
        return;
    }
    buffer->capacity = 256;
    buffer->text[0] = '\0';
}

void textBufferRelease(TextBuffer *buffer)
{
    free(buffer->text);
    buffer->text = nullptr;
    buffer->capacity = 0;
    buffer->length = 0;
}

void textBufferReset(TextBuffer *buffer)
{
    if (buffer == nullptr)
        return;
    buffer->length = 0;
    if (buffer->text != nullptr)
        buffer->text[0] = '\0';
}

int textBufferReserve(TextBuffer *buffer, uint64_t n)
{
    // n is checked on its own first so that the sum below cannot wrap around.
    uint64_t needed = n + buffer->length + 1;
    if (n > kMaxCapacity || needed > kMaxCapacity)
        return -1;
    if (buffer->text != nullptr && buffer->capacity >= needed)
        return 0;
    uint64_t size = buffer->capacity == 0 ? 64 : 2 * buffer->capacity;
    while (size < needed)
        size *= 2;
    // The cut cannot fall below needed, which was checked against the same limit. Doubling
    // 1073741824 gives 2147483648, cut by one byte.
    if (size > kMaxCapacity)
        size = kMaxCapacity;
    char *grown = static_cast<char *>(realloc(buffer->text, size));
    if (grown == nullptr)
        return -1;
    if (buffer->text == nullptr)
        grown[0] = '\0';
    buffer->text = grown;
    buffer->capacity = size;
    return 0;
}

int textBufferFormat(TextBuffer *buffer, const char *format, ...)
{
    textBufferReset(buffer);
    va_list args;
    va_start(args, format);
    int rc = appendFormatted(buffer, format, args);
    va_end(args);
    return rc;
}

int textBufferAppendFormat(TextBuffer *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = appendFormatted(buffer, format, args);
    va_end(args);
    return rc;
}

int textBufferAppendBytes(TextBuffer *buffer, const char *bytes, uint64_t n)
{
    if (textBufferReserve(buffer, n) != 0)
        return -1;
    if (n > 0)
        memcpy(buffer->text + buffer->length, bytes, n);
    buffer->length += n;
    buffer->text[buffer->length] = '\0';
    return 0;
}

int textBufferAppend(TextBuffer *buffer, const char *string)
{
    return textBufferAppendBytes(buffer, string, strlen(string));
}

// The string must not point into the buffer, since the reset overwrites its first byte. If growth
// fails, the beginning that fits is stored and -1 still reports the cut.
int textBufferReplaceFitting(TextBuffer *buffer, const char *string)
{
    textBufferReset(buffer);
    if (textBufferAppend(buffer, string) == 0)
        return 0;
    if (buffer->capacity > 0) {
        uint64_t n = strnlen(string, buffer->capacity - 1);
        memcpy(buffer->text, string, n);
        buffer->text[n] = '\0';
        buffer->length = n;
    }
    return -1;
}

int textBufferAppendChar(TextBuffer *buffer, char c)
{
    return textBufferAppendBytes(buffer, &c, 1);
}

void pqReportOutOfMemory(TextBuffer *errorText)
{
    // Once the buffer has any storage from here, at least 64 bytes, the message fits after the
    // reset without a new allocation.
    textBufferFormat(errorText, "%s", pqOutOfMemoryText);
}
