// Handing out what the server answers: reading input, the busy test, the next-result loop that
// waits on the socket and runs the dispatcher, and the begin and collect steps shared by every
// synchronous call. Also the notification queue and the release of memory the library handed
// out.
#include <cstdlib>

#include "core/conn.h"
#include "exec/commands.h"
#include "exec/copy.h"
#include "exec/copy_local.h"
#include "exec/pipeline.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/socket_io.h"

// Sends whatever output is still pending, waiting for the socket in non-blocking mode.
// 0, or -1 on failure.
int pqFlushCompletely(PGconn *conn)
{
    int rc;
    while ((rc = pqFlushOutput(conn)) == 1) {
        if (pqWaitSocket(0, 1, conn) != 0)
            return -1;
    }
    return rc;
}

void pqCloseLostConnection(PGconn *conn)
{
    if (!conn->closeSocketPending)
        return;
    conn->closeSocketPending = false;
    pqCloseSocket(conn);
}

void pqHandleInput(PGconn *conn)
{
    pqDispatchMessages(conn);
    pqCloseLostConnection(conn);
}

// More input for a busy exchange: bytes already waiting are read without a poll; otherwise
// waits until the socket is readable. 0, or -1 on failure.
int pqReceiveMore(PGconn *conn)
{
    for (;;) {
        int rc = pqReceive(conn);
        if (rc != 0)
            return rc > 0 ? 0 : -1;
        if (pqWaitSocket(1, 0, conn) != 0)
            return -1;
        rc = pqReceive(conn);
        if (rc != 0)
            return rc > 0 ? 0 : -1;
        // Readable without bytes for us (a TLS record still incomplete): wait again.
    }
}

namespace {

ExecStatusType copyStatusOf(int queryState)
{
    switch (queryState) {
    case QUERY_COPY_MESSAGE:
        return PGRES_COPY_MESSAGE;
    case QUERY_COPY_IN:
        return PGRES_COPY_IN;
    default:
        return PGRES_COPY_OUT;
    }
}

}  // namespace

PQ_EXPORT int PQreadInput(PGconn *conn)
{
    if (conn == nullptr)
        return 0;
    if (conn->nonBlocking && pqFlushOutput(conn) < 0)
        return 0;
    return pqReceive(conn) >= 0 ? 1 : 0;
}

PQ_EXPORT int PQqueryBusy(PGconn *conn)
{
    if (conn == nullptr)
        return 0;
    pqHandleInput(conn);
    return conn->queryState == QUERY_BUSY ? 1 : 0;
}

PQ_EXPORT PGqueryResult *PQnextResult(PGconn *conn)
{
    if (conn == nullptr)
        return nullptr;
    // In pipeline mode results belong to the queued executions, in their order.
    if (conn->pipelineQueue != nullptr)
        return PQpipelineResult(conn);
    pqHandleInput(conn);
    while (conn->queryState == QUERY_BUSY) {
        if (pqFlushCompletely(conn) != 0 || pqReceiveMore(conn) != 0) {
            pqSetErrorResult(conn);
            conn->queryState = QUERY_IDLE;
            return pqTakeCurrentResult(conn);
        }
        pqHandleInput(conn);
    }

    switch (conn->queryState) {
    case QUERY_IDLE:
        return nullptr;
    case QUERY_READY: {
        PGqueryResult *res = pqTakeCurrentResult(conn);
        if (res == nullptr || res->status == PGRES_FATAL_ERROR)
            conn->outOfMemoryPending = false;  // the failure is now reported
        // An information request ends with its answer; so does an answer whose ready-for-query
        // could not be read (the parser skipped it and left this result).
        conn->queryState = conn->pendingQueryKind == KIND_INFO_REQUEST || conn->idleAfterResult
                               ? QUERY_IDLE
                               : QUERY_BUSY;
        conn->idleAfterResult = false;
        return res;
    }
    case QUERY_COPY_MESSAGE:
    case QUERY_COPY_IN:
    case QUERY_COPY_OUT: {
        // The state stays: the caller goes on with the COPY calls or the bulk-load driver.
        ExecStatusType status = copyStatusOf(conn->queryState);
        PGqueryResult *current = conn->currentResult.get();
        if (current != nullptr && current->status == status)
            return pqTakeCurrentResult(conn);
        textBufferReset(&conn->errorText);
        PGqueryResult *res = pqNewResult(conn, status);
        if (res == nullptr)
            pqReportResultOutOfMemory(conn);
        return res;
    }
    default:
        // The exchange cannot go on from a state that does not exist; ending it keeps the
        // synchronous calls, which loop until the command is finished, from looping for ever.
        textBufferFormat(&conn->errorText, "unexpected asyncStatus: %d\n", conn->queryState);
        conn->queryState = QUERY_IDLE;
        return pqNewResult(conn, PGRES_FATAL_ERROR);
    }
}

PQ_EXPORT PGqueryResult *PQcurrentResult(const PGconn *conn)
{
    return conn != nullptr ? conn->currentResult.get() : nullptr;
}

PQ_EXPORT PGqueryResult *PQnextResultAfter(PGconn *conn, const PGqueryResult *previous)
{
    if (conn == nullptr || conn->connState == CONN_FAILED)
        return nullptr;
    if (previous != nullptr) {
        if (previous->status == PGRES_COPY_IN) {
            if (PQfinishCopy(conn, kCopyTerminatedByExec) < 0)
                return nullptr;
        } else if (previous->status == PGRES_COPY_OUT) {
            conn->queryState = QUERY_BUSY;
        }
    }
    return PQnextResult(conn);
}

PQ_EXPORT PGqueryResult *PQfirstResult(PGconn *conn)
{
    return PQnextResultAfter(conn, nullptr);
}

int pqExecBegin(PGconn *conn)
{
    if (conn == nullptr)
        return -1;
    if (conn->pipelineQueue != nullptr) {
        pqRefuseInPipelineMode(conn);
        return -1;
    }
    if (pqBuffersByByteSize(conn) && conn->partialResultPending) {
        textBufferFormat(&conn->errorText,
                         "Multiple commands cannot be active on the same connection. Consider "
                         "increasing ResultBufferSize or fetching all results before initiating "
                         "another command.");
        return -1;
    }
    for (;;) {
        // A bulk load left unserved is refused before waiting: the server waits for the
        // client, and its error then ends the load.
        if (pqBulkLoadAwaitsClient(conn) && pqRefuseBulkLoad(conn, kCopyTerminatedByExec) < 0)
            return -1;
        PGqueryResult *res = PQnextResult(conn);
        if (res == nullptr)
            return 0;
        ExecStatusType status = res->status;
        PQfreeResult(res);
        if (status == PGRES_COPY_IN) {
            if (PQfinishCopy(conn, kCopyTerminatedByExec) < 0)
                return -1;
        } else if (status == PGRES_COPY_OUT) {
            // The rest of the COPY data is read and dropped.
            conn->queryState = QUERY_BUSY;
        }
        if (conn->connState == CONN_FAILED)
            return -1;
    }
}

namespace {

// The connection's error text becomes that of a result into which later errors were merged.
// Done once, when the result is handed out: copying the growing text after every merge
// would make an answer of many errors cost quadratic time.
PGqueryResult *adoptMergedErrors(PGconn *conn, PGqueryResult *res, bool merged)
{
    // Best effort: without room for all of it the connection keeps the start of the text;
    // the result handed out carries the whole of it.
    if (merged && res != nullptr)
        (void)textBufferReplaceFitting(&conn->errorText, res->errorText != nullptr ? res->errorText : "");
    return res;
}

}  // namespace

PGqueryResult *pqExecCollect(PGconn *conn)
{
    PGqueryResult *last = nullptr;
    bool merged = false;  // last carries the texts of later errors too
    while (PGqueryResult *res = PQnextResult(conn)) {
        if (last != nullptr) {
            if (last->status == PGRES_FATAL_ERROR && res->status == PGRES_FATAL_ERROR) {
                // Consecutive errors become one result carrying both texts (the static
                // out-of-memory result keeps its own).
                if (res->errorText != nullptr && !pqIsOutOfMemoryResult(last))
                    pqAppendResultError(last, res->errorText);
                PQfreeResult(res);
                res = last;
                merged = true;
            } else {
                PQfreeResult(last);
                merged = false;
            }
        }
        switch (res->status) {
        case PGRES_COPY_MESSAGE: {
            const char *refusal = conn->copyLocalDisabled      ? kCopyLocalDisabled
                                  : !pqBulkLoadRequested(conn) ? kBulkLoadNotRequested
                                                               : nullptr;
            if (refusal == nullptr)
                return res;
            // A bulk load the statement did not ask for, or one this connection refuses:
            // refused, and the server's answer to the refusal is the command's result.
            PQfreeResult(res);
            last = nullptr;
            if (pqRefuseBulkLoad(conn, refusal) < 0 &&
                conn->connState == CONN_FAILED) {
                conn->queryState = QUERY_IDLE;
                pqSetErrorResult(conn);
                return pqTakeCurrentResult(conn);
            }
            continue;
        }
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_PARTIAL_RESULT:
        case PGRES_FINAL_RESULT:
            return res;
        default:
            break;
        }
        if (conn->connState == CONN_FAILED)
            return adoptMergedErrors(conn, res, merged);
        last = res;
    }
    if (conn->outOfMemoryPending && (last == nullptr || last->status != PGRES_FATAL_ERROR)) {
        // Some of the answer was lost for want of memory, and with it the error result that
        // would have said so: what is left must not pass for the command's result.
        conn->outOfMemoryPending = false;
        PQfreeResult(last);
        pqReportResultOutOfMemory(conn);
        return nullptr;
    }
    return adoptMergedErrors(conn, last, merged);
}

PQ_EXPORT Notification *PQnextNotification(PGconn *conn)
{
    if (conn == nullptr)
        return nullptr;
    pqHandleInput(conn);
    Notification *first = conn->notificationsFirst.release();
    if (first == nullptr)
        return nullptr;
    conn->notificationsFirst.reset(first->next);
    if (conn->notificationsFirst == nullptr)
        conn->notificationsLast = nullptr;
    first->next = nullptr;
    return first;
}

PQ_EXPORT void PQfreeNotification(Notification *notification)
{
    free(notification);
}

PQ_EXPORT void PQfreeMemory(void *memory)
{
    free(memory);
}
