// The messages the client sends, built field by field with the typed puts of the message
// buffers. Nothing here sends or waits: a message, once complete, only joins the pending
// output.
#include "protocol/client_messages.h"

#include <cstring>

#include "core/conn.h"
#include "protocol/byte_order.h"
#include "protocol/message_buffer.h"

namespace {

// The low 32 bits of each of count type ids.
int putTypeIds(PGconn *conn, int count, const uint64_t *types) {
    for (int i = 0; i < count; ++i)
        if (pqPutInt(static_cast<int32_t>(static_cast<uint32_t>(types[i])), 4, conn) != 0)
            return -1;
    return 0;
}

// One bind value: int32 -1 for NULL, else int32 length and the bytes (from one pointer or
// from its pieces).
int putBindValue(PGconn *conn, int i, const char *const *values, const int *lengths,
                 const int *pieceCounts, const int *const *pieceLengths) {
    bool isNull = pieceCounts != nullptr ? pieceCounts[i] <= 0
                                         : values == nullptr || values[i] == nullptr;
    if (isNull) return pqPutInt(-1, 4, conn);
    // values[i] is really an array of piece pointers when piece counts are given,
    // pieceLengths[i] their lengths.
    const char *const *pieces = reinterpret_cast<const char *const *>(values[i]);
    // Without a lengths array a value is taken as NUL-terminated text, and a value in pieces
    // is as long as its pieces together.
    int64_t length = 0;
    if (lengths != nullptr) {
        length = lengths[i];
    } else if (pieceCounts == nullptr) {
        length = static_cast<int64_t>(strlen(values[i]));
    } else {
        for (int j = 0; j < pieceCounts[i]; ++j)
            length += pieceLengths[i][j] > 0 ? pieceLengths[i][j] : 0;
    }
    // A value past 2 GB cannot be sent: the output buffer refuses to grow that far.
    if (pqPutInt(static_cast<int32_t>(length), 4, conn) != 0) return -1;
    if (pieceCounts == nullptr)
        return length > 0 ? pqPutBytes(values[i], static_cast<uint64_t>(length), conn) : 0;
    for (int j = 0; j < pieceCounts[i]; ++j) {
        int pieceLength = pieceLengths[i][j];
        if (pieceLength > 0 && pqPutBytes(pieces[j], static_cast<uint64_t>(pieceLength), conn) != 0)
            return -1;
    }
    return 0;
}

int putKindAndName(PGconn *conn, char message, char kind, const char *name) {
    if (pqBeginMessage(message, conn) != 0 || pqPutByte(kind, conn) != 0 ||
        pqPutString(name != nullptr ? name : "", conn) != 0)
        return -1;
    pqEndMessage(conn);
    return 0;
}

int putEmpty(PGconn *conn, char message) {
    if (pqBeginMessage(message, conn) != 0) return -1;
    pqEndMessage(conn);
    return 0;
}

}  // namespace

int pqPutQueryMessage(PGconn *conn, const char *query) {
    if (pqBeginMessage('Q', conn) != 0 || pqPutString(query, conn) != 0) return -1;
    pqEndMessage(conn);
    return 0;
}

int pqPutParseMessage(PGconn *conn, const char *statementName, const char *query,
                      int paramCount, const uint64_t *paramTypes) {
    if (pqBeginMessage('P', conn) != 0 || pqPutString(statementName, conn) != 0 ||
        pqPutString(query, conn) != 0)
        return -1;
    bool withTypes = paramCount > 0 && paramTypes != nullptr;
    if (pqPutInt(withTypes ? paramCount : 0, 2, conn) != 0 ||
        (withTypes && putTypeIds(conn, paramCount, paramTypes) != 0))
        return -1;
    pqEndMessage(conn);
    return 0;
}

int pqPutBindMessage(PGconn *conn, const char *statementName, int paramCount,
                     const uint64_t *paramTypes, const char *const *values, const int *lengths,
                     const int *pieceCounts, const int *const *pieceLengths, const int *formats,
                     int resultFormat) {
    // Portal (always the unnamed one), statement, format codes, then this protocol's
    // repetition of the parameter count and type ids ahead of the values.
    if (pqBeginMessage('B', conn) != 0 || pqPutString("", conn) != 0 ||
        pqPutString(statementName, conn) != 0)
        return -1;
    if (paramCount > 0 && formats != nullptr) {
        if (pqPutInt(paramCount, 2, conn) != 0) return -1;
        for (int i = 0; i < paramCount; ++i)
            if (pqPutInt(formats[i], 2, conn) != 0) return -1;
    } else if (pqPutInt(0, 2, conn) != 0) {
        return -1;
    }
    if (pqPutInt(paramCount, 2, conn) != 0 ||
        (paramCount > 0 && paramTypes != nullptr && putTypeIds(conn, paramCount, paramTypes) != 0))
        return -1;
    for (int i = 0; i < paramCount; ++i)
        if (putBindValue(conn, i, values, lengths, pieceCounts, pieceLengths) != 0) return -1;
    if (pqPutInt(1, 2, conn) != 0 || pqPutInt(resultFormat, 2, conn) != 0) return -1;
    pqEndMessage(conn);
    return 0;
}

int pqPutDescribeMessage(PGconn *conn, char kind, const char *name) {
    return putKindAndName(conn, 'D', kind, name);
}

int pqPutCloseMessage(PGconn *conn, char kind, const char *name) {
    return putKindAndName(conn, 'C', kind, name);
}

int pqPutExecuteMessage(PGconn *conn, const char *portal, int32_t rowLimit) {
    if (pqBeginMessage('E', conn) != 0 || pqPutString(portal, conn) != 0 ||
        pqPutInt(rowLimit, 4, conn) != 0)
        return -1;
    pqEndMessage(conn);
    return 0;
}

int pqPutSyncMessage(PGconn *conn) { return putEmpty(conn, 'S'); }

int pqPutFlushMessage(PGconn *conn) { return putEmpty(conn, 'H'); }

int pqPutTerminateMessage(PGconn *conn) { return putEmpty(conn, 'X'); }

int pqPutCopyDataMessage(PGconn *conn, const void *data, uint64_t length) {
    return pqPutMessage('d', data, length, conn);
}

int pqPutCopyDoneMessage(PGconn *conn) { return putEmpty(conn, 'c'); }

int pqPutCopyFailMessage(PGconn *conn, const char *reason) {
    if (pqBeginMessage('f', conn) != 0 || pqPutString(reason, conn) != 0) return -1;
    pqEndMessage(conn);
    return 0;
}

int pqPutFunctionCallMessage(PGconn *conn, int functionId, const FunctionArg *args,
                             int argCount) {
    if (pqBeginMessage('F', conn) != 0 || pqPutInt(functionId, 4, conn) != 0 ||
        pqPutInt(1, 2, conn) != 0 || pqPutInt(1, 2, conn) != 0 ||
        pqPutInt(argCount, 2, conn) != 0)
        return -1;
    for (int i = 0; i < argCount; ++i) {
        const FunctionArg &arg = args[i];
        if (pqPutInt(arg.length, 4, conn) != 0) return -1;
        if (arg.length == -1) continue;
        if (arg.isInteger) {
            if (pqPutInt(arg.value.integer, static_cast<uint64_t>(arg.length), conn) != 0)
                return -1;
        } else if (arg.length > 0 &&
                   pqPutBytes(arg.value.pointer, static_cast<uint64_t>(arg.length), conn) != 0) {
            return -1;
        }
    }
    if (pqPutInt(1, 2, conn) != 0) return -1;
    pqEndMessage(conn);
    return 0;
}

int pqPutInfoRequestMessage(PGconn *conn, int32_t word1, int32_t word2, int64_t value) {
    if (pqBeginMessage('_', conn) != 0 || pqPutInt(word1, 4, conn) != 0 ||
        pqPutInt(word2, 4, conn) != 0 || pqPutInt64(value, conn) != 0)
        return -1;
    pqEndMessage(conn);
    return 0;
}

void pqEncodeCancelRequest(unsigned char packet[pqCancelRequestLength], int32_t serverPid,
                           int32_t cancelKey) {
    pqStoreBigEndian32(packet, static_cast<uint32_t>(pqCancelRequestLength));
    pqStoreBigEndian32(packet + 4, static_cast<uint32_t>(pqCancelRequestCode));
    pqStoreBigEndian32(packet + 8, static_cast<uint32_t>(serverPid));
    pqStoreBigEndian32(packet + 12, static_cast<uint32_t>(cancelKey));
}
