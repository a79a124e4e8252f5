// Moving bytes between the connection's buffers and its socket: sending pending output with
// partial writes, receiving with compaction of consumed input, and waiting with poll against
// an absolute deadline. Every read and write goes through the transport functions, which
// switch to the TLS session when one is active.
#include "io/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/sys_helpers.h"
#include "protocol/input_buffer.h"
#include "protocol/trace.h"
#include "io/tls_io.h"

namespace {

constexpr int kReadReserve = 8192;      // free bytes wanted in the input buffer before a read
constexpr int kLastResortSpace = 100;   // a read still goes ahead with this much room
constexpr int kKeepReadingAbove = 32768;
constexpr int kStreamingCapacity = 262144;  // the input buffer grows to this for a stream

// End of stream, a reset or a failed probe: the connection is gone.
int closedByServer(PGconn *conn) {
    textBufferFormat(&conn->errorText, "%s", pqServerClosedText);
    conn->connState = CONN_FAILED;
    pqCloseSocket(conn);
    return -1;
}

// A send or receive on a connection whose socket is already closed.
int notOpen(PGconn *conn) {
    textBufferFormat(&conn->errorText, "connection not open\n");
    return -1;
}

int receiveFailed(PGconn *conn, int errnum) {
    pqSetSystemError(conn, "could not receive data from server: %s\n", errnum);
    return -1;
}

}  // namespace

const char *const pqServerClosedText =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

void pqSetSystemError(PGconn *conn, const char *format, int errnum) {
    char buffer[256];
    textBufferFormat(&conn->errorText, format, pqSystemErrorText(errnum, buffer, sizeof buffer));
}

// ---- Sending ----

int pqFlushOutput(PGconn *conn) {
    if (conn->traceStream != nullptr) fflush(conn->traceStream);
    if (conn->sendPending > 0) return pqSendPending(conn, conn->sendPending);
    return 0;
}

int pqSendPending(PGconn *conn, int count) {
    if (conn->socketFd < 0) return notOpen(conn);
    char *next = conn->sendBuffer;
    int remaining = conn->sendPending;
    int result = 0;
    while (count > 0) {
        ssize_t written = pqTransportWrite(conn, next, static_cast<size_t>(count));
        if (written < 0) {
            int errnum = errno;
            if (errnum == EINTR) continue;
            if (errnum == EAGAIN || errnum == EWOULDBLOCK) {
                written = 0;
            } else {
                if (errnum == EPIPE || errnum == ECONNRESET)
                    textBufferFormat(&conn->errorText, "%s", pqServerClosedText);
                else
                    pqSetSystemError(conn, "could not send data to server: %s\n", errnum);
                conn->sendPending = 0;
                conn->sendMessageEnd = 0;
                return -1;
            }
        }
        next += written;
        count -= static_cast<int>(written);
        remaining -= static_cast<int>(written);
        if (count > 0) {
            if (conn->nonBlocking) {
                result = 1;
                break;
            }
            // Read what the server sent meanwhile: a server blocked on its own output would
            // otherwise never read ours.
            if (pqReceive(conn) < 0 || pqWaitSocket(1, 1, conn) < 0) {
                result = -1;
                break;
            }
        }
    }
    if (remaining > 0 && next != conn->sendBuffer) memmove(conn->sendBuffer, next, remaining);
    conn->sendPending = remaining;
    conn->sendMessageEnd = remaining;
    return result;
}

int pqSendWholeChunks(PGconn *conn, int threshold) {
    if (conn->sendPending < threshold || conn->sendPending < pqSendChunkSize) return 0;
    int whole = conn->sendPending - conn->sendPending % pqSendChunkSize;
    return pqSendPending(conn, whole) < 0 ? -1 : 0;
}

int pqSendWholeMessage(PGconn *conn, char type, const void *body, uint64_t length) {
    if (pqPutMessage(type, body, length, conn) != 0 ||
        pqSendWholeChunks(conn, pqSendChunkSize) != 0)
        return -1;
    return pqFlushOutput(conn) == 0 ? 0 : -1;
}

// ---- Receiving ----

int pqReceive(PGconn *conn) {
    if (conn->socketFd < 0) return notOpen(conn);
    InputBuffer *in = conn->input;

    // Discard consumed input only now, when more is about to arrive.
    pqInputCompact(in);

    if (pqInputTailRoom(in) < kReadReserve) {
        if (pqReserveRecvSpace(in->end + kReadReserve, conn) != 0 &&
            pqInputTailRoom(in) < kLastResortSpace)
            return -1;
    }

    bool someRead = false;
    for (;;) {
        ssize_t n = pqTransportRead(conn, pqInputTail(in), static_cast<size_t>(pqInputTailRoom(in)));
        if (n < 0) {
            int errnum = errno;
            if (errnum == EINTR) continue;
            if (errnum == EAGAIN || errnum == EWOULDBLOCK) return someRead ? 1 : 0;
            if (errnum == ECONNRESET) return closedByServer(conn);
            return receiveFailed(conn, errnum);
        }
        if (n > 0) {
            pqInputCommit(in, static_cast<int>(n));
            // A read that filled the buffer to its last byte means the server sends faster
            // than the parser takes it in: a larger buffer takes the stream in fewer reads.
            if (pqInputGrowWhenFull(in, kStreamingCapacity) == 0) {
                someRead = true;
                continue;
            }
            if (in->end > kKeepReadingAbove && pqInputTailRoom(in) >= kReadReserve) {
                someRead = true;
                continue;
            }
            return 1;
        }
        // Nothing read. Bytes already taken in this call are delivered first; the end of
        // the stream shows again on the next call.
        if (someRead) return 1;
        // On a plain socket a zero read is the end of the stream. While authentication is
        // awaited the state machine reports that itself, so the socket stays open.
        if (conn->tlsSession == nullptr && conn->connState == CONN_AWAITING_AUTH) return -1;
        break;
    }

    if (conn->tlsSession != nullptr) return 0;
    int readable = pqPollReadable(conn);
    if (readable == 0) return 0;
    if (readable != 1) return closedByServer(conn);

    for (;;) {
        ssize_t n = pqTransportRead(conn, pqInputTail(in), static_cast<size_t>(pqInputTailRoom(in)));
        if (n < 0) {
            int errnum = errno;
            if (errnum == EINTR) continue;
            if (errnum == EAGAIN || errnum == EWOULDBLOCK) return 0;
            if (errnum == ECONNRESET) return closedByServer(conn);
            return receiveFailed(conn, errnum);
        }
        if (n > 0) {
            pqInputCommit(in, static_cast<int>(n));
            return 1;
        }
        // Readable without data: the server has closed the connection.
        return closedByServer(conn);
    }
}

// ---- Waiting ----

int pqPollFd(int fd, int forRead, int forWrite, time_t deadline) {
    if (!forRead && !forWrite) return 0;
    struct pollfd entry;
    entry.fd = fd;
    entry.events = POLLERR;
    if (forRead) entry.events |= POLLIN;
    if (forWrite) entry.events |= POLLOUT;
    entry.revents = 0;

    int timeout = -1;
    if (deadline != static_cast<time_t>(-1)) {
        time_t now = time(nullptr);
        if (deadline > now) {
            // A deadline too far for poll's millisecond int waits as long as poll can.
            time_t seconds = deadline - now;
            timeout = seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
        } else {
            timeout = 0;
        }
    }
    return poll(&entry, 1, timeout);
}

namespace {

// What a check of the socket knows before it polls: -1 no socket (text in errorText), 1
// readable already (decrypted bytes inside the TLS session never show on the socket), 0 the
// socket has to be asked.
int readyBeforePolling(PGconn *conn, int forRead) {
    if (conn == nullptr) return -1;
    if (conn->socketFd < 0) {
        textBufferFormat(&conn->errorText, "socket not open\n");
        return -1;
    }
    if (forRead && pqTlsHasPendingInput(conn)) return 1;
    return 0;
}

int pollFailed(PGconn *conn) {
    pqSetSystemError(conn, "select() failed: %s\n", errno);
    return -1;
}

}  // namespace

int pqCheckSocket(PGconn *conn, int forRead, int forWrite, time_t deadline) {
    int known = readyBeforePolling(conn, forRead);
    if (known != 0) return known;
    int result;
    do {
        result = pqPollFd(conn->socketFd, forRead, forWrite, deadline);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? pollFailed(conn) : result;
}

int pqCheckSocketFor(PGconn *conn, int forRead, int forWrite, int milliseconds) {
    int known = readyBeforePolling(conn, forRead);
    if (known != 0) return known;
    if (!forRead && !forWrite) return 0;
    struct pollfd entry;
    entry.fd = conn->socketFd;
    entry.events = static_cast<short>(POLLERR | (forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    entry.revents = 0;
    int result = poll(&entry, 1, milliseconds > 0 ? milliseconds : 0);
    if (result < 0 && errno == EINTR) return 0;  // the caller may have a signal to look at
    return result < 0 ? pollFailed(conn) : result;
}

void pqSetTimeoutExpired(PGconn *conn) {
    textBufferFormat(&conn->errorText, "timeout expired\n");
}

int pqPollReadable(PGconn *conn) {
    return pqCheckSocket(conn, 1, 0, 0);
}

int pqWaitSocketUntil(int forRead, int forWrite, PGconn *conn, time_t deadline) {
    int result = pqCheckSocket(conn, forRead, forWrite, deadline);
    if (result < 0) return -1;
    if (result == 0) {
        pqSetTimeoutExpired(conn);
        return -1;
    }
    return 0;
}

int pqWaitSocket(int forRead, int forWrite, PGconn *conn) {
    return pqWaitSocketUntil(forRead, forWrite, conn, -1);
}

int pqSetNoDelay(PGconn *conn) {
    int on = 1;
    if (setsockopt(conn->socketFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        pqSetSystemError(conn, "could not set socket to TCP no delay mode: %s\n", errno);
        return -1;
    }
    return 0;
}
