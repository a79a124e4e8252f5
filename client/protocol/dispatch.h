// The input side of the protocol: the dispatcher that takes complete server messages out of
// the input buffer and the handlers that turn them into results, notices, notifications and
// connection state. Nothing here reads or waits on the socket except the COPY data readers and
// the function-call exchange, which drive their own messages.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "zembra_client.h"

// A piece of row-callback storage: one 1024-byte block of a set's chain, or a separately
// allocated large or unaligned piece.
struct RowChunk {
    void *data;
    uint64_t size;
    RowChunk *next;
};

// Row storage of one thread in row-callback mode. The connection keeps a list of them in
// rowBlocks and owns them all until pqFreeRowBlocks.
struct RowBlockSet {
    bool inUse;
    pthread_t ownerThread;
    RowChunk *firstBlock;    // chain of 1024-byte blocks, reused from the start for every row
    RowChunk *currentBlock;  // block handed out last; null right after acquisition
    RowChunk *largeChunks;   // pieces of their own, freed when the row is released
    RowBlockSet *next;
};

// Size of one block of a row-callback chain.
inline constexpr uint64_t kRowBlockSize = 1024;

// Handlers return 0 when the message was handled and -1 when its body ended before all the
// fields were read. They run only on a wholly buffered message, so -1 means contents shorter
// than the fields: the dispatcher skips such a message by its length as a length mismatch
// rather than wait for bytes that belong to the next message. The description handlers also
// return 1 for a complete message they cannot finish (a bad type reference, a type table or
// result that cannot be allocated); the dispatcher treats that as a mismatch as well.

// Dispatcher (dispatch.cpp).
void pqDispatchMessages(PGconn *conn);
void pqHandleInput(PGconn *conn);  // the command layer's entry: runs pqDispatchMessages
void pqAbortOnDesync(PGconn *conn, char type, int length);
// Reads the type byte and length word at recvMessageStart and applies the length rules:
// 1 with the body length when the whole message is buffered, 0 when more input is needed,
// -1 after lost synchronization (pqAbortOnDesync has run).
int pqReadMessageHeader(PGconn *conn, char *type, int *body);
// Offset one past the message that starts at recvMessageStart (its header is buffered).
int pqCurrentMessageEnd(const PGconn *conn);
// Discards the current result and makes "out of memory for query result" the error result.
void pqFailOutOfMemory(PGconn *conn);
// Stores at most 39 characters of tag and a NUL in the result's commandTag.
void pqCopyCommandTag(PGqueryResult *res, const char *tag);

// Row and parameter descriptions with the type table (row_description.cpp).
int pqReadRowDescription(PGconn *conn);
int pqReadTypeTable(int32_t **table, int *count, PGconn *conn);
int pqReadColumnType(const int32_t *table, int count, uint64_t *type, PGconn *conn);
int pqReadParamDescription(PGconn *conn);

// Data rows and row-callback storage (data_row.cpp).
int pqReadDataRow(PGconn *conn, int bodyLength);
RowBlockSet *pqAcquireRowBlocks(PGconn *conn);
void *pqRowBlockAlloc(RowBlockSet *set, uint64_t size, bool aligned);
void pqReleaseRowBlocks(RowBlockSet *set);
void pqFreeRowBlocks(PGconn *conn);

// Small messages (server_messages.cpp): command descriptions, parameter status,
// notifications, ready-for-query, the information message and the bulk-load hand-over.
int pqReadCommandDescription(PGconn *conn);
int pqReadServerParameter(PGconn *conn);
int pqReadNotification(PGconn *conn);
int pqReadTransactionStatus(PGconn *conn);
void pqStoreInfoMessage(PGconn *conn, int32_t first, int32_t second, int64_t value);
// false when no result could be made for it (the out-of-memory error result is then current).
bool pqRecordBulkMessage(PGconn *conn, int bodyLength, BulkMessageKind kind);
const char *pqBulkMessageName(int kind);  // display name of a BulkMessageKind, "<Unknown>" else

// Error and notice reports (report.cpp).
int pqReadReport(PGconn *conn, bool isError);

// COPY response and COPY data readers (copy_messages.cpp).
int pqReadCopyResponse(PGconn *conn, ExecStatusType status);
int pqReadCopyData(PGconn *conn, char **out, int async);
int pqReadCopyLine(PGconn *conn, char *buffer, int size);
int pqReadCopyLinePartial(PGconn *conn, char *buffer, int size);
// Core of PQcopyDone: 0 with the final result in *out, or 1. Built on the command layer's
// PQnextResult, so it lives with the COPY calls.
int pqFinishCopyExchange(PGconn *conn, PGqueryResult **out);
