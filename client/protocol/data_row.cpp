// Data rows ('D'): int16 field count, then per field an int32 length (-1 for NULL) and that
// many value bytes. Values are copied once, into the result's 64 KB blocks, or, while a row
// callback is installed, into per-thread row storage that is reused from row to row.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/lock_hook.h"
#include "core/result.h"
#include "protocol/byte_order.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"

namespace {

// Most values are a few bytes long, where a call to memcpy costs more than the copy: from 4
// to 32 bytes are moved with two possibly overlapping loads and stores that stay inside both
// ranges.
inline void copyValue(char *to, const unsigned char *from, size_t n)
{
    if (n > 16 && n <= 32) {
        unsigned char head[16], tail[16];
        memcpy(head, from, 16);
        memcpy(tail, from + n - 16, 16);
        memcpy(to, head, 16);
        memcpy(to + n - 16, tail, 16);
    } else if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else {
        memcpy(to, from, n);
    }
}

// Reads straight from the input buffer, bounded by the received bytes (not by the message
// length, so that a malformed row reads on like the get operations do).
struct BufferReader {
    PGconn *conn;
    const unsigned char *p;
    const unsigned char *end;

    explicit BufferReader(PGconn *c)
        : conn(c),
          p(reinterpret_cast<const unsigned char *>(c->input->data) + c->input->cursor),
          end(reinterpret_cast<const unsigned char *>(c->input->data) + c->input->end) {}

    [[nodiscard]] int readCount(int32_t *out)
    {
        if (end - p < 2)
            return -1;
        *out = (int32_t(p[0]) << 8) | int32_t(p[1]);
        p += 2;
        return 0;
    }
    [[nodiscard]] int readLength(int32_t *out)
    {
        if (end - p < 4)
            return -1;
        *out = static_cast<int32_t>(pqLoadBigEndian32(p));
        p += 4;
        return 0;
    }
    bool has(int32_t n) const { return end - p >= n; }
    [[nodiscard]] int readBytes(char *out, int32_t n)
    {
        if (end - p < n)
            return -1;
        copyValue(out, p, static_cast<size_t>(n));
        p += n;
        return 0;
    }
    void finish()
    {
        conn->input->cursor =
            static_cast<int>(p - reinterpret_cast<const unsigned char *>(conn->input->data));
    }
};

// Reads through the get operations, so that every value shows in the trace.
struct TracedReader {
    PGconn *conn;
    explicit TracedReader(PGconn *c) : conn(c) {}
    bool has(int32_t n) const { return pqInputUnread(conn->input) >= n; }
    [[nodiscard]] int readCount(int32_t *out) { return pqGetInt(out, 2, conn); }
    [[nodiscard]] int readLength(int32_t *out) { return pqGetInt(out, 4, conn); }
    [[nodiscard]] int readBytes(char *out, int32_t n)
    {
        return pqGetBytes(out, static_cast<uint64_t>(n), conn);
    }
    void finish() {}
};

// Row-callback storage for one row: pieces are cut in turn from the set's blocks, so that a
// row of small values takes one block rather than one per value. Pieces stay 8-byte aligned
// (a block's data is); a piece larger than a block gets a chunk of its own.
struct RowCarver {
    RowBlockSet *set;
    char *next = nullptr;
    size_t left = 0;

    explicit RowCarver(RowBlockSet *s) : set(s) {}

    void *take(size_t size)
    {
        if (size > kRowBlockSize)
            return pqRowBlockAlloc(set, size, true);
        // An empty request (a row of no columns) still gets a distinct, non-null piece.
        size_t rounded = size == 0 ? 8 : (size + 7) & ~size_t{7};
        if (rounded > left) {
            next = static_cast<char *>(pqRowBlockAlloc(set, kRowBlockSize, true));
            if (next == nullptr) {
                left = 0;
                return nullptr;
            }
            left = kRowBlockSize;
        }
        void *piece = next;
        next += rounded;
        left -= rounded;
        return piece;
    }
};

enum class RowOutcome { Done, Incomplete, BadFieldCount, OutOfMemory };

// A fresh row (fresh is true) has no storage in any entry; its entries are written, not
// zero-filled first. If the message turns out incomplete, the entries not reached yet are
// cleared then, so that the retry sees which values still need storage.
template <typename Reader>
RowOutcome readFields(Reader &in, PGqueryResult *res, RowCarver *set, FieldValue *row,
                      bool fresh)
{
    const int n = res->columnCount;
    int i = 0;
    auto incomplete = [&](int from) {
        if (fresh)
            memset(static_cast<void *>(row + from), 0, static_cast<size_t>(n - from) * sizeof *row);
        return RowOutcome::Incomplete;
    };
    int32_t fieldCount;
    if (in.readCount(&fieldCount) != 0)
        return incomplete(0);
    if (fieldCount != n)
        return RowOutcome::BadFieldCount;
    const ColumnDesc *cols = res->columnDescs;
    for (; i < n; ++i) {
        FieldValue *value = &row[i];
        int32_t length;
        if (in.readLength(&length) != 0)
            return incomplete(i);
        if (length == -1) {
            value->length = -1;
            value->data = res->emptyValue;
            continue;
        }
        if (length < 0)
            length = 0;
        // A length word is the server's claim: storage is taken only once its bytes are here,
        // so a short message cannot make the client allocate what it claims.
        if (!in.has(length))
            return incomplete(i);
        if (fresh || value->data == nullptr) {
            size_t size = static_cast<size_t>(length) + 1;
            bool binary = cols != nullptr && cols[i].formatCode != 0;
            value->data = static_cast<char *>(set != nullptr ? set->take(size)
                                                             : pqAllocInResult(res, size, binary));
            if (value->data == nullptr)
                return RowOutcome::OutOfMemory;
        }
        value->length = length;
        if (in.readBytes(value->data, length) != 0)
            return incomplete(i + 1);  // this entry keeps its storage for the retry
        value->data[length] = '\0';
    }
    in.finish();
    return RowOutcome::Done;
}

void *allocRowStorage(RowCarver *set, PGqueryResult *res, size_t size)
{
    return set != nullptr ? set->take(size) : pqAllocInResult(res, size, true);
}

// Hands the row to the callback as (length, data) pairs; the pair array comes from the row
// storage too, so a row costs no heap allocation of its own. 0, or -1 when the pair array
// cannot be had.
[[nodiscard]] int deliverRow(PGconn *conn, RowCarver *set, const FieldValue *row, int n)
{
    size_t size = static_cast<size_t>(n) * sizeof(RowValue);
    RowValue *values = nullptr;
    bool heap = set == nullptr;
    if (n > 0) {
        values = static_cast<RowValue *>(heap ? malloc(size) : set->take(size));
        if (values == nullptr)
            return -1;
        for (int i = 0; i < n; ++i) {
            values[i].length = row[i].length;
            values[i].data = row[i].data;
        }
    }
    conn->rowCallback(conn->rowCallbackArg, values, n);
    if (heap)
        free(values);
    return 0;
}

RowChunk *newChunk(uint64_t size)
{
    if (size > SIZE_MAX - sizeof(RowChunk))
        return nullptr;
    auto *chunk = static_cast<RowChunk *>(malloc(sizeof(RowChunk) + size));
    if (chunk == nullptr)
        return nullptr;
    chunk->data = chunk + 1;
    chunk->size = size;
    chunk->next = nullptr;
    return chunk;
}

void freeChunks(RowChunk *chunk)
{
    while (chunk != nullptr) {
        RowChunk *next = chunk->next;
        free(chunk);
        chunk = next;
    }
}

}  // namespace

int pqReadDataRow(PGconn *conn, int bodyLength)
{
    PGqueryResult *res = conn->currentResult.get();
    const int n = res->columnCount;
    RowBlockSet *blocks = conn->rowCallback != nullptr ? pqAcquireRowBlocks(conn) : nullptr;
    RowCarver carver(blocks);
    RowCarver *set = blocks != nullptr ? &carver : nullptr;
    const int messageEnd = conn->input->cursor + bodyLength;

    RowOutcome outcome = RowOutcome::Done;
    FieldValue *row = conn->pendingRow;
    const bool fresh = row == nullptr;
    if (fresh) {
        size_t size = static_cast<size_t>(n) * sizeof(FieldValue);
        row = static_cast<FieldValue *>(allocRowStorage(set, res, size));
        if (row == nullptr)
            outcome = RowOutcome::OutOfMemory;
        else
            conn->pendingRow = row;
    }
    if (outcome == RowOutcome::Done) {
        if (conn->traceStream != nullptr) {
            TracedReader in(conn);
            outcome = readFields(in, res, set, row, fresh);
        } else {
            BufferReader in(conn);
            outcome = readFields(in, res, set, row, fresh);
        }
    }
    if (outcome == RowOutcome::Done) {
        if (set == nullptr && conn->rowCallback == nullptr) {
            if (pqAddRow(res, row) != 0)
                outcome = RowOutcome::OutOfMemory;
        } else if (deliverRow(conn, set, row, n) != 0) {
            outcome = RowOutcome::OutOfMemory;
        }
    }

    if (blocks != nullptr)
        pqReleaseRowBlocks(blocks);
    switch (outcome) {
    case RowOutcome::Done:
        conn->pendingRow = nullptr;
        return 0;
    case RowOutcome::Incomplete:
        // A row in callback storage does not outlive the release above; the retry starts over.
        if (set != nullptr || conn->rowCallback != nullptr)
            conn->pendingRow = nullptr;
        return -1;
    case RowOutcome::BadFieldCount:
        textBufferFormat(&conn->errorText, "unexpected field count in \"D\" message\n");
        pqSetErrorResult(conn);
        break;
    case RowOutcome::OutOfMemory:
        pqFailOutOfMemory(conn);
        break;
    }
    conn->pendingRow = nullptr;
    conn->input->cursor = messageEnd;
    return 0;
}

RowBlockSet *pqAcquireRowBlocks(PGconn *conn)
{
    pthread_t self = pthread_self();
    globalLockHook(1);
    RowBlockSet *set = conn->rowBlocks;
    while (set != nullptr && (set->inUse || !pthread_equal(set->ownerThread, self)))
        set = set->next;
    if (set == nullptr) {
        set = static_cast<RowBlockSet *>(calloc(1, sizeof(RowBlockSet)));
        if (set != nullptr) {
            set->next = conn->rowBlocks;
            conn->rowBlocks = set;
        }
    }
    if (set != nullptr) {
        set->inUse = true;
        set->ownerThread = self;
        set->currentBlock = nullptr;
    }
    globalLockHook(0);
    return set;
}

void *pqRowBlockAlloc(RowBlockSet *set, uint64_t size, bool aligned)
{
    if (!aligned || size > kRowBlockSize) {
        RowChunk *chunk = newChunk(size);
        if (chunk == nullptr)
            return nullptr;
        chunk->next = set->largeChunks;
        set->largeChunks = chunk;
        return chunk->data;
    }
    // Every small request takes one whole block; the chain is reused from its start per row.
    RowChunk **slot = set->currentBlock == nullptr ? &set->firstBlock : &set->currentBlock->next;
    if (*slot == nullptr) {
        *slot = newChunk(kRowBlockSize);
        if (*slot == nullptr)
            return nullptr;
    }
    set->currentBlock = *slot;
    return set->currentBlock->data;
}

void pqReleaseRowBlocks(RowBlockSet *set)
{
    freeChunks(set->largeChunks);
    set->largeChunks = nullptr;
    globalLockHook(1);
    set->inUse = false;
    globalLockHook(0);
}

void pqFreeRowBlocks(PGconn *conn)
{
    RowBlockSet *set = conn->rowBlocks;
    while (set != nullptr) {
        RowBlockSet *next = set->next;
        freeChunks(set->firstBlock);
        freeChunks(set->largeChunks);
        free(set);
        set = next;
    }
    conn->rowBlocks = nullptr;
}
