// Putting commands on the wire: the simple query, the extended-query sequence (parse, bind,
// describe, execute, sync), statement and portal descriptions, close, flush and sync requests.
// Each submission is queued whole in the output buffer by the protocol's encoders and sent
// with one flush (whole chunks of a long one leave early); the answers are taken by the
// retrieval calls (retrieve.cpp).
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "exec/commands.h"
#include "exec/pipeline.h"
#include "exec/submission.h"
#include "protocol/dispatch.h"
#include "protocol/client_messages.h"
#include "io/socket_io.h"

namespace {

// Bulk loads are served only for the COPY ... FROM LOCAL statements the client sent, with the
// names they give, so the text of every 'Q' and every 'P' is remembered, with the name a 'P'
// gave it (NULL when a copy cannot be made, which makes the driver refuse every load).
void rememberStatement(PGconn *conn, const char *query, const char *statementName)
{
    conn->lastStatementText.reset(strdup(query));
    conn->lastStatementName.reset(statementName != nullptr ? strdup(statementName) : nullptr);
    conn->bulkLoadsServed = 0;
}

// The public send calls answer 1 for success and 0 for failure; the steps below them use
// the library's 0/-1.
int publicStatus(int status)
{
    return status == 0 ? 1 : 0;
}

// Flushes a submission: a flush result of 0 or 1 (bytes still pending in non-blocking mode)
// is success and makes the exchange busy. 0, or -1 when the flush failed.
[[nodiscard]] int sendAndStart(PGconn *conn, int kind)
{
    conn->pendingQueryKind = kind;
    if (pqFlushOutput(conn) < 0) {
        pqDrainAfterFailure(conn);
        return -1;
    }
    conn->queryState = QUERY_BUSY;
    return 0;
}

// 'P' and 'S': a parse whose answer ends the exchange, with kind telling the retrieval what
// the statement was parsed for. 0, or -1 on failure.
[[nodiscard]] int sendParseAndSync(PGconn *conn, const char *statementName, const char *query, int paramCount,
                     const uint64_t *paramTypes, int kind)
{
    Submission submission(conn);
    if (pqPutParseMessage(conn, statementName, query, paramCount, paramTypes) != 0 ||
        submission.queued() != 0 || pqPutSyncMessage(conn) != 0 || submission.queued() != 0)
        return submission.fail();
    rememberStatement(conn, query, statementName);
    return sendAndStart(conn, kind);
}

// Argument checks that follow pqCheckCanSend: 0, or -1 with the reason in errorText.
[[nodiscard]] int queryGiven(PGconn *conn, const char *query)
{
    if (query != nullptr)
        return 0;
    textBufferFormat(&conn->errorText, "command string is a null pointer\n");
    return -1;
}

[[nodiscard]] int statementNameGiven(PGconn *conn, const char *statementName)
{
    if (statementName != nullptr)
        return 0;
    pqReportNullStatementName(conn);
    return -1;
}

// Close, flush and sync requests: no entry check, no state change. 0, or -1 on failure.
[[nodiscard]] int sendInsideExchange(PGconn *conn, char message, char type, const char *name)
{
    if (conn == nullptr || conn->connState != CONN_READY)
        return -1;
    Submission submission(conn);
    int rc = message == 'C'   ? pqPutCloseMessage(conn, type, name)
             : message == 'H' ? pqPutFlushMessage(conn)
                              : pqPutSyncMessage(conn);
    if (rc != 0 || submission.queued() != 0) {
        submission.discard();
        return -1;
    }
    return pqFlushOutput(conn) >= 0 ? 0 : -1;
}

}  // namespace

void pqReportNoConnection(PGconn *conn)
{
    textBufferFormat(&conn->errorText, "no connection to the server\n");
}

void pqReportNullStatementName(PGconn *conn)
{
    textBufferFormat(&conn->errorText, "statement name is a null pointer\n");
}

int pqCheckCanSend(PGconn *conn)
{
    if (conn == nullptr)
        return -1;
    textBufferReset(&conn->errorText);
    if (conn->connState != CONN_READY) {
        pqReportNoConnection(conn);
        return -1;
    }
    if (conn->pipelineQueue != nullptr) {
        pqRefuseInPipelineMode(conn);
        return -1;
    }
    if (conn->queryState != QUERY_IDLE) {
        textBufferFormat(&conn->errorText, "another command is already in progress\n");
        return -1;
    }
    // In the idle state no result is pending; what may still be referenced here belongs to its
    // owner (a bulk-load driver's own result) and is not freed.
    static_cast<void>(conn->currentResult.release());
    conn->pendingRow = nullptr;
    conn->idleAfterResult = false;
    // Until the submission names its statement text, no bulk load is served for it.
    conn->bulkLoadsServed = -1;
    conn->bulkLoadRefused = false;
    conn->outOfMemoryPending = false;
    conn->outOfMemoryReported = false;
    return 0;
}

// Executing a prepared statement runs the remembered text only when it is the statement that
// was parsed last; any other name runs a text this connection no longer knows.
void pqRememberExecutedStatement(PGconn *conn, const char *statementName)
{
    if (conn->lastStatementName != nullptr &&
        strcmp(conn->lastStatementName.get(), statementName) == 0) {
        conn->bulkLoadsServed = 0;
        return;
    }
    conn->lastStatementText.reset();
}

void pqDrainAfterFailure(PGconn *conn)
{
    while (pqReceive(conn) > 0) {
    }
    pqHandleInput(conn);
}

PQ_EXPORT int PQsendSimpleQuery(PGconn *conn, const char *query)
{
    if (pqCheckCanSend(conn) != 0 || queryGiven(conn, query) != 0)
        return 0;
    Submission submission(conn);
    if (pqPutQueryMessage(conn, query) != 0 || submission.queued() != 0)
        return publicStatus(submission.fail());
    rememberStatement(conn, query, nullptr);
    return publicStatus(sendAndStart(conn, KIND_SIMPLE));
}

PQ_EXPORT int PQsendParseAndQuery(PGconn *conn, const char *query)
{
    if (pqCheckCanSend(conn) != 0 || queryGiven(conn, query) != 0)
        return 0;
    Submission submission(conn);
    if (pqPutParseMessage(conn, "", query, 0, nullptr) != 0 || submission.queued() != 0 ||
        pqPutQueryMessage(conn, query) != 0 || submission.queued() != 0)
        return publicStatus(submission.fail());
    rememberStatement(conn, query, "");
    return publicStatus(sendAndStart(conn, KIND_SIMPLE));
}

PQ_EXPORT int PQsendParseOnly(PGconn *conn, const char *query)
{
    if (pqCheckCanSend(conn) != 0 || queryGiven(conn, query) != 0)
        return 0;
    return publicStatus(sendParseAndSync(conn, "", query, 0, nullptr, KIND_SIMPLE));
}

PQ_EXPORT int PQsendPrepareStatement(PGconn *conn, const char *statementName, const char *query,
                                     int paramCount, const uint64_t *paramTypes)
{
    if (pqCheckCanSend(conn) != 0 || statementNameGiven(conn, statementName) != 0 ||
        queryGiven(conn, query) != 0)
        return 0;
    return publicStatus(
        sendParseAndSync(conn, statementName, query, paramCount, paramTypes, KIND_PREPARE));
}

int pqPutExecution(PGconn *conn, Submission &submission, const char *statementName,
                   int paramCount, const uint64_t *paramTypes, const char *const *values,
                   const int *lengths, const int *pieceCounts, const int *const *pieceLengths,
                   const int *formats, int resultFormat)
{
    // Bind the unnamed portal, describe it, execute it without a row limit.
    if (pqPutBindMessage(conn, statementName, paramCount, paramTypes, values, lengths,
                         pieceCounts, pieceLengths, formats, resultFormat) != 0 ||
        submission.queued() != 0 || pqPutDescribeMessage(conn, 'P', "") != 0 ||
        submission.queued() != 0 || pqPutExecuteMessage(conn, "", 0) != 0 ||
        submission.queued() != 0)
        return -1;
    return 0;
}

int pqSendExtended(PGconn *conn, const char *query, const char *statementName, int paramCount,
                   const uint64_t *paramTypes, const char *const *values, const int *lengths,
                   const int *pieceCounts, const int *const *pieceLengths, const int *formats,
                   int resultFormat)
{
    Submission submission(conn);
    if (query != nullptr &&
        (pqPutParseMessage(conn, statementName, query, paramCount, paramTypes) != 0 ||
         submission.queued() != 0))
        return submission.fail();

    if (pqPutExecution(conn, submission, statementName, paramCount, paramTypes, values, lengths,
                       pieceCounts, pieceLengths, formats, resultFormat) != 0 ||
        pqPutSyncMessage(conn) != 0 || submission.queued() != 0)
        return submission.fail();
    if (query != nullptr)
        rememberStatement(conn, query, statementName);
    else
        pqRememberExecutedStatement(conn, statementName);
    return sendAndStart(conn, KIND_EXTENDED);
}

PQ_EXPORT int PQsendStatementPieces(PGconn *conn, const char *statementName, int paramCount,
                                    const uint64_t *paramTypes, const char *const *values,
                                    const int *lengths, const int *pieceCounts,
                                    const int *const *pieceLengths, const int *formats,
                                    int resultFormat)
{
    if (pqCheckCanSend(conn) != 0 || statementNameGiven(conn, statementName) != 0)
        return 0;
    return publicStatus(pqSendExtended(conn, nullptr, statementName, paramCount, paramTypes,
                                       values, lengths, pieceCounts, pieceLengths, formats,
                                       resultFormat));
}

int pqSendDescribeRequest(PGconn *conn, char type, const char *name)
{
    if (pqCheckCanSend(conn) != 0)
        return -1;
    if ((conn->protocolVersion >> 16) < 3) {
        textBufferFormat(&conn->errorText, "function requires at least protocol version 3.0\n");
        return -1;
    }
    Submission submission(conn);
    if (pqPutDescribeMessage(conn, type, name) != 0 || submission.queued() != 0 ||
        pqPutSyncMessage(conn) != 0 || submission.queued() != 0)
        return submission.fail();
    return sendAndStart(conn, KIND_DESCRIBE);
}

PQ_EXPORT int PQsendDescribeStatement(PGconn *conn, const char *name)
{
    return publicStatus(pqSendDescribeRequest(conn, 'S', name));
}

PQ_EXPORT int PQsendDescribeOpenPortal(PGconn *conn, const char *name)
{
    return publicStatus(pqSendDescribeRequest(conn, 'P', name));
}

int pqSendCloseRequest(PGconn *conn, const char *name)
{
    if (pqCheckCanSend(conn) != 0 || statementNameGiven(conn, name) != 0)
        return -1;
    Submission submission(conn);
    if (pqPutCloseMessage(conn, 'S', name) != 0 || submission.queued() != 0 ||
        pqPutSyncMessage(conn) != 0 || submission.queued() != 0)
        return submission.fail();
    return sendAndStart(conn, KIND_PREPARE);
}

PQ_EXPORT int PQcloseStatement(PGconn *conn, const char *name)
{
    return publicStatus(sendInsideExchange(conn, 'C', 'S', name));
}

PQ_EXPORT int PQcloseOpenPortal(PGconn *conn, const char *name)
{
    return publicStatus(sendInsideExchange(conn, 'C', 'P', name));
}

PQ_EXPORT int PQrequestFlush(PGconn *conn)
{
    return publicStatus(sendInsideExchange(conn, 'H', 0, nullptr));
}

PQ_EXPORT int PQrequestSync(PGconn *conn)
{
    return publicStatus(sendInsideExchange(conn, 'S', 0, nullptr));
}

PQ_EXPORT int PQflushConnection(PGconn *conn)
{
    // Like every byte-level call, this expects a connection.
    if (conn == nullptr)
        return -1;
    return pqFlushOutput(conn);
}

PQ_EXPORT int PQsetNonBlockingMode(PGconn *conn, int flag)
{
    if (conn == nullptr || conn->connState == CONN_FAILED)
        return -1;
    bool wanted = flag != 0;
    if (conn->nonBlocking == wanted)
        return 0;
    // Output queued under the old mode goes out first.
    if (pqFlushOutput(conn) != 0)
        return -1;
    conn->nonBlocking = wanted;
    return 0;
}

PQ_EXPORT int PQnonBlockingMode(const PGconn *conn)
{
    return conn != nullptr && conn->nonBlocking ? 1 : 0;
}
