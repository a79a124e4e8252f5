// The COPY response ('G': byte overall format, int16 column count, one int16 format code per
// column) and the readers that take COPY data messages ('d') out of the input buffer
// themselves, without the dispatcher.
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/message_buffer.h"
#include "protocol/socket_io.h"

namespace {

// Header of the message at recvMessageStart: 1 with the body length when the whole message
// is buffered, 0 when more input is needed, -1 when the length word cannot be right (the
// connection is then closed as out of step).
int readCopyHeader(PGconn *conn, char *type, int *body)
{
    conn->recvCursor = conn->recvMessageStart;
    int32_t length;
    if (pqGetByte(type, conn) != 0 || pqGetInt(&length, 4, conn) != 0)
        return 0;
    if (length <= 3) {
        pqAbortOnDesync(conn, *type, length);
        return -1;
    }
    *body = length - 4;
    return int64_t(conn->recvCursor) + *body <= conn->recvEnd ? 1 : 0;
}

void consume(PGconn *conn, int body)
{
    conn->recvMessageStart += 5 + body;
    conn->recvCursor = conn->recvMessageStart;
}

}  // namespace

int pqReadCopyResponse(PGconn *conn, ExecStatusType status)
{
    PGqueryResult *res = pqNewResult(conn, status);
    char format;
    int32_t count;
    if (res == nullptr) {
        // Without a result the COPY still starts; the error result says why it has no columns.
        if (pqGetByte(&format, conn) != 0)
            return -1;
        conn->copyFormat = format;
        pqFailOutOfMemory(conn);
        conn->recvCursor = pqCurrentMessageEnd(conn);
        return 0;
    }
    if (pqGetByte(&format, conn) != 0 || pqGetInt(&count, 2, conn) != 0) {
        PQfreeResult(res);
        return -1;
    }
    conn->copyFormat = format;
    res->allBinary = format;
    res->columnCount = count;
    if (count > 0 && pqAllocColumnDescs(res, count) == nullptr) {
        PQfreeResult(res);
        pqFailOutOfMemory(conn);
        conn->recvCursor = pqCurrentMessageEnd(conn);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        int32_t code;
        if (pqGetInt(&code, 2, conn) != 0) {
            PQfreeResult(res);
            return -1;
        }
        res->columnDescs[i].formatCode = static_cast<int16_t>(code);
    }
    // A COPY response starts a new answer; an ordinary result still current is dropped rather
    // than leaked.
    PGqueryResult *current = conn->currentResult.get();
    if (current != nullptr && current->resultKind != kDescriptionResult)
        pqClearCurrentResult(conn);
    pqAttachResult(conn, res);
    return 0;
}

int pqReadCopyData(PGconn *conn, char **out, int async)
{
    for (;;) {
        char type;
        int body;
        int rc = readCopyHeader(conn, &type, &body);
        if (rc < 0)
            return -2;
        if (rc == 0) {
            if (async)
                return 0;
            if (pqWaitSocket(1, 0, conn) != 0 || pqReceive(conn) < 0)
                return -2;
            continue;
        }
        if (type != 'd') {
            // The COPY data ended; the message stays for the dispatcher.
            conn->queryState = QUERY_BUSY;
            return -1;
        }
        if (body <= 0) {
            consume(conn, body);
            continue;
        }
        auto *copy = static_cast<char *>(malloc(static_cast<size_t>(body) + 1));
        if (copy == nullptr) {
            pqReportOutOfMemory(&conn->errorText);
            return -2;
        }
        memcpy(copy, conn->recvBuffer + conn->recvCursor, static_cast<size_t>(body));
        copy[body] = '\0';
        *out = copy;
        consume(conn, body);
        return body;
    }
}

int pqReadCopyLinePartial(PGconn *conn, char *buffer, int size)
{
    if (conn->queryState != QUERY_COPY_OUT)
        return -1;
    for (;;) {
        char type;
        int body;
        int rc = readCopyHeader(conn, &type, &body);
        if (rc <= 0)
            return rc;
        if (type != 'd')
            return -1;
        int remaining = body - conn->copyBytesConsumed;
        if (remaining <= 0) {
            // An empty data message: go on with the next one rather than report "no data yet".
            consume(conn, body);
            conn->copyBytesConsumed = 0;
            continue;
        }
        const char *from = conn->recvBuffer + conn->recvCursor + conn->copyBytesConsumed;
        if (size < remaining) {
            memcpy(buffer, from, static_cast<size_t>(size));
            conn->copyBytesConsumed += size;
            return size;
        }
        memcpy(buffer, from, static_cast<size_t>(remaining));
        consume(conn, body);
        conn->copyBytesConsumed = 0;
        return remaining;
    }
}

int pqReadCopyLine(PGconn *conn, char *buffer, int size)
{
    if (conn->socketFd < 0 || conn->queryState != QUERY_COPY_OUT || conn->copyFormat != 0) {
        textBufferFormat(&conn->errorText, "PQgetline: not doing text COPY OUT\n");
        buffer[0] = '\0';
        return -1;
    }
    for (;;) {
        int n = pqReadCopyLinePartial(conn, buffer, size - 1);
        if (n == 0) {
            if (pqWaitSocket(1, 0, conn) != 0 || pqReceive(conn) < 0) {
                buffer[0] = '\0';
                return -1;
            }
            continue;
        }
        if (n < 0) {
            // The COPY data ended: the caller sees the end-of-data line.
            strcpy(buffer, "\\.");
            return 0;
        }
        if (buffer[n - 1] == '\n') {
            buffer[n - 1] = '\0';
            return 0;
        }
        buffer[n] = '\0';
        return 1;
    }
}
