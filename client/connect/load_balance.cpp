// Load-balance negotiation: right after the TCP connect, before TLS and the start-up packet,
// the client asks the first server for a target. The server declines with "N" (the client
// stays on the same socket) or names a host and port with "Y"; the client then drops the
// socket and connects to the target, where the usual negotiation and start-up follow.
#include "connect/load_balance.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "connect/connect.h"
#include "core/sys_helpers.h"
#include "protocol/byte_order.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"
#include "io/socket_io.h"
#include "protocol/startup_packet.h"
#include "tls/tls.h"

namespace {

constexpr int kDefaultPort = 5433;
// Room for the host text of a "Y" answer, its NUL included.
constexpr int kTargetHostSize = 272;

PollResult failed(PGconn *conn) {
    conn->connState = CONN_FAILED;
    return POLL_FAILED;
}

PollResult invalidTarget(PGconn *conn) {
    textBufferFormat(&conn->errorText,
                     "received invalid host/port information to load balance negotiation\n");
    return failed(conn);
}

}  // namespace

PollResult pqSendLoadBalanceRequest(PGconn *conn) {
    conn->loadBalanceState = LB_REQUESTED;
    unsigned char code[4];
    pqStoreBigEndian32(code, pqLoadBalanceRequestCode);
    if (pqSendWholeMessage(conn, 0, code, sizeof code) != 0) {
        char buffer[256];
        textBufferFormat(&conn->errorText, "could not send load balance negotiation packet: %s\n",
                         pqSystemErrorText(errno, buffer, sizeof buffer));
        return failed(conn);
    }
    conn->connState = CONN_LB_NEGOTIATION;
    return POLL_READ;
}

PollResult pqReadLoadBalanceAnswer(PGconn *conn) {
    int received = pqReceive(conn);
    if (received < 0) return failed(conn);
    if (received == 0) return POLL_READ;

    pqInputRewind(conn->input);
    char answer;
    if (pqGetByte(&answer, conn) != 0) return POLL_READ;

    int32_t port = 0;
    char host[kTargetHostSize];
    if (answer == 'Y') {
        conn->loadBalanceState = LB_TARGET_RECEIVED;
        // "Y", int32 length (counting itself, the port and the host bytes), int32 port, then
        // the host text with its NUL. All of it is expected in the same read as the "Y".
        int32_t length;
        if (pqGetInt(&length, 4, conn) != 0 || pqGetInt(&port, 4, conn) != 0)
            return invalidTarget(conn);
        // Widened: a length word near INT32_MIN must not overflow.
        int64_t hostBytes = int64_t(length) - 8;
        if (hostBytes <= 0 || hostBytes > kTargetHostSize ||
            pqGetBytes(host, static_cast<uint64_t>(hostBytes), conn) != 0 ||
            memchr(host, '\0', static_cast<size_t>(hostBytes)) == nullptr)
            return invalidTarget(conn);
    } else if (answer != 'N') {
        textBufferFormat(&conn->errorText,
                         "received invalid response to load balance negotiation: %c\n", answer);
        return failed(conn);
    }
    pqInputConsume(conn->input);

    if (answer == 'N') {
        conn->loadBalanceState = LB_DECLINED;
        conn->connState = CONN_CONNECTED;
        return POLL_WRITE;
    }

    pqCloseSocket(conn);
    // LB_REDIRECTING once the target's connect is under way; a connect to it that fails
    // later is then reported as a failed target by the address walk.
    if (pqConnectToTarget(conn, port, host) != 0) {
        pqReportTargetFailure(conn, host, port);
        return failed(conn);
    }
    conn->loadBalanceState = LB_REDIRECTING;
    // Still connecting: a failure of the target's addresses is reported as a failed target.
    conn->loadBalanceRedirectPending = conn->connState == CONN_CONNECTING;
    char *hostCopy = strdup(host);
    char portText[16];
    snprintf(portText, sizeof portText, "%d", port);
    char *portCopy = strdup(portText);
    if (hostCopy == nullptr || portCopy == nullptr) {
        free(hostCopy);
        free(portCopy);
        pqReportOutOfMemory(&conn->errorText);
        return failed(conn);
    }
    conn->hostName.reset(hostCopy);
    conn->portText.reset(portCopy);
    // The target's connect is under way (CONN_CONNECTING) or done (CONN_CONNECTED); either
    // way the socket must be writable before the next step.
    return POLL_WRITE;
}

void pqReportTargetFailure(PGconn *conn, const char *host, int port) {
    textBufferAppendFormat(&conn->errorText,
                           "failed to connect to load balance target %s on port %d - check "
                           "network/firewall settings\n",
                           host, port);
    conn->loadBalanceState = LB_TARGET_FAILED;
}

int pqConnectToTarget(PGconn *conn, int port, const char *host) {
    pqReleaseAddresses(conn->addressFamilyHint, conn->addressList);
    conn->addressList = conn->currentAddress = nullptr;
    if (host == nullptr || host[0] == '\0') return -1;

    pqInputReset(conn->input);
    conn->sendPending = conn->sendMessageEnd = 0;

    if (port == 0) port = kDefaultPort;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *addresses = nullptr;
    int rc = pqResolve(host, service, &hints, &addresses);
    if (rc != 0 || addresses == nullptr) {
        textBufferFormat(&conn->errorText, "could not translate target \"%s:%d\" to address: %s\n",
                         host, port, gai_strerror(rc != 0 ? rc : EAI_NONAME));
        pqReleaseAddresses(AF_UNSPEC, addresses);
        pqCloseSocket(conn);
        conn->connState = CONN_FAILED;
        return -1;
    }
    return pqConnectToAddresses(conn, addresses, AF_UNSPEC);
}
