// The stdio load source: each read fills the chunk's free room and never grows it, an empty
// chunk marks the end, and a failing stream is reported instead of read as end of file.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "bulkload/LoadSource.h"
#include "support/test_server.h"

using Protocol::ByteBuffer;

namespace {

TEST(LoadSourceTest, FileIsReadInPiecesOfTheChunksFreeRoom)
{
    // Ten bytes through a chunk of four give reads of 4, 4 and 2 bytes, and a fourth read that
    // adds nothing.
    zembra_test::ScratchDir dir;
    FILE *file = fopen(dir.write("f", "0123456789").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    StdioLoadSource source;
    ByteBuffer chunk(4, 4);
    std::string pieces;
    for (;;) {
        // A read only uses the free room, so without this clear the consumed bytes would still
        // occupy the chunk and the next read would have no space.
        chunk.clear();
        source.readFileChunk(file, chunk);
        // Tested before the piece is appended, so the final empty read leaves no extra separator
        // in the expected text.
        if (chunk.getAvailable() == 0) break;
        EXPECT_EQ(chunk.getCapacity(), 4u) << "the chunk never grows";
        uint64_t n = chunk.getAvailable();
        pieces += std::string(chunk.consume(n), n) + "|";
    }
    fclose(file);
    EXPECT_EQ(pieces, "0123|4567|89|");
}

TEST(LoadSourceTest, StandardInputEndsAtItsEndOfFile)
{
    FILE *input = tmpfile();
    fputs("abc", input);
    rewind(input);
    StdioLoadSource source(input);
    ByteBuffer chunk(16, 16);
    // The end shows only once a read has run into it. The chunk has room for 16 bytes and the
    // stream holds 3, so the first read already meets the end and the flag turns true while its
    // data is still unread.
    EXPECT_FALSE(source.atEndOfInput());
    source.readStdinChunk(chunk);
    EXPECT_EQ(std::string(chunk.peek(3), 3), "abc");
    EXPECT_TRUE(source.atEndOfInput());
    chunk.clear();
    source.readStdinChunk(chunk);
    EXPECT_EQ(chunk.getAvailable(), 0u);
    fclose(input);
}

TEST(LoadSourceTest, ReadErrorsAreReportedNotTakenForTheEnd)
{
    zembra_test::ScratchDir dir;
    FILE *writeOnly = fopen(dir.file("w").c_str(), "wb");
    ASSERT_NE(writeOnly, nullptr);
    // The stream is open for writing only, so reading from it fails with EBADF. The same stream
    // serves both read paths, which differ only in the prefix of their error text.
    StdioLoadSource source(writeOnly);
    ByteBuffer chunk(16, 16);
    struct Case {
        const char *name;
        std::function<void()> read;
        std::string error;
    } cases[] = {
        {"file", [&] { source.readFileChunk(writeOnly, chunk); },
         "Could not read from file: Bad file descriptor"},
        {"standard input", [&] { source.readStdinChunk(chunk); },
         "Could not read from standard input: Bad file descriptor"},
    };
    for (const Case &c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ClientException &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
    fclose(writeOnly);
}

}  // namespace
