// The COPY response and the COPY data readers, fed bytes directly: they take only what is
// buffered (the COPY calls that wait are tested with the command layer).
#include "protocol/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/protocol/fed_connection.h"
#include "client/protocol/wire_encoder.h"

using wire::Body;
using wire::message;

namespace {

// Feeds encoded server messages into a connection's input and checks what the COPY readers return,
// what they consume and which query state they leave. Tests start in QUERY_COPY_OUT, and the one
// for the COPY response sets QUERY_BUSY first because it goes through the dispatcher. A reader
// result above zero is a byte count, 0 means that no complete message has arrived, -1 that the
// data has ended and -2 an error.
struct CopyTest : ::testing::Test {
    FedConnection fed;
    // A shortcut to the connection inside fed; it must be declared after fed, since members are
    // initialised in declaration order.
    PGconn *conn = fed.conn;

    void SetUp() override
    {
        conn->queryState = QUERY_COPY_OUT;
        conn->protocolVersion = 0x30006;
    }

    void arrive(const std::string &bytes) { fed.feed(bytes); }

    // Turns one read into a string: the data itself, or the return code in angle brackets such as
    // "<-1>". A positive read must also put a zero byte after the data, and the buffer belongs to
    // the caller, who frees it.
    std::string copyData()
    {
        char *buffer = nullptr;
        int n = pqTakeCopyData(conn, &buffer);
        std::string s = n > 0 ? std::string(buffer, n) : "<" + std::to_string(n) + ">";
        if (n > 0) {
            EXPECT_EQ(buffer[n], '\0');
        }
        free(buffer);
        return s;
    }
};

TEST_F(CopyTest, CopyResponseStartsCopyIn)
{
    conn->queryState = QUERY_BUSY;
    arrive(message('G', Body().i8(1).i16(3).i16(1).i16(1).i16(0)));
    pqDispatchMessages(conn);
    EXPECT_EQ(conn->queryState, QUERY_COPY_IN);
    const PGqueryResult *res = conn->currentResult.get();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_COPY_IN);
    // This comes from the leading format byte, not from the columns: the third column is text, yet
    // the flag is 1.
    EXPECT_EQ(res->allBinary, 1);
    EXPECT_EQ(conn->copyFormat, 1);
    ASSERT_EQ(res->columnCount, 3);
    EXPECT_EQ(res->columnDescs[0].formatCode, 1);
    EXPECT_EQ(res->columnDescs[1].formatCode, 1);
    EXPECT_EQ(res->columnDescs[2].formatCode, 0);
    EXPECT_TRUE(fed.allConsumed());
}

TEST_F(CopyTest, CopyDataMessagesUntilTheCopyEnds)
{
    arrive(message('d', Body().raw("1\talpha\n")) + message('d') +
           message('d', Body().raw("2\tbeta\n")) + wire::commandComplete("COPY 2"));
    EXPECT_EQ(copyData(), "1\talpha\n");
    EXPECT_EQ(copyData(), "2\tbeta\n");  // the empty message is passed over
    EXPECT_EQ(copyData(), "<-1>");
    EXPECT_EQ(conn->queryState, QUERY_BUSY);
    // The reader only looks at the message that ends the data, so its type is still next in the
    // input.
    EXPECT_EQ(fed.nextType(), 'C');  // left for the dispatcher
}

TEST_F(CopyTest, DataReadReturnsZeroUntilTheMessageIsComplete)
{
    std::string data = message('d', Body().raw("partial row\n"));
    // The message is 17 bytes, 5 of header and 12 of data. The cuts leave nothing, part of the
    // length word, a full header with two data bytes, and all but the last byte.
    for (size_t cut : {size_t(0), size_t(3), size_t(7), data.size() - 1}) {
        pqInputReset(conn->input);
        arrive(data.substr(0, cut));
        char *buffer = nullptr;
        EXPECT_EQ(pqTakeCopyData(conn, &buffer), 0) << "cut at " << cut;
        EXPECT_EQ(buffer, nullptr) << "cut at " << cut;
        arrive(data.substr(cut));
        EXPECT_EQ(copyData(), "partial row\n") << "cut at " << cut;
        EXPECT_TRUE(fed.allConsumed()) << "cut at " << cut;
    }
}

TEST_F(CopyTest, ImpossibleLengthInCopyDataEndsTheConnection)
{
    arrive(wire::messageWithLength('d', 2, ""));
    // The length word counts its own four bytes, so 2 cannot be valid.
    EXPECT_EQ(copyData(), "<-2>");
    EXPECT_EQ(fed.error(), "lost synchronization with server: got message type \"d\", length 2\n");
    EXPECT_TRUE(conn->closeSocketPending);
    EXPECT_EQ(conn->connState, CONN_FAILED);
}

TEST_F(CopyTest, LongMessagesEndTheDataAndAreLeftForTheDispatcher)
{
    // Only the dispatcher applies the limit on long messages of other types.
    arrive(wire::messageWithLength('C', 30001, std::string(29997, 'x')));
    // The length is consistent, 4 + 29997 = 30001, so the reader has no error to report and just
    // ends the data.
    EXPECT_EQ(copyData(), "<-1>");
    EXPECT_EQ(conn->queryState, QUERY_BUSY);
    EXPECT_FALSE(conn->closeSocketPending);
    EXPECT_EQ(fed.nextType(), 'C');
}

TEST_F(CopyTest, PartialLinesHandOutAMessageInPieces)
{
    arrive(message('d', Body().raw("abcdefgh")) + message('d', Body().raw("ij")) +
           wire::commandComplete("COPY 1"));
    char buffer[16];
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // Counts the bytes of the current message already handed out; it returns to 0 when the message
    // is used up.
    EXPECT_EQ(conn->copyBytesConsumed, 3);
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "def");
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 3), 2);  // the rest fits: message consumed
    EXPECT_EQ(std::string(buffer, 2), "gh");
    EXPECT_EQ(conn->copyBytesConsumed, 0);
    // "ij" was already buffered when the previous call returned only two bytes, so one call does
    // not join two messages.
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 16), 2);
    EXPECT_EQ(std::string(buffer, 2), "ij");
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 16), -1);
    conn->queryState = QUERY_BUSY;
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 16), -1);
}

TEST_F(CopyTest, PartialLinePassesOverAnEmptyDataMessage)
{
    // An empty message already buffered is not "no data yet": the next message is read.
    arrive(message('d') + message('d', Body().raw("row\n")) + wire::commandComplete("COPY 1"));
    char buffer[16];
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 16), 4);
    EXPECT_EQ(std::string(buffer, 4), "row\n");
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 16), -1);
    EXPECT_EQ(fed.nextType(), 'C');
}

TEST_F(CopyTest, PartialLineWaitsForACompleteMessage)
{
    std::string data = message('d', Body().raw("xyz"));
    // Six bytes are the header and the "x". The reader returns 0 and does not hand out that byte
    // early.
    arrive(data.substr(0, 6));
    char buffer[8];
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 8), 0);
}

}  // namespace
