// Protocol::ByteBuffer: growth by doubling up to a hard limit, and the read and write sides.
// Every broken requirement (too few unread bytes, a write past the capacity, growth past the
// limit) throws a ClientException whose text is the requirement that failed, since a server
// message can lead to the last of them.
#include "bulkload/ByteBuffer.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace Protocol {

namespace {

std::string outOfMemory(uint64_t capacity)
{
    return "Out of memory for a byte buffer of " + std::to_string(capacity) + " bytes";
}

}  // namespace

ByteBuffer::ByteBuffer(uint64_t initialCapacity, uint64_t maxCapacity)
    : capacity(initialCapacity), length(0), readPos(0), data(nullptr), maxCapacity(maxCapacity)
{
    if (initialCapacity == 0 || initialCapacity > maxCapacity)
        BULKLOAD_THROW("ByteBuffer", "Invalid byte buffer capacity " +
                                         std::to_string(initialCapacity) + " (limit " +
                                         std::to_string(maxCapacity) + ")");
    data = static_cast<char *>(malloc(initialCapacity));
    if (data == nullptr)
        BULKLOAD_THROW("ByteBuffer", outOfMemory(initialCapacity));
}

ByteBuffer::~ByteBuffer()
{
    free(data);
}

const char *ByteBuffer::peek(uint64_t len) const
{
    if (getAvailable() < len)
        BULKLOAD_THROW("peek", "getAvailable() >= len");
    return data + readPos;
}

const char *ByteBuffer::consume(uint64_t len)
{
    const char *p = peek(len);
    readPos += len;
    return p;
}

char *ByteBuffer::writePointer(uint64_t n)
{
    reserve(n);
    return data + length;
}

void ByteBuffer::written(uint64_t len)
{
    if (len > capacity - length)
        BULKLOAD_THROW("written", "length + len <= capacity");
    length += len;
}

void ByteBuffer::reserve(uint64_t n)
{
    // A request that cannot even be expressed lies beyond every limit.
    uint64_t need = n > UINT64_MAX - length ? UINT64_MAX : length + n;
    uint64_t newcap = capacity;
    while (newcap < need && newcap < maxCapacity)
        newcap = newcap > UINT64_MAX / 2 ? UINT64_MAX : newcap * 2;
    realloc(newcap, need);
}

void ByteBuffer::realloc(uint64_t newcap, uint64_t need)
{
    if (newcap > maxCapacity)
        newcap = maxCapacity;
    // Checked before the early return too: a buffer already at its limit must not pretend
    // to have room it does not have.
    if (need > newcap && need > capacity)
        BULKLOAD_THROW("realloc", "need <= newcap");
    if (capacity >= newcap)
        return;
    char *grown = static_cast<char *>(malloc(newcap));
    if (grown == nullptr)
        BULKLOAD_THROW("realloc", outOfMemory(newcap));
    memcpy(grown, data, length);
    free(data);
    data = grown;
    capacity = newcap;
}

}  // namespace Protocol
