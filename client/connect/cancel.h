// Query cancellation: a handle that copies the server address and the backend key out of a
// connection, so that any thread can send the out-of-band cancel request while the
// connection's own thread waits for its query.
#pragma once

#include "connect/conn.h"
#include "zembra_client.h"

// Immutable after creation; holds no pointer into the connection.
struct CancelHandle {
    SocketAddress serverAddress;
    int serverPid;
    int cancelKey;
};

// Code of the cancel request packet: 1234 in the high 16 bits, 5678 in the low 16 bits.
inline constexpr int32_t pqCancelRequestCode = (1234 << 16) | 5678;

// Opens a blocking connection to address, sends the 16-byte cancel request and waits for the
// server to close. 1 when the request was sent; 0 with a NUL-terminated message of at most
// bufferSize bytes in errorBuffer. Uses only its arguments; errno is preserved.
int pqSendCancelRequest(const SocketAddress *address, int serverPid, int cancelKey,
                        char *errorBuffer, int bufferSize);
