// Protocol::ByteBuffer: the growable byte store of the bulk-load classes. The driver collects
// each outgoing data chunk in one and a WriteFile message keeps the server's file block in
// one. Writers reserve room, store bytes and declare them written; readers peek at or consume
// unread bytes. The capacity doubles as needed but never passes maxCapacity: a request beyond
// it fails with a ClientException rather than ending the process.
#pragma once

#include <cstdint>

#include "bulkload/Exceptions.h"

namespace Protocol {

class ByteBuffer {
  public:
    // 0 < initialCapacity <= maxCapacity, else ClientException.
    ByteBuffer(uint64_t initialCapacity, uint64_t maxCapacity);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    uint64_t getAvailable() const { return length - readPos; }
    // The next len unread bytes; consume also moves past them. Fewer available: exception.
    const char *peek(uint64_t len) const;
    const char *consume(uint64_t len);
    // Room for n more bytes at the write position; store up to n there, then written().
    char *writePointer(uint64_t n);
    void written(uint64_t len);
    // capacity >= length + n afterwards (doubling from the current capacity).
    void reserve(uint64_t n);
    // Grows to newcap (capped at maxCapacity) keeping the written bytes; need is the least
    // capacity the caller can live with.
    void realloc(uint64_t newcap, uint64_t need);
    // Empties both sides; capacity and storage stay.
    void clear() { readPos = length = 0; }

    uint64_t getCapacity() const { return capacity; }
    uint64_t getLength() const { return length; }
    uint64_t getReadPos() const { return readPos; }
    uint64_t getMaxCapacity() const { return maxCapacity; }

  private:
    uint64_t capacity;
    uint64_t length;
    uint64_t readPos;
    char *data;
    uint64_t maxCapacity;
};

}  // namespace Protocol
