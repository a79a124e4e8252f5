// The COPY LOCAL messages: server messages are fed straight into the connection's input,
// handed over by its own dispatcher and read from there; the client's answers are compared
// byte for byte with what reaches the other end of a real socket pair.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "bulkload/Messages.h"
#include "client/protocol/connected_pair.h"
#include "client/protocol/wire_encoder.h"
#include "core/conn.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "io/socket_io.h"

using wire::Body;
using wire::message;

namespace {

// What the dispatcher passed on. Both fields stay -1 when it stopped without handing over a copy
// message, which lets a test tell that apart from a real kind.
struct Handover {
    int kind = -1;
    int length = -1;
};

// Gives each test its own connected socket pair. Server bytes bypass the socket and go into the
// input through receive(), while client bytes really cross it and are collected by sent().
class MessagesTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Puts the connection in the state of a running bulk load, without sending a statement
        // first.
        pair.conn->queryState = QUERY_BUSY;
        pair.conn->pendingQueryKind = KIND_BULK_LOAD;
    }

    // Puts the bytes into the input as a receive would and lets the dispatcher run until it
    // hands a message over.
    Handover receive(const std::string &bytes)
    {
        PGconn *conn = pair.conn;
        EXPECT_EQ(pqInputFeed(conn, bytes.data(), bytes.size()), 0);
        pqDispatchMessages(conn);
        Handover h;
        if (conn->queryState == QUERY_COPY_MESSAGE && conn->currentResult != nullptr) {
            h.kind = conn->currentResult->copyMessageType;
            h.length = conn->currentResult->copyMessageLength;
        }
        // Kind and length are copied out before the result is cleared. The message body is still
        // in the connection's input, where the readMessage call that follows picks it up.
        pqClearCurrentResult(conn);
        return h;
    }

    // What the client end has written after a flush.
    std::string sent()
    {
        // Written messages may still sit in the output buffer, so they are flushed before the
        // peer's end is read.
        EXPECT_EQ(pqFlushOutput(pair.conn), 0);
        return pair.peerReadAvailable();
    }

    // A whole message was consumed: nothing of it is left unconsumed.
    bool consumed() const { return pqInputUnconsumed(pair.conn->input) == 0; }

    ConnectedPair pair;
};

std::string failureOf(const std::function<void()> &step)
{
    // Returns the exception's text, or an empty string if the step did not throw. Other exception
    // types pass through and fail the test.
    try {
        step();
    } catch (const ClientException &e) {
        return e.what();
    }
    return "";
}

TEST_F(MessagesTest, VerifyRequestWithoutPatternsStillCarriesBothNames)
{
    // The body is a 16-bit pattern count, here 0, followed by two NUL-terminated names: the
    // exceptions file and then the rejected data file. Both names are present even when empty, so
    // the reader must take them regardless of the count.
    Handover h = receive(message('F', Body().i16(0).str("").str("/tmp/rej")));
    ASSERT_EQ(h.kind, BULK_VERIFY_LOAD_FILES);
    Protocol::VerifyLoadFiles request;
    Protocol::readMessage(pair.conn, request, h.length);
    EXPECT_TRUE(request.fileNames.empty());
    EXPECT_EQ(request.exceptionsFile, "");
    EXPECT_EQ(request.rejectedDataFile, "/tmp/rej");
    EXPECT_TRUE(consumed());

    // Set back to busy by hand so that the dispatcher takes up the next message on the same
    // connection.
    pair.conn->queryState = QUERY_BUSY;
    h = receive(message('F', Body().i16(2).str("/a/*.csv").str("b").str("e").str("")));
    Protocol::VerifyLoadFiles two;
    Protocol::readMessage(pair.conn, two, h.length);
    EXPECT_EQ(two.fileNames, (std::vector<std::string>{"/a/*.csv", "b"}));
    EXPECT_EQ(two.exceptionsFile, "e");
    EXPECT_TRUE(consumed());
}

TEST_F(MessagesTest, WriteFileWithoutNameOrDataIsReadCompletely)
{
    // The smallest block: an empty name, which is just its NUL, and a data length of zero with no
    // bytes after it.
    Handover h = receive(message('O', Body().str("").i32(0)));
    ASSERT_EQ(h.kind, BULK_WRITE_FILE);
    Protocol::WriteFile block;
    Protocol::readMessage(pair.conn, block, h.length);
    EXPECT_EQ(block.fileName, "");
    EXPECT_EQ(block.fileData.getAvailable(), 0u);
    EXPECT_TRUE(consumed());

    pair.conn->queryState = QUERY_BUSY;
    // The explicit length of 3 keeps the embedded NUL in the test data. The block is counted, not
    // terminated, so the reader must keep that byte too.
    h = receive(message('O', Body().str("/x/exc").i32(3).raw(std::string("a\0b", 3))));
    Protocol::WriteFile withData;
    Protocol::readMessage(pair.conn, withData, h.length);
    EXPECT_EQ(withData.fileName, "/x/exc");
    EXPECT_EQ(std::string(withData.fileData.peek(3), 3), std::string("a\0b", 3));

    // A block of exactly the 32 MiB limit still fits.
    pair.conn->queryState = QUERY_BUSY;
    std::string limit(33554432, 'y');
    // A different last byte lets the check at index 33554431 prove that the end of the block
    // arrived, not merely that the size is right.
    limit.back() = 'z';
    h = receive(message('O', Body().str("/x/rej").i32(33554432).raw(limit)));
    Protocol::WriteFile largest;
    Protocol::readMessage(pair.conn, largest, h.length);
    EXPECT_EQ(largest.fileData.getAvailable(), 33554432u);
    // The buffer starts at 131072 bytes, and eight doublings give exactly 33554432, so the
    // capacity lands on the limit.
    EXPECT_EQ(largest.fileData.getCapacity(), 33554432u);
    EXPECT_EQ(largest.fileData.peek(33554432)[33554431], 'z');
    EXPECT_TRUE(consumed());
}

TEST_F(MessagesTest, LengthMismatchSkipsTheMessageAndNamesItsKind)
{
    // The name takes 12 bytes with its NUL and the '!' makes the body 13, one more than the
    // request uses. The ready message is fed along with it, so it is already waiting behind the
    // bad one.
    Handover h = receive(message('H', Body().str("/data/f.csv").i8('!')) + wire::readyForQuery('I'));
    ASSERT_EQ(h.kind, BULK_LOAD_NEW_FILE);
    Protocol::LoadNewFile request;
    EXPECT_EQ(failureOf([&] { Protocol::readMessage(pair.conn, request, h.length); }),
              "message contents do not agree with length in message type LoadNewFile");
    EXPECT_EQ(pair.conn->queryState, QUERY_READY);
    // The message was skipped by its length: the next one is parsed normally.
    pair.conn->queryState = QUERY_BUSY;
    // Nothing new is fed here. The dispatcher can only reach idle by finding the ready message at
    // the right position, which shows that the stray byte was skipped.
    pqDispatchMessages(pair.conn);
    EXPECT_EQ(pair.conn->queryState, QUERY_IDLE);
    EXPECT_TRUE(consumed());
}

// Malformed or refused bodies: each fails with its text.
TEST_F(MessagesTest, MalformedBodiesFailWithTheirTexts)
{
    // Each row is one complete message whose outer length is correct, so the fault lies in the
    // body. The short block declares 10 bytes and brings 5. The oversized one really carries its
    // 33554433 bytes, so it fails on the limit and not for lack of data.
    struct Case {
        const char *name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"stdin load with a column", message('G', Body().i8(0).i16(1).i16(0)),
         "Server sent unexpected parameters during COPY .. LOCAL STDIN"},
        {"file request without the name's NUL", message('H', Body().raw("abc")), "Invalid message"},
        {"block longer than its message", message('O', Body().str("f").i32(10).raw("short")),
         "Connection I/O error"},
        {"block of negative length", message('O', Body().str("f").i32(-1)), "Connection I/O error"},
        {"verify request cut short", message('F', Body().i16(3).str("a")), "Connection I/O error"},
        {"block above 32 MiB",
         message('O', Body().str("f").i32(33554433).raw(std::string(33554433, 'x'))),
         "WriteFile block of 33554433 bytes is larger than the limit of 33554432 bytes"},
    };
    for (const Case &c : cases) {
        pair.conn->queryState = QUERY_BUSY;
        // A reader that throws midway can leave part of its message behind, so every row starts
        // with an empty input.
        pqInputReset(pair.conn->input);
        Handover h = receive(c.bytes);
        // Checked before the switch, because a kind of -1 would otherwise fall into the default
        // branch and be read as a verify request.
        ASSERT_NE(h.kind, -1) << c.name;
        std::string error = failureOf([&] {
            switch (h.kind) {
            case BULK_INITIATE_STDIN_LOAD: {
                Protocol::InitiateStdinLoad m;
                Protocol::readMessage(pair.conn, m, h.length);
                break;
            }
            case BULK_LOAD_NEW_FILE: {
                Protocol::LoadNewFile m;
                Protocol::readMessage(pair.conn, m, h.length);
                break;
            }
            case BULK_WRITE_FILE: {
                Protocol::WriteFile m;
                Protocol::readMessage(pair.conn, m, h.length);
                break;
            }
            // Takes the one kind in the table without a case of its own, the verify request.
            default: {
                Protocol::VerifyLoadFiles m;
                Protocol::readMessage(pair.conn, m, h.length);
            }
            }
        });
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(MessagesTest, ClientMessagesHaveTheirExactBytes)
{
    Protocol::VerifyLoadFiles answer;
    answer.fileNames = {"a", "b"};
    // Sizes belong to names by index. On the wire each name is followed directly by its 64-bit
    // size, instead of all names coming before all sizes.
    answer.fileSizes = {10, 0};
    ASSERT_EQ(Protocol::writeMessage(pair.conn, answer), 0);
    EXPECT_EQ(sent(), message('F', Body().i16(2).str("a").i64(10).str("b").i64(0)));

    Protocol::VerifyLoadFiles pipe;
    pipe.fileNames = {"/p"};
    // The unknown size goes out as the byte 0x80 and seven zero bytes, the lowest signed 64-bit
    // value, so it cannot be confused with the 0 of an empty file.
    pipe.fileSizes = {Protocol::kUnknownFileSize};
    ASSERT_EQ(Protocol::writeMessage(pair.conn, pipe), 0);
    EXPECT_EQ(sent(), message('F', Body().i16(1).str("/p").raw(std::string("\x80\0\0\0\0\0\0\0", 8))));

    // Both messages have no body. They are collected by a single flush, so the comparison also
    // fixes their order.
    ASSERT_EQ(Protocol::writeMessage(pair.conn, Protocol::EndOfBatch()), 0);
    ASSERT_EQ(Protocol::writeMessage(pair.conn, Protocol::EndOfLoad()), 0);
    EXPECT_EQ(sent(), message('j') + message('c'));

    Protocol::ByteBuffer chunk(16, 16);
    // Copying into the write pointer does not make the bytes readable. Only written(5) adds them
    // to what the chunk has available to send.
    memcpy(chunk.writePointer(5), "1,2\n3", 5);
    chunk.written(5);
    ASSERT_EQ(Protocol::writeLoadData(pair.conn, chunk), 0);
    EXPECT_EQ(chunk.getAvailable(), 0u) << "the chunk's bytes are consumed";
    // The data message holds just the chunk's bytes, without a count or a closing NUL, so the
    // message length alone marks their end.
    EXPECT_EQ(sent(), message('d', Body().raw("1,2\n3")));
}

TEST(MessageNamesTest, KindsHaveTheirDisplayNames)
{
    // Kinds just outside the range, -1 and 14, must give the placeholder name instead of reading
    // past either end.
    struct Case {
        int kind;
        const char *name;
    } cases[] = {{0, "FirstMessage"}, {4, "EndofBatch"},      {5, "EndofLoad"},
                 {9, "InitiateStdinLoad"}, {10, "WriteFile"}, {11, "LoadNewFile"},
                 {12, "VerifyLoadFiles"}, {13, "LastMessage"}, {14, "<Unknown>"},
                 {-1, "<Unknown>"}};
    for (const Case &c : cases) EXPECT_STREQ(Protocol::messageTypeName(c.kind), c.name) << c.kind;
    EXPECT_EQ(Protocol::WriteFile().messageType(), 10);
    EXPECT_EQ(Protocol::WriteFile().fileData.getCapacity(), 131072u);
    EXPECT_EQ(Protocol::WriteFile().fileData.getMaxCapacity(), 33554432u);
    EXPECT_EQ(Protocol::VerifyLoadFiles().messageType(), 12);
}

}  // namespace
