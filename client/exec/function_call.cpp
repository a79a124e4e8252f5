// The function-call exchange: one 'F' message (int32 function id, int16 1, int16 1 (binary
// arguments), int16 argument count, per argument int32 length and the value, int16 1 (binary
// result)), then the answer read straight from the input buffer until ready-for-query:
// 'V' carries the result (int32 length, -1 for NULL, and the value), 'E', 'N', 'A' and 'S'
// may come in between.
#include "exec/function_call.h"

#include "core/conn.h"
#include "exec/commands.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/client_messages.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"
#include "protocol/message_texts.h"
#include "io/socket_io.h"

namespace {

[[nodiscard]] int sendCall(PGconn *conn, int functionId, const FunctionArg *args, int argCount)
{
    if (pqPutFunctionCallMessage(conn, functionId, args, argCount) != 0 ||
        pqSendWholeChunks(conn, pqSendChunkSize) != 0)
        return -1;
    // In non-blocking mode the whole call must be out before the answer can come.
    int rc;
    while ((rc = pqFlushOutput(conn)) == 1) {
        if (pqWaitSocket(0, 1, conn) != 0)
            return -1;
    }
    return rc;
}

// 'V': 0, or -1 when the message is incomplete.
[[nodiscard]] int readFunctionResult(PGconn *conn, void *resultBuffer, int *resultLength, int resultIsInteger)
{
    int32_t length;
    if (pqGetInt(&length, 4, conn) != 0)
        return -1;
    *resultLength = length;
    if (length == -1)
        return 0;
    if (resultIsInteger) {
        int32_t value;
        if (length != 2 && length != 4) {
            // pqGetInt reports the size it cannot read (it reads nothing and fails, which is
            // known); the value is passed over. A value longer than what is buffered is a
            // message shorter than its fields.
            (void)pqGetInt(&value, static_cast<uint64_t>(length < 0 ? 0 : length), conn);
            if (length > pqInputUnread(conn->input))
                return -1;
            pqInputAdvance(conn->input, length < 0 ? 0 : length);
            return 0;
        }
        if (pqGetInt(&value, static_cast<uint64_t>(length), conn) != 0)
            return -1;
        *static_cast<int32_t *>(resultBuffer) = value;
        return 0;
    }
    if (length < 0)
        return 0;
    return pqGetBytes(resultBuffer, static_cast<uint64_t>(length), conn);
}

// The message is wholly buffered, so a handler that ran out of bytes met contents shorter than
// the fields: waiting for more input would wait for the next message's bytes, which the
// server may never send. The message is reported and skipped by its length.
void reportShortMessage(PGconn *conn, char type)
{
    pqReportLengthMismatch(conn, type);
    pqSetErrorResult(conn);
}

}  // namespace

int pqParseFunctionAnswer(PGconn *conn, FunctionAnswer *answer, PGqueryResult **out)
{
    InputBuffer *in = conn->input;
    for (;;) {
        char type;
        int body;
        int header = pqInputNextMessage(conn, &type, &body);
        if (header == 0)
            return 0;
        if (header < 0) {
            *out = pqTakeCurrentResult(conn);  // the error result of the lost synchronization
            return 1;
        }

        int rc;
        switch (type) {
        case 'A':
            rc = pqReadNotification(conn);
            break;
        case 'E':
            rc = pqReadReport(conn, true);
            answer->status = PGRES_FATAL_ERROR;
            break;
        case 'N':
            rc = pqReadReport(conn, false);
            break;
        case 'S':
            rc = pqReadServerParameter(conn);
            break;
        case 'V':
            rc = readFunctionResult(conn, answer->resultBuffer, answer->resultLength,
                                    answer->resultIsInteger);
            if (rc == 0)
                answer->status = PGRES_COMMAND_OK;
            break;
        case 'Z':
            if (pqReadTransactionStatus(conn) != 0)
                reportShortMessage(conn, type);
            pqInputSkipMessage(in);
            *out = conn->currentResult != nullptr ? pqTakeCurrentResult(conn)
                                                  : pqNewResult(conn, answer->status);
            return 1;
        default:
            textBufferFormat(&conn->errorText, "protocol error: id=0x%x\n",
                             static_cast<unsigned char>(type));
            pqSetErrorResult(conn);
            pqInputSkipMessage(in);
            *out = pqTakeCurrentResult(conn);
            return 1;
        }
        if (rc != 0)
            reportShortMessage(conn, type);
        // Consumed by its length, wherever the handler stopped.
        pqInputSkipMessage(in);
    }
}

PGqueryResult *pqRunFunctionCall(PGconn *conn, int functionId, void *resultBuffer,
                                 int *resultLength, int resultIsInteger,
                                 const FunctionArg *args, int argCount)
{
    if (sendCall(conn, functionId, args, argCount) != 0) {
        pqDrainAfterFailure(conn);
        return nullptr;
    }
    FunctionAnswer answer{resultBuffer, resultLength, resultIsInteger, PGRES_FATAL_ERROR};
    for (;;) {
        PGqueryResult *res = nullptr;
        int done = pqParseFunctionAnswer(conn, &answer, &res);
        pqCloseLostConnection(conn);
        if (done)
            return res;
        if (pqWaitSocket(1, 0, conn) != 0 || pqReceive(conn) < 0) {
            pqSetErrorResult(conn);
            return pqTakeCurrentResult(conn);
        }
    }
}
