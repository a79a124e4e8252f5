// Readers and writers of the COPY LOCAL messages. The readers work on a message the parser
// has handed over (the input's current message, its cursor just behind the header) and
// consume it through finishMessage; the writers append to the output buffer.
#include "bulkload/Messages.h"

#include <string>

#include "core/conn.h"
#include "protocol/client_messages.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"
#include "protocol/message_texts.h"

namespace Protocol {

namespace {


std::string readString(PGconn *conn, const char *failure)
{
    if (pqGetString(&conn->scratchText, conn) != 0)
        BULKLOAD_THROW("readMessage", failure);
    return std::string(conn->scratchText.text, conn->scratchText.length);
}

int32_t readInt(PGconn *conn, uint64_t size)
{
    int32_t value = 0;
    if (pqGetInt(&value, size, conn) != 0)
        BULKLOAD_THROW("readMessage", kConnectionIoError);
    return value;
}

}  // namespace

Message::~Message() = default;

const char *messageTypeName(int kind)
{
    return pqBulkMessageName(kind);
}

void finishMessage(PGconn *conn, int kind, int /*bodyLength*/)
{
    // The input knows where the message it handed over ends.
    if (pqInputFinishMessage(conn->input) == 0)
        return;
    conn->queryState = QUERY_READY;
    char text[kLengthMismatchTextSize];
    pqLengthMismatchTextNamed(text, messageTypeName(kind));
    BULKLOAD_THROW("finishMessage", text);
}

void readMessage(PGconn *conn, VerifyLoadFiles &message, int bodyLength)
{
    int32_t count = readInt(conn, 2);
    for (int32_t i = 0; i < count; i++)
        message.fileNames.push_back(readString(conn, kConnectionIoError));
    message.exceptionsFile = readString(conn, kConnectionIoError);
    message.rejectedDataFile = readString(conn, kConnectionIoError);
    finishMessage(conn, message.messageType(), bodyLength);
}

void readMessage(PGconn *conn, LoadNewFile &message, int bodyLength)
{
    message.fileName = readString(conn, "Invalid message");
    finishMessage(conn, message.messageType(), bodyLength);
}

void readMessage(PGconn *conn, WriteFile &message, int bodyLength)
{
    message.fileName = readString(conn, kConnectionIoError);
    int32_t dataLength = readInt(conn, 4);
    // The block must fit the message it came in and the buffer's limit; checked before any
    // memory is set aside for it.
    int64_t room = static_cast<int64_t>(conn->input->messageEnd) - conn->input->cursor;
    if (dataLength < 0 || dataLength > room)
        BULKLOAD_THROW("readMessage", kConnectionIoError);
    if (static_cast<uint64_t>(dataLength) > message.fileData.getMaxCapacity())
        BULKLOAD_THROW("readMessage", "WriteFile block of " + std::to_string(dataLength) +
                                          " bytes is larger than the limit of " +
                                          std::to_string(message.fileData.getMaxCapacity()) +
                                          " bytes");
    uint64_t m = static_cast<uint64_t>(dataLength);
    char *target = message.fileData.writePointer(m);
    if (pqGetBytes(target, m, conn) != 0)
        BULKLOAD_THROW("readMessage", kConnectionIoError);
    message.fileData.written(m);
    finishMessage(conn, message.messageType(), bodyLength);
}

void readMessage(PGconn *conn, InitiateStdinLoad &message, int bodyLength)
{
    char format = 0;
    if (pqGetByte(&format, conn) != 0)
        BULKLOAD_THROW("readMessage", kConnectionIoError);
    if (readInt(conn, 2) != 0)
        BULKLOAD_THROW("readMessage", "Server sent unexpected parameters during COPY .. LOCAL STDIN");
    finishMessage(conn, message.messageType(), bodyLength);
}

void readMessage(PGconn *conn, EndOfBatch &message, int bodyLength)
{
    finishMessage(conn, message.messageType(), bodyLength);
}

void readMessage(PGconn *conn, EndOfLoad &message, int bodyLength)
{
    finishMessage(conn, message.messageType(), bodyLength);
}

int writeMessage(PGconn *conn, const VerifyLoadFiles &message)
{
    if (pqBeginMessage('F', conn) != 0 ||
        pqPutInt(static_cast<int32_t>(message.fileNames.size()), 2, conn) != 0)
        return -1;
    if (message.fileSizes.size() > message.fileNames.size())
        return -1;
    for (size_t i = 0; i < message.fileSizes.size(); i++) {
        if (pqPutString(message.fileNames[i].c_str(), conn) != 0 ||
            pqPutInt64(static_cast<int64_t>(message.fileSizes[i]), conn) != 0)
            return -1;
    }
    pqEndMessage(conn);
    return 0;
}

int writeMessage(PGconn *conn, const EndOfBatch &)
{
    if (pqBeginMessage('j', conn) != 0)
        return -1;
    pqEndMessage(conn);
    return 0;
}

// The end of the load is the COPY's end, and its data goes as COPY data.
int writeMessage(PGconn *conn, const EndOfLoad &) { return pqPutCopyDoneMessage(conn); }

int writeLoadData(PGconn *conn, ByteBuffer &chunk)
{
    uint64_t count = chunk.getAvailable();
    return pqPutCopyDataMessage(conn, chunk.consume(count), count);
}

}  // namespace Protocol
