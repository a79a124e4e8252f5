// Pipeline mode. Executions of prepared statements (bind, describe portal, execute) and sync
// points are queued in the output buffer without waiting; a queue on the connection remembers
// their order, so that each answer the parser builds is handed out as the result of the entry
// it belongs to. After an error the server skips every message up to the next sync, so the
// rest of that segment is reported as skipped without waiting for anything, and the
// segment's ready-for-query becomes its PGRES_PIPELINE_SYNC result.
#include "exec/pipeline.h"

#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "exec/commands.h"
#include "core/result.h"
#include "exec/submission.h"
#include "protocol/dispatch.h"
#include "protocol/client_messages.h"
#include "io/socket_io.h"

// The entries still to be answered, oldest first: segments closed by a sync, each held as
// its count of executions (a ring of counts), then the executions queued after the last sync.
struct PipelineQueue {
    int64_t *segments;
    size_t capacity;
    size_t head;
    size_t count;
    int64_t openExecutions;
    // An execution of the segment being answered failed: the server skips the rest of it.
    bool aborted;
    // A flush request follows the open executions already.
    bool flushRequested;
};

namespace {

constexpr char kCopyRefused[] = "COPY is not supported in pipeline mode";
// Queued executions wait in the output buffer until this much is pending, then leave in whole
// 8192-byte chunks: one send per 64 KiB of small executions.
constexpr int kPipelineSendThreshold = 65536;

enum class Entry { None, Execution, Sync };

Entry frontEntry(const PipelineQueue *q)
{
    if (q->count > 0)
        return q->segments[q->head] > 0 ? Entry::Execution : Entry::Sync;
    return q->openExecutions > 0 ? Entry::Execution : Entry::None;
}

// The front entry is an execution without a sync behind it yet.
bool frontIsOpen(const PipelineQueue *q)
{
    return q->count == 0;
}

void popExecution(PipelineQueue *q)
{
    if (q->count > 0)
        q->segments[q->head]--;
    else
        q->openExecutions--;
}

void popSync(PipelineQueue *q)
{
    q->head = (q->head + 1) % q->capacity;
    q->count--;
}

// Closes the open executions into a segment. -1 when the ring cannot grow.
[[nodiscard]] int pushSync(PipelineQueue *q)
{
    if (q->count == q->capacity) {
        size_t capacity = q->capacity == 0 ? 64 : q->capacity * 2;
        auto *grown = static_cast<int64_t *>(malloc(capacity * sizeof(int64_t)));
        if (grown == nullptr)
            return -1;
        for (size_t i = 0; i < q->count; ++i)
            grown[i] = q->segments[(q->head + i) % q->capacity];
        free(q->segments);
        q->segments = grown;
        q->capacity = capacity;
        q->head = 0;
    }
    q->segments[(q->head + q->count) % q->capacity] = q->openExecutions;
    q->count++;
    q->openExecutions = 0;
    q->flushRequested = false;
    return 0;
}

void clearQueue(PipelineQueue *q)
{
    q->head = q->count = 0;
    q->openExecutions = 0;
    q->aborted = false;
    q->flushRequested = false;
}

// Common checks of the queueing calls: errorText reset, then 0, or -1 with "function requires
// pipeline mode\n" or "no connection to the server\n".
[[nodiscard]] int canQueue(PGconn *conn)
{
    if (conn == nullptr)
        return -1;
    textBufferReset(&conn->errorText);
    if (conn->pipelineQueue == nullptr) {
        textBufferFormat(&conn->errorText, "function requires pipeline mode\n");
        return -1;
    }
    if (conn->connState != CONN_READY) {
        pqReportNoConnection(conn);
        return -1;
    }
    return 0;
}

// Something was queued: the exchange has answers to wait for.
void startAnswers(PGconn *conn)
{
    conn->pendingQueryKind = KIND_EXTENDED;
    if (conn->queryState == QUERY_IDLE)
        conn->queryState = QUERY_BUSY;
}

// A result carrying text (status PGRES_PIPELINE_ABORTED or PGRES_PIPELINE_SYNC), with the
// connection's error text made equal to the result's. When memory is short, the static
// out-of-memory result stands in for it: its entry is gone from the queue, and a NULL would
// read as the end of the results.
PGqueryResult *newResult(PGconn *conn, ExecStatusType status, const char *text)
{
    textBufferReset(&conn->errorText);
    if (text != nullptr)
        textBufferFormat(&conn->errorText, "%s", text);
    PGqueryResult *res = pqNewResult(conn, status);
    if (res == nullptr) {
        res = pqOutOfMemoryResult();
        textBufferFormat(&conn->errorText, "%s", res->errorText);
    }
    return res;
}

// The connection failed, or the exchange cannot go on: one error result, and nothing queued
// stays pending.
PGqueryResult *failPipeline(PGconn *conn)
{
    if (conn->errorText.length == 0)
        textBufferFormat(&conn->errorText, "%s", pqServerClosedText);
    pqSetErrorResult(conn);
    clearQueue(conn->pipelineQueue);
    conn->pipelineSyncReached = false;
    conn->queryState = QUERY_IDLE;
    return pqTakeCurrentResult(conn);
}

// The exchange is out of step with the queue and cannot be brought back: the connection
// ends, and the pipeline with it (the reason is in errorText).
PGqueryResult *endOutOfStep(PGconn *conn)
{
    pqClearCurrentResult(conn);
    pqCloseSocket(conn);
    conn->connState = CONN_FAILED;
    return failPipeline(conn);
}

// A ready-for-query ended the segment being answered.
PGqueryResult *segmentEnd(PGconn *conn, PipelineQueue *q, Entry front)
{
    if (front == Entry::Execution) {
        // The server ended the segment without answering this execution: it was skipped.
        popExecution(q);
        return newResult(conn, PGRES_PIPELINE_ABORTED,
                         "statement skipped: the server ended the pipeline segment\n");
    }
    conn->pipelineSyncReached = false;
    popSync(q);
    q->aborted = false;
    conn->queryState = frontEntry(q) != Entry::None ? QUERY_BUSY : QUERY_IDLE;
    return newResult(conn, PGRES_PIPELINE_SYNC, nullptr);
}

// A result the parser completed, handed out as the front entry's.
PGqueryResult *answer(PGconn *conn, PipelineQueue *q, Entry front)
{
    PGqueryResult *res = pqTakeCurrentResult(conn);
    conn->queryState = QUERY_BUSY;
    if (conn->idleAfterResult) {
        // A malformed ready-for-query was skipped: it still ended the segment.
        conn->idleAfterResult = false;
        conn->pipelineSyncReached = true;
        conn->queryState = QUERY_READY;
    }
    if (res == nullptr)
        res = newResult(conn, PGRES_FATAL_ERROR, pqOutOfMemoryResult()->errorText);
    // A result where a sync's end was expected (a message that fit no execution) is handed
    // out as it is, before the sync's end.
    if (front == Entry::Execution) {
        popExecution(q);
        if (res != nullptr && res->status == PGRES_FATAL_ERROR)
            q->aborted = true;
    }
    return res;
}

}  // namespace

void pqDropPipeline(PGconn *conn)
{
    if (conn == nullptr || conn->pipelineQueue == nullptr)
        return;
    free(conn->pipelineQueue->segments);
    free(conn->pipelineQueue);
    conn->pipelineQueue = nullptr;
    conn->pipelineSyncReached = false;
}

void pqRefuseInPipelineMode(PGconn *conn)
{
    textBufferFormat(&conn->errorText, "command not allowed in pipeline mode\n");
}

PQ_EXPORT int PQenterPipelineMode(PGconn *conn)
{
    if (conn == nullptr)
        return 0;
    if (conn->pipelineQueue != nullptr)
        return 1;
    if (pqCheckCanSend(conn) != 0)
        return 0;
    auto *q = static_cast<PipelineQueue *>(calloc(1, sizeof(PipelineQueue)));
    if (q == nullptr) {
        pqReportOutOfMemory(&conn->errorText);
        return 0;
    }
    conn->pipelineQueue = q;
    conn->pipelineSyncReached = false;
    return 1;
}

PQ_EXPORT int PQexitPipelineMode(PGconn *conn)
{
    if (conn == nullptr)
        return 0;
    if (conn->pipelineQueue == nullptr)
        return 1;
    if (frontEntry(conn->pipelineQueue) != Entry::None && conn->connState == CONN_READY) {
        textBufferFormat(&conn->errorText,
                         "cannot leave pipeline mode while results are pending\n");
        return 0;
    }
    pqDropPipeline(conn);
    conn->queryState = QUERY_IDLE;
    return 1;
}

PQ_EXPORT int PQpipelineStatus(const PGconn *conn)
{
    if (conn == nullptr || conn->pipelineQueue == nullptr)
        return 0;
    return conn->pipelineQueue->aborted ? 2 : 1;
}

PQ_EXPORT int64_t PQpipelinePending(const PGconn *conn)
{
    if (conn == nullptr || conn->pipelineQueue == nullptr)
        return 0;
    const PipelineQueue *q = conn->pipelineQueue;
    int64_t pending = q->openExecutions + static_cast<int64_t>(q->count);
    for (size_t i = 0; i < q->count; ++i)
        pending += q->segments[(q->head + i) % q->capacity];
    return pending;
}

PQ_EXPORT int PQpipelineExecPrepared(PGconn *conn, const char *statementName, int paramCount,
                                     const uint64_t *paramTypes, const char *const *values,
                                     const int *lengths, const int *formats, int resultFormat)
{
    if (canQueue(conn) != 0)
        return 0;
    if (statementName == nullptr) {
        pqReportNullStatementName(conn);
        return 0;
    }
    if (paramCount < 0 || paramCount > 65535) {
        textBufferFormat(&conn->errorText, "number of parameters must be between 0 and 65535\n");
        return 0;
    }
    Submission submission(conn, kPipelineSendThreshold);
    if (pqPutExecution(conn, submission, statementName, paramCount, paramTypes, values, lengths,
                       nullptr, nullptr, formats, resultFormat) != 0) {
        submission.discard();
        return 0;
    }
    pqRememberExecutedStatement(conn, statementName);
    PipelineQueue *q = conn->pipelineQueue;
    q->openExecutions++;
    q->flushRequested = false;
    startAnswers(conn);
    return 1;
}

PQ_EXPORT int PQpipelineSync(PGconn *conn)
{
    if (canQueue(conn) != 0)
        return 0;
    Submission submission(conn);
    if (pqPutSyncMessage(conn) != 0 || submission.queued() != 0) {
        submission.discard();
        return 0;
    }
    if (pushSync(conn->pipelineQueue) != 0) {
        // Unrecorded, the sync's answer would be taken for another entry's.
        submission.discard();
        pqReportOutOfMemory(&conn->errorText);
        return 0;
    }
    startAnswers(conn);
    return pqFlushOutput(conn) >= 0 ? 1 : 0;
}

PQ_EXPORT PGqueryResult *PQpipelineResult(PGconn *conn)
{
    if (conn == nullptr || conn->pipelineQueue == nullptr)
        return nullptr;
    PipelineQueue *q = conn->pipelineQueue;
    Entry front = frontEntry(q);
    if (front == Entry::None)
        return nullptr;
    if (front == Entry::Execution && q->aborted) {
        popExecution(q);
        return newResult(conn, PGRES_PIPELINE_ABORTED,
                         "statement skipped after an earlier error in the pipeline\n");
    }
    if (front == Entry::Execution && frontIsOpen(q) && !q->flushRequested &&
        conn->connState == CONN_READY) {
        // No sync follows yet: ask the server to send what it has. Queued only: the wait
        // below sends it. Without room for the request (the buffer full and no memory to
        // grow it), what is pending goes out first, which leaves room: a server that is
        // never asked would leave the wait below without an end. A request that still
        // cannot be queued ends the pipeline and the connection, since the server holds
        // answers the client can no longer ask for.
        if (pqPutFlushMessage(conn) != 0 &&
            (pqFlushCompletely(conn) != 0 || pqPutFlushMessage(conn) != 0))
            return endOutOfStep(conn);
        q->flushRequested = true;
    }
    for (;;) {
        pqHandleInput(conn);
        switch (conn->queryState) {
        case QUERY_READY:
            if (conn->pipelineSyncReached && conn->currentResult == nullptr)
                return segmentEnd(conn, q, front);
            return answer(conn, q, front);
        case QUERY_BUSY:
            if (conn->connState == CONN_FAILED || pqFlushCompletely(conn) != 0 ||
                pqReceiveMore(conn) != 0)
                return failPipeline(conn);
            continue;
        case QUERY_COPY_IN:
        case QUERY_COPY_MESSAGE:
        case QUERY_COPY_OUT:
            // The server now waits for COPY data, but the messages queued behind this
            // execution have reached it already, and whether it takes them as a protocol
            // violation or skips them cannot be told from here: the exchange cannot go on
            // in step with the queue.
            textBufferFormat(&conn->errorText, "%s\n", kCopyRefused);
            return endOutOfStep(conn);
        default:
            // Idle with entries still queued: nothing more will come.
            return failPipeline(conn);
        }
    }
}
