// Socket I/O beneath the message buffers: sending pending output (with partial writes),
// receiving into the input buffer (with compaction), waiting on the socket with poll and an
// absolute deadline, the transport that goes through TLS while a session is active, and the
// guard that keeps SIGPIPE away from the process during writes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "io/sigpipe.h"
#include "protocol/message_buffer.h"

struct PGconn;

// ---- Sending ----

// Flushes traceStream, then sends everything pending: 0 when nothing is pending any more,
// 1 when in non-blocking mode bytes remain, -1 on failure (text in errorText).
[[nodiscard]] int pqFlushOutput(PGconn *conn);
// As pqFlushOutput, for the first `count` pending bytes.
[[nodiscard]] int pqSendPending(PGconn *conn, int count);
// Once threshold or more bytes are pending, sends the largest whole multiple of 8192 of them
// (the non-blocking result "bytes remain" counts as success): long output leaves in full
// chunks while it is being built, and the rest waits for the flush. 0, or -1 when the send
// failed. The callers that queue messages choose the threshold.
[[nodiscard]] int pqSendWholeChunks(PGconn *conn, int threshold);
// The threshold of the output of one request: chunks leave as soon as one is complete.
inline constexpr int pqSendChunkSize = 8192;
// Builds one message (type 0: no type byte) with `body` and flushes it completely; -1 when
// any step fails or bytes stay unsent. Used for the start-up and negotiation packets and the
// authentication answers.
[[nodiscard]] int pqSendWholeMessage(PGconn *conn, char type, const void *body, uint64_t length);

// ---- Receiving and waiting ----

// 1 when new bytes arrived, 0 when none are available now, -1 on failure (after end of
// stream or a reset the socket is closed and connState is CONN_FAILED).
[[nodiscard]] int pqReceive(PGconn *conn);
// 0 when the socket is ready, -1 on failure.
[[nodiscard]] int pqWaitSocket(int forRead, int forWrite, PGconn *conn);
// deadline: absolute, seconds since the epoch; -1 for none. -1 with "timeout expired\n" when
// it passed.
[[nodiscard]] int pqWaitSocketUntil(int forRead, int forWrite, PGconn *conn, time_t deadline);
// Readable now (no waiting): 1 readable, 0 not, -1 failure.
[[nodiscard]] int pqPollReadable(PGconn *conn);
// Ready descriptors (0 or 1), or -1; reading counts as ready when TLS holds decrypted bytes.
[[nodiscard]] int pqCheckSocket(PGconn *conn, int forRead, int forWrite, time_t deadline);
// As pqCheckSocket, waiting at most milliseconds (0: only looks); 0 also when a signal ended
// the wait (EINTR), so that the caller can look at it.
[[nodiscard]] int pqCheckSocketFor(PGconn *conn, int forRead, int forWrite, int milliseconds);
// errorText for a wait that ran past its deadline: "timeout expired\n".
void pqSetTimeoutExpired(PGconn *conn);
// One poll on fd: 1 ready, 0 timed out, -1 failure (errno set). No events asked: 0.
[[nodiscard]] int pqPollFd(int fd, int forRead, int forWrite, time_t deadline);

// Sets TCP_NODELAY on socketFd: 0, or -1 with "could not set socket to TCP no delay mode:
// %s\n".
[[nodiscard]] int pqSetNoDelay(PGconn *conn);

// ---- Transport ----

// Bytes read (> 0); 0 when nothing could be read now (end of stream on a plain socket; on
// TLS the session needs more I/O); -1 with errno set.
[[nodiscard]] ssize_t pqTransportRead(PGconn *conn, void *buffer, size_t length);
// Bytes written; 0 when the TLS session needs more I/O first; -1 with errno set. SIGPIPE is
// suppressed around the write.
[[nodiscard]] ssize_t pqTransportWrite(PGconn *conn, const void *data, size_t length);
// Ends the TLS session when there is one; the socket itself stays open.
void pqTransportClose(PGconn *conn);
// Ends the TLS session when there is one and closes the socket; socketFd becomes -1.
void pqCloseSocket(PGconn *conn);

// ---- Failure texts ----

// errorText for a connection the server ended (end of stream, a reset, a broken pipe).
extern const char *const pqServerClosedText;
// Sets errorText to format, whose one %s is the system's text for errnum.
void pqSetSystemError(PGconn *conn, const char *format, int errnum);

