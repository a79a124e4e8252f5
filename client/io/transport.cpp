// The transport under the message buffers: plain socket calls, or the TLS session's read and
// write while one is active, with SIGPIPE kept away from the process during every write
// (MSG_NOSIGNAL on a plain socket, the signal mask around a TLS write).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/conn.h"
#include "io/tls_io.h"
#include "io/socket_io.h"

ssize_t pqTransportRead(PGconn *conn, void *buffer, size_t length) {
    if (conn->tlsSession != nullptr) return pqTlsRead(conn, buffer, length);
    return recv(conn->socketFd, buffer, length, 0);
}

ssize_t pqTransportWrite(PGconn *conn, const void *data, size_t length) {
    // A plain socket says so in the call itself: no signal mask to change around every
    // write, which for a stream of small messages would be two more system calls per send.
    if (conn->tlsSession == nullptr) return send(conn->socketFd, data, length, MSG_NOSIGNAL);
    sigset_t savedMask;
    bool sigpipePending;
    if (pqSuppressSigpipe(&savedMask, &sigpipePending) != 0) return -1;
    bool brokenPipe = false;
    ssize_t result;
    result = pqTlsWrite(conn, data, length, &brokenPipe);
    pqReleaseSigpipe(&savedMask, sigpipePending, brokenPipe);
    return result;
}

void pqTransportClose(PGconn *conn) {
    if (conn->tlsSession != nullptr) pqTlsClose(conn);
}

void pqCloseSocket(PGconn *conn) {
    pqTransportClose(conn);
    if (conn->socketFd >= 0) close(conn->socketFd);
    conn->socketFd = -1;
}
