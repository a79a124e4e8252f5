// TCP keepalives and the TCP user timeout. Without them a server that stops answering, or a
// path that silently drops everything, leaves a query waiting for ever: keepalive probes find
// a dead peer while the connection is idle, and the user timeout bounds how long sent data
// may stay unacknowledged. Neither is a connection option: they are set through their calls
// and stay with the connection object.
#include "connect/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "core/sys_helpers.h"
#include "core/text_buffer.h"

namespace {

// Limits the kernel puts on the keepalive values; 0 leaves the system's value.
constexpr int kMaxKeepaliveSeconds = 32767;
// Both limits are inclusive: PQsetKeepalives accepts a count of 127 and refuses 128.
constexpr int kMaxKeepaliveCount = 127;

// Asks the socket itself for its address family, so a Unix-domain socket, which has no TCP
// options, is told apart from IPv4 and IPv6. A failing getsockname counts as not TCP.
bool isTcpSocket(int fd) {
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) return false;
    return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

[[nodiscard]] int setIntOption(PGconn *conn, int fd, int level, int name, int value, const char *what) {
    if (setsockopt(fd, level, name, &value, sizeof value) == 0) return 0;
    // Saved at once, because the calls that build the message may change errno.
    int errnum = errno;
    char buffer[256];
    textBufferFormat(&conn->errorText, "could not set socket option %s: %s\n", what,
                     pqSystemErrorText(errnum, buffer, sizeof buffer));
    return -1;
}

// Stops at the first option the kernel refuses; the options set before it stay on the socket.
[[nodiscard]] int applyKeepalives(PGconn *conn, int fd, const TcpSettings &settings) {
    if (setIntOption(conn, fd, SOL_SOCKET, SO_KEEPALIVE, settings.keepalivesEnabled ? 1 : 0,
                     "SO_KEEPALIVE") != 0)
        return -1;
    // With probing off the timing values have no effect, so they are not sent.
    if (!settings.keepalivesEnabled) return 0;
    const struct {
        int name;
        int value;
        const char *what;
    } values[] = {
        {TCP_KEEPIDLE, settings.keepalivesIdle, "TCP_KEEPIDLE"},
        {TCP_KEEPINTVL, settings.keepalivesInterval, "TCP_KEEPINTVL"},
        {TCP_KEEPCNT, settings.keepalivesCount, "TCP_KEEPCNT"},
    };
    for (const auto &v : values) {
        // A 0 is skipped rather than passed on, since the kernel refuses 0 for these three
        // options.
        if (v.value > 0 && setIntOption(conn, fd, IPPROTO_TCP, v.name, v.value, v.what) != 0) return -1;
    }
    return 0;
}

// Unlike the keepalive values, 0 is passed to the kernel, where it selects the system's own
// timeout. The cast keeps the value because PQsetTcpUserTimeout stores nothing above INT_MAX.
[[nodiscard]] int applyUserTimeout(PGconn *conn, int fd, const TcpSettings &settings) {
    return setIntOption(conn, fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                        static_cast<int>(settings.userTimeoutMs), "TCP_USER_TIMEOUT");
}

// False before a socket is open and for a Unix-domain socket; callers then succeed without
// touching the socket.
bool socketToConfigure(const PGconn *conn) {
    return conn->socketFd >= 0 && isTcpSocket(conn->socketFd);
}

}  // namespace

int pqApplyTcpSettings(PGconn *conn) {
    const TcpSettings &settings = conn->tcpSettings;
    // Settings that were never made leave the socket's options as they are.
    if (!settings.keepalivesSet && !settings.userTimeoutSet) return 0;
    if (!socketToConfigure(conn)) return 0;
    if (settings.keepalivesSet && applyKeepalives(conn, conn->socketFd, settings) != 0) return -1;
    if (settings.userTimeoutSet && applyUserTimeout(conn, conn->socketFd, settings) != 0) return -1;
    return 0;
}

// With idle 60, interval 10 and count 5, a silent peer is given up after about 60 + 5 * 10 = 110
// seconds. The ranges are checked even when enabled is 0.
PQ_EXPORT int PQsetKeepalives(PGconn *conn, int enabled, int idleSeconds, int intervalSeconds,
                              int count) {
    if (conn == nullptr) return -1;
    if (idleSeconds < 0 || idleSeconds > kMaxKeepaliveSeconds || intervalSeconds < 0 ||
        intervalSeconds > kMaxKeepaliveSeconds || count < 0 || count > kMaxKeepaliveCount) {
        textBufferFormat(&conn->errorText,
                         "invalid keepalive settings: idle %d s, interval %d s, count %d\n",
                         idleSeconds, intervalSeconds, count);
        return -1;
    }
    // The changes go into a copy, stored only once an open TCP socket has accepted them; after a
    // failure later sockets still get the previous settings.
    TcpSettings settings = conn->tcpSettings;
    settings.keepalivesSet = true;
    settings.keepalivesEnabled = enabled != 0;
    settings.keepalivesIdle = idleSeconds;
    settings.keepalivesInterval = intervalSeconds;
    settings.keepalivesCount = count;
    if (socketToConfigure(conn) && applyKeepalives(conn, conn->socketFd, settings) != 0) return -1;
    conn->tcpSettings = settings;
    return 0;
}

PQ_EXPORT int PQsetTcpUserTimeout(PGconn *conn, unsigned int milliseconds) {
    if (conn == nullptr) return -1;
    // The kernel takes a signed int, so 2147483648 would arrive as a negative number.
    if (milliseconds > static_cast<unsigned int>(INT_MAX)) {
        textBufferFormat(&conn->errorText, "invalid TCP user timeout: %u ms\n", milliseconds);
        return -1;
    }
    TcpSettings settings = conn->tcpSettings;
    settings.userTimeoutSet = true;
    settings.userTimeoutMs = milliseconds;
    // Without a TCP socket this step is skipped and the value is just stored for
    // pqApplyTcpSettings to use.
    if (socketToConfigure(conn) && applyUserTimeout(conn, conn->socketFd, settings) != 0) return -1;
    conn->tcpSettings = settings;
    return 0;
}
