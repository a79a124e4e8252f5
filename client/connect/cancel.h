// Query cancellation: a handle that copies the server address and the backend key out of a
// connection, so that any thread can send the out-of-band cancel request while the
// connection's own thread waits for its query.
#pragma once

#include "core/conn.h"
#include "zembra_client.h"

// Immutable after creation; holds no pointer into the connection.
struct CancelHandle {
    SocketAddress serverAddress;
    int serverPid;
    int cancelKey;
    // How long the request may take, from the connection's connect_timeout; 0 or less stands
    // for pqDefaultCancelTimeoutMs.
    int timeoutMilliseconds;
};

// The time limit of a cancel request whose connection sets no connect_timeout.
inline constexpr int pqDefaultCancelTimeoutMs = 10000;

// The cancel time limit of a connection: its connect_timeout (below two seconds counting as
// two, as for the connect) or pqDefaultCancelTimeoutMs when none is set.
[[nodiscard]] int pqCancelTimeoutMs(const PGconn *conn);

// Connects to address, sends the 16-byte cancel request and waits for the server to close,
// all within timeoutMs milliseconds (0 or less: pqDefaultCancelTimeoutMs). 0 when the
// request was sent and the server closed; -1 with a NUL-terminated message of at most
// bufferSize bytes in errorBuffer ("PQcancel() -- timeout expired\n" when the time ran out).
// Uses only its arguments and the stack, allocates nothing and preserves errno, so it may
// run on any thread or in a signal handler.
[[nodiscard]] int pqSendCancelRequest(const SocketAddress *address, int serverPid, int cancelKey,
                        char *errorBuffer, int bufferSize, int timeoutMs);
