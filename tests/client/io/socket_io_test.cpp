// Sending with partial writes, receiving with compaction, closed and reset peers, the SIGPIPE
// guard and waiting with a deadline, over real socket pairs and loopback TCP connections.
#include "io/socket_io.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <string>
#include <thread>

#include "client/protocol/connected_pair.h"
#include "protocol/input_buffer.h"

namespace {

constexpr const char *kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

// Queues `count` CopyData messages of `bodySize` bytes, sending whole chunks after each as the
// command calls do, and returns the bytes they make on the wire.
std::string queueCopyData(PGconn *conn, int count, size_t bodySize) {
    std::string wire;
    for (int i = 0; i < count; ++i) {
        std::string body = pattern(bodySize, static_cast<unsigned>(i));
        EXPECT_EQ(pqBeginMessage('d', conn), 0);
        EXPECT_EQ(pqPutBytes(body.data(), body.size(), conn), 0);
        pqEndMessage(conn);
        EXPECT_EQ(pqSendWholeChunks(conn, pqSendChunkSize), 0);
        uint32_t length = static_cast<uint32_t>(bodySize + 4);
        wire += 'd';
        for (int shift = 24; shift >= 0; shift -= 8) wire += static_cast<char>(length >> shift);
        wire += body;
    }
    return wire;
}

void shrinkSendBuffer(int fd) {
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Makes the peer's close a reset: the connection end then sees ECONNRESET or EPIPE.
void resetFromPeer(ConnectedPair &pair) {
    linger hard{1, 0};
    setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(pair.peer);
    pair.peer = -1;
}

// Installs a SIGPIPE handler that records the signal, for the lifetime of the object.
struct SigpipeWatch {
    static inline volatile sig_atomic_t delivered = 0;
    struct sigaction previous {};
    SigpipeWatch() {
        delivered = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { delivered = 1; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, &previous);
    }
    ~SigpipeWatch() { sigaction(SIGPIPE, &previous, nullptr); }
};

bool sigpipeBlocked() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Pending output leaves early in whole 8192-byte chunks once the caller's threshold is
// reached; the rest stays, in order, for the flush.
TEST(SocketIo, WholeChunksLeaveOnceTheThresholdIsPending) {
    struct Case {
        const char *name;
        int threshold;
        size_t pending;
        size_t sent;
    } cases[] = {
        {"one request, 20000 pending", pqSendChunkSize, 20000, 16384},
        {"one request, less than a chunk", pqSendChunkSize, 8191, 0},
        {"one request, exactly a chunk", pqSendChunkSize, 8192, 8192},
        {"COPY, below 64 KiB", 65536, 65535, 0},
        {"COPY, past 64 KiB", 65536, 70000, 65536},
    };
    for (const Case &c : cases) {
        ConnectedPair pair;
        std::string body = pattern(c.pending - 5, 3);
        ASSERT_EQ(pqPutMessage('d', body.data(), body.size(), pair.conn), 0) << c.name;
        std::string all(pair.conn->sendBuffer, c.pending);
        ASSERT_EQ(pqSendWholeChunks(pair.conn, c.threshold), 0) << c.name;
        std::string sent = pair.peerReadAvailable();
        EXPECT_EQ(sent.size(), c.sent) << c.name;
        EXPECT_TRUE(sent == all.substr(0, c.sent)) << c.name;
        ASSERT_EQ(static_cast<size_t>(pair.conn->sendPending), c.pending - c.sent) << c.name;
        EXPECT_TRUE(std::string(pair.conn->sendBuffer, c.pending - c.sent) == all.substr(c.sent))
            << c.name;
    }
}

TEST(SocketIo, NonBlockingFlushAgainstAFullSocketKeepsTheRestInOrder) {
    ConnectedPair pair;
    shrinkSendBuffer(pair.conn->socketFd);
    pair.conn->nonBlocking = true;
    std::string wire = queueCopyData(pair.conn, 40, 10000);
    ASSERT_EQ(pqFlushOutput(pair.conn), 1);
    ASSERT_GT(pair.conn->sendPending, 0);
    // The unsent bytes sit at the front of the buffer: they are the tail of the stream.
    EXPECT_EQ(std::string(pair.conn->sendBuffer, pair.conn->sendPending),
              wire.substr(wire.size() - pair.conn->sendPending));

    std::string received = pair.peerReadAvailable();
    int result;
    while ((result = pqFlushOutput(pair.conn)) == 1) received += pair.peerReadAvailable();
    ASSERT_EQ(result, 0);
    received += pair.peerReadAvailable();
    EXPECT_EQ(pair.conn->sendPending, 0);
    EXPECT_TRUE(received == wire) << "stream of " << received.size() << " bytes differs";
}

TEST(SocketIo, BlockingSendReadsWhatTheServerSendsMeanwhile) {
    // The server first writes more than the socket holds and only then reads: without
    // receiving while it waits, the client would block on its own send for ever.
    ConnectedPair pair;
    const std::string fromServer = pattern(1 << 20, 7);
    std::string atServer;
    size_t expected = 0;
    std::thread server([&] {
        ASSERT_EQ(write(pair.peer, fromServer.data(), fromServer.size()),
                  static_cast<ssize_t>(fromServer.size()));
        atServer = pair.peerReadToEnd();
    });
    std::string wire = queueCopyData(pair.conn, 100, 10000);
    expected = wire.size();
    EXPECT_EQ(pqFlushOutput(pair.conn), 0);
    while (pair.conn->input->end < static_cast<int>(fromServer.size())) {
        if (pqReceive(pair.conn) == 0) {
            ASSERT_EQ(pqWaitSocket(1, 0, pair.conn), 0);
        }
    }
    shutdown(pair.conn->socketFd, SHUT_WR);
    server.join();
    EXPECT_EQ(atServer.size(), expected);
    EXPECT_TRUE(atServer == wire);
    EXPECT_TRUE(std::string(pair.conn->input->data, pair.conn->input->end) == fromServer);
}

TEST(SocketIo, ReceiveMovesUnconsumedInputToTheFront) {
    struct Case {
        const char *name;
        int messageStart, cursor;
        std::string buffered;
        int expectedCursor;
    } cases[] = {
        {"partly consumed", 4, 6, "BBBB", 2},
        {"all consumed", 8, 8, "", 0},
    };
    for (const Case &c : cases) {
        ConnectedPair pair;
        pair.peerSend("AAAABBBB");
        ASSERT_EQ(pqReceive(pair.conn), 1) << c.name;
        pair.conn->input->messageStart = c.messageStart;
        pair.conn->input->cursor = c.cursor;
        pair.peerSend("CC");
        ASSERT_EQ(pqReceive(pair.conn), 1) << c.name;
        EXPECT_EQ(std::string(pair.conn->input->data, pair.conn->input->end), c.buffered + "CC")
            << c.name;
        EXPECT_EQ(pair.conn->input->messageStart, 0) << c.name;
        EXPECT_EQ(pair.conn->input->cursor, c.expectedCursor) << c.name;
    }
}

TEST(SocketIo, ReceiveKeepsRoomForAWholeReadAndReportsAnEmptySocket) {
    ConnectedPair pair;
    std::string data = pattern(10000, 1);
    pair.peerSend(data);
    ASSERT_EQ(pqReceive(pair.conn), 1);
    ASSERT_EQ(pair.conn->input->end, 10000);
    EXPECT_EQ(pair.conn->input->capacity, 16384);
    EXPECT_EQ(pqReceive(pair.conn), 0);  // nothing more now; 8192 free bytes wanted first
    EXPECT_EQ(pair.conn->input->capacity, 32768);
    EXPECT_TRUE(std::string(pair.conn->input->data, 10000) == data);
    EXPECT_EQ(pair.conn->socketFd >= 0, true);
    EXPECT_EQ(pair.error(), "");
}

TEST(SocketIo, ReadsThatFillTheBufferGrowItUpTo256KB) {
    // 100000 bytes waiting: each read that fills the buffer doubles it, so one receive takes
    // them all.
    {
        ConnectedPair pair;
        std::string data = pattern(100000, 3);
        pair.peerSend(data);
        ASSERT_EQ(pqReceive(pair.conn), 1);
        EXPECT_EQ(pair.conn->input->end, 100000);
        EXPECT_EQ(pair.conn->input->capacity, 131072);
        EXPECT_TRUE(std::string(pair.conn->input->data, pair.conn->input->end) == data);
    }
    // A longer stream, consumed as it comes: the buffer stops growing at 256 KB.
    ConnectedPair pair;
    std::string data = pattern(2 << 20, 4);
    std::thread sender([&] { pair.peerSend(data); });
    std::string got;
    int largest = 0;
    while (got.size() < data.size()) {
        if (pqReceive(pair.conn) == 0 && pqWaitSocket(1, 0, pair.conn) != 0)
            break;
        got.append(pair.conn->input->data + pair.conn->input->messageStart,
                   static_cast<size_t>(pair.conn->input->end - pair.conn->input->messageStart));
        pair.conn->input->messageStart = pair.conn->input->cursor = pair.conn->input->end;
        largest = std::max(largest, pair.conn->input->capacity);
    }
    sender.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(largest, 262144);
    EXPECT_EQ(pair.error(), "");
}

TEST(SocketIo, PeerThatGoesAwayClosesTheConnection) {
    struct Case {
        const char *name;
        bool tcpReset;
        int state;
    } cases[] = {
        {"end of stream", false, CONN_READY},
        {"reset", true, CONN_READY},
        {"reset while authentication is awaited", true, CONN_AWAITING_AUTH},
    };
    for (const Case &c : cases) {
        ConnectedPair pair;
        pair.useLoopbackTcp();
        pair.conn->connState = c.state;
        pair.peerSend("xyz");
        if (c.tcpReset) {
            // Let the data arrive first; a reset then discards nothing already read.
            ASSERT_EQ(pqWaitSocket(1, 0, pair.conn), 0);
            ASSERT_EQ(pqReceive(pair.conn), 1) << c.name;
            resetFromPeer(pair);
            ASSERT_EQ(pqWaitSocket(1, 0, pair.conn), 0);
        } else {
            shutdown(pair.peer, SHUT_WR);
            ASSERT_EQ(pqWaitSocket(1, 0, pair.conn), 0);
            ASSERT_EQ(pqReceive(pair.conn), 1) << c.name;  // data before the end arrives first
        }
        EXPECT_EQ(std::string(pair.conn->input->data, pair.conn->input->end), "xyz") << c.name;
        EXPECT_EQ(pqReceive(pair.conn), -1) << c.name;
        EXPECT_EQ(pair.error(), kServerClosed) << c.name;
        EXPECT_EQ(pair.conn->connState, CONN_FAILED) << c.name;
        EXPECT_EQ(pair.conn->socketFd, -1) << c.name;
        EXPECT_EQ(pqReceive(pair.conn), -1) << c.name;
        EXPECT_EQ(pair.error(), "connection not open\n") << c.name;
    }
}

TEST(SocketIo, EndOfStreamWhileAwaitingAuthenticationLeavesTheSocketOpen) {
    ConnectedPair pair;
    pair.conn->connState = CONN_AWAITING_AUTH;
    int fd = pair.conn->socketFd;
    close(pair.peer);
    pair.peer = -1;
    EXPECT_EQ(pqReceive(pair.conn), -1);
    EXPECT_EQ(pair.error(), "");
    EXPECT_EQ(pair.conn->socketFd, fd);
    EXPECT_EQ(pair.conn->connState, CONN_AWAITING_AUTH);
}

TEST(SocketIo, SendToAGonePeerFailsWithoutSigpipeAndDropsPendingOutput) {
    struct Case {
        const char *name;
        bool tcp;
        bool earlyChunk;  // the failure comes from the send of a completed 8192-byte chunk
    } cases[] = {
        {"socket pair, flush", false, false},
        {"socket pair, early chunk", false, true},
        {"reset TCP connection, flush", true, false},
    };
    SigpipeWatch watch;
    for (const Case &c : cases) {
        ConnectedPair pair;
        if (c.tcp) {
            pair.useLoopbackTcp();
            resetFromPeer(pair);
            // The reset has arrived once the socket reports readable.
            ASSERT_EQ(pqWaitSocket(1, 0, pair.conn), 0);
        } else {
            close(pair.peer);
            pair.peer = -1;
        }
        if (c.earlyChunk) {
            std::string body(20000, 'b');
            ASSERT_EQ(pqBeginMessage('d', pair.conn), 0);
            ASSERT_EQ(pqPutBytes(body.data(), body.size(), pair.conn), 0);
            pqEndMessage(pair.conn);
            EXPECT_EQ(pqSendWholeChunks(pair.conn, pqSendChunkSize), -1) << c.name;
        } else {
            const char body[] = "select 1";
            EXPECT_EQ(pqSendWholeMessage(pair.conn, 'Q', body, sizeof body), -1) << c.name;
        }
        EXPECT_EQ(pair.error(), kServerClosed) << c.name;
        EXPECT_EQ(pair.conn->sendPending, 0) << c.name;
        EXPECT_EQ(watch.delivered, 0) << c.name;
        EXPECT_FALSE(sigpipeBlocked()) << c.name;
        EXPECT_FALSE(sigpipePending()) << c.name;
    }
}

TEST(SocketIo, SigpipeGuardLeavesASignalThatWasPendingBefore) {
    sigset_t sigpipe, original;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);

    // Not blocked before: nothing pending is recorded, and the mask comes back unblocked.
    sigset_t saved;
    bool pending = true;
    ASSERT_EQ(pqSuppressSigpipe(&saved, &pending), 0);
    EXPECT_FALSE(pending);
    EXPECT_TRUE(sigpipeBlocked());
    errno = EPIPE;
    pqReleaseSigpipe(&saved, pending, true);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(sigpipeBlocked());

    // Blocked and pending before: the guard must not swallow someone else's signal.
    pthread_sigmask(SIG_BLOCK, &sigpipe, &original);
    raise(SIGPIPE);
    ASSERT_EQ(pqSuppressSigpipe(&saved, &pending), 0);
    EXPECT_TRUE(pending);
    pqReleaseSigpipe(&saved, pending, true);
    EXPECT_TRUE(sigpipePending());
    EXPECT_TRUE(sigpipeBlocked());
    int signal;
    sigwait(&sigpipe, &signal);
    pthread_sigmask(SIG_SETMASK, &original, nullptr);
}

TEST(SocketIo, OperationsWithoutASocketFailWithTheirTexts) {
    ConnectedPair pair;
    close(pair.conn->socketFd);
    pair.conn->socketFd = -1;
    ASSERT_EQ(pqBeginMessage('S', pair.conn), 0);
    pqEndMessage(pair.conn);
    EXPECT_EQ(pqFlushOutput(pair.conn), -1);
    EXPECT_EQ(pair.error(), "connection not open\n");
    textBufferReset(&pair.conn->errorText);
    EXPECT_EQ(pqReceive(pair.conn), -1);
    EXPECT_EQ(pair.error(), "connection not open\n");
    EXPECT_EQ(pqCheckSocket(pair.conn, 1, 0, -1), -1);
    EXPECT_EQ(pair.error(), "socket not open\n");
    EXPECT_EQ(pqCheckSocket(nullptr, 1, 0, -1), -1);
}

TEST(SocketIo, WaitingHonoursAnAbsoluteDeadline) {
    ConnectedPair pair;
    time_t past = time(nullptr) - 10;
    // Nothing to read and the deadline gone: one poll without waiting, then the timeout.
    EXPECT_EQ(pqPollReadable(pair.conn), 0);
    EXPECT_EQ(pqWaitSocketUntil(1, 0, pair.conn, past), -1);
    EXPECT_EQ(pair.error(), "timeout expired\n");
    // A socket that is ready succeeds even past the deadline.
    EXPECT_EQ(pqWaitSocketUntil(0, 1, pair.conn, past), 0);
    pair.peerSend("r");
    EXPECT_EQ(pqPollReadable(pair.conn), 1);
    EXPECT_EQ(pqWaitSocketUntil(1, 0, pair.conn, past), 0);
    EXPECT_EQ(pqWaitSocket(1, 0, pair.conn), 0);
    // A deadline beyond what poll's millisecond timeout can hold still waits, and a ready
    // socket answers at once.
    EXPECT_EQ(pqWaitSocketUntil(1, 0, pair.conn, std::numeric_limits<time_t>::max()), 0);
    EXPECT_EQ(pqPollFd(pair.conn->socketFd, 0, 1, std::numeric_limits<time_t>::max() - 1), 1);
    // Without events no system call is made, so even a bad descriptor gives 0.
    EXPECT_EQ(pqPollFd(-1, 0, 0, -1), 0);
}

TEST(SocketIo, NoDelayIsSetOnTcpAndReportedOtherwise) {
    ConnectedPair tcp;
    tcp.useLoopbackTcp();
    EXPECT_EQ(pqSetNoDelay(tcp.conn), 0);
    int on = 0;
    socklen_t length = sizeof on;
    getsockopt(tcp.conn->socketFd, IPPROTO_TCP, TCP_NODELAY, &on, &length);
    EXPECT_EQ(on, 1);

    ConnectedPair local;
    EXPECT_EQ(pqSetNoDelay(local.conn), -1);
    EXPECT_EQ(local.error(), "could not set socket to TCP no delay mode: Operation not supported\n");
}

TEST(SocketIo, WholeMessageSendFailsWhenBytesStayUnsent) {
    ConnectedPair pair;
    shrinkSendBuffer(pair.conn->socketFd);
    pair.conn->nonBlocking = true;
    std::string body = pattern(300000, 3);
    EXPECT_EQ(pqSendWholeMessage(pair.conn, 'd', body.data(), body.size()), -1);
    EXPECT_GT(pair.conn->sendPending, 0);
}

}  // namespace
