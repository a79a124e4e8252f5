// The dispatcher fed bytes directly, with no socket: results from an exchange cut anywhere,
// the state rules, lost synchronization, length mismatches, unexpected and idle messages, and
// the bulk-load hand-over.
#include "protocol/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/protocol/fed_connection.h"
#include "client/protocol/wire_encoder.h"
#include "core/notices.h"

using wire::Body;
using wire::message;

namespace {

// Fixture that gathers results and notices as text. Tests call feed to see finished results, and
// dispatchOnce to look at the connection before a result is taken from it.
struct DispatchTest : ::testing::Test {
    FedConnection fed;
    PGconn *conn = fed.conn;
    std::vector<std::string> results;
    std::vector<std::string> notices;

    void SetUp() override
    {
        conn->connState = CONN_READY;
        conn->queryState = QUERY_BUSY;
        conn->pendingQueryKind = KIND_SIMPLE;
        conn->protocolVersion = 0x30006;
        conn->noticeHandlers.receiver = wire::recordNotice;
        // The receiver is given the address of this list, so notices are kept apart from the
        // results.
        conn->noticeHandlers.receiverArg = &notices;
    }

    // Feeds bytes and lets the parser take what it can, taking each ready result.
    void feed(const std::string &bytes)
    {
        fed.feed(bytes);
        // pump takes a ready result and lets parsing go on, so one call can add several entries to
        // results. What remains in currentResult afterwards is unfinished.
        wire::pump(conn, results);
    }

    // Feeds bytes and runs the dispatcher once, leaving results where they are.
    void dispatchOnce(const std::string &bytes)
    {
        fed.feed(bytes);
        pqDispatchMessages(conn);
    }

    // Gives an empty string both when there is no result and when it carries no error text, so
    // tests can compare without a null check.
    std::string currentError() const
    {
        return conn->currentResult.get() && conn->currentResult->errorText
                   ? conn->currentResult->errorText
                   : "";
    }
};

// A representative answer to a multi-statement query, protocol 3.6 with a type table.
std::string representativeExchange()
{
    std::vector<wire::Column> first = wire::textColumns({"id", "name"});
    // The index counts from 0 into the type table passed below, so 1 selects {20, "int8"}. The
    // second column gives its type, 1043, directly.
    first[0].typeIndex = 1;  // int8 through the type table
    first[0].tableId = 4096;
    first[0].tableText1 = "public";
    first[0].tableText2 = "people";
    first[1].typeId = 1043;
    std::string s;
    s += wire::parameterStatus("client_encoding", "UTF8");
    s += message('K', Body().i32(4711).i32(-12345));
    s += wire::rowDescription(0x30006, first, {{23, "int4"}, {20, "int8"}});
    // The second field is a value, then a NULL, then an empty string. The three must stay
    // distinct: they come out as [1|alpha], [2|NULL] and [3|].
    s += wire::dataRow({"1", "alpha"});
    s += wire::dataRow({"2", nullptr});
    s += wire::dataRow({"3", ""});
    s += wire::commandComplete("SELECT 3");
    // A notice and a notification stand between two results, to show that they disturb neither.
    s += wire::report('N', {{'S', "NOTICE"}, {'M', "table is old"}});
    s += message('A', Body().i32(4711).str("jobs").str("new"));
    s += wire::rowDescription(0x30006, wire::textColumns({"n"}));
    s += wire::dataRow({"x"});
    s += wire::commandComplete("SELECT 1");
    // An error takes the place of a third completion. Its P field of 15 ends up in the text as "at
    // character 15", while the code 42P01 does not appear there.
    s += wire::report('E', {{'S', "ERROR"}, {'C', "42P01"}, {'M', "no such table"}, {'P', "15"}});
    s += wire::readyForQuery('I');
    return s;
}

const std::vector<std::string> kExpectedResults = {
    "PGRES_TUPLES_OK tag=SELECT 3 cols=id,name [1|alpha] [2|NULL] [3|]",
    "PGRES_TUPLES_OK tag=SELECT 1 cols=n [x]",
    "PGRES_FATAL_ERROR tag= error=ERROR :  no such table at character 15\n",
};
const std::vector<std::string> kExpectedNotices = {"notice: NOTICE :  table is old\n"};

TEST_F(DispatchTest, RepresentativeExchangeParsesTheSameWhereverItIsCut)
{
    const std::string exchange = representativeExchange();
    // Positions run from 0 to the full size, so the first and last pass deliver everything in one
    // piece beside an empty one. Those between split type bytes, length words and values.
    for (size_t cut = 0; cut <= exchange.size(); ++cut) {
        // Each cut gets a new connection, so that parameters, notifications or buffered bytes of
        // one pass cannot carry over and satisfy the checks of the next.
        FedConnection fresh;
        PGconn *c = fresh.conn;
        std::vector<std::string> got, gotNotices;
        c->connState = CONN_READY;
        c->queryState = QUERY_BUSY;
        c->pendingQueryKind = KIND_SIMPLE;
        c->protocolVersion = 0x30006;
        c->noticeHandlers.receiver = wire::recordNotice;
        c->noticeHandlers.receiverArg = &gotNotices;
        fresh.feed(exchange.substr(0, cut));
        // The parser has just the first part here. An incomplete message must wait without being
        // lost, and nothing in it may be reported a second time when the rest arrives.
        wire::pump(c, got);
        fresh.feed(exchange.substr(cut));
        wire::pump(c, got);
        ASSERT_EQ(got, kExpectedResults) << "cut at byte " << cut;
        ASSERT_EQ(gotNotices, kExpectedNotices) << "cut at byte " << cut;
        // Idle and not ready: the last result was taken and the ready-for-query behind it was
        // parsed as well.
        ASSERT_EQ(c->queryState, QUERY_IDLE) << "cut at byte " << cut;
        ASSERT_STREQ(PQserverParameter(c, "client_encoding"), "UTF8") << "cut at byte " << cut;
        ASSERT_EQ(c->serverPid, 4711) << "cut at byte " << cut;
        ASSERT_EQ(c->cancelKey, -12345) << "cut at byte " << cut;
        ASSERT_NE(c->notificationsFirst, nullptr) << "cut at byte " << cut;
        ASSERT_STREQ(c->notificationsFirst->channel, "jobs");
        ASSERT_TRUE(fresh.allConsumed()) << "cut at byte " << cut;
    }
}

TEST_F(DispatchTest, RepresentativeExchangeParsesTheSameFedByteByByte)
{
    const std::string exchange = representativeExchange();
    // Cuts at all positions in a single run, so a message is offered again after each byte until
    // it is complete.
    for (char byte : exchange)
        feed(std::string(1, byte));
    EXPECT_EQ(results, kExpectedResults);
    EXPECT_EQ(notices, kExpectedNotices);
    EXPECT_EQ(conn->queryState, QUERY_IDLE);
    EXPECT_EQ(conn->transactionState, 0);
}

TEST_F(DispatchTest, TypeTableAndExtendedColumnLayoutFillTheDescription)
{
    std::string exchange = representativeExchange();
    // find gives the position of the tag; the type byte and the 4-byte length in front of it make
    // 5. Without the completion the result stays current and can be examined.
    dispatchOnce(exchange.substr(0, exchange.find("SELECT 3") - 5));  // up to the first 'C'
    const PGqueryResult *res = conn->currentResult.get();
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->columnCount, 2);
    // 20 comes from entry 1 of the type table, not from the column itself.
    EXPECT_EQ(res->columnDescs[0].typeId, 20u);
    EXPECT_EQ(res->columnDescs[0].sourceTableId, 4096u);
    EXPECT_STREQ(res->columnDescs[0].tableText1, "public");
    EXPECT_STREQ(res->columnDescs[0].tableText2, "people");
    EXPECT_EQ(res->columnDescs[1].typeId, 1043u);
    // This column was described without table texts, which gives a null pointer and not an empty
    // string.
    EXPECT_EQ(res->columnDescs[1].tableText1, nullptr);
    EXPECT_EQ(res->rowCount, 3);
}

TEST_F(DispatchTest, SecondRowDescriptionWaitsUntilTheFirstResultIsTaken)
{
    std::string second = wire::rowDescription(0x30006, wire::textColumns({"b"}));
    dispatchOnce(wire::rowDescription(0x30006, wire::textColumns({"a"})) + wire::dataRow({"1"}) +
                 wire::commandComplete("SELECT 1") + second + wire::dataRow({"2"}) +
                 wire::commandComplete("SELECT 1") + wire::readyForQuery('I'));
    ASSERT_EQ(conn->queryState, QUERY_READY);
    EXPECT_STREQ(conn->currentResult->columnDescs[0].name, "a");
    EXPECT_EQ(fed.nextType(), 'T');  // the second 'T' is unread
    pqDispatchMessages(conn);  // still ready: nothing moves
    EXPECT_EQ(fed.nextType(), 'T');
    // This is what a caller does to go on: take the result, then set the state back to busy. While
    // the state is ready, the second description stays in the buffer.
    PQfreeResult(pqTakeCurrentResult(conn));
    conn->queryState = QUERY_BUSY;
    pqDispatchMessages(conn);
    ASSERT_EQ(conn->queryState, QUERY_READY);
    EXPECT_STREQ(conn->currentResult->columnDescs[0].name, "b");
    EXPECT_EQ(conn->currentResult->rowCount, 1);
}

// text is expected in two places: the connection's error and the failed result.
struct DesyncCase {
    const char *name;
    std::string bytes;
    const char *text;
};

TEST_F(DispatchTest, LostSynchronizationEndsTheConnection)
{
    // A length word counts its own 4 bytes, so a smaller one is impossible. 'C' and 'Z' may claim
    // up to 30000, while 'D' fails when no buffer could hold it. That last message shows the
    // length without the word itself: 0x7ffffffe is 2147483646, reported as 2147483642.
    const DesyncCase cases[] = {
        {"length word 3", wire::messageWithLength('C', 3, ""),
         "lost synchronization with server: got message type \"C\", length 3\n"},
        {"length word 0", wire::messageWithLength('Z', 0, "I"),
         "lost synchronization with server: got message type \"Z\", length 0\n"},
        {"negative length word", wire::messageWithLength('D', -7, ""),
         "lost synchronization with server: got message type \"D\", length -7\n"},
        {"'C' above 30000", wire::messageWithLength('C', 30001, "x"),
         "lost synchronization with server: got message type \"C\", length 30001\n"},
        {"'Z' above 30000", wire::messageWithLength('Z', 40000, "I"),
         "lost synchronization with server: got message type \"Z\", length 40000\n"},
        {"'D' beyond what a buffer can hold", wire::messageWithLength('D', 0x7ffffffe, "x"),
         "lost synchronization with server: got message type \"D\", length 2147483642\n"},
    };
    for (const DesyncCase &c : cases) {
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        cn->queryState = QUERY_BUSY;
        // A well-formed ready-for-query follows the bad header. With a wrong length nobody can
        // know where the next message starts, so it must be dropped and not parsed.
        fresh.feed(c.bytes + wire::readyForQuery('I'));
        pqDispatchMessages(cn);
        EXPECT_EQ(fresh.error(), c.text) << c.name;
        ASSERT_NE(cn->currentResult.get(), nullptr) << c.name;
        EXPECT_EQ(cn->currentResult->status, PGRES_FATAL_ERROR) << c.name;
        EXPECT_STREQ(cn->currentResult->errorText, c.text) << c.name;
        EXPECT_EQ(cn->queryState, QUERY_READY) << c.name;
        EXPECT_EQ(cn->connState, CONN_FAILED) << c.name;
        // The caller closes the socket; nothing buffered is framed any more.
        EXPECT_TRUE(cn->closeSocketPending) << c.name;
        EXPECT_TRUE(fresh.allConsumed()) << c.name;
    }
}

TEST_F(DispatchTest, LongMessagesOfTheAllowedTypesAreAccepted)
{
    feed(wire::rowDescription(0x30006, wire::textColumns({"big"})));
    std::string value(29991, 'v');  // length word 4 + 2 + 4 + 29991 = 30001
    std::string row = wire::dataRow({value});
    ASSERT_EQ(row.size(), 30002u);
    // The first 100 bytes contain the header, so the full size is known and room can be reserved
    // early. A length of 30001 is refused for 'C' but allowed for a data row.
    feed(row.substr(0, 100));
    EXPECT_FALSE(conn->closeSocketPending);
    EXPECT_GE(conn->input->capacity, 30002);  // room reserved for the whole message
    feed(row.substr(100) + wire::commandComplete("SELECT 1"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], "PGRES_TUPLES_OK tag=SELECT 1 cols=big [" + value + "]");
    EXPECT_EQ(conn->connState, CONN_READY);
}

TEST_F(DispatchTest, ShortRowsStraddlingTheBufferEndDoNotGrowIt)
{
    // Input and dispatch take turns as in a query. Each piece brings the buffer to one byte
    // short of full, and the row cut at its end fits once the unread input has moved to the
    // front.
    feed(wire::rowDescription(0x30006, wire::textColumns({"a", "b"})));
    std::string stream;
    const int rows = 1000;
    for (int i = 0; i < rows; ++i)
        stream += wire::dataRow({std::to_string(i), std::string(80, 'x')});
    stream += wire::commandComplete("SELECT 1000");
    // More than four buffers of data, so rows are cut at the buffer's end several times.
    ASSERT_GT(stream.size(), 4u * 16384);
    size_t sent = 0;
    // The round limit keeps a parser that makes no progress from looping without end; the check
    // behind the loop then fails.
    for (int round = 0; round < 1000 && conn->queryState == QUERY_BUSY; ++round) {
        size_t unread = static_cast<size_t>(pqInputUnconsumed(conn->input));
        // Fills the buffer to 16383 of its 16384 bytes, counting the unread ones: with 40 unread,
        // at most 16343 are added. A larger piece would force the buffer to grow and defeat the
        // test.
        size_t piece = std::min(stream.size() - sent, 16384 - unread - 1);
        fed.feed(stream.substr(sent, piece));
        sent += piece;
        pqDispatchMessages(conn);
    }
    ASSERT_EQ(conn->queryState, QUERY_READY);
    ASSERT_NE(conn->currentResult.get(), nullptr);
    EXPECT_EQ(conn->currentResult->rowCount, rows);
    EXPECT_STREQ(conn->currentResult->rows[rows - 1][0].data, "999");
    // The size is unchanged, so room was made by moving unread input and not by growing.
    EXPECT_EQ(conn->input->capacity, 16384);
}

TEST_F(DispatchTest, LengthMismatchSkipsTheMessageByItsLengthAndKeepsTheConnection)
{
    // 'Z' claims two body bytes but its handler reads one.
    feed(wire::messageWithLength('Z', 6, "IX") + wire::commandComplete("AFTER"));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0],
              "PGRES_FATAL_ERROR tag= error=message contents do not agree with length in "
              "message type \"Z\"\n");
    EXPECT_EQ(results[1], "PGRES_COMMAND_OK tag=AFTER");
    EXPECT_FALSE(conn->closeSocketPending);
    EXPECT_EQ(conn->connState, CONN_READY);
}

// A message that has fully arrived but is shorter than its fields is skipped at once: waiting
// for more input would wait for the next message, which a server that has finished its answer
// never sends.
TEST(DispatchShortMessages, AreSkippedAtOnceByTheirLength)
{
    struct Case {
        const char *name;
        int stateBefore;
        char type;
        std::string body;  // shorter than the fields it should hold
        // True for the 'Z' case alone: the error result is still to be taken, and after that no
        // more of the answer will come.
        bool idleAfterResult;
        // Empty unless the server is left waiting for COPY data. In that case an 'f' message with
        // the error text, without its newline, is expected in the send buffer.
        std::string sent;  // what the client queued for the server
    } cases[] = {
        {"tag without its NUL", QUERY_BUSY, 'C', "abc", false, ""},
        {"backend key with one word", QUERY_BUSY, 'K', Body().i32(7).bytes, false, ""},
        {"report without its terminator", QUERY_BUSY, 'E', Body().i8('M').str("x").bytes, false,
         ""},
        {"parameter status without a value", QUERY_BUSY, 'S', Body().str("a").bytes, false, ""},
        // The skipped ready-for-query was the end of the answer.
        {"ready for query without its status", QUERY_BUSY, 'Z', "", true, ""},
        // The server waits for COPY data: it is told that the COPY failed.
        {"COPY response without its column count", QUERY_BUSY, 'G', std::string(1, '\0'), false,
         wire::message('f', Body().str("message contents do not agree with length in message "
                                       "type \"G\"")) },
        {"notice during COPY IN", QUERY_COPY_IN, 'N', Body().i8('M').str("x").bytes, false,
         wire::message('f', Body().str("message contents do not agree with length in message "
                                       "type \"N\"")) },
        // The server has ended the COPY itself.
        {"error during COPY IN", QUERY_COPY_IN, 'E', Body().i8('M').str("x").bytes, false, ""},
    };
    for (const Case &c : cases) {
        FedConnection fed;
        PGconn *conn = fed.conn;
        conn->queryState = c.stateBefore;
        conn->pendingQueryKind = KIND_SIMPLE;
        conn->protocolVersion = 0x30006;
        // The length word agrees with the bytes sent, so the message is complete by its framing:
        // it lacks fields, not input.
        fed.feed(
            wire::messageWithLength(c.type, static_cast<int32_t>(c.body.size() + 4), c.body));
        pqDispatchMessages(conn);
        // One dispatch without further input must be enough; a parser that waited for more would
        // still show the earlier state.
        ASSERT_EQ(conn->queryState, QUERY_READY) << c.name;
        ASSERT_NE(conn->currentResult.get(), nullptr) << c.name;
        EXPECT_EQ(conn->currentResult->status, PGRES_FATAL_ERROR) << c.name;
        EXPECT_STREQ(conn->currentResult->errorText,
                     (std::string("message contents do not agree with length in message type \"") +
                      c.type + "\"\n")
                         .c_str())
            << c.name;
        EXPECT_TRUE(fed.allConsumed()) << c.name;
        EXPECT_EQ(conn->pendingRow, nullptr) << c.name;
        EXPECT_EQ(conn->idleAfterResult, c.idleAfterResult) << c.name;
        EXPECT_EQ(conn->connState, CONN_READY) << c.name;
        // The queued message contains NUL bytes, so sendPending gives its size and the buffer is
        // not read as a C string.
        std::string queued(conn->sendBuffer, static_cast<size_t>(conn->sendPending));
        EXPECT_EQ(queued, c.sent) << c.name;
    }
}

// While idle there is no command to fail: the mismatch is a notice, and the connection stays
// idle, ready for the next command.
TEST_F(DispatchTest, ShortMessageWhileIdleIsANotice)
{
    conn->queryState = QUERY_IDLE;
    // A parameter status with its name but without a value.
    dispatchOnce(wire::messageWithLength('S', 6, Body().str("a").bytes) +
                 wire::parameterStatus("b", "2"));
    EXPECT_EQ(conn->queryState, QUERY_IDLE);
    EXPECT_EQ(conn->currentResult.get(), nullptr);
    EXPECT_TRUE(fed.allConsumed());
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "notice: message contents do not agree with length in message "
                           "type \"S\"\n"}));
    // The next message was found, so the short one was skipped by its claimed length: 4 plus 2 for
    // "a" and its NUL.
    EXPECT_STREQ(PQserverParameter(conn, "b"), "2");
}

TEST_F(DispatchTest, UnexpectedTypesGiveAnErrorResultAndAreSkipped)
{
    struct Case {
        const char *name;
        // 'c' is tried under two kinds because it is accepted when the kind is KIND_BULK_LOAD.
        int kind;
        char type;
    } cases[] = {
        {"unknown type while busy", KIND_SIMPLE, 'x'},
        {"'c' outside a bulk load", KIND_SIMPLE, 'c'},
        {"'c' outside a bulk load, extended", KIND_EXTENDED, 'c'},
    };
    for (const Case &c : cases) {
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        std::vector<std::string> got;
        cn->queryState = QUERY_BUSY;
        cn->pendingQueryKind = c.kind;
        // The body means nothing to the dispatcher, which has to step over it by its length to
        // reach the 'Z'.
        fresh.feed(message(c.type, Body().raw("junk")) + wire::readyForQuery('I'));
        wire::pump(cn, got);
        std::string text = std::string("unexpected response from server; first received "
                                       "character was \"") + c.type + "\"\n";
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], "PGRES_FATAL_ERROR tag= error=" + text) << c.name;
        EXPECT_EQ(cn->queryState, QUERY_IDLE) << c.name;  // the 'Z' behind it still parsed
        EXPECT_FALSE(cn->closeSocketPending) << c.name;
    }
}

TEST_F(DispatchTest, DataRowWithoutDescriptionIsAnErrorAndLaterRowsAreSkipped)
{
    feed(wire::dataRow({"1"}) + wire::dataRow({"2"}));
    // The error is recorded but the query goes on: the state stays busy until the completion, and
    // the second row adds no further error.
    EXPECT_EQ(conn->queryState, QUERY_BUSY);
    EXPECT_EQ(currentError(),
              "server sent data (\"D\" message) without prior row description (\"T\" "
              "message)\n");
    // The completion adds its tag to the failed result without turning the status back into a
    // success.
    feed(wire::commandComplete("SELECT 2"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0],
              "PGRES_FATAL_ERROR tag=SELECT 2 error=server sent data (\"D\" message) without "
              "prior row description (\"T\" message)\n");
}

TEST_F(DispatchTest, FieldCountDifferentFromColumnCount)
{
    // One value for two columns makes the result an error. The second row has the right count but
    // comes too late: the result stays failed, with the first row's message.
    feed(wire::rowDescription(0x30006, wire::textColumns({"a", "b"})) + wire::dataRow({"1"}) +
         wire::dataRow({"2", "3"}) + wire::commandComplete("SELECT 2"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0],
              "PGRES_FATAL_ERROR tag=SELECT 2 error=unexpected field count in \"D\" message\n");
}

TEST_F(DispatchTest, MessagesWhileIdle)
{
    conn->queryState = QUERY_IDLE;
    // This earlier text shows that an error report arriving while idle becomes a notice and leaves
    // the connection's own error as it was.
    textBufferFormat(&conn->errorText, "earlier\n");
    feed(wire::commandComplete("STRAY") + wire::parameterStatus("DateStyle", "ISO") +
         wire::report('E', {{'S', "FATAL"}, {'M', "shutting down"}}) +
         message('A', Body().i32(9).str("ch").str("")));
    // 0x43 is the letter 'C' of the stray completion. The parameter status and the notification
    // are handled as usual and give no notice.
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "notice: message type 0x43 arrived from server while idle\n",
                           "notice: FATAL :  shutting down\n"}));
    EXPECT_STREQ(PQserverParameter(conn, "DateStyle"), "ISO");
    EXPECT_EQ(fed.error(), "earlier\n");
    EXPECT_EQ(conn->currentResult.get(), nullptr);
    EXPECT_EQ(conn->queryState, QUERY_IDLE);
    ASSERT_NE(conn->notificationsFirst, nullptr);
    EXPECT_EQ(conn->notificationsFirst->serverPid, 9);
    EXPECT_TRUE(fed.allConsumed());
}

TEST_F(DispatchTest, OtherStatesLeaveMessagesForTheirReader)
{
    // In these states the dispatcher must not take the completion: it stays in the buffer and the
    // state does not change. The notice in front of it is handled all the same.
    for (int state : {QUERY_COPY_MESSAGE, QUERY_READY, QUERY_COPY_OUT}) {
        conn->queryState = state;
        std::string note = wire::report('N', {{'S', "NOTICE"}, {'M', "n"}});
        dispatchOnce(note + wire::commandComplete("X"));
        EXPECT_EQ(fed.nextType(), 'C') << "state " << state;
        EXPECT_EQ(conn->queryState, state);
        // Drops the unread completion, which would otherwise be the first message of the next
        // round.
        pqInputReset(conn->input);
    }
    EXPECT_EQ(notices.size(), 3u);  // notices are handled in every state
}

TEST_F(DispatchTest, MessageTable)
{
    // Longer than the tag a result keeps, so the expected text below is cut short.
    const std::string tag45(45, 't');
    struct Case {
        const char *name;
        // The kind decides whether a message ends the exchange. '1' completes a simple query or a
        // prepare with a result, but in an extended query it is a step on the way: the state stays
        // busy and no result is made.
        int kind;
        std::string bytes;
        int state;           // queryState afterwards
        const char *result;  // describeResult of the current result, or "" for none
    } cases[] = {
        {"parse complete, simple", KIND_SIMPLE, message('1'), QUERY_READY, "PGRES_COMMAND_OK tag="},
        {"parse complete, prepare", KIND_PREPARE, message('1'), QUERY_READY,
         "PGRES_COMMAND_OK tag="},
        {"parse complete, extended", KIND_EXTENDED, message('1'), QUERY_BUSY, ""},
        {"bind and close complete", KIND_EXTENDED, message('2') + message('3'), QUERY_BUSY, ""},
        {"empty query", KIND_SIMPLE, message('I'), QUERY_READY, "PGRES_EMPTY_QUERY tag="},
        {"long command tag", KIND_SIMPLE, wire::commandComplete(tag45), QUERY_READY,
         "PGRES_COMMAND_OK tag=ttttttttttttttttttttttttttttttttttttttt"},
        {"no data, describe", KIND_DESCRIBE, message('n'), QUERY_READY, "PGRES_COMMAND_OK tag="},
        {"no data, extended", KIND_EXTENDED, message('n'), QUERY_BUSY, "PGRES_COMMAND_OK tag="},
        {"portal suspended", KIND_EXTENDED, message('s'), QUERY_READY,
         "PGRES_TUPLES_OK tag=PREPARE"},
        {"COPY data outside COPY", KIND_SIMPLE, message('d', Body().raw("row\n")), QUERY_BUSY, ""},
        {"'J' outside a bulk load", KIND_SIMPLE, message('J'), QUERY_COPY_IN, ""},
        {"ready for query", KIND_SIMPLE, wire::readyForQuery('T'), QUERY_IDLE, ""},
        {"command description, describe", KIND_DESCRIBE,
         message('m', Body().str("SELECT").i16(65535).str("select 1")), QUERY_READY,
         "PGRES_COMMAND_OK tag=SELECT"},
        {"command description, extended", KIND_EXTENDED,
         message('m', Body().str("INSERT").i16(0).str("")), QUERY_BUSY,
         "PGRES_COMMAND_OK tag=INSERT"},
    };
    for (const Case &c : cases) {
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        cn->queryState = QUERY_BUSY;
        cn->pendingQueryKind = c.kind;
        fresh.feed(c.bytes);
        pqDispatchMessages(cn);
        EXPECT_EQ(cn->queryState, c.state) << c.name;
        EXPECT_EQ(cn->currentResult != nullptr ? wire::describeResult(cn->currentResult.get()) : "", c.result)
            << c.name;
        EXPECT_TRUE(fresh.allConsumed()) << c.name;
    }
}

TEST_F(DispatchTest, TransactionStatusBytes)
{
    // 'I', 'T' and 'E' are the statuses the protocol defines. 'X' is none of them and is recorded
    // as 4, and the message still ends the query.
    const struct {
        char status;
        int state;
    } cases[] = {{'I', 0}, {'T', 2}, {'E', 3}, {'X', 4}};
    for (const auto &c : cases) {
        // A ready-for-query leaves the state idle, so it has to be busy again before the next one.
        conn->queryState = QUERY_BUSY;
        feed(wire::readyForQuery(c.status));
        EXPECT_EQ(conn->transactionState, c.state) << c.status;
        EXPECT_EQ(conn->queryState, QUERY_IDLE) << c.status;
    }
}

TEST_F(DispatchTest, CompletionTurnsAPartialBatchIntoTheFinalOne)
{
    conn->resultRowLimit = 2;
    feed(wire::rowDescription(0x30006, wire::textColumns({"a"})) + wire::dataRow({"1"}) +
         wire::dataRow({"2"}));
    // The second row reaches the limit of 2, so the batch is ready before any completion has come.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], "PGRES_PARTIAL_RESULT tag= cols=a [1] [2]");
    // The caller hands the batch back to be continued, as the Into calls do.
    PGqueryResult *res = pqNewResult(conn, PGRES_PARTIAL_RESULT);
    // One column is needed so that the next row's field count matches. It has no name, which shows
    // as a question mark in the expected text.
    ASSERT_NE(pqAllocColumnDescs(res, 1), nullptr);
    conn->currentResult.reset(res);
    conn->queryState = QUERY_BUSY;
    feed(wire::dataRow({"3"}) + wire::commandComplete("SELECT 3"));
    ASSERT_EQ(results.size(), 2u);
    // The status differs from the PGRES_TUPLES_OK of an undivided result, so a caller can tell
    // that this is the last of several batches.
    EXPECT_EQ(results[1], "PGRES_FINAL_RESULT tag=SELECT 3 cols=? [3]");
    EXPECT_FALSE(conn->partialResultPending);
}

TEST_F(DispatchTest, InformationMessage)
{
    conn->pendingQueryKind = KIND_INFO_REQUEST;
    // The message fills in a result that is already there; the next test shows that it is an error
    // without one.
    conn->currentResult.reset(pqNewResult(conn, PGRES_TUPLES_OK));
    dispatchOnce(message('_', Body().i32(7).i32(1).i64(-2)));
    EXPECT_EQ(conn->queryState, QUERY_BUSY);  // a second number of 1 goes on
    EXPECT_EQ(conn->currentResult->infoWord1, 7);
    EXPECT_EQ(conn->currentResult->infoValue, -2);
    // 1 << 40 needs more than 32 bits, so a value cut to that size would show. The second number
    // is now 2, which ends the request.
    dispatchOnce(message('_', Body().i32(8).i32(2).i64(int64_t(1) << 40)));
    EXPECT_EQ(conn->queryState, QUERY_READY);
    EXPECT_EQ(conn->currentResult->infoWord1, 8);
    EXPECT_EQ(conn->currentResult->infoWord2, 2);
    EXPECT_EQ(conn->currentResult->infoValue, int64_t(1) << 40);
}

TEST_F(DispatchTest, InformationMessageWithoutResultIsAnError)
{
    feed(message('_', Body().i32(1).i32(2).i64(3)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0],
              "PGRES_FATAL_ERROR tag= error=unexpected response from server; first received "
              "character was \"_\"\n");
}

TEST_F(DispatchTest, DescribeChainsTheCommandDescriptionBehindTheRowDescription)
{
    conn->pendingQueryKind = KIND_DESCRIBE;
    // One parameter of type 23. The row description that follows must add to the result made here
    // and not replace it, as the checks at the end show.
    dispatchOnce(message('t', Body().i16(1).i32(0).i8(0).i32(23).i32(5).i16(1)));
    ASSERT_NE(conn->currentResult.get(), nullptr);
    EXPECT_EQ(conn->currentResult->paramCount, 1);
    dispatchOnce(wire::rowDescription(0x30006, wire::textColumns({"a"})) +
                 message('m', Body().str("SELECT").i16(3).str("select a")));
    ASSERT_EQ(conn->queryState, QUERY_READY);
    PGqueryResult *res = pqTakeCurrentResult(conn);
    // Since the result already has columns, the command description hangs behind it: SELECT
    // appears as desc and the tag stays empty. Without a row description, as in the message table
    // test, it becomes the tag.
    EXPECT_EQ(wire::describeResult(res), "PGRES_COMMAND_OK tag= cols=a desc=SELECT");
    EXPECT_EQ(PQdescriptionCount(res), 1);
    EXPECT_EQ(PQdescriptionFlag(res, 0), 3);
    EXPECT_STREQ(PQdescriptionText(res, 0), "select a");
    EXPECT_EQ(res->paramCount, 1);
    EXPECT_EQ(res->paramInfo[0].typeId, 23u);
    PQfreeResult(res);
}

TEST_F(DispatchTest, NotificationsQueueInArrivalOrder)
{
    feed(message('A', Body().i32(1).str("first").str("one")) +
         message('A', Body().i32(2).str("second").str("")));
    Notification *a = conn->notificationsFirst.get();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->channel, "first");
    EXPECT_STREQ(a->payload, "one");
    EXPECT_EQ(a->serverPid, 1);
    // Record and texts are one block: the channel follows the 32-byte record.
    EXPECT_EQ(a->channel, reinterpret_cast<char *>(a) + 32);
    // The payload follows the channel at once: 5 letters and the NUL make 6.
    EXPECT_EQ(a->payload, a->channel + 6);
    Notification *b = a->next;
    ASSERT_NE(b, nullptr);
    // The pointer to the last record has to move with the arrival, or the next notification would
    // be linked in at the wrong place.
    EXPECT_EQ(conn->notificationsLast, b);
    EXPECT_STREQ(b->channel, "second");
    EXPECT_STREQ(b->payload, "");
    EXPECT_EQ(b->next, nullptr);
}

TEST_F(DispatchTest, BulkLoadMessagesAreHandedOverUnread)
{
    struct Case {
        const char *name;
        char type;
        // 'G', 'J' and 'c' are handed over here because the kind is KIND_BULK_LOAD. Under
        // KIND_SIMPLE a 'J' leads to QUERY_COPY_IN and a 'c' is an error. The other three are
        // handed over under KIND_SIMPLE as well.
        int kind;
        int expected;
    } cases[] = {
        {"verify load files", 'F', KIND_SIMPLE, BULK_VERIFY_LOAD_FILES},
        {"initiate stdin load", 'G', KIND_BULK_LOAD, BULK_INITIATE_STDIN_LOAD},
        {"load new file", 'H', KIND_SIMPLE, BULK_LOAD_NEW_FILE},
        {"end of batch", 'J', KIND_BULK_LOAD, BULK_END_OF_BATCH},
        {"write file", 'O', KIND_SIMPLE, BULK_WRITE_FILE},
        {"end of load", 'c', KIND_BULK_LOAD, BULK_END_OF_LOAD},
    };
    for (const Case &c : cases) {
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        cn->queryState = QUERY_BUSY;
        cn->pendingQueryKind = c.kind;
        fresh.feed(message(c.type, Body().raw("bodyof9!!")) + wire::readyForQuery('I'));
        pqDispatchMessages(cn);
        EXPECT_EQ(cn->queryState, QUERY_COPY_MESSAGE) << c.name;
        // 'F' itself turns the query into a bulk load, which decides how later messages are
        // treated.
        EXPECT_EQ(cn->pendingQueryKind, c.type == 'F' ? KIND_BULK_LOAD : c.kind) << c.name;
        ASSERT_NE(cn->currentResult.get(), nullptr) << c.name;
        EXPECT_EQ(cn->currentResult->status, PGRES_COPY_MESSAGE) << c.name;
        EXPECT_EQ(PQcopyMessageType(cn->currentResult.get()), c.expected) << c.name;
        EXPECT_EQ(PQcopyMessageLength(cn->currentResult.get()), 9) << c.name;
        // The message stays current, the cursor just behind its header.
        EXPECT_EQ(fresh.nextType(), c.type) << c.name;
        // 5 is the type byte and the 4-byte length, so the reader starts at the first byte of the
        // body. messageEnd lies 9 further on, the size of the body.
        EXPECT_EQ(cn->input->cursor, cn->input->messageStart + 5) << c.name;
        EXPECT_EQ(cn->input->messageEnd, cn->input->messageStart + 5 + 9) << c.name;
    }
}

TEST_F(DispatchTest, VerifyLoadFilesSwitchesTheCopyResponseToAHandOver)
{
    // The kind is KIND_SIMPLE from SetUp when 'F' arrives. The dispatcher stops there, with the
    // 'G' still unread behind it.
    dispatchOnce(message('F', Body().i32(0)) + message('G', Body().i8(0).i16(0)));
    ASSERT_EQ(conn->queryState, QUERY_COPY_MESSAGE);
    EXPECT_EQ(PQcopyMessageType(conn->currentResult.get()), BULK_VERIFY_LOAD_FILES);
    // The bulk-load driver reads the body and consumes the message itself.
    pqInputAdvance(conn->input, 4);
    // The 4 bytes just skipped are the whole body, so the cursor stands at the end of the message.
    // Finishing it makes the 'G' the next message.
    ASSERT_EQ(pqInputFinishMessage(conn->input), 0);
    PQfreeResult(pqTakeCurrentResult(conn));
    conn->queryState = QUERY_BUSY;
    pqDispatchMessages(conn);
    EXPECT_EQ(conn->queryState, QUERY_COPY_MESSAGE);
    // The 'G' is handed over because the 'F' changed the kind; under KIND_SIMPLE it would be read
    // as an ordinary COPY response.
    EXPECT_EQ(PQcopyMessageType(conn->currentResult.get()), BULK_INITIATE_STDIN_LOAD);
    // The body is one byte and one 16-bit number, 1 + 2 = 3.
    EXPECT_EQ(PQcopyMessageLength(conn->currentResult.get()), 3);
}

TEST(BulkMessageNames, DisplayNames)
{
    // Names exist for 0 to 13, with a marker at both ends. Numbers on either side, such as 14 and
    // -1, must give the fallback name.
    EXPECT_STREQ(pqBulkMessageName(0), "FirstMessage");
    EXPECT_STREQ(pqBulkMessageName(9), "InitiateStdinLoad");
    EXPECT_STREQ(pqBulkMessageName(12), "VerifyLoadFiles");
    EXPECT_STREQ(pqBulkMessageName(13), "LastMessage");
    EXPECT_STREQ(pqBulkMessageName(14), "<Unknown>");
    EXPECT_STREQ(pqBulkMessageName(-1), "<Unknown>");
}

}  // namespace
