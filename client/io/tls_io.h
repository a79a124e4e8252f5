// TLS on the socket: the handshake step the connection state machine drives, and the reads,
// writes and close of an established session that the transport goes through. Every one of
// them runs under the SIGPIPE guard, so a server that has gone away never kills the process.
// The session itself is made by the TLS layer (tls/tls.h).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "zembra_client.h"

struct PGconn;

// One handshake step: POLL_DONE when complete and the peer checks passed, POLL_READ/POLL_WRITE
// when the socket must become readable/writable first, POLL_FAILED with errorText set and the
// session already closed.
[[nodiscard]] PollResult pqTlsHandshake(PGconn *conn);

// Bytes read (> 0); 0 when the TLS layer needs more input; -1 with errno set (ECONNRESET for
// every TLS failure, after the text went into errorText).
[[nodiscard]] ssize_t pqTlsRead(PGconn *conn, void *buffer, size_t length);

// Bytes written; 0 when the TLS layer needs to read or write first; -1 with errno set.
// The caller holds the SIGPIPE guard; *brokenPipe becomes true on every failure (EPIPE, or an
// alert the library tried to send into a dead socket), so that the guard takes the SIGPIPE.
[[nodiscard]] ssize_t pqTlsWrite(PGconn *conn, const void *data, size_t length,
                                  bool *brokenPipe);

// True when the session holds decrypted bytes not yet read: they never show on the socket.
[[nodiscard]] bool pqTlsHasPendingInput(const PGconn *conn);

// Sends the close notification and frees the session and the server certificate.
void pqTlsClose(PGconn *conn);
