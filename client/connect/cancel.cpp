// Query cancellation out of band: a second TCP connection to the server address of the
// connection carries a 16-byte cancel request with the backend's process id and cancel key;
// the client then waits until the server closes it. The worker touches nothing but its
// arguments and locals, so another thread may cancel while the connection's thread waits.
#include "connect/cancel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connect/sys_helpers.h"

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

void putInt32(unsigned char *to, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    to[0] = static_cast<unsigned char>(v >> 24);
    to[1] = static_cast<unsigned char>(v >> 16);
    to[2] = static_cast<unsigned char>(v >> 8);
    to[3] = static_cast<unsigned char>(v);
}

}  // namespace

int pqSendCancelRequest(const SocketAddress *address, int serverPid, int cancelKey,
                        char *errorBuffer, int bufferSize) {
    int savedErrno = errno;
    const char *prefix = nullptr;
    int failure = 0;

    int fd = socket(address->address.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        failure = errno;
        prefix = "PQcancel() -- socket() failed: ";
    } else {
        int rc;
        do {
            rc = connect(fd, reinterpret_cast<const struct sockaddr *>(&address->address),
                         address->length);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            failure = errno;
            prefix = "PQcancel() -- connect() failed: ";
        }
    }

    if (prefix == nullptr) {
        // Length 16, request code, process id, key; all big-endian.
        unsigned char packet[16];
        putInt32(packet, 16);
        putInt32(packet + 4, pqCancelRequestCode);
        putInt32(packet + 8, serverPid);
        putInt32(packet + 12, cancelKey);
        ssize_t sent;
        do {
            errno = 0;
            // MSG_NOSIGNAL: a server that already went away must not raise SIGPIPE here.
            sent = send(fd, packet, sizeof packet, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(sizeof packet)) {
            failure = errno;
            prefix = "PQcancel() -- send() failed: ";
        }
    }

    if (prefix == nullptr) {
        // The server closes the connection once it has read the request; what the read
        // returns does not matter.
        char byte;
        while (recv(fd, &byte, 1, 0) < 0 && errno == EINTR) {
        }
        close(fd);
        errno = savedErrno;
        return 1;
    }

    writeFailure(errorBuffer, bufferSize, prefix, failure);
    if (fd >= 0) close(fd);
    errno = savedErrno;
    return 0;
}

PQ_EXPORT CancelHandle *PQcreateCancelHandle(const PGconn *conn) {
    if (conn == nullptr || conn->socketFd < 0) return nullptr;
    CancelHandle *handle = static_cast<CancelHandle *>(malloc(sizeof(CancelHandle)));
    if (handle == nullptr) return nullptr;
    memcpy(&handle->serverAddress, &conn->remoteAddr, sizeof handle->serverAddress);
    handle->serverPid = conn->serverPid;
    handle->cancelKey = conn->cancelKey;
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
                               errorBuffer, bufferSize);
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
                            capacity))
        return 1;
    text->length = strlen(text->text);
    return 0;
}
