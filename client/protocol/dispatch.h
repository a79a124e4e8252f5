// The input side of the protocol: the dispatcher that takes complete server messages out of
// the input buffer and the handlers that turn them into results, notices, notifications and
// connection state, and the COPY data readers, which take their own messages. Nothing here
// receives, waits or closes the socket: the readers work on the bytes buffered, and a
// connection that cannot go on is left with closeSocketPending for its caller to close.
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
// Lost synchronization: the error result, QUERY_READY, CONN_FAILED, the input emptied and
// closeSocketPending set.
void pqAbortOnDesync(PGconn *conn, char type, int length);
// Discards the current result and makes "out of memory for query result" the error result.
void pqFailOutOfMemory(PGconn *conn);
// Stores at most 39 characters of tag and a NUL in the result's commandTag.
void pqCopyCommandTag(PGqueryResult *res, const char *tag);

// Row and parameter descriptions with the type table (row_description.cpp).
[[nodiscard]] int pqReadRowDescription(PGconn *conn);
[[nodiscard]] int pqReadTypeTable(int32_t **table, int *count, PGconn *conn);
[[nodiscard]] int pqReadColumnType(const int32_t *table, int count, uint64_t *type, PGconn *conn);
[[nodiscard]] int pqReadParamDescription(PGconn *conn);

// Data rows and row-callback storage (data_row.cpp).
[[nodiscard]] int pqReadDataRow(PGconn *conn, int bodyLength);
[[nodiscard]] RowBlockSet *pqAcquireRowBlocks(PGconn *conn);
[[nodiscard]] void *pqRowBlockAlloc(RowBlockSet *set, uint64_t size, bool aligned);
void pqReleaseRowBlocks(RowBlockSet *set);
void pqFreeRowBlocks(PGconn *conn);

// Small messages (server_messages.cpp): command descriptions, parameter status,
// notifications, ready-for-query, the information message and the bulk-load hand-over.
[[nodiscard]] int pqReadCommandDescription(PGconn *conn);
[[nodiscard]] int pqReadServerParameter(PGconn *conn);
[[nodiscard]] int pqReadNotification(PGconn *conn);
[[nodiscard]] int pqReadTransactionStatus(PGconn *conn);
void pqStoreInfoMessage(PGconn *conn, int32_t first, int32_t second, int64_t value);
// 0, or -1 when no result could be made for it (the out-of-memory error result is then
// current).
[[nodiscard]] int pqRecordBulkMessage(PGconn *conn, int bodyLength, BulkMessageKind kind);
[[nodiscard]] const char *pqBulkMessageName(int kind);  // display name of a BulkMessageKind, "<Unknown>" else

// Error and notice reports (report.cpp).
[[nodiscard]] int pqReadReport(PGconn *conn, bool isError);

// COPY response and COPY data readers (copy_messages.cpp). They take only what is buffered;
// the COPY calls of the command layer (exec/copy.h) wait for more.
[[nodiscard]] int pqReadCopyResponse(PGconn *conn, ExecStatusType status);
// The next COPY data message: its body length with the body (NUL added, the caller frees it)
// in *out; 0 when no whole message is buffered; -1 when the COPY data ended (queryState
// QUERY_BUSY, the message left for the dispatcher); -2 on failure (text in errorText; after
// lost synchronization closeSocketPending is set). Empty data messages are passed over.
[[nodiscard]] int pqTakeCopyData(PGconn *conn, char **out);
// Up to size bytes of the COPY data message in front: the count (the rest of the message
// stays), 0 when no whole message is buffered, -1 outside COPY OUT or once the data ended.
[[nodiscard]] int pqReadCopyLinePartial(PGconn *conn, char *buffer, int size);
