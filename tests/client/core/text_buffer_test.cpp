// Growth, formatting retries, counted bytes and the refused oversized growth of TextBuffer.
#include "core/text_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Ties init and release to scope, so a test left early by a failing ASSERT still releases its
// buffer.
struct Buffer {
    TextBuffer b;
    Buffer() { textBufferInit(&b); }
    ~Buffer() { textBufferRelease(&b); }
};

// The terminating zero counts toward capacity: 255 characters just fill 256 bytes, and one more
// needs 257, so the buffer doubles to 512. Adding 2000 to the 256 held needs 2257 bytes, which
// passes 1024 and 2048 and stops at 4096.
TEST(TextBuffer, GrowsByDoublingFrom256)
{
    Buffer buf;
    EXPECT_EQ(buf.b.capacity, 256u);
    ASSERT_EQ(textBufferAppend(&buf.b, std::string(255, 'a').c_str()), 0);
    EXPECT_EQ(buf.b.capacity, 256u);
    EXPECT_EQ(buf.b.length, 255u);
    ASSERT_EQ(textBufferAppendChar(&buf.b, 'b'), 0);
    EXPECT_EQ(buf.b.capacity, 512u);
    EXPECT_EQ(buf.b.length, 256u);
    EXPECT_EQ(buf.b.text[256], '\0');
    ASSERT_EQ(textBufferAppend(&buf.b, std::string(2000, 'c').c_str()), 0);
    EXPECT_EQ(buf.b.capacity, 4096u);
}

TEST(TextBuffer, FormatReplacesAppendFormatKeeps)
{
    Buffer buf;
    ASSERT_EQ(textBufferAppend(&buf.b, "old "), 0);
    textBufferAppendFormat(&buf.b, "%d-%s", 7, "x");
    EXPECT_STREQ(buf.b.text, "old 7-x");
    textBufferFormat(&buf.b, "new %s\n", "text");
    EXPECT_STREQ(buf.b.text, "new text\n");
    EXPECT_EQ(buf.b.length, 9u);
}

TEST(TextBuffer, FormattedTextFillingRoomIsRetriedInLargerBuffer)
{
    // Capacity shows whether the text was formatted in place or the buffer grew. In an empty
    // buffer room is 255, one byte being kept for the terminator; 253 characters stay in place,
    // while 254 already trigger a retry. With 16 bytes free the buffer grows before formatting,
    // with 17 it does not.
    struct Case {
        const char *name;
        size_t prefix;   // bytes already in the 256-byte buffer
        size_t width;    // length of the formatted text
        uint64_t expectedCapacity;
    } cases[] = {
        {"fits with one byte to spare", 0, 253, 256},
        {"exactly room minus one", 0, 254, 512},
        {"exactly room", 0, 255, 512},
        {"sixteen bytes free grows first", 240, 1, 512},
        {"seventeen bytes free formats in place", 239, 1, 256},
    };
    for (const Case &c : cases) {
        Buffer buf;
        ASSERT_EQ(textBufferAppend(&buf.b, std::string(c.prefix, 'p').c_str()), 0);
        std::string body(c.width, 'f');
        textBufferAppendFormat(&buf.b, "%s", body.c_str());
        EXPECT_EQ(buf.b.capacity, c.expectedCapacity) << c.name;
        // Comparing the whole text also catches a retry that leaves part of the first attempt
        // behind.
        EXPECT_EQ(std::string(buf.b.text), std::string(c.prefix, 'p') + body) << c.name;
        EXPECT_EQ(buf.b.length, c.prefix + c.width) << c.name;
    }
}

TEST(TextBuffer, CountedBytesKeepEmbeddedNul)
{
    Buffer buf;
    ASSERT_EQ(textBufferAppendBytes(&buf.b, "ab\0cd", 5), 0);
    EXPECT_EQ(buf.b.length, 5u);
    EXPECT_STREQ(buf.b.text, "ab");
    // The explicit count is needed because building a string from the bare pointer would stop at
    // the embedded zero.
    EXPECT_EQ(std::string(buf.b.text, 5), std::string("ab\0cd", 5));
    EXPECT_EQ(buf.b.text[5], '\0');
}

TEST(TextBuffer, ReleasedBufferRestartsAt64)
{
    TextBuffer b;
    textBufferInit(&b);
    textBufferRelease(&b);
    EXPECT_EQ(b.text, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 0u);
    // Resetting a released buffer must neither allocate nor write through its null text, and a
    // null argument is accepted too.
    textBufferReset(&b);
    textBufferReset(nullptr);
    EXPECT_EQ(b.text, nullptr);
    ASSERT_EQ(textBufferAppend(&b, std::string(100, 'x').c_str()), 0);
    // Growth starts from 64 after a release: 100 characters plus terminator need 101 bytes, so 64
    // doubles to 128.
    EXPECT_EQ(b.capacity, 128u);
    textBufferRelease(&b);

    textBufferFormat(&b, "%s", "short");
    EXPECT_EQ(b.capacity, 64u);
    EXPECT_STREQ(b.text, "short");
    textBufferRelease(&b);
}

TEST(TextBuffer, OversizedRequestFailsAndKeepsTheText)
{
    const std::string kept = "SELECT a_rather_long_statement_text_that_goes_past_fifty_chars";
    Buffer buf;
    ASSERT_EQ(textBufferAppend(&buf.b, kept.c_str()), 0);
    // The kept text is 62 characters long. The first request makes 62 + 1 + 2147483585 =
    // 2147483648, one past the largest 32-bit signed value. UINT64_MAX would wrap around to a
    // small total if it were simply added.
    const uint64_t requests[] = {2147483647 - 62 - 1 + 1, UINT64_C(1) << 40, UINT64_MAX};
    for (uint64_t n : requests) {
        EXPECT_EQ(textBufferReserve(&buf.b, n), -1) << n;
        EXPECT_EQ(std::string(buf.b.text), kept) << n;
        EXPECT_EQ(buf.b.length, kept.size()) << n;
        EXPECT_EQ(buf.b.capacity, 256u) << n;
    }
    // The source holds just two bytes, so the size has to be refused before anything is copied.
    EXPECT_EQ(textBufferAppendBytes(&buf.b, "x", UINT64_C(1) << 40), -1);
    EXPECT_EQ(std::string(buf.b.text), kept);
    // A refused request leaves the buffer usable for later appends.
    EXPECT_EQ(textBufferAppend(&buf.b, "!"), 0);
    EXPECT_EQ(std::string(buf.b.text), kept + "!");
}

}  // namespace
