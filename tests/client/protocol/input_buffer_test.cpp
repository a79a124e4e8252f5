// The input object on its own, fed bytes directly: framing by the length rules, consumption
// with the length check, unframed reads at the front, and compaction, which must never move
// the bytes of a message a reader is still working on.
#include "protocol/input_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "client/protocol/fed_connection.h"
#include "client/protocol/wire_encoder.h"
#include "protocol/message_buffer.h"

using wire::Body;
using wire::message;

namespace {

struct Framing {
    int rc = -2;
    char type = 0;
    int body = -1;
};

Framing frame(PGconn *conn, InputLimits limits = INPUT_LIMITS_PROTOCOL)
{
    Framing f;
    f.rc = pqInputNextMessage(conn, &f.type, &f.body, limits);
    return f;
}

TEST(InputBuffer, FramesAMessageOnlyOnceItIsWhole)
{
    const std::string msg = message('C', Body().str("SELECT 1"));
    for (bool traced : {false, true}) {
        for (size_t cut = 0; cut < msg.size(); ++cut) {
            FedConnection fed;
            PGconn *conn = fed.conn;
            FILE *trace = traced ? fopen("/dev/null", "w") : nullptr;
            if (trace != nullptr)
                PQstartTrace(conn, trace);
            fed.feed(msg.substr(0, cut));
            std::string where = "cut at " + std::to_string(cut) + (traced ? ", traced" : "");
            EXPECT_EQ(frame(conn).rc, 0) << where;
            EXPECT_FALSE(conn->input->inMessage) << where;
            fed.feed(msg.substr(cut));
            Framing f = frame(conn);
            ASSERT_EQ(f.rc, 1) << where;
            EXPECT_EQ(f.type, 'C') << where;
            EXPECT_EQ(f.body, 9) << where;
            EXPECT_EQ(conn->input->cursor, 5) << where;
            EXPECT_EQ(conn->input->messageEnd, static_cast<int>(msg.size())) << where;
            PQstopTrace(conn);
            if (trace != nullptr)
                fclose(trace);
        }
    }
}

TEST(InputBuffer, LengthRules)
{
    struct Case {
        const char *name;
        std::string bytes;
        InputLimits limits;
        int rc;
        const char *text;  // errorText afterwards
    } cases[] = {
        {"length word 3", wire::messageWithLength('C', 3, ""), INPUT_LIMITS_PROTOCOL, -1,
         "lost synchronization with server: got message type \"C\", length 3\n"},
        {"length word 3, COPY data", wire::messageWithLength('d', 3, ""), INPUT_LIMITS_COPY_DATA,
         -1, "lost synchronization with server: got message type \"d\", length 3\n"},
        {"empty body", wire::messageWithLength('Z', 4, ""), INPUT_LIMITS_PROTOCOL, 1, ""},
        {"'S' above 30000", wire::messageWithLength('S', 30001, ""), INPUT_LIMITS_PROTOCOL, -1,
         "lost synchronization with server: got message type \"S\", length 30001\n"},
        {"'S' above 30000, COPY data", wire::messageWithLength('S', 30001, ""),
         INPUT_LIMITS_COPY_DATA, 0, ""},
        {"'D' above 30000", wire::messageWithLength('D', 30001, ""), INPUT_LIMITS_PROTOCOL, 0,
         ""},
        {"more than a buffer can hold", wire::messageWithLength('D', INT_MAX, ""),
         INPUT_LIMITS_PROTOCOL, -1,
         "lost synchronization with server: got message type \"D\", length 2147483643\n"},
    };
    for (const Case &c : cases) {
        FedConnection fed;
        PGconn *conn = fed.conn;
        conn->queryState = QUERY_BUSY;
        fed.feed(c.bytes + wire::readyForQuery('I'));
        EXPECT_EQ(frame(conn, c.limits).rc, c.rc) << c.name;
        EXPECT_EQ(fed.error(), c.text) << c.name;
        // Lost synchronization leaves the connection to be closed and nothing to frame.
        EXPECT_EQ(conn->closeSocketPending, c.rc < 0) << c.name;
        EXPECT_EQ(conn->connState, c.rc < 0 ? CONN_FAILED : CONN_READY) << c.name;
        if (c.rc < 0) {
            EXPECT_TRUE(fed.allConsumed()) << c.name;
            EXPECT_EQ(conn->queryState, QUERY_READY) << c.name;
        }
    }
}

TEST(InputBuffer, IncompleteMessageGetsRoomFromItsOwnStart)
{
    FedConnection fed;
    PGconn *conn = fed.conn;
    std::string filler = message('N', Body().raw(std::string(14995, 'n')));
    fed.feed(filler + wire::messageWithLength('D', 20004, "row"));
    ASSERT_EQ(frame(conn).rc, 1);
    pqInputSkipMessage(conn->input);
    EXPECT_EQ(frame(conn).rc, 0);
    // 20005 bytes from the message's start; from where it sits now it would be 35005.
    EXPECT_EQ(conn->input->capacity, 32768);
}

TEST(InputBuffer, FinishingChecksWhereTheReadsStopped)
{
    struct Case {
        const char *name;
        int read;  // body bytes read before the message is finished
        int rc;
    } cases[] = {{"exactly its body", 4, 0}, {"short of it", 3, -1}, {"past its end", 6, -1}};
    for (const Case &c : cases) {
        FedConnection fed;
        PGconn *conn = fed.conn;
        fed.feed(message('K', Body().i32(7)) + wire::readyForQuery('T'));
        ASSERT_EQ(frame(conn).rc, 1) << c.name;
        pqInputAdvance(conn->input, c.read);
        EXPECT_EQ(pqInputFinishMessage(conn->input), c.rc) << c.name;
        // Either way the next message starts where this one ends.
        EXPECT_FALSE(conn->input->inMessage) << c.name;
        Framing next = frame(conn);
        EXPECT_EQ(next.rc, 1) << c.name;
        EXPECT_EQ(next.type, 'Z') << c.name;
    }
}

// A reader in the middle of a message may hold offsets into it: bytes fed (or received)
// meanwhile must not move it. A receive that compacted the buffer under the dispatcher once
// lost the rest of an answer.
TEST(InputBuffer, BytesOfTheCurrentMessageNeverMove)
{
    FedConnection fed;
    PGconn *conn = fed.conn;
    std::string first = message('N', Body().raw("consumed"));
    std::string second = message('C', Body().str("SELECT 1"));
    fed.feed(first + second);
    ASSERT_EQ(frame(conn).rc, 1);
    pqInputSkipMessage(conn->input);
    ASSERT_EQ(frame(conn).rc, 1);
    pqInputAdvance(conn->input, 3);
    const InputBuffer before = *conn->input;
    fed.feed(wire::readyForQuery('I'));
    EXPECT_EQ(conn->input->messageStart, before.messageStart);
    EXPECT_EQ(conn->input->cursor, before.cursor);
    EXPECT_EQ(conn->input->messageEnd, before.messageEnd);
    EXPECT_EQ(std::string(conn->input->data + conn->input->messageStart, second.size()), second);
    EXPECT_EQ(pqInputFinishMessage(conn->input), -1);
    // Once it is finished the consumed bytes go with the next feed.
    fed.feed("");
    EXPECT_EQ(conn->input->messageStart, 0);
    EXPECT_EQ(std::string(conn->input->data, static_cast<size_t>(conn->input->end)),
              wire::readyForQuery('I'));
}

TEST(InputBuffer, UnframedReadsAtTheFront)
{
    FedConnection fed;
    PGconn *conn = fed.conn;
    fed.feed("SN");
    char answer = 0;
    pqInputRewind(conn->input);
    ASSERT_EQ(pqGetByte(&answer, conn), 0);
    EXPECT_EQ(answer, 'S');
    pqInputRewind(conn->input);  // not consumed: read again
    ASSERT_EQ(pqGetByte(&answer, conn), 0);
    EXPECT_EQ(answer, 'S');
    pqInputConsume(conn->input);
    EXPECT_EQ(pqInputUnconsumed(conn->input), 1);
    pqInputRewind(conn->input);
    ASSERT_EQ(pqGetByte(&answer, conn), 0);
    EXPECT_EQ(answer, 'N');
}

// A reader with rules of its own frames by its length word and may bound its reads to the
// message, so that contents running past it fail instead of reading the next message.
TEST(InputBuffer, MessagesFramedByTheReader)
{
    FedConnection fed;
    PGconn *conn = fed.conn;
    std::string request = message('R', Body().str("ab"));  // length word 7
    fed.feed(request.substr(0, 6));
    int32_t length = 0;
    char type = 0;
    ASSERT_EQ(pqGetByte(&type, conn), 0);
    ASSERT_EQ(pqGetInt(&length, 4, conn), 0);
    EXPECT_EQ(pqInputAwaitMessage(conn, length), 0);
    fed.feed(request.substr(6) + "cd" + std::string(1, '\0'));
    ASSERT_EQ(pqInputAwaitMessage(conn, length), 1);
    {
        InputBoundToMessage bound(conn->input);
        EXPECT_EQ(pqGetString(&conn->scratchText, conn), 0);
        EXPECT_STREQ(conn->scratchText.text, "ab");
        EXPECT_EQ(pqGetString(&conn->scratchText, conn), -1);  // "cd" is not in the message
    }
    EXPECT_EQ(pqGetString(&conn->scratchText, conn), 0);
    EXPECT_STREQ(conn->scratchText.text, "cd");
    pqInputSkipMessage(conn->input);
    EXPECT_EQ(pqInputUnconsumed(conn->input), 3);

    FedConnection big;
    big.feed("R");
    pqInputAdvance(big.conn->input, 1);
    EXPECT_EQ(pqInputAwaitMessage(big.conn, INT_MAX), -1);
    EXPECT_EQ(big.error(), "cannot allocate memory for input buffer\n");
}

TEST(InputBuffer, FeedingMoreThanABufferCanHoldFails)
{
    FedConnection fed;
    fed.feed("x");
    EXPECT_EQ(pqInputFeed(fed.conn, "y", size_t(INT_MAX)), -1);
    EXPECT_EQ(fed.error(), "cannot allocate memory for input buffer\n");
    EXPECT_EQ(pqInputUnconsumed(fed.conn->input), 1);
}

}  // namespace
