// COPY calls: a 100 MB COPY IN streamed through a small output buffer, the end and abort
// messages with and without the Sync of extended-query commands, a failed COPY reported by
// PQcopyDone, an open COPY ended by the next command, an error the server sends in the middle
// of the stream and how soon it is seen, a malformed message behind pending output, and the
// argument and state checks of the data calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/commands.h"
#include "io/socket_io.h"
#include "exec_fixture.h"

using namespace exectest;

namespace {

// COPY response: text format, one text column.
std::string copyInResponse() { return message('G', Body().i8(0).i16(1).i16(0)); }

uint64_t fnv1a(uint64_t hash, const char *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}
constexpr uint64_t kFnvStart = 14695981039346656037ULL;

TEST(Copy, HundredMegabytesStreamThroughABoundedOutputBuffer)
{
    ReadyConnection rc;
    constexpr uint64_t kTotal = 100ull << 20;
    struct Seen {
        uint64_t bytes = 0, messages = 0, hash = kFnvStart;
        std::string endType;
    } seen;
    rc.serve([&seen](int fd) {
        ClientMessage m;
        if (!readClientMessage(fd, &m) || m.type != 'Q')
            return;
        std::string answer = copyInResponse();
        if (write(fd, answer.data(), answer.size()) < 0)
            return;
        while (readClientMessage(fd, &m) && m.type == 'd') {
            seen.bytes += m.body.size();
            seen.messages++;
            seen.hash = fnv1a(seen.hash, m.body.data(), m.body.size());
        }
        seen.endType = std::string(1, m.type);
        answer = complete("COPY " + std::to_string(seen.messages)) + ready();
        if (write(fd, answer.data(), answer.size()) < 0)
            return;
    });

    PGqueryResult *res = PQexec(rc.conn, "copy t from stdin");
    ASSERT_EQ(PQgetResultStatus(res), PGRES_COPY_IN) << rc.error();
    PQfreeResult(res);

    // Chunks of changing sizes, from tiny to larger than the buffer the connection starts with.
    std::string pattern(200000, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    const int sizes[] = {1, 17, 4096, 8187, 8192, 65536, 100000, 150001};
    uint64_t sent = 0, hash = kFnvStart, chunks = 0;
    int largestCapacity = rc.conn->sendCapacity;
    for (size_t i = 0; sent < kTotal; ++i) {
        int size = static_cast<int>(std::min<uint64_t>(sizes[i % 8], kTotal - sent));
        const char *data = pattern.data() + (i * 31) % 40000;
        ASSERT_EQ(PQsendCopyData(rc.conn, data, size), 1) << rc.error();
        hash = fnv1a(hash, data, static_cast<size_t>(size));
        sent += static_cast<uint64_t>(size);
        ++chunks;
        largestCapacity = std::max(largestCapacity, rc.conn->sendCapacity);
        ASSERT_LT(rc.conn->sendPending, 65536 + size + 5);
    }
    // The buffer only ever has to hold the largest chunk and less than 64 KiB waiting to go.
    EXPECT_LE(largestCapacity, 2 * (150001 + 65536 + 5));

    PGqueryResult *final = nullptr;
    EXPECT_EQ(PQcopyDone(rc.conn, &final), 0) << rc.error();
    rc.joinServer();
    EXPECT_EQ(describe(final), "PGRES_COMMAND_OK tag=COPY " + std::to_string(chunks));
    PQfreeResult(final);
    EXPECT_EQ(seen.bytes, kTotal);
    EXPECT_EQ(seen.messages, chunks);
    EXPECT_EQ(seen.hash, hash);
    EXPECT_EQ(seen.endType, "c");
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
}

TEST(Copy, EndAndAbortMessagesFollowTheStartingCommandKind)
{
    struct Case {
        const char *name;
        int kind;
        const char *reason;
        std::vector<ClientMessage> expected;
    } cases[] = {
        {"done after a simple query", KIND_SIMPLE, nullptr, {{'c', ""}}},
        {"fail after a simple query", KIND_SIMPLE, "stopped by user",
         {{'f', Body().str("stopped by user").bytes}}},
        {"done after an extended command", KIND_EXTENDED, nullptr, {{'c', ""}, {'S', ""}}},
        {"fail after an extended command", KIND_EXTENDED, "",
         {{'f', Body().str("").bytes}, {'S', ""}}},
        {"done after a prepare", KIND_PREPARE, nullptr, {{'c', ""}, {'S', ""}}},
    };
    for (const Case &c : cases) {
        ReadyConnection rc;
        rc.conn->queryState = QUERY_COPY_IN;
        rc.conn->pendingQueryKind = c.kind;
        textBufferFormat(&rc.conn->errorText, "stale\n");
        EXPECT_EQ(PQfinishCopy(rc.conn, c.reason), 1) << c.name;
        EXPECT_EQ(rc.sent(), c.expected) << c.name;
        EXPECT_EQ(rc.conn->queryState, QUERY_BUSY) << c.name;
        EXPECT_EQ(rc.error(), "") << c.name;
        rc.conn->queryState = QUERY_IDLE;
    }
}

TEST(Copy, AbortedCopyEndsWithTheServersError)
{
    ReadyConnection rc;
    rc.peerSend(copyInResponse());
    EXPECT_EQ(take(PQexec(rc.conn, "copy t from stdin")), "PGRES_COPY_IN tag= cols=?");
    EXPECT_EQ(PQputText(rc.conn, "1\tone\n"), 0);
    EXPECT_EQ(PQputBytes(rc.conn, "2\ttwo\n", 6), 0);
    EXPECT_EQ(PQfinishCopy(rc.conn, "no more"), 1);
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{{'Q', Body().str("copy t from stdin").bytes},
                                                     {'d', "1\tone\n"},
                                                     {'d', "2\ttwo\n"},
                                                     {'f', Body().str("no more").bytes}}));
    rc.peerSend(errorReport("COPY from stdin failed: no more", "57014") + ready());
    EXPECT_EQ(take(PQnextResult(rc.conn)),
              "PGRES_FATAL_ERROR tag= error=" + errorText("COPY from stdin failed: no more"));
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
}

TEST(Copy, FailedCopyDoneRaisesTheErrorAsANotice)
{
    ReadyConnection rc;
    rc.peerSend(copyInResponse());
    EXPECT_EQ(take(PQexec(rc.conn, "copy t from stdin")), "PGRES_COPY_IN tag= cols=?");
    rc.peerSend(errorReport("bad row") + ready());
    PGqueryResult *final = reinterpret_cast<PGqueryResult *>(&rc);  // must be overwritten
    EXPECT_EQ(PQcopyDone(rc.conn, &final), 1);
    EXPECT_EQ(final, nullptr);
    EXPECT_EQ(rc.error(), errorText("bad row"));
    EXPECT_EQ(rc.notices, std::vector<std::string>{"notice: " + errorText("bad row")});
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{{'Q', Body().str("copy t from stdin").bytes},
                                                     {'c', ""}}));
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);

    // Without a COPY there is nothing to end.
    EXPECT_EQ(PQcopyDone(rc.conn, &final), 1);
    EXPECT_EQ(rc.error(), "no COPY in progress\n");
    // A NULL connection does nothing at all, not even to the out pointer.
    final = reinterpret_cast<PGqueryResult *>(&rc);
    EXPECT_EQ(PQcopyDone(nullptr, &final), 0);
    EXPECT_EQ(final, reinterpret_cast<PGqueryResult *>(&rc));
}

// The server side of an open COPY that the client abandons: answers the COPY statement, then
// the abort with an error and ready-for-query, then the next statement.
void serveAbandonedCopy(int fd, std::vector<ClientMessage> *seen)
{
    ClientMessage m;
    auto reply = [fd](const std::string &bytes) {
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    if (!readClientMessage(fd, &m) || !reply(copyInResponse()))
        return;
    seen->push_back(m);
    while (readClientMessage(fd, &m)) {
        seen->push_back(m);
        if (m.type == 'f' && !reply(errorReport("COPY from stdin failed: " +
                                                std::string(m.body.c_str()), "57014") + ready()))
            return;
        if (m.type == 'Q') {
            reply(complete("SELECT 0") + ready());
            return;
        }
    }
}

TEST(Copy, OpenCopyIsEndedByTheNextCommand)
{
    std::vector<ClientMessage> expected = {
        {'Q', Body().str("copy t from stdin").bytes},
        {'d', "row\n"},
        {'f', Body().str("COPY terminated by new PQexec").bytes},
        {'Q', Body().str("select").bytes},
    };
    {
        ReadyConnection rc;
        std::vector<ClientMessage> seen;
        rc.serve([&seen](int fd) { serveAbandonedCopy(fd, &seen); });
        EXPECT_EQ(take(PQexec(rc.conn, "copy t from stdin")), "PGRES_COPY_IN tag= cols=?");
        EXPECT_EQ(PQsendCopyData(rc.conn, "row\n", 4), 1);
        EXPECT_EQ(take(PQexec(rc.conn, "select")), "PGRES_COMMAND_OK tag=SELECT 0");
        rc.joinServer();
        EXPECT_EQ(seen, expected) << "PQexec";
    }
    {
        // Moving on from the COPY result ends the COPY the same way.
        ReadyConnection rc;
        std::vector<ClientMessage> seen;
        rc.serve([&seen](int fd) { serveAbandonedCopy(fd, &seen); });
        PGqueryResult *copy = PQexecFirst(rc.conn, "copy t from stdin");
        EXPECT_EQ(describe(copy), "PGRES_COPY_IN tag= cols=?");
        EXPECT_EQ(PQsendCopyData(rc.conn, "row\n", 4), 1);
        PGqueryResult *next = PQnextResultAfter(rc.conn, copy);
        PQfreeResult(copy);
        EXPECT_EQ(take(next), "PGRES_FATAL_ERROR tag= error=" +
                                  errorText("COPY from stdin failed: COPY terminated by new PQexec"));
        EXPECT_EQ(take(PQexec(rc.conn, "select")), "PGRES_COMMAND_OK tag=SELECT 0");
        rc.joinServer();
        EXPECT_EQ(seen, expected) << "PQnextResultAfter";
    }
}

TEST(Copy, ErrorDuringTheStreamStopsTheSender)
{
    ReadyConnection rc;
    rc.serve([](int fd) {
        ClientMessage m;
        if (!readClientMessage(fd, &m))
            return;
        std::string answer = copyInResponse();
        if (write(fd, answer.data(), answer.size()) < 0 || !readClientMessage(fd, &m))
            return;
        // What the client still sends stays unread in the socket.
        answer = errorReport("invalid input syntax", "22P02") + ready();
        EXPECT_EQ(write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    });
    EXPECT_EQ(take(PQexec(rc.conn, "copy t from stdin")), "PGRES_COPY_IN tag= cols=?");
    std::string chunk(1000, 'x');
    int rcSend = 1, calls = 0;
    // The error shows once the client has read it; the stream then stops.
    while (rcSend == 1 && calls < 100000) {
        rcSend = PQsendCopyData(rc.conn, chunk.data(), static_cast<int>(chunk.size()));
        ++calls;
        PQflushConnection(rc.conn);
    }
    EXPECT_EQ(rcSend, -1);
    EXPECT_EQ(rc.error(), "no COPY in progress\n");
    EXPECT_EQ(PQfinishCopy(rc.conn, nullptr), -1);
    EXPECT_EQ(take(PQnextResult(rc.conn)),
              "PGRES_FATAL_ERROR tag= error=" + errorText("invalid input syntax"));
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    rc.joinServer();
}

// A malformed server message during COPY IN makes the client abort the COPY with CopyFail. When
// that CopyFail lands behind more than 8 KB of output that a slowly reading server has not
// taken yet, queueing it must not move the input the parser is working on: the server's error
// and its ready-for-query still arrive, and the results end.
TEST(Copy, MalformedMessageBehindPendingOutputStillEndsTheCopy)
{
    ReadyConnection rc;
    // Small socket buffers, so that the stream below cannot leave in one write.
    int small = 4096;
    setsockopt(rc.conn->socketFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(rc.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    rc.peerSend(copyInResponse());
    EXPECT_EQ(take(PQexec(rc.conn, "copy t from stdin")), "PGRES_COPY_IN tag= cols=?");

    // The server does not read: fill the socket, then queue well over 8 KB behind it.
    ASSERT_EQ(PQsetNonBlockingMode(rc.conn, 1), 0);
    std::string chunk(8000, 'r');
    uint64_t sentBytes = 0;
    for (int i = 0; i < 10000 && (PQflushConnection(rc.conn) != 1 || rc.conn->sendPending < 65536);
         ++i) {
        ASSERT_EQ(PQsendCopyData(rc.conn, chunk.data(), static_cast<int>(chunk.size())), 1);
        sentBytes += chunk.size();
    }
    ASSERT_GE(rc.conn->sendPending, 65536);
    // Back in blocking mode with the output still pending, as after a blocking send that a
    // slow reader left unfinished.
    rc.conn->nonBlocking = false;

    // A notice, then a backend key message too short for its fields, in one read.
    rc.peerSend(wire::report('N', {{'S', "NOTICE"}, {'M', "slow disk"}}) +
                message('K', Body().i32(4242)));
    // The server starts reading, with room to read fast; the client's small send buffer
    // still takes the pending output in many writes.
    int roomy = 1 << 20;
    setsockopt(rc.peer, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
    uint64_t copyBytes = 0;
    std::string endType;
    rc.serve([&copyBytes, &endType](int fd) {
        ClientMessage m;
        if (!readClientMessage(fd, &m) || m.type != 'Q')
            return;
        while (readClientMessage(fd, &m) && m.type == 'd')
            copyBytes += m.body.size();
        endType = std::string(1, m.type) + std::string(m.body.c_str());
        std::string answer =
            errorReport("COPY from stdin failed: " + std::string(m.body.c_str()), "57014") +
            ready();
        if (write(fd, answer.data(), answer.size()) < 0)
            return;
        // Until the client is done (or the receive time-out ends a client that hangs).
        while (readClientMessage(fd, &m)) {
        }
    });

    const std::string mismatch = "message contents do not agree with length in message type \"K\"";
    EXPECT_EQ(PQsendCopyData(rc.conn, "", 0), 1) << rc.error();
    EXPECT_EQ(take(PQnextResult(rc.conn)), "PGRES_FATAL_ERROR tag= error=" + mismatch + "\n");
    EXPECT_EQ(take(PQnextResult(rc.conn)),
              "PGRES_FATAL_ERROR tag= error=" + errorText("COPY from stdin failed: " + mismatch));
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
    EXPECT_EQ(rc.conn->connState, CONN_READY);
    EXPECT_EQ(rc.notices, std::vector<std::string>{"notice: NOTICE :  slow disk\n"});
    shutdown(rc.conn->socketFd, SHUT_WR);
    rc.joinServer();
    EXPECT_EQ(endType, "f" + mismatch);
    EXPECT_EQ(copyBytes, sentBytes);
}

// Looking for a server error costs a system call, so PQsendCopyData does it once per 64 KiB
// of data, or when it has to flush anyway: an error waiting in the socket is reported within
// that much data, and small chunks before it are queued without a look.
TEST(Copy, ServerErrorIsSeenWithinSixtyFourKibibytes)
{
    struct Case {
        const char *name;
        int chunk;
        uint64_t seenAfterAtLeast, seenAfterAtMost;  // bytes accepted before the -1
    } cases[] = {
        {"small chunks, one look per 64 KiB", 100, 65536 - 200, 65536 + 100},
        {"a chunk that needs a flush looks at once", 200000, 200000, 200000},
    };
    for (const Case &c : cases) {
        ReadyConnection rc;
        rc.peerSend(copyInResponse());
        EXPECT_EQ(take(PQexec(rc.conn, "copy t from stdin")), "PGRES_COPY_IN tag= cols=?") << c.name;
        rc.peerSend(errorReport("extra data after last expected column", "22P04") + ready());
        pollfd arrived{rc.conn->socketFd, POLLIN, 0};
        ASSERT_EQ(poll(&arrived, 1, 10000), 1) << c.name;

        std::string chunk(static_cast<size_t>(c.chunk), 'z');
        uint64_t accepted = 0;
        int result;
        while ((result = PQsendCopyData(rc.conn, chunk.data(), c.chunk)) == 1 &&
               accepted <= c.seenAfterAtMost)
            accepted += static_cast<uint64_t>(c.chunk);
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_GE(accepted, c.seenAfterAtLeast) << c.name;
        EXPECT_LE(accepted, c.seenAfterAtMost) << c.name;
        EXPECT_EQ(rc.error(), "no COPY in progress\n") << c.name;
        EXPECT_EQ(take(PQnextResult(rc.conn)),
                  "PGRES_FATAL_ERROR tag= error=" +
                      errorText("extra data after last expected column"))
            << c.name;
        EXPECT_EQ(PQnextResult(rc.conn), nullptr) << c.name;
    }
}

// Small COPY data waits in the output buffer until 64 KiB is pending, then leaves in whole
// 8192-byte chunks: one send per 64 KiB of short lines.
TEST(Copy, ShortLinesLeaveInWholeChunksOnce64KiBIsPending)
{
    ReadyConnection rc;
    rc.peerSend(copyInResponse());
    EXPECT_EQ(take(PQexec(rc.conn, "copy t from stdin")), "PGRES_COPY_IN tag= cols=?");
    rc.sent();  // the query
    const std::string line(35, 'l');  // 40 bytes with the message header
    int lines = 0;
    while ((lines + 1) * 40 < 65536) {
        ASSERT_EQ(PQsendCopyData(rc.conn, line.data(), static_cast<int>(line.size())), 1);
        ++lines;
    }
    EXPECT_EQ(rc.peerReadAvailable(), "");
    EXPECT_EQ(rc.conn->sendPending, lines * 40);
    ASSERT_EQ(PQsendCopyData(rc.conn, line.data(), static_cast<int>(line.size())), 1);
    ++lines;
    EXPECT_EQ(rc.peerReadAvailable().size(), 65536u);
    EXPECT_EQ(rc.conn->sendPending, lines * 40 - 65536);
    EXPECT_EQ(PQfinishCopy(rc.conn, nullptr), 1);
    std::string rest = rc.peerReadAvailable();
    ASSERT_EQ(rest.size(), static_cast<size_t>(lines * 40 - 65536 + 5));
    EXPECT_EQ(rest.substr(rest.size() - 5), std::string("c\0\0\0\4", 5));
}

TEST(Copy, DataCallsCheckTheirStateAndArguments)
{
    ReadyConnection rc;
    EXPECT_EQ(PQsendCopyData(nullptr, "x", 1), -1);
    EXPECT_EQ(PQsendCopyData(rc.conn, "x", 1), -1);
    EXPECT_EQ(rc.error(), "no COPY in progress\n");
    EXPECT_EQ(PQputText(rc.conn, "x"), -1);
    EXPECT_EQ(PQfinishCopy(nullptr, nullptr), -1);
    textBufferReset(&rc.conn->errorText);
    EXPECT_EQ(PQfinishCopy(rc.conn, nullptr), -1);
    EXPECT_EQ(rc.error(), "no COPY in progress\n");

    rc.conn->queryState = QUERY_COPY_IN;
    EXPECT_EQ(PQsendCopyData(rc.conn, "ignored", 0), 1);
    EXPECT_EQ(PQsendCopyData(rc.conn, nullptr, -3), 1);
    EXPECT_EQ(PQputBytes(rc.conn, "", 0), 0);
    EXPECT_EQ(rc.sent(), std::vector<ClientMessage>{});
    rc.conn->queryState = QUERY_IDLE;

    char *data = reinterpret_cast<char *>(&rc);
    EXPECT_EQ(PQreceiveCopyData(rc.conn, &data, 0), -2);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(rc.error(), "no COPY in progress\n");
    EXPECT_EQ(PQreceiveCopyData(nullptr, &data, 1), -2);

    char line[8] = "keep";
    EXPECT_EQ(PQgetline(rc.conn, line, 0), -1);
    EXPECT_STREQ(line, "keep");
    EXPECT_EQ(PQgetline(rc.conn, nullptr, 8), -1);
    EXPECT_EQ(PQgetline(rc.conn, line, 2), -1);
    EXPECT_STREQ(line, "");
    strcpy(line, "keep");
    EXPECT_EQ(PQgetline(nullptr, line, 8), -1);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(PQgetline(rc.conn, line, 8), -1);
    EXPECT_EQ(rc.error(), "PQgetline: not doing text COPY OUT\n");
    EXPECT_EQ(PQgetlinePartial(nullptr, line, 8), -1);
    EXPECT_EQ(PQgetlinePartial(rc.conn, line, 8), -1);
    PQfreeMemory(nullptr);
}

// COPY OUT: the reading calls take what has arrived and, unless asked not to, wait for the
// rest of a message.
TEST(Copy, CopyOutReadsWaitForAWholeMessageUnlessAsynchronous)
{
    ReadyConnection rc;
    rc.conn->queryState = QUERY_COPY_OUT;
    std::string data = message('d', Body().raw("partial row\n"));
    rc.peerSend(data.substr(0, 7));
    char *buffer = nullptr;
    ASSERT_EQ(pqWaitSocket(1, 0, rc.conn), 0);
    ASSERT_EQ(pqReceive(rc.conn), 1);
    EXPECT_EQ(PQreceiveCopyData(rc.conn, &buffer, 1), 0);
    EXPECT_EQ(buffer, nullptr);
    rc.serve([&](int peer) {
        // Sent only once the client may already be waiting for it.
        std::string rest = data.substr(7) + complete("COPY 1");
        ASSERT_EQ(write(peer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    });
    EXPECT_EQ(PQreceiveCopyData(rc.conn, &buffer, 0), 12);
    EXPECT_STREQ(buffer, "partial row\n");
    PQfreeMemory(buffer);
    rc.joinServer();
    EXPECT_EQ(PQreceiveCopyData(rc.conn, &buffer, 0), -1);
    EXPECT_EQ(rc.conn->queryState, QUERY_BUSY);
}

TEST(Copy, LinesAreReturnedWithoutTheirNewline)
{
    ReadyConnection rc;
    rc.conn->queryState = QUERY_COPY_OUT;
    rc.conn->copyFormat = 0;
    rc.serve([](int peer) {
        std::string lines = message('d', Body().raw("first\n")) +
                            message('d', Body().raw("a long second line\n")) + complete("COPY 2");
        // One byte at a time, so that every line has to be waited for.
        for (char byte : lines)
            ASSERT_EQ(write(peer, &byte, 1), 1);
    });
    char buffer[8];
    EXPECT_EQ(PQgetline(rc.conn, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "first");
    EXPECT_EQ(PQgetline(rc.conn, buffer, sizeof buffer), 1);  // the line goes on
    EXPECT_STREQ(buffer, "a long ");
    EXPECT_EQ(PQgetline(rc.conn, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "second ");
    EXPECT_EQ(PQgetline(rc.conn, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "line");
    EXPECT_EQ(PQgetline(rc.conn, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "\\.");
    rc.joinServer();
}

TEST(Copy, LineReadingNeedsATextCopyOut)
{
    struct Case {
        const char *name;
        int state;
        char format;
        bool closed;
    } cases[] = {{"not in COPY OUT", QUERY_BUSY, 0, false},
                 {"binary COPY OUT", QUERY_COPY_OUT, 1, false},
                 {"no socket", QUERY_COPY_OUT, 0, true}};
    for (const Case &c : cases) {
        ReadyConnection rc;
        rc.conn->queryState = c.state;
        rc.conn->copyFormat = c.format;
        if (c.closed)
            pqCloseSocket(rc.conn);
        char buffer[8] = "stale";
        EXPECT_EQ(PQgetline(rc.conn, buffer, sizeof buffer), -1) << c.name;
        EXPECT_STREQ(buffer, "") << c.name;
        EXPECT_EQ(rc.error(), "PQgetline: not doing text COPY OUT\n") << c.name;
    }
}

// The readers only record that the connection cannot go on; the call closes the socket.
TEST(Copy, LostSynchronizationInCopyDataClosesTheSocket)
{
    for (int reader = 0; reader < 3; ++reader) {
        ReadyConnection rc;
        rc.conn->queryState = QUERY_COPY_OUT;
        rc.conn->copyFormat = 0;
        rc.peerSend(wire::messageWithLength('d', 2, ""));
        ASSERT_EQ(pqWaitSocket(1, 0, rc.conn), 0);
        ASSERT_EQ(pqReceive(rc.conn), 1);
        char *data = nullptr;
        char line[8];
        switch (reader) {
        case 0: EXPECT_EQ(PQreceiveCopyData(rc.conn, &data, 1), -2); break;
        case 1: EXPECT_EQ(PQgetline(rc.conn, line, sizeof line), 0); break;
        default: EXPECT_EQ(PQgetlinePartial(rc.conn, line, sizeof line), -1); break;
        }
        EXPECT_EQ(rc.error(), "lost synchronization with server: got message type \"d\", length 2\n")
            << "reader " << reader;
        EXPECT_EQ(rc.conn->socketFd, -1) << "reader " << reader;
        EXPECT_EQ(rc.conn->connState, CONN_FAILED) << "reader " << reader;
        EXPECT_FALSE(rc.conn->closeSocketPending) << "reader " << reader;
    }
}

}  // namespace
