// Command submission and result retrieval: the calls that put commands on the wire and hand
// out the results the protocol parser builds. The public calls are in zembra_client.h; these
// are the internal steps they share, which the function-call exchange, the COPY calls and the
// bulk-load driver use as well.
#pragma once

#include <cstdint>

#include "zembra_client.h"

struct PGconn;
class Submission;

// Entry check of every submission: 0 when a new command may be sent (errorText reset,
// currentResult and pendingRow cleared), -1 with the reason in errorText otherwise.
[[nodiscard]] int pqCheckCanSend(PGconn *conn);
// The refusals the submitting calls share: errorText becomes "no connection to the server\n"
// or "statement name is a null pointer\n".
void pqReportNoConnection(PGconn *conn);
void pqReportNullStatementName(PGconn *conn);

// Bind, describe portal, execute and sync, preceded by a parse when query is not NULL; sets
// KIND_EXTENDED and, when the flush did not fail, QUERY_BUSY. 0 on success, -1 on failure.
// With pieceCounts, values[i] is an array of pieceCounts[i] piece pointers whose lengths are
// in pieceLengths[i]; a piece count of 0 or less sends the parameter as NULL.
[[nodiscard]] int pqSendExtended(PGconn *conn, const char *query, const char *statementName, int paramCount,
                   const uint64_t *paramTypes, const char *const *values, const int *lengths,
                   const int *pieceCounts, const int *const *pieceLengths, const int *formats,
                   int resultFormat);

// Bind (the unnamed portal), describe portal and execute without a row limit, added to the
// submission; no sync, no flush. 0, or -1 when a put or an early send failed.
[[nodiscard]] int pqPutExecution(PGconn *conn, Submission &submission, const char *statementName,
                   int paramCount, const uint64_t *paramTypes, const char *const *values,
                   const int *lengths, const int *pieceCounts, const int *const *pieceLengths,
                   const int *formats, int resultFormat);

// The bulk-load driver acts only on the text of the statement parsed last: executing another
// named statement forgets that text.
void pqRememberExecutedStatement(PGconn *conn, const char *statementName);

// Entry check, then 'D' with type 'S' or 'P' and the name (empty for NULL), and 'S';
// KIND_DESCRIBE, QUERY_BUSY. 0 on success, -1 on failure.
[[nodiscard]] int pqSendDescribeRequest(PGconn *conn, char type, const char *name);
// 'C' for the named prepared statement and 'S': a complete exchange, unlike PQcloseStatement.
// 0 on success, -1 on failure.
[[nodiscard]] int pqSendCloseRequest(PGconn *conn, const char *name);

// Before every synchronous submission: takes and drops whatever the previous command left
// (ending an open COPY IN with "COPY terminated by new PQexec"). 0 when the connection is
// free for a new command, -1 otherwise.
[[nodiscard]] int pqExecBegin(PGconn *conn);

// Collects the results of the command just sent: the last one, with consecutive fatal errors
// merged into one text, or the first at which the caller must act (COPY, bulk-load message,
// partial or final batch, failed connection). NULL when the command produced no result.
[[nodiscard]] PGqueryResult *pqExecCollect(PGconn *conn);

// After a failed send: reads whatever the server still delivers and parses it, so that an
// error message it sent before the failure becomes the current result.
void pqDrainAfterFailure(PGconn *conn);

// Sends all pending output, waiting for the socket when it is full. 0, or -1 on failure.
[[nodiscard]] int pqFlushCompletely(PGconn *conn);

// Reads more input, waiting until the socket is readable when nothing is there yet. 0, or -1
// on failure.
[[nodiscard]] int pqReceiveMore(PGconn *conn);

// Parses what the input holds (the dispatcher), then closes the socket when the parser found
// that the connection cannot go on.
void pqHandleInput(PGconn *conn);

// Closes the socket (and ends the TLS session) when a parser has set closeSocketPending.
void pqCloseLostConnection(PGconn *conn);
