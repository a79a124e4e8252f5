// The small server messages: command descriptions ('m'), parameter status ('S'), asynchronous
// notifications ('A'), ready-for-query ('Z'), the information message ('_') and the record
// that hands a bulk-load message over to the bulk-load driver.
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/notices.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/message_buffer.h"

// Body: string tag, int16 flag, string text.
int pqReadCommandDescription(PGconn *conn)
{
    PGqueryResult *res = pqNewResult(conn, PGRES_COMMAND_OK);
    if (res == nullptr) {
        conn->inputOutOfMemory = true;
        return 1;
    }
    res->resultKind = kDescriptionResult;
    int32_t flag;
    if (pqGetString(&conn->scratchText, conn) != 0) {
        PQfreeResult(res);
        return -1;
    }
    pqCopyCommandTag(res, conn->scratchText.text);
    if (pqGetInt(&flag, 2, conn) != 0 || pqGetString(&conn->scratchText, conn) != 0) {
        PQfreeResult(res);
        return -1;
    }
    res->descriptionFlag = flag;
    res->descriptionText = pqCopyStringIntoResult(res, conn->scratchText.text);
    if (res->descriptionText == nullptr) {
        PQfreeResult(res);
        conn->inputOutOfMemory = true;
        return 1;
    }
    pqAttachResult(conn, res);
    return 0;
}

// Body: string name, string value.
int pqReadServerParameter(PGconn *conn)
{
    if (pqGetString(&conn->scratchText, conn) != 0)
        return -1;
    TextBuffer value;
    textBufferInit(&value);
    int rc = pqGetString(&value, conn);
    if (rc == 0 && pqSaveParameterStatus(conn, conn->scratchText.text, value.text) != 0) {
        conn->inputOutOfMemory = true;
        rc = 1;
    }
    textBufferRelease(&value);
    return rc;
}

// Body: int32 server process id, string channel, string payload. The record and both texts
// are one heap block, released by the caller with PQfreeNotification.
int pqReadNotification(PGconn *conn)
{
    int32_t pid;
    if (pqGetInt(&pid, 4, conn) != 0 || pqGetString(&conn->scratchText, conn) != 0)
        return -1;
    TextBuffer payload;
    textBufferInit(&payload);
    if (pqGetString(&payload, conn) != 0) {
        textBufferRelease(&payload);
        return -1;
    }
    size_t channelLength = conn->scratchText.length;
    size_t payloadLength = payload.length;
    auto *note = static_cast<Notification *>(
        malloc(sizeof(Notification) + channelLength + payloadLength + 2));
    if (note == nullptr) {
        // Lost, but not silently: the message is skipped as out of memory.
        conn->inputOutOfMemory = true;
        textBufferRelease(&payload);
        return 1;
    }
    {
        char *text = reinterpret_cast<char *>(note + 1);
        memcpy(text, conn->scratchText.text, channelLength + 1);
        memcpy(text + channelLength + 1, payload.text, payloadLength + 1);
        note->channel = text;
        note->serverPid = pid;
        note->payload = text + channelLength + 1;
        note->next = nullptr;
        if (conn->notificationsLast != nullptr)
            conn->notificationsLast->next = note;
        else
            conn->notificationsFirst.reset(note);
        conn->notificationsLast = note;
    }
    textBufferRelease(&payload);
    return 0;
}

// Body: one byte, the transaction status.
int pqReadTransactionStatus(PGconn *conn)
{
    char status;
    if (pqGetByte(&status, conn) != 0)
        return -1;
    switch (status) {
    case 'I': conn->transactionState = 0; break;  // idle
    case 'T': conn->transactionState = 2; break;  // in a transaction block
    case 'E': conn->transactionState = 3; break;  // in a failed transaction block
    default: conn->transactionState = 4; break;   // unknown
    }
    return 0;
}

// A second number other than 1 ends the information exchange.
void pqStoreInfoMessage(PGconn *conn, int32_t first, int32_t second, int64_t value)
{
    PGqueryResult *res = conn->currentResult.get();
    res->infoWord1 = first;
    res->infoValue = value;
    res->infoWord2 = second;
    if (second != 1)
        conn->queryState = QUERY_READY;
}

bool pqRecordBulkMessage(PGconn *conn, int bodyLength, BulkMessageKind kind)
{
    PGqueryResult *res = conn->currentResult.get();
    if (res != nullptr) {
        // The columns of a COPY response carry only format codes: they do not become the
        // nameless columns of a bulk-load result.
        if (res->status == PGRES_COPY_IN || res->status == PGRES_COPY_OUT)
            res->columnCount = 0;
        res->status = PGRES_COPY_MESSAGE;
    } else {
        res = pqNewResult(conn, PGRES_COPY_MESSAGE);
        if (res == nullptr) {
            pqFailOutOfMemory(conn);
            return false;
        }
        conn->currentResult.reset(res);
    }
    res->copyMessageType = kind;
    res->copyMessageLength = bodyLength;
    return true;
}

const char *pqBulkMessageName(int kind)
{
    static const char *const names[] = {
        "FirstMessage", "ErrorMsg",     "NoticeMsg",         "LoadStart", "EndofBatch",
        "EndofLoad",    "LoadData",     "LoadDone",          "NoData",    "InitiateStdinLoad",
        "WriteFile",    "LoadNewFile",  "VerifyLoadFiles",   "LastMessage",
    };
    if (kind < 0 || kind >= static_cast<int>(sizeof(names) / sizeof(names[0])))
        return "<Unknown>";
    return names[kind];
}
