// The message dispatcher: takes every complete server message out of the input buffer,
// decides from queryState whether and how to handle it, and hands it to its handler. It never
// touches the socket: the command layer feeds the input and calls it, and closes the socket
// when it has found the connection unable to go on (closeSocketPending).
#include "protocol/dispatch.h"

#include <cstdio>

#include "core/conn.h"
#include "core/notices.h"
#include "core/result.h"
#include "protocol/client_messages.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"
#include "protocol/message_texts.h"

namespace {

// "New result of status X": the current ordinary result stays; otherwise (none, or a
// command-description result, which pqAttachResult chains behind the new one) a fresh result.
// NULL after an allocation failure, which has already become the error result.
PGqueryResult *ensureResult(PGconn *conn, ExecStatusType status)
{
    PGqueryResult *current = conn->currentResult.get();
    if (current != nullptr && current->resultKind != kDescriptionResult)
        return current;
    PGqueryResult *res = pqNewResult(conn, status);
    if (res == nullptr) {
        pqFailOutOfMemory(conn);
        return nullptr;
    }
    pqAttachResult(conn, res);
    return res;
}

// 'C' and 's': the command is complete; a partial batch becomes the final one.
void completeCommand(PGconn *conn, ExecStatusType status, const char *tag)
{
    PGqueryResult *current = conn->currentResult.get();
    bool stays = current != nullptr && current->resultKind != kDescriptionResult;
    PGqueryResult *res = ensureResult(conn, status);
    if (res != nullptr) {
        if (stays && res->status == PGRES_PARTIAL_RESULT) {
            res->status = PGRES_FINAL_RESULT;
            conn->partialResultPending = false;
        }
        pqCopyCommandTag(res, tag);
    }
    conn->queryState = QUERY_READY;
}

void unexpectedType(PGconn *conn, char type, int body)
{
    textBufferFormat(&conn->errorText,
                     "unexpected response from server; first received character was \"%c\"\n",
                     type);
    pqSetErrorResult(conn);
    conn->queryState = QUERY_READY;
    pqInputAdvance(conn->input, body);
}

// After a stored data row: a full batch is handed out as a partial result.
void checkBatch(PGconn *conn)
{
    PGqueryResult *res = conn->currentResult.get();
    bool full;
    if (pqBuffersByByteSize(conn))
        full = conn->bufferByteLimit > 0 &&
               res->bytesAllocated >= static_cast<uint64_t>(conn->bufferByteLimit) + 65536;
    else
        full = conn->bufferingMode == BUFFER_BY_ROW_COUNT &&
               static_cast<uint64_t>(res->rowCount) >= static_cast<uint64_t>(conn->resultRowLimit);
    if (full) {
        conn->queryState = QUERY_READY;
        res->status = PGRES_PARTIAL_RESULT;
        conn->partialResultPending = true;
    } else {
        conn->partialResultPending = false;
    }
}

// Outcome of handling one message while a command runs.
enum class Step {
    Consumed,    // go on to the consumption check
    Incomplete,  // a handler ran out of bytes inside a message that is wholly buffered
    Mismatch,    // the handler could not finish a complete message: skip it like a mismatch
    Stop,        // return without consuming the message
    HandedOver,  // return with the message current, its body unread, for the bulk-load driver
};

Step fromHandler(int rc)
{
    if (rc < 0)
        return Step::Incomplete;
    return rc == 0 ? Step::Consumed : Step::Mismatch;
}

// A bulk-load message: recorded in the current result and left in the buffer, the cursor
// just behind its header, for the bulk-load driver to read and consume.
Step handOver(PGconn *conn, int body, BulkMessageKind kind)
{
    if (conn->bulkLoadRefused) {
        // The client refused the load: the rest of it is passed over until the server's
        // error and ready-for-query end the command.
        pqInputAdvance(conn->input, body);
        return Step::Consumed;
    }
    if (pqRecordBulkMessage(conn, body, kind) == 0) {
        // The message stays current, for the bulk-load driver to read and finish.
        conn->queryState = QUERY_COPY_MESSAGE;
        return Step::HandedOver;
    }
    // Without a result to record it in, the error is delivered first; the message stays and
    // is handed over when the exchange goes on.
    conn->queryState = QUERY_READY;
    return Step::Stop;
}

// A message whose contents disagree with its length word, or are shorter than its fields, is
// skipped by that length. Waiting for more input instead would wait for bytes of the next
// message, which a server that has finished its answer never sends. While a command runs the
// mismatch becomes its error result; past that, the exchange must still end where the server
// ends it: a skipped ready-for-query was the end of the answer, and while the server expects
// COPY data it is told that the COPY failed, so that it answers and is ready again. While
// idle there is no command to fail, and the text goes out as a notice.
void skipMismatchedMessage(PGconn *conn, char type, int stateBefore)
{
    if (conn->inputOutOfMemory) {
        // The message was whole, but what it carries could not be kept. Not the server's
        // fault, and the answer is still in step: the command fails as out of memory, its
        // error result taking in the rest of the answer (while idle a notice says so).
        conn->inputOutOfMemory = false;
        if (stateBefore == QUERY_IDLE)
            pqEmitLocalNotice(&conn->noticeHandlers, "out of memory");
        else
            pqFailOutOfMemory(conn);
        return;
    }
    char text[kLengthMismatchTextSize];
    pqLengthMismatchText(text, type);
    if (stateBefore == QUERY_IDLE) {
        pqEmitLocalNotice(&conn->noticeHandlers, "%s", text);
        return;
    }
    textBufferFormat(&conn->errorText, "%s\n", text);
    pqSetErrorResult(conn);
    // An error, a command complete or a ready-for-query means the server has left COPY IN.
    bool endsCopy = type == 'E' || type == 'C' || type == 'Z';
    bool serverInCopyIn =
        !endsCopy && (stateBefore == QUERY_COPY_IN ||
                      (stateBefore == QUERY_BUSY && (type == 'G' || type == 'J')));
    conn->queryState = QUERY_READY;
    conn->idleAfterResult = type == 'Z';
    if (serverInCopyIn) {
        // Only queued: the command layer flushes it before it waits for the answer. Sending
        // here could wait for a slow reader, and a send that waits reads input and compacts
        // the buffer under the offsets this loop still holds.
        bool queued = pqPutCopyFailMessage(conn, text) == 0 &&
                      (conn->pendingQueryKind == KIND_SIMPLE || pqPutSyncMessage(conn) == 0);
        if (!queued) {
            // The server would wait for COPY data for ever: the connection cannot go on.
            conn->connState = CONN_FAILED;
            conn->closeSocketPending = true;
        }
    }
}

// The message table of the busy and COPY IN states.
Step handleBusy(PGconn *conn, char type, int body)
{
    bool bulkLoad = conn->pendingQueryKind == KIND_BULK_LOAD;
    bool describe = conn->pendingQueryKind == KIND_DESCRIBE;
    switch (type) {
    case '1':
        if (conn->pendingQueryKind == KIND_SIMPLE || conn->pendingQueryKind == KIND_PREPARE) {
            ensureResult(conn, PGRES_COMMAND_OK);
            conn->queryState = QUERY_READY;
        }
        return Step::Consumed;
    case '2':
    case '3':
        return Step::Consumed;
    case 'C':
        if (pqGetString(&conn->scratchText, conn) != 0)
            return Step::Incomplete;
        completeCommand(conn, PGRES_COMMAND_OK, conn->scratchText.text);
        return Step::Consumed;
    case 'D': {
        PGqueryResult *res = conn->currentResult.get();
        ExecStatusType status = res != nullptr ? res->status : PGRES_FATAL_ERROR;
        if (res != nullptr && (status == PGRES_TUPLES_OK || status == PGRES_PARTIAL_RESULT)) {
            if (pqReadDataRow(conn, body) != 0)
                return Step::Incomplete;
            // The error outcomes of a row leave a fatal error result and skip the batch test.
            if (conn->currentResult.get() == res && res->status != PGRES_FATAL_ERROR)
                checkBatch(conn);
        } else if (res != nullptr && status == PGRES_FATAL_ERROR) {
            pqInputAdvance(conn->input, body);
        } else {
            textBufferFormat(&conn->errorText,
                             "server sent data (\"D\" message) without prior row description "
                             "(\"T\" message)\n");
            pqSetErrorResult(conn);
            pqInputAdvance(conn->input, body);
        }
        return Step::Consumed;
    }
    case 'E':
        if (pqReadReport(conn, true) != 0)
            return Step::Incomplete;
        conn->queryState = QUERY_READY;
        return Step::Consumed;
    case 'F':
        conn->pendingQueryKind = KIND_BULK_LOAD;
        return handOver(conn, body, BULK_VERIFY_LOAD_FILES);
    case 'G':
        if (bulkLoad)
            return handOver(conn, body, BULK_INITIATE_STDIN_LOAD);
        if (pqReadCopyResponse(conn, PGRES_COPY_IN) != 0)
            return Step::Incomplete;
        conn->queryState = QUERY_COPY_IN;
        return Step::Consumed;
    case 'H':
        return handOver(conn, body, BULK_LOAD_NEW_FILE);
    case 'I':
        ensureResult(conn, PGRES_EMPTY_QUERY);
        conn->queryState = QUERY_READY;
        return Step::Consumed;
    case 'J':
        if (bulkLoad)
            return handOver(conn, body, BULK_END_OF_BATCH);
        conn->queryState = QUERY_COPY_IN;
        return Step::Consumed;
    case 'K': {
        int32_t pid, key;
        if (pqGetInt(&pid, 4, conn) != 0 || pqGetInt(&key, 4, conn) != 0)
            return Step::Incomplete;
        conn->serverPid = pid;
        conn->cancelKey = key;
        return Step::Consumed;
    }
    case 'O':
        return handOver(conn, body, BULK_WRITE_FILE);
    case 'S':
        return fromHandler(pqReadServerParameter(conn));
    case 'T': {
        PGqueryResult *current = conn->currentResult.get();
        if (current == nullptr || current->resultKind == kDescriptionResult || describe ||
            conn->pendingQueryKind == KIND_INFO_REQUEST)
            return fromHandler(pqReadRowDescription(conn));
        if (current->status == PGRES_PARTIAL_RESULT) {
            // A batch handed back to be continued is not finished, and a caller that goes on
            // continuing it would be stopped at this description for ever: the server has
            // broken off the rows without completing them.
            unexpectedType(conn, type, body);
            return Step::Consumed;
        }
        // The finished result must be taken first; the description is parsed on a later call.
        conn->queryState = QUERY_READY;
        return Step::Stop;
    }
    case 'Z':
        if (pqReadTransactionStatus(conn) != 0)
            return Step::Incomplete;
        if ((conn->currentResult != nullptr && conn->currentResult->status == PGRES_FATAL_ERROR &&
             conn->currentResult->resultKind != kDescriptionResult) ||
            (conn->currentResult == nullptr && conn->outOfMemoryPending)) {
            // An error result no command completion handed out (the client ran out of memory
            // in a message that makes no result of its own, perhaps even for the error result
            // itself): it is handed out first. A pipeline hands it out as the segment's last
            // answer before the segment's end.
            conn->queryState = QUERY_READY;
            if (conn->pipelineQueue != nullptr)
                conn->pipelineSyncReached = true;
            else
                conn->idleAfterResult = true;
            return Step::Consumed;
        }
        if (conn->pipelineQueue != nullptr) {
            // The end of one pipeline segment: the answers to the next may follow at once,
            // so the exchange stays open until the pipeline has handed this end out.
            conn->pipelineSyncReached = true;
            conn->queryState = QUERY_READY;
        } else {
            conn->queryState = QUERY_IDLE;
        }
        return Step::Consumed;
    case '_': {
        int32_t first, second;
        int64_t value;
        if (pqGetInt(&first, 4, conn) != 0 || pqGetInt(&second, 4, conn) != 0 ||
            pqGetInt64(&value, conn) != 0)
            return Step::Incomplete;
        if (conn->currentResult == nullptr) {
            // An answer to an information request nobody made.
            unexpectedType(conn, type, 0);
            return Step::Consumed;
        }
        pqStoreInfoMessage(conn, first, second, value);
        return Step::Consumed;
    }
    case 'c':
        if (bulkLoad)
            return handOver(conn, body, BULK_END_OF_LOAD);
        unexpectedType(conn, type, body);
        return Step::Consumed;
    case 'd':
        pqInputAdvance(conn->input, body);
        return Step::Consumed;
    case 'm': {
        int rc = pqReadCommandDescription(conn);
        if (rc == 0 && describe)
            conn->queryState = QUERY_READY;
        return fromHandler(rc);
    }
    case 'n':
        ensureResult(conn, PGRES_COMMAND_OK);
        if (describe)
            conn->queryState = QUERY_READY;
        return Step::Consumed;
    case 's':
        completeCommand(conn, PGRES_TUPLES_OK, "PREPARE");
        return Step::Consumed;
    case 't':
        return fromHandler(pqReadParamDescription(conn));
    default:
        unexpectedType(conn, type, body);
        return Step::Consumed;
    }
}

}  // namespace

void pqFailOutOfMemory(PGconn *conn)
{
    pqClearCurrentResult(conn);
    pqReportResultOutOfMemory(conn);
    pqSetErrorResult(conn);
    if (conn->currentResult == nullptr)
        conn->outOfMemoryPending = true;
}

void pqCopyCommandTag(PGqueryResult *res, const char *tag)
{
    size_t n = 0;
    while (n < sizeof(res->commandTag) - 1 && tag[n] != '\0') {
        res->commandTag[n] = tag[n];
        ++n;
    }
    res->commandTag[n] = '\0';
}

void pqAbortOnDesync(PGconn *conn, char type, int length)
{
    textBufferFormat(&conn->errorText,
                     "lost synchronization with server: got message type \"%c\", length %d\n",
                     type, length);
    pqSetErrorResult(conn);
    conn->queryState = QUERY_READY;
    conn->connState = CONN_FAILED;
    conn->closeSocketPending = true;
    // Nothing buffered can be framed any more. Kept, the same header would be read again by
    // every later call and make another error result, so the results would never end.
    pqInputReset(conn->input);
}

void pqDispatchMessages(PGconn *conn)
{
    InputBuffer *in = conn->input;
    for (;;) {
        char type;
        int body;
        if (pqInputNextMessage(conn, &type, &body) <= 0)
            return;

        const int stateBefore = conn->queryState;
        Step step;
        if (type == 'A') {
            step = fromHandler(pqReadNotification(conn));
        } else if (type == 'N') {
            step = fromHandler(pqReadReport(conn, false));
        } else if (conn->queryState == QUERY_BUSY || conn->queryState == QUERY_COPY_IN) {
            step = handleBusy(conn, type, body);
        } else if (conn->queryState == QUERY_IDLE) {
            if (type == 'E') {
                step = fromHandler(pqReadReport(conn, false));
            } else if (type == 'S') {
                step = fromHandler(pqReadServerParameter(conn));
            } else {
                pqEmitLocalNotice(&conn->noticeHandlers,
                                  "message type 0x%02x arrived from server while idle",
                                  static_cast<unsigned char>(type));
                pqInputAdvance(in, body);
                step = Step::Consumed;
            }
        } else if (conn->queryState == QUERY_COPY_MESSAGE) {
            return;  // the bulk-load driver reads the message handed over
        } else {
            pqInputRewind(in);  // another component reads the next message
            return;
        }

        if (step == Step::HandedOver)
            return;
        if (step == Step::Stop) {
            pqInputRewind(in);
            return;
        }

        // The header was read only once the whole message had arrived, so an Incomplete
        // handler met a message shorter than its fields: a mismatch like any other.
        if (step == Step::Consumed && pqInputFinishMessage(in) == 0)
            continue;
        pqInputSkipMessage(in);
        skipMismatchedMessage(conn, type, stateBefore);
    }
}
