// The COPY response ('G': byte overall format, int16 column count, one int16 format code per
// column) and the readers that take COPY data messages ('d') out of the input buffer
// themselves, without the dispatcher. They work on what is buffered; the COPY calls of the
// command layer wait for more.
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"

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
        pqInputSkipToMessageEnd(conn->input);
        return 0;
    }
    if (pqGetByte(&format, conn) != 0 || pqGetInt(&count, 2, conn) != 0) {
        PQfreeResult(res);
        return -1;
    }
    conn->copyFormat = format;
    res->allBinary = format;
    res->columnCount = count;
    // Two bytes per format code: a count the buffered bytes cannot hold runs out of them in
    // any case, and is refused before its column array is allocated.
    if (int64_t(count) * 2 > pqInputUnread(conn->input)) {
        PQfreeResult(res);
        return -1;
    }
    if (count > 0 && pqAllocColumnDescs(res, count) == nullptr) {
        PQfreeResult(res);
        pqFailOutOfMemory(conn);
        pqInputSkipToMessageEnd(conn->input);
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

int pqTakeCopyData(PGconn *conn, char **out)
{
    InputBuffer *in = conn->input;
    for (;;) {
        char type;
        int body;
        int rc = pqInputNextMessage(conn, &type, &body, INPUT_LIMITS_COPY_DATA);
        if (rc < 0)
            return -2;
        if (rc == 0)
            return 0;
        if (type != 'd') {
            // The COPY data ended; the message stays for the dispatcher.
            pqInputRewind(in);
            conn->queryState = QUERY_BUSY;
            return -1;
        }
        if (body <= 0) {
            pqInputSkipMessage(in);
            continue;
        }
        auto *copy = static_cast<char *>(malloc(static_cast<size_t>(body) + 1));
        if (copy == nullptr) {
            pqInputRewind(in);
            pqReportOutOfMemory(&conn->errorText);
            return -2;
        }
        memcpy(copy, pqInputCursorBytes(in), static_cast<size_t>(body));
        copy[body] = '\0';
        *out = copy;
        pqInputSkipMessage(in);
        return body;
    }
}

int pqReadCopyLinePartial(PGconn *conn, char *buffer, int size)
{
    if (conn->queryState != QUERY_COPY_OUT)
        return -1;
    InputBuffer *in = conn->input;
    for (;;) {
        char type;
        int body;
        int rc = pqInputNextMessage(conn, &type, &body, INPUT_LIMITS_COPY_DATA);
        if (rc <= 0)
            return rc;
        if (type != 'd') {
            pqInputRewind(in);
            return -1;
        }
        int remaining = body - conn->copyBytesConsumed;
        if (remaining <= 0) {
            // An empty data message: go on with the next one rather than report "no data yet".
            pqInputSkipMessage(in);
            conn->copyBytesConsumed = 0;
            continue;
        }
        const char *from = pqInputCursorBytes(in) + conn->copyBytesConsumed;
        if (size < remaining) {
            // The rest of the message stays for the next call.
            memcpy(buffer, from, static_cast<size_t>(size));
            conn->copyBytesConsumed += size;
            pqInputRewind(in);
            return size;
        }
        memcpy(buffer, from, static_cast<size_t>(remaining));
        pqInputSkipMessage(in);
        conn->copyBytesConsumed = 0;
        return remaining;
    }
}

