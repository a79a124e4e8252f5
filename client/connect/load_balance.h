// Load-balance negotiation: before TLS and the start-up packet the client may ask the first
// server for another node to use. The connection state machine calls these from
// CONN_CONNECTED and CONN_LB_NEGOTIATION.
#pragma once

#include "zembra_client.h"

struct PGconn;

// Values of PGconn::loadBalanceState. 5 is not assigned; the state is never reset.
enum LoadBalanceState {
    LB_NOT_ASKED = 0,
    LB_REQUESTED = 1,
    LB_DECLINED = 2,
    LB_TARGET_RECEIVED = 3,
    LB_REDIRECTING = 4,
    LB_TARGET_FAILED = 6
};

// Code of the load-balance request packet: 1235 in the high 16 bits, 0 in the low 16 bits.
inline constexpr int pqLoadBalanceRequestCode = 1235 << 16;

// Sends the request (loadBalanceState LB_REQUESTED, connState CONN_LB_NEGOTIATION):
// POLL_READ, or POLL_FAILED after the failure exit of the state machine.
[[nodiscard]] PollResult pqSendLoadBalanceRequest(PGconn *conn);

// Reads the answer in CONN_LB_NEGOTIATION. POLL_READ while nothing arrived; POLL_WRITE after a
// decline (CONN_CONNECTED, same socket) and after a redirect whose connect is under way (the
// state pqConnectToTarget left); POLL_FAILED after the failure exit.
[[nodiscard]] PollResult pqReadLoadBalanceAnswer(PGconn *conn);

// Appends "failed to connect to load balance target ..." for host and port to errorText and
// sets LB_TARGET_FAILED. Also used when the target's connect fails after the redirect step
// returned, so that every dead target ends the same way.
void pqReportTargetFailure(PGconn *conn, const char *host, int port);

// Resolves host:port (port 0 means 5433) in place of the address list and starts connecting
// there. 0 when an attempt is under way, -1 when it failed (connState CONN_FAILED).
[[nodiscard]] int pqConnectToTarget(PGconn *conn, int port, const char *host);
