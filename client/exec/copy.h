// The COPY data calls: sending CopyData, ending or aborting a COPY IN, collecting its final
// result, and reading COPY data the server sends, waiting for it where the call blocks. The
// public calls are in zembra_client.h.
#pragma once

#include "zembra_client.h"

struct PGconn;

// The reason a new synchronous command gives when it aborts an open COPY IN.
inline constexpr const char *kCopyTerminatedByExec = "COPY terminated by new PQexec";

// The reasons the client gives when it refuses a bulk load: a caller's refusal without a
// reason of its own, a load the statement sent did not ask for, and a connection that
// refuses them all.
inline constexpr const char *kBulkLoadRefused = "COPY LOCAL refused by the client";
inline constexpr const char *kBulkLoadNotRequested = "COPY LOCAL was not requested by the statement";
// Bulk loads refused on this connection (PQdisableCopyLocal): the driver's text, and the
// reason the synchronous calls give.
inline constexpr const char *kCopyLocalDisabled = "Copy local has been disabled on this connection";

// Refuses the running bulk load: CopyFail with the reason (once per load), the exchange busy
// again, and every bulk-load message the server still sends passed over, so that its error
// and ready-for-query end the command. 0 when sent, -1 otherwise (errorText says why; when the
// message cannot even be built the connection is closed).
[[nodiscard]] int pqRefuseBulkLoad(PGconn *conn, const char *reason);

// True when the server waits for the client in a bulk load nobody serves any more: a message
// has been handed over, or the driver gave up on one. A new command refuses the load first.
bool pqBulkLoadAwaitsClient(const PGconn *conn);

// Core of PQcopyDone: 0 with the final result in *out, or 1.
[[nodiscard]] int pqFinishCopyExchange(PGconn *conn, PGqueryResult **out);

// Core of PQreceiveCopyData: the next COPY data message as pqTakeCopyData hands it out; 0
// only in asynchronous mode, when no whole message has arrived. Otherwise waits for one
// (-2 when waiting or receiving fails).
[[nodiscard]] int pqReadCopyData(PGconn *conn, char **out, int async);
// Core of PQgetline: one line of a text COPY OUT into buffer (size bytes with the NUL),
// waiting for it. 0 for a whole line (its newline removed) or the end-of-data line "\.",
// 1 when the line goes on in the next call, -1 on failure (buffer emptied).
[[nodiscard]] int pqReadCopyLine(PGconn *conn, char *buffer, int size);
