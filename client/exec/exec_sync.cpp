// The synchronous calls: each drops what the previous command left, submits, and then either
// collects the command's last result (PQexec and friends) or hands out its first (the calls
// ending in First, and the Into calls that continue a batched result). Also the information
// request, the function-call entry, text escaping and the client locale.
#include <cstring>
#include <string>

#include "core/conn.h"
#include "exec/commands.h"
#include "exec/function_call.h"
#include "core/result.h"
#include "protocol/client_messages.h"
#include "protocol/dispatch.h"
#include "protocol/message_buffer.h"
#include "io/socket_io.h"

namespace {

// Longest locale name PQsetClientLocale accepts.
constexpr size_t kMaxLocaleLength = 109;

using Sender = int (*)(PGconn *, const char *);

// Shared by the Into calls: without a result, a new command is submitted; with one, nothing
// is sent and the result continues to receive the running command's rows. Then the result
// becomes current with the new row limit. 0, or -1 when the submission failed.
[[nodiscard]] int startInto(PGconn *conn, const char *query, PGqueryResult *result, int64_t rowLimit,
                            Sender send)
{
    // The static out-of-memory result is no batch to continue (and must never be written).
    if (pqIsOutOfMemoryResult(result))
        result = nullptr;
    if (result == nullptr && (pqExecBegin(conn) != 0 || !send(conn, query)))
        return -1;
    conn->currentResult.reset(result);
    conn->resultRowLimit = rowLimit;
    return 0;
}

}  // namespace

PQ_EXPORT PGqueryResult *PQexec(PGconn *conn, const char *query)
{
    if (pqExecBegin(conn) != 0 || !PQsendSimpleQuery(conn, query))
        return nullptr;
    conn->resultRowLimit = -1;
    return pqExecCollect(conn);
}

PQ_EXPORT PGqueryResult *PQexecFirst(PGconn *conn, const char *query)
{
    if (pqExecBegin(conn) != 0 || !PQsendSimpleQuery(conn, query))
        return nullptr;
    conn->resultRowLimit = -1;
    return PQfirstResult(conn);
}

PQ_EXPORT PGqueryResult *PQexecInto(PGconn *conn, const char *query, PGqueryResult *result,
                                    int64_t rowLimit)
{
    if (conn == nullptr || startInto(conn, query, result, rowLimit, PQsendSimpleQuery) != 0)
        return nullptr;
    return pqExecCollect(conn);
}

PQ_EXPORT PGqueryResult *PQexecIntoFirst(PGconn *conn, const char *query, PGqueryResult *result,
                                         int64_t rowLimit)
{
    if (conn == nullptr || startInto(conn, query, result, rowLimit, PQsendSimpleQuery) != 0)
        return nullptr;
    return PQfirstResult(conn);
}

PQ_EXPORT PGqueryResult *PQexecParsedInto(PGconn *conn, const char *query, PGqueryResult *result,
                                          int64_t rowLimit)
{
    if (conn == nullptr || startInto(conn, query, result, rowLimit, PQsendParseAndQuery) != 0)
        return nullptr;
    return PQfirstResult(conn);
}

PQ_EXPORT PGqueryResult *PQprepareStatement(PGconn *conn, const char *statementName,
                                            const char *query, int paramCount,
                                            const uint64_t *paramTypes)
{
    if (pqExecBegin(conn) != 0 ||
        !PQsendPrepareStatement(conn, statementName, query, paramCount, paramTypes))
        return nullptr;
    return pqExecCollect(conn);
}

PQ_EXPORT PGqueryResult *PQparseOnly(PGconn *conn, const char *query)
{
    if (pqExecBegin(conn) != 0 || !PQsendParseOnly(conn, query))
        return nullptr;
    return pqExecCollect(conn);
}

PQ_EXPORT PGqueryResult *PQexecStatementPiecesInto(PGconn *conn, const char *statementName,
                                                   int paramCount, const uint64_t *paramTypes,
                                                   const char *const *values, const int *lengths,
                                                   const int *pieceCounts,
                                                   const int *const *pieceLengths,
                                                   const int *formats, int resultFormat,
                                                   PGqueryResult *result, int64_t rowLimit)
{
    if (conn == nullptr)
        return nullptr;
    if (pqIsOutOfMemoryResult(result))
        result = nullptr;
    if (result == nullptr &&
        (pqExecBegin(conn) != 0 ||
         !PQsendStatementPieces(conn, statementName, paramCount, paramTypes, values, lengths,
                                pieceCounts, pieceLengths, formats, resultFormat)))
        return nullptr;
    conn->currentResult.reset(result);
    conn->resultRowLimit = rowLimit;
    return PQfirstResult(conn);
}

PQ_EXPORT PGqueryResult *PQdescribeStatement(PGconn *conn, const char *name)
{
    if (pqExecBegin(conn) != 0 || pqSendDescribeRequest(conn, 'S', name) != 0)
        return nullptr;
    return pqExecCollect(conn);
}

PQ_EXPORT PGqueryResult *PQdescribeOpenPortal(PGconn *conn, const char *name)
{
    if (pqExecBegin(conn) != 0 || pqSendDescribeRequest(conn, 'P', name) != 0)
        return nullptr;
    return pqExecCollect(conn);
}

PQ_EXPORT PGqueryResult *PQclosePreparedStatement(PGconn *conn, const char *name)
{
    if (pqExecBegin(conn) != 0 || pqSendCloseRequest(conn, name) != 0)
        return nullptr;
    PGqueryResult *res = pqExecCollect(conn);
    // The server's CloseComplete carries nothing a result would hold: success is the
    // absence of an error before the ready-for-query.
    if (res == nullptr && conn->connState != CONN_FAILED) {
        res = pqNewResult(conn, PGRES_COMMAND_OK);
        if (res == nullptr)
            pqReportResultOutOfMemory(conn);
    }
    return res;
}

// '_': int32, int32, int64. The server answers with rows (when the second word is 1) and its
// own '_' message, whose words land in the result.
PQ_EXPORT PGqueryResult *PQinfoRequest(PGconn *conn, PGqueryResult *result, int32_t word1,
                                       int32_t word2, int64_t value)
{
    if (conn == nullptr)
        return nullptr;
    if (pqIsOutOfMemoryResult(result))
        result = nullptr;
    PGqueryResult *created = nullptr;
    if (result == nullptr) {
        created = pqNewResult(conn, word2 == 1 ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
        if (created == nullptr) {
            pqReportResultOutOfMemory(conn);
            return nullptr;
        }
        result = created;
    }
    if (pqCheckCanSend(conn) != 0) {
        PQfreeResult(created);
        return nullptr;
    }
    conn->pendingQueryKind = KIND_INFO_REQUEST;
    if (pqPutInfoRequestMessage(conn, word1, word2, value) != 0 ||
        pqSendWholeChunks(conn, pqSendChunkSize) != 0 || pqFlushOutput(conn) < 0) {
        pqDrainAfterFailure(conn);
        PQfreeResult(created);
        return nullptr;
    }
    conn->queryState = QUERY_BUSY;
    conn->currentResult.reset(result);
    conn->resultRowLimit = -1;
    return pqExecCollect(conn);
}

PQ_EXPORT PGqueryResult *PQcallFunction(PGconn *conn, int functionId, void *resultBuffer,
                                        int *resultLength, int resultIsInteger,
                                        const FunctionArg *args, int argCount)
{
    int ignoredLength;
    if (resultLength == nullptr)
        resultLength = &ignoredLength;
    *resultLength = 0;
    if (conn == nullptr)
        return nullptr;
    textBufferReset(&conn->errorText);
    if (conn->socketFd < 0 || conn->queryState != QUERY_IDLE || conn->currentResult != nullptr) {
        textBufferFormat(&conn->errorText, "connection in wrong state\n");
        return nullptr;
    }
    return pqRunFunctionCall(conn, functionId, resultBuffer, resultLength, resultIsInteger, args,
                             argCount);
}

PQ_EXPORT size_t PQescapeText(char *to, const char *from, size_t length)
{
    size_t written = 0;
    for (size_t i = 0; i < length && from[i] != '\0'; ++i) {
        if (from[i] == '\'' || from[i] == '\\')
            to[written++] = from[i];
        to[written++] = from[i];
    }
    to[written] = '\0';
    return written;
}

PQ_EXPORT char *PQclientLocale(const PGconn *conn)
{
    if (conn == nullptr || conn->connState != CONN_READY)
        return nullptr;
    return PQserverParameter(conn, "client_locale");
}

PQ_EXPORT int PQsetClientLocale(PGconn *conn, const char *locale)
{
    if (conn == nullptr || conn->connState != CONN_READY || locale == nullptr ||
        strlen(locale) > kMaxLocaleLength)
        return -1;
    // A backslash could end the literal early on a server that reads escapes in plain
    // literals; no locale name contains one.
    if (strchr(locale, '\\') != nullptr)
        return -1;
    // Fixed room (every quote doubled), so that the C call allocates nothing that could throw.
    char statement[sizeof "set locale to ''" + 2 * kMaxLocaleLength];
    size_t n = 0;
    for (const char *q = "set locale to '"; *q != '\0'; ++q)
        statement[n++] = *q;
    for (const char *p = locale; *p != '\0'; ++p) {
        if (*p == '\'')
            statement[n++] = '\'';
        statement[n++] = *p;
    }
    statement[n++] = '\'';
    statement[n] = '\0';
    PGqueryResult *res = PQexec(conn, statement);
    int rc = PQgetResultStatus(res) == PGRES_COMMAND_OK ? 0 : -1;
    PQfreeResult(res);
    return rc;
}
