// The COPY response and the COPY data readers, over a socket pair.
#include "protocol/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/protocol/connected_pair.h"
#include "client/protocol/wire_encoder.h"

using wire::Body;
using wire::message;

namespace {

struct CopyTest : ::testing::Test {
    ConnectedPair pair;
    PGconn *conn = pair.conn;

    void SetUp() override
    {
        conn->connState = CONN_READY;
        conn->queryState = QUERY_COPY_OUT;
        conn->protocolVersion = 0x30006;
    }

    void arrive(const std::string &bytes)
    {
        pair.peerSend(bytes);
        while (pqReceive(conn) > 0) {
        }
    }

    std::string copyData()
    {
        char *buffer = nullptr;
        int n = pqReadCopyData(conn, &buffer, 0);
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
    EXPECT_EQ(res->allBinary, 1);
    EXPECT_EQ(conn->copyFormat, 1);
    ASSERT_EQ(res->columnCount, 3);
    EXPECT_EQ(res->columnDescs[0].formatCode, 1);
    EXPECT_EQ(res->columnDescs[1].formatCode, 1);
    EXPECT_EQ(res->columnDescs[2].formatCode, 0);
    EXPECT_EQ(conn->recvMessageStart, conn->recvEnd);
}

TEST_F(CopyTest, CopyDataMessagesUntilTheCopyEnds)
{
    arrive(message('d', Body().raw("1\talpha\n")) + message('d') +
           message('d', Body().raw("2\tbeta\n")) + wire::commandComplete("COPY 2"));
    EXPECT_EQ(copyData(), "1\talpha\n");
    EXPECT_EQ(copyData(), "2\tbeta\n");  // the empty message is passed over
    EXPECT_EQ(copyData(), "<-1>");
    EXPECT_EQ(conn->queryState, QUERY_BUSY);
    EXPECT_EQ(conn->recvBuffer[conn->recvMessageStart], 'C');  // left for the dispatcher
}

TEST_F(CopyTest, AsynchronousReadReturnsZeroUntilTheMessageIsComplete)
{
    std::string data = message('d', Body().raw("partial row\n"));
    arrive(data.substr(0, 7));
    char *buffer = nullptr;
    EXPECT_EQ(pqReadCopyData(conn, &buffer, 1), 0);
    EXPECT_EQ(buffer, nullptr);
    // Blocking: the rest is already on the socket but not yet received.
    pair.peerSend(data.substr(7));
    EXPECT_EQ(copyData(), "partial row\n");
}

TEST_F(CopyTest, ImpossibleLengthInCopyDataClosesTheConnection)
{
    arrive(wire::messageWithLength('d', 2, ""));
    EXPECT_EQ(copyData(), "<-2>");
    EXPECT_EQ(pair.error(), "lost synchronization with server: got message type \"d\", length 2\n");
    EXPECT_EQ(conn->socketFd, -1);
    EXPECT_EQ(conn->connState, CONN_FAILED);
}

TEST_F(CopyTest, PartialLinesHandOutAMessageInPieces)
{
    arrive(message('d', Body().raw("abcdefgh")) + message('d', Body().raw("ij")) +
           wire::commandComplete("COPY 1"));
    char buffer[16];
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(conn->copyBytesConsumed, 3);
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "def");
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 3), 2);  // the rest fits: message consumed
    EXPECT_EQ(std::string(buffer, 2), "gh");
    EXPECT_EQ(conn->copyBytesConsumed, 0);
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
    EXPECT_EQ(conn->recvBuffer[conn->recvMessageStart], 'C');
}

TEST_F(CopyTest, PartialLineWaitsForACompleteMessage)
{
    std::string data = message('d', Body().raw("xyz"));
    arrive(data.substr(0, 6));
    char buffer[8];
    EXPECT_EQ(pqReadCopyLinePartial(conn, buffer, 8), 0);
}

TEST_F(CopyTest, LinesAreReturnedWithoutTheirNewline)
{
    arrive(message('d', Body().raw("first\n")) + message('d', Body().raw("a long second line\n")) +
           wire::commandComplete("COPY 2"));
    char buffer[8];
    EXPECT_EQ(pqReadCopyLine(conn, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "first");
    EXPECT_EQ(pqReadCopyLine(conn, buffer, sizeof buffer), 1);  // the line goes on
    EXPECT_STREQ(buffer, "a long ");
    EXPECT_EQ(pqReadCopyLine(conn, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "second ");
    EXPECT_EQ(pqReadCopyLine(conn, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "line");
    EXPECT_EQ(pqReadCopyLine(conn, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "\\.");
}

TEST_F(CopyTest, LineReadingNeedsATextCopyOut)
{
    struct Case {
        const char *name;
        int state;
        char format;
    } cases[] = {{"not in COPY OUT", QUERY_BUSY, 0}, {"binary COPY OUT", QUERY_COPY_OUT, 1}};
    for (const Case &c : cases) {
        conn->queryState = c.state;
        conn->copyFormat = c.format;
        char buffer[8] = "stale";
        EXPECT_EQ(pqReadCopyLine(conn, buffer, sizeof buffer), -1) << c.name;
        EXPECT_STREQ(buffer, "") << c.name;
        EXPECT_EQ(pair.error(), "PQgetline: not doing text COPY OUT\n") << c.name;
    }
}

}  // namespace
