// The function-call exchange over a socket pair: the exact 'F' message, the answers that end
// it, and the messages that may come in between.
#include "exec/function_call.h"

#include "protocol/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/protocol/connected_pair.h"
#include "client/protocol/wire_encoder.h"
#include "protocol/input_buffer.h"

using wire::Body;
using wire::message;

namespace {

// Holds one connected pair per test, with the test as server on the peer end. Most tests queue the
// whole answer, run call() and then compare the result, the stored value and the bytes sent; two
// tests use a thread because the server must act after the call has arrived.
struct FunctionCallTest : ::testing::Test {
    ConnectedPair pair;
    // Must stay below pair: members are initialized in declaration order, and this pointer is
    // copied from it.
    PGconn *conn = pair.conn;
    std::vector<std::string> notices;
    char buffer[64] = {};
    int length = 0;

    void SetUp() override
    {
        conn->connState = CONN_READY;
        conn->queryState = QUERY_IDLE;
        conn->protocolVersion = 0x30006;
        conn->noticeHandlers.receiver = wire::recordNotice;
        // Notices land in the fixture's own vector, which stays at the same address for the whole
        // test.
        conn->noticeHandlers.receiverArg = &notices;
    }

    // Uses function number 77 and the shared buffer and length throughout. The default of no
    // arguments passes a count of 0, so the data pointer is not meant to be followed.
    PGqueryResult *call(int resultIsInteger, const std::vector<FunctionArg> &args = {})
    {
        return pqRunFunctionCall(conn, 77, buffer, &length, resultIsInteger, args.data(),
                                 static_cast<int>(args.size()));
    }
};

TEST_F(FunctionCallTest, SendsTheCallAndReadsAnIntegerResult)
{
    pair.peerSend(message('V', Body().i32(4).i32(-42)) + wire::readyForQuery('I'));
    // Zeroing matters: args[1] leaves isInteger at 0, which selects the pointer in the value
    // instead of the integer.
    FunctionArg args[3] = {};
    args[0].length = 4;
    args[0].isInteger = 1;
    args[0].value.integer = 7;
    args[1].length = 3;
    args[1].value.pointer = "abc";
    // Length -1 passes NULL; in the message it is a bare -1 with no bytes behind it.
    args[2].length = -1;
    PGqueryResult *res = call(1, {args[0], args[1], args[2]});
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_COMMAND_OK);
    EXPECT_EQ(length, 4);
    int32_t value;
    memcpy(&value, buffer, 4);
    EXPECT_EQ(value, -42);
    PQfreeResult(res);
    Body expected;
    // The third 16-bit field is the argument count, 3. Then come length 4 with the integer 7,
    // length 3 with "abc", and -1 for NULL.
    expected.i32(77).i16(1).i16(1).i16(3).i32(4).i32(7).i32(3).raw("abc").i32(-1).i16(1);
    EXPECT_EQ(pair.peerReadAvailable(), message('F', expected));
    // Start and end meet when nothing is left unread, so the ready-for-query was consumed as well.
    EXPECT_EQ(conn->input->messageStart, conn->input->end);
}

TEST_F(FunctionCallTest, Answers)
{
    // A status of fatal does not imply a text: a ready-for-query with no result before it fails
    // with an empty one. The length 4 + 4 + 3 = 11 counts itself, the value's length field and
    // "hel", while that field claims 100 bytes.
    struct Case {
        const char *name;
        std::string answer;
        ExecStatusType status;
        int length;
        std::string value;
        const char *error;
    } cases[] = {
        {"byte result", message('V', Body().i32(5).raw("hello")) + wire::readyForQuery('I'),
         PGRES_COMMAND_OK, 5, "hello", ""},
        {"NULL result", message('V', Body().i32(-1)) + wire::readyForQuery('I'), PGRES_COMMAND_OK,
         -1, "", ""},
        {"no result message", wire::readyForQuery('I'), PGRES_FATAL_ERROR, 0, "", ""},
        {"error", wire::report('E', {{'S', "ERROR"}, {'M', "no such function"}}) +
                      wire::readyForQuery('I'),
         PGRES_FATAL_ERROR, 0, "", "ERROR :  no such function\n"},
        {"unknown message type", message('x', Body().raw("?")) + wire::readyForQuery('I'),
         PGRES_FATAL_ERROR, 0, "", "protocol error: id=0x78\n"},
        // Messages shorter than their fields, with nothing behind them that could complete
        // them: skipped by their length instead of waited on.
        {"result value shorter than its length",
         wire::messageWithLength('V', 4 + 4 + 3, Body().i32(100).raw("hel").bytes) +
             wire::readyForQuery('I'),
         PGRES_FATAL_ERROR, 100, "",
         "message contents do not agree with length in message type \"V\"\n"},
        {"ready for query without its status",
         message('V', Body().i32(5).raw("hello")) + wire::messageWithLength('Z', 4, ""),
         PGRES_FATAL_ERROR, 5, "hello",
         "message contents do not agree with length in message type \"Z\"\n"},
    };
    for (const Case &c : cases) {
        // The fixture's own pair is left alone; each case needs a connection without input or
        // error text from the one before.
        ConnectedPair fresh;
        PGconn *cn = fresh.conn;
        cn->connState = CONN_READY;
        fresh.peerSend(c.answer);
        // The value is stored without a terminator, so reading it as a string relies on these
        // zeros; the longest, "hello", leaves room for them.
        char out[16] = {};
        int len = 0;
        PGqueryResult *res = pqRunFunctionCall(cn, 1, out, &len, 0, nullptr, 0);
        ASSERT_NE(res, nullptr) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        // The length is stored before the value is checked: the short value still reports 100, and
        // a fault in the ready-for-query leaves 5 and "hello" in place.
        EXPECT_EQ(len, c.length) << c.name;
        EXPECT_EQ(std::string(out), c.value) << c.name;
        EXPECT_STREQ(PQgetResultErrorText(res), c.error) << c.name;
        EXPECT_EQ(fresh.error(), c.error) << c.name;
        PQfreeResult(res);
    }
}

TEST_F(FunctionCallTest, IntegerResultsAndArgumentsOfTwoBytes)
{
    pair.peerSend(message('V', Body().i32(2).i16(0xfffe)) + wire::readyForQuery('I'));
    FunctionArg arg = {};
    arg.length = 2;
    arg.isInteger = 1;
    arg.value.integer = 0x1234;
    PGqueryResult *res = call(1, {arg});
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_COMMAND_OK);
    EXPECT_EQ(length, 2);
    // Only two bytes were sent, but an integer result is widened to a full int32, so four are read
    // here.
    int32_t value;
    memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 0xfffe);  // a 16-bit result is read as unsigned
    PQfreeResult(res);
    EXPECT_EQ(pair.peerReadAvailable(),
              message('F', Body().i32(77).i16(1).i16(1).i16(1).i32(2).i16(0x1234).i16(1)));
}

// An integer result of a size the integer reads do not support is passed over with a notice
// rather than waited for: the exchange still ends at the ready-for-query.
TEST_F(FunctionCallTest, IntegerResultOfAnUnsupportedSizeIsPassedOver)
{
    // A non-zero pattern, because the buffer starts zeroed and a stored zero would otherwise go
    // unnoticed.
    memset(buffer, 0x55, sizeof buffer);
    pair.peerSend(message('V', Body().i32(3).raw("abc")) + wire::readyForQuery('I'));
    PGqueryResult *res = call(1);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_COMMAND_OK);
    // The length is reported although no value was stored, so status and length alone do not show
    // that the buffer was filled.
    EXPECT_EQ(length, 3);
    EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0x55);  // nothing stored
    EXPECT_EQ(notices,
              (std::vector<std::string>{"notice: integer of size 3 not supported by pqGetInt\n"}));
    EXPECT_EQ(conn->input->messageStart, conn->input->end);
    PQfreeResult(res);
}

TEST_F(FunctionCallTest, NoticesNotificationsAndParametersOnTheWay)
{
    // The three messages in front of the result are handled inside the call, each ending up in its
    // own place: the notice receiver, the notification list and the server parameters.
    pair.peerSend(wire::report('N', {{'S', "NOTICE"}, {'M', "on the way"}}) +
                  message('A', Body().i32(3).str("chan").str("p")) +
                  wire::parameterStatus("TimeZone", "UTC") + message('V', Body().i32(2).i16(9)) +
                  wire::readyForQuery('T'));
    PGqueryResult *res = call(1);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_COMMAND_OK);
    int32_t value;
    memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(notices, (std::vector<std::string>{"notice: NOTICE :  on the way\n"}));
    ASSERT_NE(conn->notificationsFirst, nullptr);
    EXPECT_STREQ(conn->notificationsFirst->channel, "chan");
    EXPECT_STREQ(PQserverParameter(conn, "TimeZone"), "UTC");
    // The status 'T' of the ready-for-query ends up here as 2.
    EXPECT_EQ(conn->transactionState, 2);
    PQfreeResult(res);
}

TEST_F(FunctionCallTest, WaitsForAnAnswerThatArrivesInPieces)
{
    std::string answer = message('V', Body().i32(6).raw("pieces")) + wire::readyForQuery('I');
    // Seven bytes are the five-byte header and half of the value's length field, so the client has
    // to wait in the middle of a field.
    pair.peerSend(answer.substr(0, 7));
    std::thread server([&] {
        // The rest goes out only after the call has been received.
        char call[64];
        ASSERT_GT(read(pair.peer, call, sizeof call), 0);
        pair.peerSend(answer.substr(7));
    });
    PGqueryResult *res = call(0);
    // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    server.join();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_COMMAND_OK);
    EXPECT_EQ(std::string(buffer, 6), "pieces");
    PQfreeResult(res);
}

TEST_F(FunctionCallTest, LostSynchronization)
{
    // A message length counts its own four bytes, so 2 is impossible and the start of the next
    // message cannot be found.
    pair.peerSend(wire::messageWithLength('V', 2, ""));
    PGqueryResult *res = call(0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQgetResultErrorText(res),
                 "lost synchronization with server: got message type \"V\", length 2\n");
    // The connection is given up rather than resumed, yet the caller still gets a result that
    // carries the error.
    EXPECT_EQ(conn->socketFd, -1);
    EXPECT_EQ(conn->connState, CONN_FAILED);
    PQfreeResult(res);
}

TEST_F(FunctionCallTest, ConnectionClosedWhileWaiting)
{
    // Reading first makes sure that the call was sent, so the close hits the client's wait for the
    // answer and not its send.
    std::thread server([&] {
        char call[64];
        ASSERT_GT(read(pair.peer, call, sizeof call), 0);
        close(pair.peer);
        // The descriptor is gone and its number may be reused, so the pair must not keep it.
        pair.peer = -1;
    });
    PGqueryResult *res = call(0);
    server.join();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQgetResultErrorText(res),
                 "server closed the connection unexpectedly\n\tThis probably means the server "
                 "terminated abnormally\n\tbefore or while processing the request.\n");
    EXPECT_EQ(conn->connState, CONN_FAILED);
    PQfreeResult(res);
}

TEST_F(FunctionCallTest, FailedSendReturnsNull)
{
    // Closed before the call, so that sending fails. In that case there is no result, and the text
    // is found only on the connection.
    close(conn->socketFd);
    conn->socketFd = -1;
    EXPECT_EQ(call(0), nullptr);
    EXPECT_EQ(pair.error(), "connection not open\n");
}

}  // namespace
