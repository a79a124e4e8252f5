// PROVISIONAL: stands in for the command layer's PQqueryBusy and PQnextResult until command
// submission lands (delete this file then). The connection state machine uses them while it
// waits for ready-for-query.
#include "connect/conn.h"
#include "exec/result.h"
#include "protocol/dispatch.h"
#include "protocol/socket_io.h"

PQ_EXPORT int PQqueryBusy(PGconn *conn) {
    if (conn == nullptr) return 0;
    pqHandleInput(conn);
    return conn->queryState == QUERY_BUSY ? 1 : 0;
}

PQ_EXPORT PGqueryResult *PQnextResult(PGconn *conn) {
    if (conn == nullptr) return nullptr;
    pqHandleInput(conn);
    while (conn->queryState == QUERY_BUSY) {
        int flushed;
        while ((flushed = pqFlushOutput(conn)) == 1) {
            if (pqWaitSocket(0, 1, conn) < 0) {
                flushed = -1;
                break;
            }
        }
        if (flushed < 0 || pqWaitSocket(1, 0, conn) < 0 || pqReceive(conn) < 0) {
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
        PGqueryResult *result = pqTakeCurrentResult(conn);
        conn->queryState = conn->pendingQueryKind == KIND_INFO_REQUEST ? QUERY_IDLE : QUERY_BUSY;
        return result;
    }
    default:
        return pqNewResult(conn, PGRES_FATAL_ERROR);
    }
}
