// The COPY data calls. Data goes out as CopyData messages ('d') that pile up in the output
// buffer and leave in whole 8192-byte chunks once 64 KiB is pending, so a long stream of
// small pieces costs no flush per piece and the buffer stays small; CopyDone ('c') or
// CopyFail ('f', the reason with its NUL) ends the stream, followed by Sync ('S') when an
// extended-query command started the COPY. A bulk load nobody serves is refused with a
// CopyFail too. COPY data sent by the server is taken from the input by the readers of
// protocol/copy_messages.cpp; the calls here wait for it.
#include "exec/copy.h"

#include <unistd.h>

#include <cstring>

#include "core/conn.h"
#include "exec/commands.h"
#include "core/notices.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/client_messages.h"
#include "protocol/message_buffer.h"
#include "io/socket_io.h"

namespace {

void reportNoCopy(PGconn *conn) {
    textBufferFormat(&conn->errorText, "no COPY in progress\n");
}

// PQsendCopyData reads input after at most this many bytes of data.
constexpr int64_t kInputCheckInterval = 65536;
// COPY data waits in the output buffer until this much is pending, then leaves in whole
// 8192-byte chunks: a stream of short lines then costs one send per 64 KiB, not per 8 KiB.
constexpr int kCopySendThreshold = 65536;

// CopyDone, or CopyFail with the reason, and the Sync an extended-query command needs; whole
// chunks of the COPY data still pending leave after each of them. 0, or -1 on failure.
[[nodiscard]] int putCopyEnd(PGconn *conn, const char *reason)
{
    int rc = reason == nullptr ? pqPutCopyDoneMessage(conn) : pqPutCopyFailMessage(conn, reason);
    if (rc != 0 || pqSendWholeChunks(conn, pqSendChunkSize) != 0)
        return -1;
    if (conn->pendingQueryKind != KIND_SIMPLE &&
        (pqPutSyncMessage(conn) != 0 || pqSendWholeChunks(conn, pqSendChunkSize) != 0))
        return -1;
    return 0;
}

// A bulk load runs from the server's VerifyLoadFiles request to its ready-for-query; a
// bulk-load message handed over also counts when it came without that request.
bool inBulkLoad(const PGconn *conn)
{
    return conn->queryState == QUERY_COPY_MESSAGE ||
           (conn->pendingQueryKind == KIND_BULK_LOAD &&
            (conn->queryState == QUERY_BUSY || conn->queryState == QUERY_READY));
}

}  // namespace

int pqRefuseBulkLoad(PGconn *conn, const char *reason)
{
    if (!inBulkLoad(conn)) {
        textBufferFormat(&conn->errorText, "no COPY LOCAL in progress\n");
        return -1;
    }
    if (!conn->bulkLoadRefused) {
        if (pqPutCopyFailMessage(conn, reason) != 0 ||
            pqSendWholeChunks(conn, pqSendChunkSize) != 0) {
            // The server would wait for the client for ever: the connection cannot go on.
            pqTransportClose(conn);
            if (conn->socketFd >= 0)
                close(conn->socketFd);
            conn->socketFd = -1;
            conn->connState = CONN_FAILED;
            conn->queryState = QUERY_IDLE;
            return -1;
        }
        conn->bulkLoadRefused = true;
    }
    // The message handed over, and whatever the server still sends of the load, is passed
    // over by the dispatcher from here on.
    PGqueryResult *current = conn->currentResult.get();
    if (current != nullptr && current->status == PGRES_COPY_MESSAGE)
        pqClearCurrentResult(conn);
    conn->queryState = QUERY_BUSY;
    textBufferReset(&conn->errorText);
    return pqFlushOutput(conn) >= 0 ? 0 : -1;
}

bool pqBulkLoadAwaitsClient(const PGconn *conn)
{
    if (conn->bulkLoadRefused)
        return false;
    // A message handed over (read or not), or one the driver found malformed and skipped,
    // which leaves the exchange ready without a result.
    return conn->queryState == QUERY_COPY_MESSAGE ||
           (conn->queryState == QUERY_READY && conn->pendingQueryKind == KIND_BULK_LOAD &&
            conn->currentResult == nullptr);
}

PQ_EXPORT int PQrefuseBulkLoad(PGconn *conn, const char *reason)
{
    if (conn == nullptr)
        return -1;
    // The public call answers 1 when the refusal was sent.
    return pqRefuseBulkLoad(conn, reason != nullptr ? reason : kBulkLoadRefused) == 0 ? 1 : -1;
}

PQ_EXPORT int PQsendCopyData(PGconn *conn, const char *data, int length)
{
    if (conn == nullptr)
        return -1;
    if (conn->queryState != QUERY_COPY_IN) {
        reportNoCopy(conn);
        return -1;
    }
    // An error the server sent meanwhile becomes the current result and ends the COPY state.
    // Looking for one costs a system call, so it is done once per kInputCheckInterval bytes
    // of data, and whenever this call has to flush anyway; an error is thus seen at most that
    // much data later. A server blocked on its own output cannot stall the stream meanwhile:
    // a send that has to wait reads what the server sent.
    int64_t queued = length > 0 ? length : 0;
    // Without room for the message the buffer grows; once 64 KiB waits in it already, what
    // waits goes out first.
    bool noRoom = int64_t(conn->sendCapacity) - conn->sendPending - 5 < queued;
    bool mustFlush = noRoom && conn->sendPending >= kCopySendThreshold;
    if (mustFlush || length <= 0 ||
        conn->copyBytesSinceInputCheck + queued >= kInputCheckInterval) {
        conn->copyBytesSinceInputCheck = 0;
        if (!PQreadInput(conn))
            return -1;
        pqHandleInput(conn);
    }
    if (length <= 0)
        return 1;
    if (data == nullptr) {
        textBufferFormat(&conn->errorText, "COPY data is a null pointer\n");
        return -1;
    }
    conn->copyBytesSinceInputCheck += queued;
    if (noRoom) {
        if (mustFlush && pqFlushOutput(conn) < 0)
            return -1;
        if (int64_t(conn->sendPending) + length + 5 > INT32_MAX) {
            // Beyond what a buffer size can say: as for any other growth that fails.
            pqReportOutputBufferMemory(conn);
            return conn->nonBlocking ? 0 : -1;
        }
        if (pqReserveSendSpace(conn->sendPending + length + 5, conn) != 0)
            return conn->nonBlocking ? 0 : -1;
    }
    if (pqPutCopyDataMessage(conn, data, static_cast<uint64_t>(length)) != 0 ||
        pqSendWholeChunks(conn, kCopySendThreshold) != 0)
        return -1;
    return 1;
}

PQ_EXPORT int PQfinishCopy(PGconn *conn, const char *reason)
{
    if (conn == nullptr)
        return -1;
    if (conn->queryState != QUERY_COPY_IN) {
        reportNoCopy(conn);
        return -1;
    }
    if (putCopyEnd(conn, reason) != 0)
        return -1;
    conn->queryState = QUERY_BUSY;
    textBufferReset(&conn->errorText);
    return pqFlushOutput(conn) >= 0 ? 1 : -1;
}

int pqFinishCopyExchange(PGconn *conn, PGqueryResult **out)
{
    *out = nullptr;
    if (conn->queryState != QUERY_COPY_IN && conn->queryState != QUERY_COPY_OUT) {
        reportNoCopy(conn);
        return 1;
    }
    if (conn->queryState == QUERY_COPY_IN && putCopyEnd(conn, nullptr) != 0)
        return 1;
    // In blocking mode a failed flush shows in the wait for the result below.
    if (pqFlushOutput(conn) != 0 && conn->nonBlocking)
        return 1;
    conn->queryState = QUERY_BUSY;
    textBufferReset(&conn->errorText);
    if (conn->nonBlocking && PQqueryBusy(conn))
        return 1;

    PGqueryResult *res = PQnextResult(conn);
    if (res != nullptr && (res->status == PGRES_TUPLES_OK || res->status == PGRES_PARTIAL_RESULT ||
                           res->status == PGRES_COMMAND_OK)) {
        *out = res;
        return 0;
    }
    TextBuffer &text = conn->errorText;
    if (text.length > 0) {
        // The notice adds its own newline.
        bool newline = text.text[text.length - 1] == '\n';
        if (newline)
            text.text[text.length - 1] = '\0';
        pqEmitLocalNotice(&conn->noticeHandlers, "%s", text.text);
        if (newline)
            text.text[text.length - 1] = '\n';
    }
    PQfreeResult(res);
    return 1;
}

PQ_EXPORT int PQcopyDone(PGconn *conn, PGqueryResult **result)
{
    if (conn == nullptr)
        return 0;  // and the out pointer is left as it is
    PGqueryResult *ignored;
    if (result == nullptr)
        result = &ignored;
    else
        *result = nullptr;
    int rc = pqFinishCopyExchange(conn, result);
    if (result == &ignored && ignored != nullptr)
        PQfreeResult(ignored);
    return rc;
}

PQ_EXPORT int PQputBytes(PGconn *conn, const char *data, int length)
{
    return PQsendCopyData(conn, data, length) > 0 ? 0 : -1;
}

PQ_EXPORT int PQputText(PGconn *conn, const char *text)
{
    if (text == nullptr)
        return -1;
    return PQputBytes(conn, text, static_cast<int>(strlen(text)));
}

int pqReadCopyData(PGconn *conn, char **out, int async)
{
    for (;;) {
        int n = pqTakeCopyData(conn, out);
        pqCloseLostConnection(conn);
        if (n != 0 || async)
            return n;
        if (pqWaitSocket(1, 0, conn) != 0 || pqReceive(conn) < 0)
            return -2;
    }
}

int pqReadCopyLine(PGconn *conn, char *buffer, int size)
{
    if (conn->socketFd < 0 || conn->queryState != QUERY_COPY_OUT || conn->copyFormat != 0) {
        textBufferFormat(&conn->errorText, "PQgetline: not doing text COPY OUT\n");
        buffer[0] = '\0';
        return -1;
    }
    for (;;) {
        int n = pqReadCopyLinePartial(conn, buffer, size - 1);
        pqCloseLostConnection(conn);
        if (n == 0) {
            if (pqWaitSocket(1, 0, conn) != 0 || pqReceive(conn) < 0) {
                buffer[0] = '\0';
                return -1;
            }
            continue;
        }
        if (n < 0) {
            // The COPY data ended: the caller sees the end-of-data line.
            strcpy(buffer, "\\.");
            return 0;
        }
        if (buffer[n - 1] == '\n') {
            buffer[n - 1] = '\0';
            return 0;
        }
        buffer[n] = '\0';
        return 1;
    }
}

PQ_EXPORT int PQreceiveCopyData(PGconn *conn, char **buffer, int async)
{
    if (buffer != nullptr)
        *buffer = nullptr;
    if (conn == nullptr)
        return -2;
    if (conn->queryState != QUERY_COPY_OUT) {
        reportNoCopy(conn);
        return -2;
    }
    if (buffer == nullptr)
        return -2;
    return pqReadCopyData(conn, buffer, async);
}

PQ_EXPORT int PQgetline(PGconn *conn, char *buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return -1;
    buffer[0] = '\0';
    if (size <= 2 || conn == nullptr)
        return -1;
    return pqReadCopyLine(conn, buffer, size);
}

PQ_EXPORT int PQgetlinePartial(PGconn *conn, char *buffer, int size)
{
    if (conn == nullptr || buffer == nullptr || size < 0)
        return -1;
    int n = pqReadCopyLinePartial(conn, buffer, size);
    pqCloseLostConnection(conn);
    return n;
}
