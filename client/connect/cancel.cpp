// Query cancellation out of band: a second TCP connection to the server address of the
// connection carries a 16-byte cancel request with the backend's process id and cancel key;
// the client then waits until the server closes it, the whole exchange within the
// connection's connect_timeout (10 seconds without one). The worker touches nothing but its
// arguments and locals, so another thread may cancel while the connection's thread waits.
#include "connect/cancel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/sys_helpers.h"
#include "protocol/client_messages.h"

namespace {

// Copies text into buffer, cut to size - 1 characters and NUL-terminated (nothing for a
// size of 0). Returns the length written.
int copyCut(char *buffer, int size, const char *text) {
    if (buffer == nullptr || size <= 0) return 0;
    size_t length = strlen(text);
    if (length > static_cast<size_t>(size - 1)) length = static_cast<size_t>(size - 1);
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

// The failure message: prefix, then the system's text for errnum and a newline while they
// fit (the text is cut, the newline always has room).
int writeFailure(char *buffer, int size, const char *prefix, int errnum) {
    int length = copyCut(buffer, size, prefix);
    if (buffer == nullptr || size <= 0) return length;
    int room = size - length - 2;
    if (room >= 0) {
        char scratch[256];
        const char *text = pqSystemErrorText(errnum, scratch, sizeof scratch);
        size_t textLength = strlen(text);
        if (textLength > static_cast<size_t>(room)) textLength = static_cast<size_t>(room);
        memcpy(buffer + length, text, textLength);
        length += static_cast<int>(textLength);
        buffer[length++] = '\n';
        buffer[length] = '\0';
    }
    return length;
}

// Milliseconds of the monotonic clock (clock_gettime may be called from a signal handler).
int64_t nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd has one of events or the deadline (nowMs) has come: 1 ready, 0 time out,
// -1 failure (errno set). Interrupted waits go on with the time left.
[[nodiscard]] int waitUntil(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0) return 0;
        struct pollfd entry = {fd, events, 0};
        int rc = poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (rc > 0) return 1;
        if (rc < 0 && errno != EINTR) return -1;
    }
}

}  // namespace

int pqCancelTimeoutMs(const PGconn *conn) {
    const char *text = conn->connectTimeoutText.get();
    if (text == nullptr) return pqDefaultCancelTimeoutMs;
    char *end;
    long seconds = strtol(text, &end, 10);
    if (end == text || seconds <= 0) return pqDefaultCancelTimeoutMs;
    if (seconds < 2) seconds = 2;
    if (seconds > INT_MAX / 1000) return INT_MAX;
    return static_cast<int>(seconds * 1000);
}

int pqSendCancelRequest(const SocketAddress *address, int serverPid, int cancelKey,
                        char *errorBuffer, int bufferSize, int timeoutMs) {
    int savedErrno = errno;
    const int64_t deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : pqDefaultCancelTimeoutMs);
    const char *prefix = nullptr;
    int failure = 0;
    bool timedOut = false;

    // Non-blocking, so that every wait below is a poll with what is left of the time.
    int fd = socket(address->address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = errno;
        prefix = "PQcancel() -- socket() failed: ";
    } else {
        int rc;
        do {
            rc = connect(fd, reinterpret_cast<const struct sockaddr *>(&address->address),
                         address->length);
        } while (rc < 0 && errno == EINTR);
        // A connect interrupted and repeated reports that it is still on its way.
        if (rc < 0 && (errno == EINPROGRESS || errno == EALREADY)) {
            // The connect goes on in the background; its outcome is the socket's error.
            int ready = waitUntil(fd, POLLOUT, deadline);
            int pending = 0;
            socklen_t length = sizeof pending;
            if (ready == 0) {
                timedOut = true;
            } else if (ready < 0) {
                rc = -1;
            } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
                rc = -1;
            } else if (pending != 0) {
                errno = pending;
                rc = -1;
            } else {
                rc = 0;
            }
        }
        if (!timedOut && rc < 0) {
            failure = errno;
            prefix = "PQcancel() -- connect() failed: ";
        }
    }

    if (prefix == nullptr && !timedOut) {
        unsigned char packet[pqCancelRequestLength];
        pqEncodeCancelRequest(packet, serverPid, cancelKey);
        ssize_t sent;
        for (;;) {
            errno = 0;
            // MSG_NOSIGNAL: a server that already went away must not raise SIGPIPE here.
            sent = send(fd, packet, sizeof packet, MSG_NOSIGNAL);
            if (sent >= 0) break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            int ready = waitUntil(fd, POLLOUT, deadline);
            if (ready == 0) timedOut = true;
            if (ready <= 0) break;
        }
        if (!timedOut && sent != static_cast<ssize_t>(sizeof packet)) {
            failure = errno;
            prefix = "PQcancel() -- send() failed: ";
        }
    }

    if (prefix == nullptr && !timedOut) {
        // The server closes the connection once it has read the request; what the read
        // returns does not matter, only that it comes in time.
        char byte;
        for (;;) {
            int ready = waitUntil(fd, POLLIN, deadline);
            if (ready == 0) timedOut = true;
            if (ready <= 0) break;
            if (recv(fd, &byte, 1, 0) >= 0 || (errno != EINTR && errno != EAGAIN)) break;
        }
        if (!timedOut) {
            close(fd);
            errno = savedErrno;
            return 0;
        }
    }

    if (timedOut)
        copyCut(errorBuffer, bufferSize, "PQcancel() -- timeout expired\n");
    else
        writeFailure(errorBuffer, bufferSize, prefix, failure);
    if (fd >= 0) close(fd);
    errno = savedErrno;
    return -1;
}

PQ_EXPORT CancelHandle *PQcreateCancelHandle(const PGconn *conn) {
    if (conn == nullptr || conn->socketFd < 0) return nullptr;
    CancelHandle *handle = static_cast<CancelHandle *>(malloc(sizeof(CancelHandle)));
    if (handle == nullptr) return nullptr;
    memcpy(&handle->serverAddress, &conn->remoteAddr, sizeof handle->serverAddress);
    handle->serverPid = conn->serverPid;
    handle->cancelKey = conn->cancelKey;
    handle->timeoutMilliseconds = pqCancelTimeoutMs(conn);
    return handle;
}

PQ_EXPORT void PQfreeCancelHandle(CancelHandle *handle) {
    free(handle);
}

PQ_EXPORT int PQcancel(const CancelHandle *handle, char *errorBuffer, int bufferSize) {
    if (handle == nullptr) {
        copyCut(errorBuffer, bufferSize, "PQcancel() -- no cancel object supplied");
        return 0;
    }
    return pqSendCancelRequest(&handle->serverAddress, handle->serverPid, handle->cancelKey,
                               errorBuffer, bufferSize, handle->timeoutMilliseconds) == 0
               ? 1
               : 0;
}

PQ_EXPORT int PQrequestCancel(PGconn *conn) {
    if (conn == nullptr) return 0;
    TextBuffer *text = &conn->errorText;
    if (text->text == nullptr || text->capacity == 0) return 0;
    int capacity = text->capacity > INT32_MAX ? INT32_MAX : static_cast<int>(text->capacity);
    if (conn->socketFd < 0) {
        text->length = static_cast<uint64_t>(
            copyCut(text->text, capacity, "PQrequestCancel() -- connection is not open\n"));
        return 0;
    }
    // The connection's own error storage serves as the message buffer; it is untouched when
    // the request goes through.
    if (pqSendCancelRequest(&conn->remoteAddr, conn->serverPid, conn->cancelKey, text->text,
                            capacity, pqCancelTimeoutMs(conn)) == 0)
        return 1;
    text->length = strlen(text->text);
    return 0;
}
