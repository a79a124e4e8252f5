// The connection object: creation with its defaults, close (which keeps the options so that a
// reconnect can reuse them), free, the accessors and setters of the public interface, the
// default notice handlers and the process-wide lock hook.
#include "connect/connection.h"
#include "connect/options.h"

#include <gssapi/gssapi.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/conn.h"
#include "core/sys_helpers.h"
#include "core/notices.h"
#include "exec/pipeline.h"
#include "core/result.h"
#include "protocol/client_messages.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"
#include "io/socket_io.h"

namespace {

constexpr int kBufferSize = 16384;
constexpr int kDefaultBufferByteLimit = 131072;
constexpr size_t kClientTextLimit = 255;

// Replaces field with a copy of at most limit characters of text: 0, or -1 when text is
// NULL or the copy cannot be made, and the field is left as it was.
[[nodiscard]] int replaceString(OwnedText &field, const char *text, size_t limit = SIZE_MAX) {
    if (text == nullptr) return -1;
    char *copy = strndup(text, limit);
    if (copy == nullptr) return -1;
    field.reset(copy);
    return 0;
}

// The setters that return nothing: a NULL text or a copy that cannot be made keeps the old
// value, and the caller has no way to hear of it.
void replaceOrKeep(OwnedText &field, const char *text, size_t limit = SIZE_MAX) {
    (void)replaceString(field, text, limit);
}

// Reads one decimal int the way "%d" does (leading blanks, an optional sign): 0, or -1 when
// there are no digits or the number does not fit an int. A number too large for an int must
// not wrap around into an accepted version ("4294967299.6" is not 3.6).
[[nodiscard]] int parseVersionNumber(const char **text, int *number) {
    char *end;
    errno = 0;
    long value = strtol(*text, &end, 10);
    if (end == *text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return -1;
    *number = static_cast<int>(value);
    *text = end;
    return 0;
}

// "%d.%d": 0 when both numbers are read (anything after the second is ignored), else -1.
[[nodiscard]] int parseVersionNumbers(const char *text, int *major, int *minor) {
    if (parseVersionNumber(&text, major) != 0 || *text != '.') return -1;
    ++text;
    return parseVersionNumber(&text, minor);
}

void releaseGssState(PGconn *conn) {
    OM_uint32 minor;
    if (conn->gssContext != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &conn->gssContext, GSS_C_NO_BUFFER);
    if (conn->gssTargetName != GSS_C_NO_NAME) gss_release_name(&minor, &conn->gssTargetName);
    // The input token is the library's own heap copy.
    if (conn->gssInput.length != 0) {
        free(conn->gssInput.value);
        conn->gssInput.value = nullptr;
        conn->gssInput.length = 0;
    }
}

}  // namespace

// ---- Default notice handlers ----

void pqDefaultNoticeReceiver(void *, const PGqueryResult *result) {
    if (result == nullptr || result->noticeHandlers.printer == nullptr) return;
    result->noticeHandlers.printer(result->noticeHandlers.printerArg,
                                   result->errorText != nullptr ? result->errorText : "");
}

void pqDefaultNoticePrinter(void *, const char *message) {
    if (message != nullptr) fputs(message, stderr);
}

// ---- Lifecycle ----

PGconn *pqNewConnection(void) {
    // Value-initialised: every field not set below starts zero, false or NULL.
    PGconn *conn = new (std::nothrow) PGconn();
    if (conn == nullptr) return nullptr;
    conn->noticeHandlers.receiver = pqDefaultNoticeReceiver;
    conn->noticeHandlers.printer = pqDefaultNoticePrinter;
    conn->connState = CONN_FAILED;
    conn->queryState = QUERY_IDLE;
    conn->errorVerbosity = 1;
    conn->socketFd = -1;
    conn->tlsWanted = true;
    // No batches until a call asks for them; a limit of 0 would cut a batch after every row.
    conn->resultRowLimit = -1;
    conn->bufferByteLimit = kDefaultBufferByteLimit;
    conn->input = pqNewInputBuffer(kBufferSize);
    conn->sendBuffer = static_cast<char *>(malloc(kBufferSize));
    textBufferInit(&conn->errorText);
    textBufferInit(&conn->scratchText);
    if (conn->input == nullptr || conn->sendBuffer == nullptr ||
        conn->errorText.text == nullptr || conn->scratchText.text == nullptr) {
        pqFreeInputBuffer(conn->input);
        free(conn->sendBuffer);
        textBufferRelease(&conn->errorText);
        textBufferRelease(&conn->scratchText);
        delete conn;
        return nullptr;
    }
    conn->sendCapacity = kBufferSize;
    return conn;
}

void pqCloseConnection(PGconn *conn) {
    if (conn == nullptr) return;
    if (conn->socketFd >= 0 && conn->connState == CONN_READY) {
        // Terminate: 'X' with an empty body. Sent without waiting, so that a server that
        // stopped reading cannot hold the close up; errors are of no interest here.
        conn->nonBlocking = true;
        if (pqPutTerminateMessage(conn) == 0 && pqSendWholeChunks(conn, pqSendChunkSize) == 0)
            (void)pqFlushOutput(conn);
    }
    conn->nonBlocking = false;
    if (conn->socketFd >= 0) pqCloseSocket(conn);
    conn->connState = CONN_FAILED;
    conn->queryState = QUERY_IDLE;
    pqClearCurrentResult(conn);
    conn->pendingRow = nullptr;
    pqDropPipeline(conn);
    releaseGssState(conn);
    pqInputReset(conn->input);
    conn->closeSocketPending = false;
    conn->sendPending = conn->sendLengthOffset = conn->sendMessageEnd = 0;
    conn->sendMessageType = 0;
}

void pqFreeConnection(PGconn *conn) {
    if (conn == nullptr) return;
    pqClearCurrentResult(conn);
    pqCloseSocket(conn);
    releaseGssState(conn);

    pqFreeNotificationQueue(conn);
    pqFreeServerParameters(conn);
    pqReleaseAddresses(conn->addressFamilyHint, conn->addressList);
    conn->addressList = conn->currentAddress = nullptr;
    pqFreeInputBuffer(conn->input);
    conn->input = nullptr;
    // A password message that did not go out whole may still be in the output buffer.
    if (conn->sendBuffer != nullptr) OPENSSL_cleanse(conn->sendBuffer, size_t(conn->sendCapacity));
    free(conn->sendBuffer);
    textBufferRelease(&conn->errorText);
    textBufferRelease(&conn->scratchText);
    pqFreeRowBlocks(conn);
    pqDropPipeline(conn);
    // The texts go with their owners (the secret ones wiped).
    delete conn;
}

PQ_EXPORT void PQdisconnect(PGconn *conn) {
    if (conn == nullptr) return;
    pqCloseConnection(conn);
    pqFreeConnection(conn);
}

// ---- Accessors ----

PQ_EXPORT char *PQdatabaseName(const PGconn *conn) {
    return conn ? conn->databaseName.get() : nullptr;
}
PQ_EXPORT char *PQuserName(const PGconn *conn) { return conn ? conn->userName.get() : nullptr; }
PQ_EXPORT char *PQpasswordOf(const PGconn *conn) { return conn ? conn->password.get() : nullptr; }
PQ_EXPORT char *PQportOf(const PGconn *conn) { return conn ? conn->portText.get() : nullptr; }
PQ_EXPORT char *PQttyOf(const PGconn *conn) { return conn ? conn->ttyName.get() : nullptr; }
PQ_EXPORT char *PQserverOptionsOf(const PGconn *conn) {
    return conn ? conn->serverOptions.get() : nullptr;
}

PQ_EXPORT char *PQhostOf(const PGconn *conn) {
    if (conn == nullptr) return nullptr;
    return conn->hostName != nullptr ? conn->hostName.get() : conn->socketPath.get();
}

PQ_EXPORT ConnState PQconnectionState(const PGconn *conn) {
    return conn ? static_cast<ConnState>(conn->connState) : CONN_FAILED;
}

PQ_EXPORT int PQtransactionState(const PGconn *conn) {
    if (conn == nullptr || conn->connState != CONN_READY) return 4;
    if (conn->queryState != QUERY_IDLE) return 1;
    return conn->transactionState;
}

PQ_EXPORT char *PQserverParameter(const PGconn *conn, const char *name) {
    if (conn == nullptr || name == nullptr) return nullptr;
    return pqLookupServerParameter(conn, name);
}

PQ_EXPORT int PQprotocolMajor(const PGconn *conn) {
    if (conn == nullptr || conn->connState == CONN_FAILED) return 0;
    return static_cast<int>(conn->protocolVersion >> 16);
}

PQ_EXPORT int PQserverVersionNumber(const PGconn *conn) {
    if (conn == nullptr || conn->connState == CONN_FAILED) return 0;
    return conn->serverVersion;
}

PQ_EXPORT char *PQerrorText(const PGconn *conn) {
    if (conn == nullptr) return const_cast<char *>("connection pointer is NULL\n");
    return conn->errorText.text;
}

PQ_EXPORT int PQisAuthenticationFailure(const PGconn *conn) {
    char *text = strdup(PQerrorText(conn));
    if (text == nullptr) return 0;
    for (char *p = text; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    int failure = strstr(text, "fatal") != nullptr && strstr(text, "authentication") != nullptr &&
                  strstr(text, "failed") != nullptr;
    free(text);
    return failure;
}

PQ_EXPORT int PQsocketOf(const PGconn *conn) { return conn ? conn->socketFd : -1; }

PQ_EXPORT int PQserverPid(const PGconn *conn) {
    return conn != nullptr && conn->connState == CONN_READY ? conn->serverPid : 0;
}

PQ_EXPORT int PQinBulkLoad(const PGconn *conn) {
    return conn != nullptr && conn->pendingQueryKind == KIND_BULK_LOAD ? 1 : 0;
}

// ---- Settings ----

PQ_EXPORT void PQdisableCopyLocal(PGconn *conn, int flag) {
    if (conn) conn->copyLocalDisabled = flag != 0;
}

PQ_EXPORT void PQsetLoadBalance(PGconn *conn, int flag) {
    if (conn) conn->loadBalanceWanted = flag;
}

PQ_EXPORT int PQloadBalanceWanted(const PGconn *conn) { return conn ? conn->loadBalanceWanted : 0; }
PQ_EXPORT int PQloadBalanceState(const PGconn *conn) { return conn ? conn->loadBalanceState : 0; }
PQ_EXPORT int PQbufferingMode(const PGconn *conn) { return conn ? conn->bufferingMode : 0; }

PQ_EXPORT void PQsetBufferingMode(PGconn *conn, int mode) {
    if (conn) conn->bufferingMode = mode;
}

PQ_EXPORT int PQbufferByteLimit(const PGconn *conn) { return conn ? conn->bufferByteLimit : 0; }

PQ_EXPORT void PQsetBufferByteLimit(PGconn *conn, int bytes) {
    if (conn == nullptr) return;
    // 0 switches the byte limit off; anything below the minimum batch size is raised to it.
    conn->bufferByteLimit =
        bytes != 0 && bytes < kDefaultBufferByteLimit ? kDefaultBufferByteLimit : bytes;
}

PQ_EXPORT void PQsetClientType(PGconn *conn, const char *clientType) {
    if (conn) replaceOrKeep(conn->clientType, clientType, kClientTextLimit);
}

PQ_EXPORT void PQsetClientVersion(PGconn *conn, const char *clientVersion) {
    if (conn) replaceOrKeep(conn->clientVersion, clientVersion, kClientTextLimit);
}

PQ_EXPORT char *PQclientLabel(const PGconn *conn) {
    return conn ? conn->clientLabel.get() : nullptr;
}

PQ_EXPORT int PQsetClientLabel(PGconn *conn, const char *clientLabel) {
    if (conn == nullptr) return 0;
    return replaceString(conn->clientLabel, clientLabel, kClientTextLimit) == 0 ? 1 : 0;
}

PQ_EXPORT char *PQsslModeOf(const PGconn *conn) { return conn ? conn->sslMode.get() : nullptr; }

PQ_EXPORT int PQsetSslMode(PGconn *conn, const char *sslmode) {
    if (conn == nullptr) return -1;
    // Anything but the six names is refused: a near miss such as "REQUIRE" or "verify_full"
    // would otherwise leave TLS optional or skip the host-name check.
    if (!pqIsSslModeName(sslmode)) {
        pqReportInvalidSslMode(conn, sslmode);
        return -1;
    }
    if (replaceString(conn->sslMode, sslmode) != 0) {
        pqReportOutOfMemory(&conn->errorText);
        return -1;
    }
    return 0;
}

PQ_EXPORT void PQsetRootCertFile(PGconn *conn, const char *path) {
    if (conn) replaceOrKeep(conn->rootCertFile, path);
}

PQ_EXPORT void PQsetClientCertFile(PGconn *conn, const char *path) {
    if (conn) replaceOrKeep(conn->clientCertFile, path);
}

PQ_EXPORT void PQsetClientKeyFile(PGconn *conn, const char *path) {
    if (conn) replaceOrKeep(conn->clientKeyFile, path);
}

PQ_EXPORT char *PQkerberosServiceName(const PGconn *conn) {
    return conn ? conn->kerberosServiceName.get() : nullptr;
}

PQ_EXPORT void PQsetKerberosServiceName(PGconn *conn, const char *name) {
    if (conn) replaceOrKeep(conn->kerberosServiceName, name);
}

PQ_EXPORT char *PQkerberosHostName(const PGconn *conn) {
    return conn ? conn->kerberosHostName.get() : nullptr;
}

PQ_EXPORT void PQsetKerberosHostName(PGconn *conn, const char *name) {
    if (conn) replaceOrKeep(conn->kerberosHostName, name);
}

PQ_EXPORT void PQsetProtocolVersion(PGconn *conn, const char *version) {
    if (conn == nullptr || version == nullptr) return;
    int major, minor;
    // Only 3.4, 3.5 and 3.6 can be asked for; anything else asks for 3.5.
    unsigned int requested = 0x30005;
    if (parseVersionNumbers(version, &major, &minor) == 0) {
        unsigned int value = (static_cast<unsigned int>(major) << 16) | static_cast<unsigned int>(minor);
        if (value > 0x30003 && value < 0x30007) requested = value;
    }
    conn->requestedProtocolVersion = requested;
}

PQ_EXPORT void PQsetPreferredFamily(PGconn *conn, const char *family) {
    if (conn != nullptr && family != nullptr) conn->preferredFamily = pqParseAddressFamily(family);
}

PQ_EXPORT int PQsetErrorDetail(PGconn *conn, int level) {
    if (conn == nullptr) return 1;
    int previous = conn->errorVerbosity;
    conn->errorVerbosity = level;
    return previous;
}

// ---- Trace, notices and row callbacks ----

PQ_EXPORT void PQstopTrace(PGconn *conn) {
    if (conn == nullptr || conn->traceStream == nullptr) return;
    fflush(conn->traceStream);
    conn->traceStream = nullptr;
}

PQ_EXPORT void PQstartTrace(PGconn *conn, FILE *stream) {
    if (conn == nullptr) return;
    PQstopTrace(conn);
    conn->traceStream = stream;
}

PQ_EXPORT PQnoticeReceiver PQreplaceNoticeReceiver(PGconn *conn, PQnoticeReceiver receiver,
                                                   void *arg) {
    if (conn == nullptr) return nullptr;
    PQnoticeReceiver previous = conn->noticeHandlers.receiver;
    if (receiver != nullptr) {
        conn->noticeHandlers.receiver = receiver;
        conn->noticeHandlers.receiverArg = arg;
    }
    return previous;
}

PQ_EXPORT PQnoticePrinter PQreplaceNoticePrinter(PGconn *conn, PQnoticePrinter printer,
                                                 void *arg) {
    if (conn == nullptr) return nullptr;
    PQnoticePrinter previous = conn->noticeHandlers.printer;
    if (printer != nullptr) {
        conn->noticeHandlers.printer = printer;
        conn->noticeHandlers.printerArg = arg;
    }
    return previous;
}

PQ_EXPORT PQrowCallback PQsetRowCallback(PGconn *conn, PQrowCallback callback, void *arg) {
    if (conn == nullptr) return nullptr;
    PQrowCallback previous = conn->rowCallback;
    conn->rowCallback = callback;
    conn->rowCallbackArg = callback != nullptr ? arg : nullptr;
    return previous;
}
