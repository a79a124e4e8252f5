// The encoders of the messages the client sends: exact bytes in the output buffer, nothing
// sent, with no socket at all.
#include "protocol/client_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/protocol/wire_encoder.h"
#include "connect/connection.h"
#include "core/conn.h"

namespace {

using wire::Body;
using wire::message;

// Calls encoders on a connection made by pqNewConnection and compares the bytes they leave in
// sendBuffer with an expected message built separately from wire::Body pieces. The googletest
// fixture gives each test its own connection, so no output carries over from one test to the next,
// and the destructor hands the connection to PQdisconnect.
struct ClientMessages : ::testing::Test {
    PGconn *conn = pqNewConnection();
    ~ClientMessages() override { PQdisconnect(conn); }

    // The length comes from sendPending because messages contain zero bytes, in their length words
    // for example, and a C string would stop at the first one.
    std::string pending() const {
        return std::string(conn->sendBuffer, static_cast<size_t>(conn->sendPending));
    }
};

// One table drives all the encoders over a single connection. The arrays below are shared by
// several rows and captured by reference, so they must stay in scope until the loop has run.
TEST_F(ClientMessages, EachMessageIsQueuedWithItsExactBytes) {
    // The second entry is 2^32 + 0x19, so the parse row expects 25 for it.
    const uint64_t types[] = {23, 0x1'0000'0019};  // only the low 32 bits go out
    const char *values[] = {"42", nullptr, "abc"};
    // The 0 belongs to the null value, which is written as length -1 and no bytes. The last 2 cuts
    // "abc" to "ab", so an explicit length wins over the terminator.
    const int lengths[] = {2, 0, 2};
    const int formats[] = {0, 1, 0};
    const char *pieceA[] = {"ab", "", "cde"};
    const int pieceLengthsA[] = {2, 0, 3};
    // When piece counts are passed, an entry of the value array is really the address of an array
    // of piece pointers, hence the cast. The pieces of 2, 0 and 3 bytes must come out as one value
    // of length 5, "abcde"; the null entry still becomes -1.
    const char *pieceValues[] = {reinterpret_cast<const char *>(pieceA), nullptr};
    const int pieceCounts[] = {3, 0};
    const int *pieceLengths[] = {pieceLengthsA, nullptr};
    // Zero-initialised, so args[2] keeps isInteger at 0 and its bytes come from the pointer. The
    // three cover an integer, a NULL marked by length -1 and a byte string.
    FunctionArg args[3] = {};
    args[0].length = 4;
    args[0].isInteger = 1;
    args[0].value.integer = -2;
    args[1].length = -1;
    args[2].length = 3;
    args[2].value.pointer = "xyz";

    struct Case {
        const char *name;
        std::function<int(PGconn *)> encode;
        std::string wire;
    } cases[] = {
        {"query", [](PGconn *c) { return pqPutQueryMessage(c, "select 1"); },
         message('Q', Body().str("select 1"))},
        {"parse without types", [](PGconn *c) { return pqPutParseMessage(c, "s1", "q", 2, nullptr); },
         message('P', Body().str("s1").str("q").i16(0))},
        {"parse with types",
         [&](PGconn *c) { return pqPutParseMessage(c, "", "q", 2, types); },
         message('P', Body().str("").str("q").i16(2).i32(23).i32(25))},
        {"bind with formats, types, a NULL and an explicit length",
         [&](PGconn *c) {
             return pqPutBindMessage(c, "s1", 3, nullptr, values, lengths, nullptr, nullptr,
                                     formats, 1);
         },
         message('B', Body().str("").str("s1").i16(3).i16(0).i16(1).i16(0).i16(3)
                          .i32(2).raw("42").i32(-1).i32(2).raw("ab").i16(1).i16(1))},
        {"bind of texts without lengths, with types",
         [&](PGconn *c) {
             // Without a length array the text's own length is used, 2 for "42". With types given,
             // the type number 23 stands directly before that value's length; without formats the
             // format count is 0.
             return pqPutBindMessage(c, "", 1, types, values, nullptr, nullptr, nullptr,
                                     nullptr, 0);
         },
         message('B', Body().str("").str("").i16(0).i16(1).i32(23).i32(2).raw("42").i16(1)
                          .i16(0))},
        {"bind of values in pieces",
         [&](PGconn *c) {
             return pqPutBindMessage(c, "p", 2, nullptr, pieceValues, nullptr, pieceCounts,
                                     pieceLengths, nullptr, 0);
         },
         message('B', Body().str("").str("p").i16(0).i16(2).i32(5).raw("abcde").i32(-1)
                          .i16(1).i16(0))},
        {"describe portal", [](PGconn *c) { return pqPutDescribeMessage(c, 'P', ""); },
         message('D', Body().i8('P').str(""))},
        {"describe statement, NULL name",
         [](PGconn *c) { return pqPutDescribeMessage(c, 'S', nullptr); },
         message('D', Body().i8('S').str(""))},
        {"close statement", [](PGconn *c) { return pqPutCloseMessage(c, 'S', "s1"); },
         message('C', Body().i8('S').str("s1"))},
        {"execute", [](PGconn *c) { return pqPutExecuteMessage(c, "", 0); },
         message('E', Body().str("").i32(0))},
        {"sync", [](PGconn *c) { return pqPutSyncMessage(c); }, message('S')},
        {"flush request", [](PGconn *c) { return pqPutFlushMessage(c); }, message('H')},
        {"terminate", [](PGconn *c) { return pqPutTerminateMessage(c); }, message('X')},
        {"COPY data", [](PGconn *c) { return pqPutCopyDataMessage(c, "a\0b\n", 4); },
         message('d', Body().raw(std::string("a\0b\n", 4)))},
        {"COPY done", [](PGconn *c) { return pqPutCopyDoneMessage(c); }, message('c')},
        {"COPY fail", [](PGconn *c) { return pqPutCopyFailMessage(c, "stopped"); },
         message('f', Body().str("stopped"))},
        {"function call",
         [&](PGconn *c) { return pqPutFunctionCallMessage(c, 1234, args, 3); },
         message('F', Body().i32(1234).i16(1).i16(1).i16(3).i32(4).i32(-2).i32(-1).i32(3)
                          .raw("xyz").i16(1))},
        {"information request",
         [](PGconn *c) { return pqPutInfoRequestMessage(c, 7, 1, -2); },
         message('_', Body().i32(7).i32(1).i64(-2))},
    };
    for (const Case &c : cases) {
        // Each message lands behind the output already pending.
        ASSERT_EQ(pqPutSyncMessage(conn), 0) << c.name;
        // The sync message put in first is five bytes, the type and a length word of 4. An encoder
        // that started at offset 0 instead of at sendPending would overwrite it and fail the
        // comparison below.
        ASSERT_EQ(c.encode(conn), 0) << c.name;
        EXPECT_EQ(pending(), message('S') + c.wire) << c.name;
        // Equal offsets show that the message was completed and not left open.
        EXPECT_EQ(conn->sendMessageEnd, conn->sendPending) << c.name;
        // Both offsets go back together, so the next row starts from an empty buffer and the two
        // stay equal.
        conn->sendPending = conn->sendMessageEnd = 0;
    }
}

// A message that is far past the 8192-byte chunk is still only queued: the encoders have no
// socket to reach.
TEST_F(ClientMessages, ALongMessageIsQueuedWhole) {
    std::string data(100000, 'x');
    // The queue must then hold 100005 bytes: the type, the four-byte length and the data.
    ASSERT_EQ(pqPutCopyDataMessage(conn, data.data(), data.size()), 0);
    EXPECT_EQ(pending(), message('d', Body().raw(data)));
}

TEST(CancelRequest, IsSixteenBigEndianBytes) {
    unsigned char packet[pqCancelRequestLength];
    // The negative key checks the sign bits: -2 must go out as ff ff ff fe, and 0x01020304 as 01
    // 02 03 04.
    pqEncodeCancelRequest(packet, 0x01020304, -2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(packet), sizeof packet),
              Body().i32(16).i32(80877102).i32(0x01020304).i32(-2).bytes);
}

}  // namespace
