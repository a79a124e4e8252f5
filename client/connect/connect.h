// The connection state machine: the open and reconnect entry points (public, in
// zembra_client.h) and the internal start, step and wait routines they are built on. The step
// never waits on the socket; pqWaitConnect drives it with poll and one overall deadline.
#pragma once

#include "zembra_client.h"

struct PGconn;
struct addrinfo;

// Resolves the server address and starts the first connect. 0 when an attempt is under way
// (wait for writability next), -1 when it failed (connState CONN_FAILED, or CONN_BAD_OPTIONS
// for a bad sslmode; reason in errorText). NULL gives -1.
[[nodiscard]] int pqStartConnect(PGconn *conn);

// Takes a resolved address list (released later with familyHint) and starts the attempts
// over it from its first address. 0 when an attempt is under way, -1 when every address
// failed (connState CONN_FAILED, reason in errorText).
[[nodiscard]] int pqConnectToAddresses(PGconn *conn, struct addrinfo *addresses, int familyHint);

// Advances the machine as far as the buffered data allows and says what it needs next. In the
// two waiting states it first receives what has arrived.
[[nodiscard]] PollResult pqConnectStep(PGconn *conn);
// The same without the receive: the machine takes only the bytes already in the input.
[[nodiscard]] PollResult pqConnectAdvance(PGconn *conn);

// Drives pqConnectStep until the connection is ready (0) or failed (-1, CONN_FAILED), waiting
// on the socket with the connect_timeout deadline (at least 2 seconds when set). NULL gives -1.
[[nodiscard]] int pqWaitConnect(PGconn *conn);

// Replaces errorText with the "could not connect to server" text for errnum, naming the host
// option (hostaddr, else host, else "???") and the port text.
void pqReportConnectFailure(PGconn *conn, int errnum);
