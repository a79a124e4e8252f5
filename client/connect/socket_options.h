// TCP keepalives and the TCP user timeout of a connection: the settings PQsetKeepalives and
// PQsetTcpUserTimeout store in the connection, applied to its open socket at once and to
// every socket it opens afterwards (the next address, a load-balance target, a restart).
#pragma once

#include "core/conn.h"

// Applies the stored settings to the connection's socket, which was just opened. 0, or -1
// with the reason in errorText.
[[nodiscard]] int pqApplyTcpSettings(PGconn *conn);
