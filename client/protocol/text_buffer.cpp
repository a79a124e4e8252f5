// Growable text buffer: doubling growth from 256 bytes (64 after a failed first allocation),
// bounded formatting that retries in a larger buffer, and the fatal stop.
#include "protocol/text_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps a NUL-terminated string in a heap block that grows on demand. Byte appends reserve room
// first and then copy, while formatted text is tried in the space at hand and repeated after each
// growth. Both paths grow through textBufferReserve, which either returns with enough room or ends
// the process, so its callers here ignore the result. A buffer must go through textBufferInit
// before its first use.
constexpr uint64_t kMaxCapacity = 2147483647;

[[noreturn]] void fatalStop(const TextBuffer *buffer, uint64_t needed)
{
    fprintf(stderr, "command too long (%zd bytes); first 50 characters:\n  '%50.50s...'\n",
            static_cast<ssize_t>(needed), buffer->text ? buffer->text : "");
    exit(1);
}

void appendFormatted(TextBuffer *buffer, const char *format, va_list args)
{
    for (;;) {
        if (buffer->text != nullptr && buffer->capacity > buffer->length + 16) {
            size_t room = buffer->capacity - buffer->length - 1;
            va_list attempt;
            // vsnprintf uses up the list it is given, so each retry needs a fresh copy.
            va_copy(attempt, args);
            int count = vsnprintf(buffer->text + buffer->length, room, format, attempt);
            va_end(attempt);
            // An empty 256-byte buffer gives a room of 255, so up to 253 characters are accepted;
            // a longer result is formatted again after growth.
            if (count >= 0 && static_cast<size_t>(count) < room - 1) {
                buffer->length += count;
                return;
            }
            // A partial attempt may have overwritten the terminator position: restore it.
            buffer->text[buffer->length] = '\0';
        }
        // Asking for the whole capacity again always forces growth, here from 256 to 512, or from
        // 0 to 64.
        textBufferReserve(buffer, buffer->capacity);
    }
}

}  // namespace

void textBufferInit(TextBuffer *buffer)
{
    buffer->length = 0;
    buffer->text = static_cast<char *>(malloc(256));
    if (buffer->text == nullptr) {
        // Not fatal: with capacity 0, the next reserve tries a new allocation.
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
        fatalStop(buffer, needed);
    if (buffer->text != nullptr && buffer->capacity >= needed)
        return 1;
    uint64_t size = buffer->capacity == 0 ? 64 : 2 * buffer->capacity;
    // With capacity 256 and 1000 bytes needed, size goes from 512 to 1024.
    while (size < needed)
        size *= 2;
    // The cap still covers needed, which was checked against the same limit above.
    if (size > kMaxCapacity)
        size = kMaxCapacity;
    char *grown = static_cast<char *>(realloc(buffer->text, size));
    if (grown == nullptr)
        fatalStop(buffer, needed);
    if (buffer->text == nullptr)
        grown[0] = '\0';
    buffer->text = grown;
    buffer->capacity = size;
    return 1;
}

void textBufferFormat(TextBuffer *buffer, const char *format, ...)
{
    // The old text is cut off before formatting, so no argument may point into this buffer.
    textBufferReset(buffer);
    va_list args;
    va_start(args, format);
    appendFormatted(buffer, format, args);
    va_end(args);
}

void textBufferAppendFormat(TextBuffer *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    appendFormatted(buffer, format, args);
    va_end(args);
}

void textBufferAppendBytes(TextBuffer *buffer, const char *bytes, uint64_t n)
{
    // Growth may move the block, so bytes must not point into this buffer's own text.
    textBufferReserve(buffer, n);
    if (n > 0)
        memcpy(buffer->text + buffer->length, bytes, n);
    buffer->length += n;
    buffer->text[buffer->length] = '\0';
}

void textBufferAppend(TextBuffer *buffer, const char *string)
{
    textBufferAppendBytes(buffer, string, strlen(string));
}

void textBufferAppendChar(TextBuffer *buffer, char c)
{
    textBufferAppendBytes(buffer, &c, 1);
}
