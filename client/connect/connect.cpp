// The connection state machine and the entry points that open, prepare and restart
// connections. pqConnectStep advances one connection as far as the bytes at hand allow:
// address by address, through the optional load-balance and TLS negotiations, the start-up
// packet and the authentication requests, until the server reports ready-for-query.
// pqWaitConnect supplies the waiting, with one deadline for the whole connect.
#include "connect/connect.h"

#include <fcntl.h>
#include <gssapi/gssapi.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "auth/auth.h"
#include "core/conn.h"
#include "core/ssl_mode.h"
#include "connect/connection.h"
#include "connect/load_balance.h"
#include "connect/options.h"
#include "connect/socket_options.h"
#include "core/sys_helpers.h"
#include "core/result.h"
#include "io/tls_io.h"
#include "protocol/byte_order.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"
#include "protocol/message_texts.h"
#include "io/socket_io.h"
#include "protocol/startup_packet.h"
#include "tls/tls.h"

namespace {

constexpr int kDefaultPort = 5433;
constexpr unsigned int kProtocolInUse = 0x30006;
constexpr unsigned int kProtocolAfterRefusal = 0x30001;
// Code of the TLS request packet: 1234 in the high 16 bits, 5679 in the low 16 bits.
constexpr int32_t kTlsRequestCode = (1234 << 16) | 5679;
// Bounds of the length word of the messages read while authentication is awaited.
constexpr int32_t kMaxAuthRequestLength = 2000;
constexpr int32_t kMaxErrorReportLength = 30000;
constexpr int kMaxUserSaltLength = 64;

void emptyProtocolBuffers(PGconn *conn) {
    pqInputReset(conn->input);
    conn->sendPending = conn->sendMessageEnd = 0;
}

// A fresh attempt on another socket: bytes and results of the old one never carry over.
void dropAttempt(PGconn *conn) {
    pqCloseSocket(conn);
    emptyProtocolBuffers(conn);
    pqClearCurrentResult(conn);
}

void advanceAddress(PGconn *conn) {
    if (conn->currentAddress != nullptr) conn->currentAddress = conn->currentAddress->ai_next;
}

// The value of a decimal option text, clamped to the int range; 0 for text that is not a
// number (like atoi, without its undefined overflow).
long optionNumber(const char *text) {
    if (text == nullptr) return 0;
    char *end;
    long value = strtol(text, &end, 10);
    if (end == text) return 0;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return value;
}

// The end of a connect that starts now, by connect_timeout: -1 for none. A timeout below
// two seconds counts as two.
time_t connectDeadlineFromNow(const PGconn *conn) {
    long timeout = optionNumber(conn->connectTimeoutText.get());
    return timeout > 0 ? time(nullptr) + (timeout < 2 ? 2 : timeout) : static_cast<time_t>(-1);
}

void setConnectDeadline(PGconn *conn, time_t deadline) {
    conn->connectDeadline = deadline == static_cast<time_t>(-1) ? 0 : deadline;
}

PollResult failureExit(PGconn *conn);

// No address of the list could be connected. During a load-balance redirect the list is the
// target's, and the failure says so; a later restart that reaches the target directly fails
// like any other attempt.
PollResult addressesExhausted(PGconn *conn) {
    if (conn->loadBalanceRedirectPending) {
        conn->loadBalanceRedirectPending = false;
        const char *host = conn->hostName != nullptr ? conn->hostName.get() : "";
        pqReportTargetFailure(conn, host, static_cast<int>(optionNumber(conn->portText.get())));
    }
    return failureExit(conn);
}

PollResult failureExit(PGconn *conn) {
    if (conn->gssContext != GSS_C_NO_CONTEXT) {
        OM_uint32 minor;
        gss_delete_sec_context(&minor, &conn->gssContext, GSS_C_NO_BUFFER);
        conn->gssContext = GSS_C_NO_CONTEXT;
    }
    conn->connState = CONN_FAILED;
    return POLL_FAILED;
}

// What one state handler asks the loop of pqConnectStep to do next.
enum class Next { Again, Return };

struct Outcome {
    Next next;
    PollResult result;
};

constexpr Outcome again() { return {Next::Again, POLL_FAILED}; }
constexpr Outcome give(PollResult result) { return {Next::Return, result}; }
Outcome fail(PGconn *conn) { return give(failureExit(conn)); }

// CONN_NEXT_ADDRESS: open a non-blocking socket to the current address and start connecting;
// addresses that cannot be used are skipped, each failure replacing the text of the last.
Outcome tryNextAddress(PGconn *conn) {
    while (conn->currentAddress != nullptr) {
        const struct addrinfo *address = conn->currentAddress;
        memcpy(&conn->remoteAddr.address, address->ai_addr, address->ai_addrlen);
        conn->remoteAddr.length = address->ai_addrlen;

        int fd = socket(address->ai_family, SOCK_STREAM, 0);
        if (fd < 0) {
            if (address->ai_next != nullptr) {
                advanceAddress(conn);
                continue;
            }
            pqSetSystemError(conn, "could not create socket: %s\n", errno);
            return fail(conn);
        }
        conn->socketFd = fd;
        if (pqSetNoDelay(conn) != 0) {
            pqCloseSocket(conn);
            advanceAddress(conn);
            continue;
        }
        if (pqApplyTcpSettings(conn) != 0) {
            pqCloseSocket(conn);
            advanceAddress(conn);
            continue;
        }
        if (pqSetNonBlocking(fd) != 0) {
            pqSetSystemError(conn, "could not set socket to non-blocking mode: %s\n", errno);
            pqCloseSocket(conn);
            advanceAddress(conn);
            continue;
        }
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
            pqSetSystemError(conn, "could not set socket to close-on-exec mode: %s\n", errno);
            pqCloseSocket(conn);
            advanceAddress(conn);
            continue;
        }
        int rc;
        do {
            errno = 0;
            rc = connect(fd, address->ai_addr, address->ai_addrlen);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            conn->connState = CONN_CONNECTING;
            return again();
        }
        int errnum = errno;
        if (errnum == EINPROGRESS || errnum == EAGAIN || errnum == 0) {
            conn->connState = CONN_CONNECTING;
            return give(POLL_WRITE);
        }
        pqReportConnectFailure(conn, errnum);
        pqCloseSocket(conn);
        advanceAddress(conn);
    }
    return give(addressesExhausted(conn));
}

// CONN_CONNECTING: the socket became writable; its pending error says how the connect ended.
Outcome finishConnect(PGconn *conn) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(conn->socketFd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
        pqSetSystemError(conn, "could not get socket error status: %s\n", errno);
        return fail(conn);
    }
    if (pending != 0) {
        pqReportConnectFailure(conn, pending);
        if (conn->currentAddress == nullptr || conn->currentAddress->ai_next == nullptr)
            return give(addressesExhausted(conn));  // the socket stays for close or free
        pqCloseSocket(conn);
        advanceAddress(conn);
        conn->connState = CONN_NEXT_ADDRESS;
        return again();
    }
    conn->localAddr.length = sizeof conn->localAddr.address;
    if (getsockname(conn->socketFd, reinterpret_cast<struct sockaddr *>(&conn->localAddr.address),
                    &conn->localAddr.length) < 0) {
        pqSetSystemError(conn, "could not get client address from socket: %s\n", errno);
        return fail(conn);
    }
    conn->loadBalanceRedirectPending = false;
    conn->connState = CONN_CONNECTED;
    return give(POLL_WRITE);
}

// CONN_CONNECTED: the next packet on the new socket is the load-balance request, the TLS
// request or the start-up packet, in that order of precedence.
Outcome sendFirstPacket(PGconn *conn) {
    if (conn->loadBalanceWanted != 0 && conn->loadBalanceState == LB_NOT_ASKED) {
        PollResult sent = pqSendLoadBalanceRequest(conn);
        return sent == POLL_FAILED ? fail(conn) : give(sent);
    }

    if (conn->tlsWanted && !conn->tlsDeferred && conn->tlsSession == nullptr) {
        unsigned char code[4];
        pqStoreBigEndian32(code, kTlsRequestCode);
        if (pqSendWholeMessage(conn, 0, code, sizeof code) != 0) {
            pqSetSystemError(conn, "could not send SSL negotiation packet: %s\n", errno);
            return fail(conn);
        }
        conn->connState = CONN_TLS_NEGOTIATION;
        return give(POLL_READ);
    }

    int32_t length = 0;
    char *body = pqMakeStartupBody(conn, &length, environmentParameters);
    if (body == nullptr) {
        pqReportOutOfMemory(&conn->errorText);
        return fail(conn);
    }
    int sent = pqSendWholeMessage(conn, 0, body, static_cast<uint64_t>(length));
    int errnum = errno;
    free(body);
    if (sent != 0) {
        pqSetSystemError(conn, "could not send startup packet: %s\n", errnum);
        return fail(conn);
    }
    conn->connState = CONN_AWAITING_AUTH;
    return give(POLL_READ);
}

// The connect checked sslMode before it began: it is NULL or one of the six names.
bool sslModeIs(const PGconn *conn, SslMode mode) {
    return pqSslModeOf(conn->sslMode.get()) == mode;
}

bool tlsRequired(const PGconn *conn) {
    return sslModeIs(conn, SslMode::Require) || sslModeIs(conn, SslMode::VerifyCa) ||
           sslModeIs(conn, SslMode::VerifyFull);
}

// The server answered the TLS request with a refusal ('N') or an error ('E').
void reportTlsRefused(PGconn *conn) {
    textBufferFormat(&conn->errorText, "server does not support SSL, but SSL was required\n");
}

// CONN_TLS_NEGOTIATION: the server's one-byte answer to the TLS request, then the handshake.
Outcome negotiateTls(PGconn *conn) {
    if (conn->tlsSession == nullptr) {
        int received = pqReceive(conn);
        if (received < 0) return fail(conn);
        if (received == 0) return give(POLL_READ);
        char answer;
        pqInputRewind(conn->input);
        if (pqGetByte(&answer, conn) != 0) return give(POLL_READ);
        pqInputConsume(conn->input);
        switch (answer) {
        case 'S':
            // The handshake reads the socket itself: bytes already buffered behind the answer
            // would later pass for protected ones, so a server (or anyone on the path) that
            // sends them is refused.
            if (pqInputUnread(conn->input) > 0) {
                textBufferFormat(&conn->errorText,
                                 "received unencrypted data after SSL response\n");
                return fail(conn);
            }
            if (pqTlsCreateSession(conn) != 0) return fail(conn);
            break;
        case 'N':
            if (tlsRequired(conn)) {
                reportTlsRefused(conn);
                return fail(conn);
            }
            conn->tlsWanted = false;
            conn->connState = CONN_CONNECTED;
            return give(POLL_WRITE);
        case 'E':
            if (conn->traceStream != nullptr)
                fprintf(conn->traceStream,
                        "Postmaster reports error, attempting fallback to pre-7.0.\n");
            if (tlsRequired(conn)) {
                reportTlsRefused(conn);
                return fail(conn);
            }
            conn->tlsWanted = false;
            conn->protocolVersion = kProtocolAfterRefusal;
            dropAttempt(conn);
            conn->connState = CONN_NEXT_ADDRESS;
            return again();
        default:
            textBufferFormat(&conn->errorText,
                             "received invalid response to SSL negotiation: %c\n", answer);
            return fail(conn);
        }
    }

    PollResult step = pqTlsHandshake(conn);
    switch (step) {
    case POLL_DONE:
        conn->connState = CONN_CONNECTED;
        return give(POLL_WRITE);
    case POLL_FAILED:
        if (sslModeIs(conn, SslMode::Prefer)) {
            // The handshake step has released the session; retry this address in plain.
            dropAttempt(conn);
            conn->connState = CONN_NEXT_ADDRESS;
            conn->tlsWanted = false;
            return again();
        }
        return fail(conn);
    default:
        return give(step);
    }
}

// Reads the payload of request `code` into the connection: 0, or -1 when a part is not
// buffered, as the gets answer. After a refusal it gives 0 with *invalid set (text in
// errorText).
[[nodiscard]] int readRequestPayload(PGconn *conn, int32_t code, int32_t length, bool *invalid) {
    switch (code) {
    case AUTH_CODE_MD5:
    case AUTH_CODE_SHA512:
    case AUTH_CODE_MD5_ALT:
    case AUTH_CODE_SHA512_ALT: {
        int32_t saltLength;
        if (pqGetBytes(conn->authSalt, sizeof conn->authSalt, conn) != 0 ||
            pqGetInt(&saltLength, 4, conn) != 0)
            return -1;
        if (saltLength <= 0 || saltLength > kMaxUserSaltLength) {
            textBufferFormat(&conn->errorText, "Received invalid user salt size (%i) from server",
                             saltLength);
            *invalid = true;
            return 0;
        }
        conn->userSaltLength = saltLength;
        return pqGetBytes(conn->userSalt, static_cast<uint64_t>(saltLength), conn);
    }
    case AUTH_CODE_CRYPT:
        return pqGetBytes(conn->cryptSaltChars, sizeof conn->cryptSaltChars, conn);
    case AUTH_CODE_GSS_CONTINUE: {
        size_t tokenLength = static_cast<size_t>(length - 8);
        if (tokenLength != conn->gssInput.length) {
            free(conn->gssInput.value);
            conn->gssInput.value = nullptr;
            conn->gssInput.length = tokenLength;
            if (tokenLength > 0) conn->gssInput.value = malloc(tokenLength);
            if (tokenLength > 0 && conn->gssInput.value == nullptr) {
                conn->gssInput.length = 0;
                textBufferFormat(&conn->errorText, "out of memory allocating GSSAPI buffer (%i)",
                                 length - 8);
                *invalid = true;
                return 0;
            }
        }
        return pqGetBytes(conn->gssInput.value, tokenLength, conn);
    }
    default:
        return 0;
    }
}

// Runs parse with the input limited to the current message, so that a request or report
// whose contents run past its length fails instead of taking bytes of the next message.
// parse gives 0 or -1, and so does this.
template <typename Parse>
[[nodiscard]] int parseWithinMessage(PGconn *conn, Parse parse) {
    InputBoundToMessage bound(conn->input);
    return parse();
}

void reportNotAnAuthenticationRequest(PGconn *conn, char type) {
    textBufferFormat(&conn->errorText, "expected authentication request from server, but received %c\n", type);
}

Outcome contentsDisagreeWithLength(PGconn *conn, char type) {
    if (conn->inputOutOfMemory) {
        conn->inputOutOfMemory = false;
        pqReportOutOfMemory(&conn->errorText);
        return fail(conn);
    }
    pqReportLengthMismatch(conn, type);
    return fail(conn);
}

// Handles an error report received while authentication is awaited: either a TLS fallback
// retry of the same address (sslmode allow and prefer) or the end of the attempt.
Outcome authenticationError(PGconn *conn) {
    if (!PQisAuthenticationFailure(conn)) conn->tlsWanted = false;
    if (sslModeIs(conn, SslMode::Allow) && conn->tlsSession == nullptr && conn->tlsWanted &&
        conn->tlsDeferred) {
        conn->tlsDeferred = false;
        dropAttempt(conn);
        conn->connState = CONN_NEXT_ADDRESS;
        return again();
    }
    if (sslModeIs(conn, SslMode::Prefer) && conn->tlsSession != nullptr && conn->tlsWanted &&
        !conn->tlsDeferred) {
        conn->tlsWanted = false;
        dropAttempt(conn);
        conn->connState = CONN_NEXT_ADDRESS;
        return again();
    }
    return fail(conn);
}

// CONN_AWAITING_AUTH: one buffered message at a time — notices are skipped, an error report
// ends the attempt, an authentication request is answered.
Outcome awaitAuthentication(PGconn *conn) {
    InputBuffer *in = conn->input;
    pqInputRewind(in);
    char type;
    if (pqGetByte(&type, conn) != 0) return give(POLL_READ);

    if (type != 'R' && type != 'E' && type != 'N') {
        reportNotAnAuthenticationRequest(conn, type);
        return fail(conn);
    }
    int32_t length;
    if (pqGetInt(&length, 4, conn) != 0) return give(POLL_READ);

    if (type == 'R' && (length < 8 || length > kMaxAuthRequestLength)) {
        reportNotAnAuthenticationRequest(conn, type);
        return fail(conn);
    }
    if (type == 'E' && (length < 8 || length > kMaxErrorReportLength)) {
        // An old-style error: a bare NUL-terminated text after the type byte.
        pqInputRewind(in);
        pqInputAdvance(in, 1);
        if (pqGetString(&conn->scratchText, conn) != 0)
            return conn->inputOutOfMemory ? contentsDisagreeWithLength(conn, type) : give(POLL_READ);
        pqInputConsume(in);
        textBufferFormat(&conn->errorText, "%s\n", conn->scratchText.text);
        return fail(conn);
    }
    if (type == 'N' && length < 4) {
        // A length that does not even count itself: nothing after it can be framed.
        reportNotAnAuthenticationRequest(conn, type);
        return fail(conn);
    }

    // The whole message must be buffered before it is parsed.
    int whole = pqInputAwaitMessage(conn, length);
    if (whole < 0) return fail(conn);
    if (whole == 0) return give(POLL_READ);

    if (type == 'N') {
        pqInputSkipMessage(in);
        return again();
    }

    if (type == 'E') {
        if (parseWithinMessage(conn, [conn] { return pqReadReport(conn, true); }) != 0) {
            pqInputRewind(in);
            return contentsDisagreeWithLength(conn, type);
        }
        pqInputSkipMessage(in);
        return authenticationError(conn);
    }

    int32_t code = 0;
    bool invalid = false;
    if (parseWithinMessage(conn, [&] {
            return pqGetInt(&code, 4, conn) != 0 ? -1 : readRequestPayload(conn, code, length, &invalid);
        }) != 0) {
        pqInputRewind(in);
        return contentsDisagreeWithLength(conn, type);
    }
    if (invalid) {
        pqInputRewind(in);
        return fail(conn);
    }

    // Consumed before the answer; the expired-password step reads its payload at the cursor.
    pqInputConsume(in);
    int answered = fe_sendauth(code, conn, conn->hostName.get(), conn->password.get(), &conn->errorText);
    // Whatever the step read, the next message starts where this one ends.
    pqInputSkipMessage(in);
    if (answered != 0) return fail(conn);
    if (pqFlushOutput(conn) != 0) return fail(conn);
    if (code == AUTH_CODE_OK) {
        conn->connState = CONN_AWAITING_READY;
        conn->queryState = QUERY_BUSY;
    }
    return again();
}

// CONN_AWAITING_READY: the parser takes the parameter reports and the backend key; anything
// that makes a result before ready-for-query fails the connection.
Outcome awaitReady(PGconn *conn) {
    if (PQqueryBusy(conn)) return give(POLL_READ);
    PGqueryResult *result = PQnextResult(conn);
    if (result == nullptr && conn->outOfMemoryPending) {
        // A parameter report or the key data was lost with no error result to say so.
        conn->outOfMemoryPending = false;
        pqReportOutOfMemory(&conn->errorText);
        return fail(conn);
    }
    if (result != nullptr) {
        if (PQgetResultStatus(result) != PGRES_FATAL_ERROR)
            textBufferFormat(&conn->errorText, "unexpected message from server during startup\n");
        if (conn->errorText.length == 0 || conn->errorText.text[conn->errorText.length - 1] != '\n')
            (void)textBufferAppendChar(&conn->errorText, '\n');  // best effort: the text stays
        PQfreeResult(result);
        return fail(conn);
    }
    pqReleaseAddresses(conn->addressFamilyHint, conn->addressList);
    conn->addressList = conn->currentAddress = nullptr;
    conn->connState = CONN_READY;
    return give(POLL_DONE);
}

// Receive step of the two waiting states: 0 (*nothingNew when no byte came), or -1 with the
// text in errorText.
[[nodiscard]] int receiveForStep(PGconn *conn, bool *nothingNew) {
    // A copy of the text before the receive (no exceptions here: without memory for it the
    // text counts as empty).
    const char *before = conn->errorText.text != nullptr ? conn->errorText.text : "";
    char *kept = before[0] != '\0' ? strdup(before) : nullptr;
    int received = pqReceive(conn);
    if (received < 0) {
        const char *keptText = kept != nullptr ? kept : "";
        if (conn->gssContext != GSS_C_NO_CONTEXT && keptText[0] != '\0') {
            textBufferFormat(&conn->errorText, "%s", keptText);
        } else if (strcmp(keptText, conn->errorText.text != nullptr ? conn->errorText.text : "") == 0) {
            // The end of the stream while authentication is awaited comes back without a
            // text of its own; say what happened rather than repeat an older text.
            textBufferFormat(&conn->errorText, "%s", pqServerClosedText);
        }
        free(kept);
        return -1;
    }
    free(kept);
    *nothingNew = received == 0;
    return 0;
}

// Options given as separate parameters: defaults for everything, then each given value.
// 0, or -1 with the reason in errorText (connState CONN_BAD_OPTIONS).
[[nodiscard]] int applyParams(PGconn *conn, const char *host, const char *port, const char *options,
                              const char *tty, const char *dbname, const char *user, const char *password) {
    if (pqApplyOptions(conn, "") != 0) return -1;
    struct Given {
        const char *value;
        OwnedText *field;
    };
    const Given given[] = {
        {host, &conn->hostName},   {host, &conn->hostNameCopy},  {port, &conn->portText},
        {options, &conn->serverOptions}, {tty, &conn->ttyName}, {dbname, &conn->databaseName},
        {user, &conn->userName},
    };
    for (const Given &item : given) {
        if (item.value == nullptr || item.value[0] == '\0') continue;
        char *copy = strdup(item.value);
        if (copy == nullptr) goto outOfMemory;
        item.field->reset(copy);
    }
    if (password != nullptr) {
        char *copy = strdup(password);
        if (copy == nullptr) goto outOfMemory;
        conn->password.reset(copy);
    }
    return 0;

outOfMemory:
    pqReportOutOfMemory(&conn->errorText);
    conn->connState = CONN_BAD_OPTIONS;
    return -1;
}

bool optionsFailed(const PGconn *conn) {
    return conn->connState == CONN_FAILED || conn->connState == CONN_BAD_OPTIONS;
}

}  // namespace

// ---- The machine ----

void pqReportConnectFailure(PGconn *conn, int errnum) {
    char buffer[256];
    const char *host = conn->hostAddress != nullptr ? conn->hostAddress.get()
                       : conn->hostName != nullptr  ? conn->hostName.get()
                                                    : "???";
    textBufferFormat(&conn->errorText,
                     "could not connect to server: %s\n"
                     "\tIs the server running on host \"%s\" and accepting\n"
                     "\tTCP/IP connections on port %s?\n",
                     pqSystemErrorText(errnum, buffer, sizeof buffer), host,
                     conn->portText != nullptr ? conn->portText.get() : "");
}

int pqStartConnect(PGconn *conn) {
    if (conn == nullptr) return -1;
    // The mode decides whether TLS may be skipped: a connection never starts with one that
    // is not exactly one of the six names, however it got there.
    if (conn->sslMode != nullptr && !pqIsSslModeName(conn->sslMode.get())) {
        pqReportInvalidSslMode(conn, conn->sslMode.get());
        conn->connState = CONN_BAD_OPTIONS;
        return -1;
    }
    conn->loadBalanceRedirectPending = false;
    pqRefreshClientOs(conn);
    pqRefreshClientOsUser(conn);
    emptyProtocolBuffers(conn);

    int port = kDefaultPort;
    if (conn->portText != nullptr && conn->portText.get()[0] != '\0')
        port = static_cast<int>(optionNumber(conn->portText.get()));
    char service[16];
    snprintf(service, sizeof service, "%d", port);

    const char *hostAddress = conn->hostAddress.get();
    const char *hostName = conn->hostName.get();
    bool numeric = hostAddress != nullptr && hostAddress[0] != '\0';
    const char *host = numeric                                      ? hostAddress
                       : hostName != nullptr && hostName[0] != '\0' ? hostName
                                                                   : "localhost";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    hints.ai_family = conn->preferredFamily == 1 ? AF_INET
                      : conn->preferredFamily == 2 ? AF_INET6
                                                   : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;

    struct addrinfo *addresses = nullptr;
    int rc = pqResolve(host, service, &hints, &addresses);
    if (rc != 0 || addresses == nullptr) {
        textBufferFormat(&conn->errorText, "could not translate host name \"%s\" to address: %s\n",
                         host, gai_strerror(rc != 0 ? rc : EAI_NONAME));
        pqReleaseAddresses(hints.ai_family, addresses);
        pqCloseSocket(conn);
        conn->connState = CONN_FAILED;
        return -1;
    }
    // A restart keeps the TLS decision an earlier attempt reached (a prefer connection that
    // fell back stays plain), except that a mode which requires TLS never inherits a fallback
    // to plain.
    if (sslModeIs(conn, SslMode::Disable)) conn->tlsWanted = false;
    if (sslModeIs(conn, SslMode::Allow)) conn->tlsDeferred = true;
    if (tlsRequired(conn)) {
        conn->tlsWanted = true;
        conn->tlsDeferred = false;
    }
    // A restart after a failed attempt still holds that attempt's list.
    pqReleaseAddresses(conn->addressFamilyHint, conn->addressList);
    // A caller that drives the steps itself gets the same limit on in-exchange pauses.
    setConnectDeadline(conn, connectDeadlineFromNow(conn));
    return pqConnectToAddresses(conn, addresses, hints.ai_family);
}

int pqConnectToAddresses(PGconn *conn, struct addrinfo *addresses, int familyHint) {
    conn->addressList = conn->currentAddress = addresses;
    conn->addressFamilyHint = familyHint;
    conn->passwordNoticeShown = false;
    conn->protocolVersion = kProtocolInUse;
    if (conn->requestedProtocolVersion == 0)
        conn->requestedProtocolVersion = pqStartupVersionDefault;
    conn->connState = CONN_NEXT_ADDRESS;
    if (pqConnectStep(conn) == POLL_WRITE) return 0;
    pqCloseSocket(conn);
    conn->connState = CONN_FAILED;
    return -1;
}

PollResult pqConnectStep(PGconn *conn) {
    if (conn == nullptr) return POLL_FAILED;
    switch (conn->connState) {
    case CONN_READY:
        return POLL_DONE;
    case CONN_FAILED:
        return POLL_FAILED;
    case CONN_AWAITING_AUTH:
    case CONN_AWAITING_READY: {
        bool nothingNew = false;
        if (receiveForStep(conn, &nothingNew) != 0) return failureExit(conn);
        if (nothingNew) return POLL_READ;
        break;
    }
    default:
        if (conn->connState > CONN_NEXT_ADDRESS || conn->connState < 0) {
            textBufferFormat(&conn->errorText,
                             "invalid connection state, probably indicative of memory corruption\n");
            return failureExit(conn);
        }
        break;
    }
    return pqConnectAdvance(conn);
}

PollResult pqConnectAdvance(PGconn *conn) {
    for (;;) {
        Outcome outcome = give(POLL_FAILED);
        switch (conn->connState) {
        case CONN_NEXT_ADDRESS:
            outcome = tryNextAddress(conn);
            break;
        case CONN_CONNECTING:
            outcome = finishConnect(conn);
            break;
        case CONN_CONNECTED:
            outcome = sendFirstPacket(conn);
            break;
        case CONN_LB_NEGOTIATION: {
            PollResult answer = pqReadLoadBalanceAnswer(conn);
            outcome = answer == POLL_FAILED ? fail(conn) : give(answer);
            break;
        }
        case CONN_TLS_NEGOTIATION:
            outcome = negotiateTls(conn);
            break;
        case CONN_AWAITING_AUTH:
            outcome = awaitAuthentication(conn);
            break;
        case CONN_AWAITING_READY:
            outcome = awaitReady(conn);
            break;
        default:
            textBufferFormat(&conn->errorText,
                             "invalid connection state %c, probably indicative of memory "
                             "corruption\n",
                             conn->connState);
            outcome = fail(conn);
            break;
        }
        if (outcome.next == Next::Return) return outcome.result;
    }
}

int pqWaitConnect(PGconn *conn) {
    if (conn == nullptr || conn->connState == CONN_FAILED) return -1;
    time_t deadline = connectDeadlineFromNow(conn);
    setConnectDeadline(conn, deadline);

    PollResult next = POLL_WRITE;
    for (;;) {
        switch (next) {
        case POLL_READ:
            if (pqWaitSocketUntil(1, 0, conn, deadline) < 0) goto failed;
            break;
        case POLL_WRITE:
            if (pqWaitSocketUntil(0, 1, conn, deadline) < 0) goto failed;
            break;
        case POLL_DONE:
            return 0;
        default:
            goto failed;
        }
        next = pqConnectStep(conn);
    }

failed:
    conn->connState = CONN_FAILED;
    return -1;
}

// ---- Entry points ----

PQ_EXPORT PollResult PQconnectStep(PGconn *conn) {
    return conn != nullptr ? pqConnectStep(conn) : POLL_FAILED;
}

// pqWaitConnect in slices: the deadline is the one the start set, so the slices together
// wait no longer than one blocking wait would.
PQ_EXPORT PollResult PQconnectWait(PGconn *conn, PollResult next, int milliseconds) {
    if (conn == nullptr) return POLL_FAILED;
    using Clock = std::chrono::steady_clock;
    Clock::time_point sliceEnd = Clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
    for (;;) {
        if (next == POLL_DONE) return POLL_DONE;
        if ((next != POLL_READ && next != POLL_WRITE) || conn->connState == CONN_FAILED) {
            conn->connState = CONN_FAILED;
            return POLL_FAILED;
        }
        int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(sliceEnd - Clock::now()).count();
        if (left < 0) left = 0;
        bool deadlineFirst = false;
        if (conn->connectDeadline != 0) {
            time_t now = time(nullptr);
            if (now >= conn->connectDeadline) {
                pqSetTimeoutExpired(conn);
                conn->connState = CONN_FAILED;
                return POLL_FAILED;
            }
            int64_t untilDeadline = int64_t(conn->connectDeadline - now) * 1000;
            if (untilDeadline < left) {
                left = untilDeadline;
                deadlineFirst = true;
            }
        }
        int ready = pqCheckSocketFor(conn, next == POLL_READ, next == POLL_WRITE, static_cast<int>(left));
        if (ready < 0) {
            conn->connState = CONN_FAILED;
            return POLL_FAILED;
        }
        if (ready == 0) {
            if (deadlineFirst) continue;  // the deadline is looked at again above
            return next;
        }
        next = pqConnectStep(conn);
    }
}

PQ_EXPORT PGconn *PQopenLabeledAsync(const char *conninfo, const char *clientType,
                                     const char *clientVersion, const char *clientLabel) {
    PGconn *conn = pqNewConnection();
    if (conn == nullptr) return nullptr;
    if (pqApplyOptions(conn, conninfo) != 0 || pqCompleteOptions(conn) != 0) return conn;
    PQsetClientType(conn, clientType);
    PQsetClientVersion(conn, clientVersion);
    // A label that cannot be stored fails the open: the session must not start unlabelled
    // when the caller named it.
    if (clientLabel != nullptr && clientLabel[0] != '\0' && !PQsetClientLabel(conn, clientLabel)) {
        pqReportOutOfMemory(&conn->errorText);
        conn->connState = CONN_BAD_OPTIONS;
        return conn;
    }
    if (pqStartConnect(conn) != 0 && conn->connState != CONN_BAD_OPTIONS) conn->connState = CONN_FAILED;
    return conn;
}

PQ_EXPORT PGconn *PQopenAsync(const char *conninfo) {
    return PQopenLabeledAsync(conninfo, nullptr, nullptr, nullptr);
}

PQ_EXPORT PGconn *PQopenLabeled(const char *conninfo, const char *clientType,
                                const char *clientVersion, const char *clientLabel) {
    PGconn *conn = PQopenLabeledAsync(conninfo, clientType, clientVersion, clientLabel);
    // The outcome is the connection's state, which the caller reads.
    if (conn != nullptr && !optionsFailed(conn)) (void)pqWaitConnect(conn);
    return conn;
}

PQ_EXPORT PGconn *PQopen(const char *conninfo) {
    return PQopenLabeled(conninfo, nullptr, nullptr, nullptr);
}

PQ_EXPORT PGconn *PQopenFromParams(const char *host, const char *port, const char *options,
                                   const char *tty, const char *dbname, const char *user,
                                   const char *password, const char *clientType,
                                   const char *clientVersion) {
    PGconn *conn = pqNewConnection();
    if (conn == nullptr) return nullptr;
    if (applyParams(conn, host, port, options, tty, dbname, user, password) != 0 ||
        pqCompleteOptions(conn) != 0)
        return conn;
    PQsetClientType(conn, clientType);
    PQsetClientVersion(conn, clientVersion);
    // The outcome is the connection's state, which the caller reads.
    if (pqStartConnect(conn) == 0) (void)pqWaitConnect(conn);
    return conn;
}

PQ_EXPORT PGconn *PQprepareFromParams(const char *host, const char *port, const char *options,
                                      const char *tty, const char *dbname, const char *user,
                                      const char *password, const char *sslmode) {
    PGconn *conn = pqNewConnection();
    if (conn == nullptr) return nullptr;
    if (applyParams(conn, host, port, options, tty, dbname, user, password) != 0) return conn;
    if (sslmode != nullptr && PQsetSslMode(conn, sslmode) != 0) {
        conn->connState = CONN_BAD_OPTIONS;
        return conn;
    }
    // A failure leaves CONN_BAD_OPTIONS and its text: PQcompleteOpen then refuses to connect.
    (void)pqCompleteOptions(conn);
    return conn;
}

PQ_EXPORT int PQcompleteOpen(PGconn *conn) {
    // Options that failed to apply or complete are never connected with.
    if (conn == nullptr || conn->connState == CONN_BAD_OPTIONS) return 0;
    if (pqStartConnect(conn) != 0) return 0;
    return pqWaitConnect(conn) == 0 ? 1 : 0;
}

PQ_EXPORT void PQreconnect(PGconn *conn) {
    if (conn == nullptr) return;
    pqCloseConnection(conn);
    // The outcome is the connection's state, which the caller reads.
    if (pqStartConnect(conn) == 0) (void)pqWaitConnect(conn);
}

PQ_EXPORT int PQreconnectAsync(PGconn *conn) {
    if (conn == nullptr) return 0;
    pqCloseConnection(conn);
    return pqStartConnect(conn) == 0 ? 1 : 0;
}
