// Protocol::ByteBuffer: doubling growth that keeps the written bytes, the hard limit (also
// for a buffer already at it), and the read side's bounds, each failure as a ClientException.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "bulkload/ByteBuffer.h"

using Protocol::ByteBuffer;

namespace {

void put(ByteBuffer &buffer, const std::string &bytes)
{
    memcpy(buffer.writePointer(bytes.size()), bytes.data(), bytes.size());
    buffer.written(bytes.size());
}

std::string failureOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const ClientException &e) {
        return e.what();
    }
    return "";
}

TEST(ByteBufferTest, GrowsByDoublingAndKeepsTheWrittenBytes)
{
    ByteBuffer buffer(4, 1024);
    put(buffer, "abc");
    buffer.reserve(2);
    EXPECT_EQ(buffer.getCapacity(), 8u);
    EXPECT_EQ(std::string(buffer.peek(3), 3), "abc");

    put(buffer, "defghijklmnop");  // 16 bytes need two more doublings
    EXPECT_EQ(buffer.getCapacity(), 16u);
    EXPECT_EQ(std::string(buffer.consume(16), 16), "abcdefghijklmnop");
    EXPECT_EQ(buffer.getAvailable(), 0u);
}

TEST(ByteBufferTest, GrowthStopsAtTheLimitAndFailsBeyondIt)
{
    ByteBuffer buffer(4, 6);
    put(buffer, "abc");
    EXPECT_EQ(failureOf([&] { buffer.reserve(5); }), "need <= newcap");
    EXPECT_EQ(buffer.getCapacity(), 4u) << "a failed growth leaves the buffer as it was";
    EXPECT_EQ(std::string(buffer.peek(3), 3), "abc");

    buffer.reserve(3);  // exactly up to the limit
    EXPECT_EQ(buffer.getCapacity(), 6u);
    put(buffer, "def");
    // Already at the limit: a further request fails instead of handing out room it lacks.
    EXPECT_EQ(failureOf([&] { buffer.writePointer(1); }), "need <= newcap");
    EXPECT_EQ(failureOf([&] { buffer.reserve(UINT64_MAX); }), "need <= newcap");
    // Called directly with a size it already has, the buffer still refuses a larger need.
    EXPECT_EQ(failureOf([&] { buffer.realloc(6, 7); }), "need <= newcap");
    EXPECT_EQ(buffer.getCapacity(), 6u);
}

TEST(ByteBufferTest, ReadAndWriteBoundsAreChecked)
{
    ByteBuffer buffer(8, 8);
    put(buffer, "xyz");
    EXPECT_EQ(failureOf([&] { buffer.peek(4); }), "getAvailable() >= len");
    EXPECT_EQ(failureOf([&] { buffer.consume(4); }), "getAvailable() >= len");
    EXPECT_EQ(failureOf([&] { buffer.written(6); }), "length + len <= capacity");
    EXPECT_EQ(buffer.getAvailable(), 3u) << "failed steps change nothing";
    EXPECT_EQ(std::string(buffer.consume(3), 3), "xyz");
    EXPECT_EQ(buffer.getAvailable(), 0u);
}

TEST(ByteBufferTest, ClearEmptiesBothSidesAndKeepsTheCapacity)
{
    ByteBuffer buffer(2, 64);
    put(buffer, "0123456789");
    buffer.consume(4);
    uint64_t capacity = buffer.getCapacity();
    buffer.clear();
    EXPECT_EQ(buffer.getAvailable(), 0u);
    EXPECT_EQ(buffer.getLength(), 0u);
    EXPECT_EQ(buffer.getReadPos(), 0u);
    EXPECT_EQ(buffer.getCapacity(), capacity);
}

TEST(ByteBufferTest, CapacitiesMustBeAboveZeroAndWithinTheLimit)
{
    EXPECT_EQ(failureOf([] { ByteBuffer b(0, 8); }), "Invalid byte buffer capacity 0 (limit 8)");
    EXPECT_EQ(failureOf([] { ByteBuffer b(16, 8); }), "Invalid byte buffer capacity 16 (limit 8)");
}

}  // namespace
