// The messages of the COPY LOCAL exchange and their wire forms. The parser hands a bulk-load
// message over with its body still in the input buffer (its cursor just behind the 5-byte
// header); the readers below take the body from there and consume the message. The writers
// build the client's answers in the output buffer.
//
// Server to client (strings NUL-terminated, integers big-endian):
//   'F' VerifyLoadFiles   int16 n; n patterns; exceptions file; rejected-data file
//   'H' LoadNewFile       file name
//   'G' InitiateStdinLoad int8 format (ignored); int16 column count, always 0
//   'O' WriteFile         file name (may be empty); int32 m; m data bytes
//   'J' EndOfBatch, 'c' EndOfLoad: empty
// Client to server:
//   'd' one data chunk; 'j' EndOfBatch; 'c' EndOfLoad (both empty)
//   'F' VerifyLoadFiles   int16 n; per size entry: the name and its NUL, int64 size
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bulkload/ByteBuffer.h"
#include "zembra_client.h"

struct PGconn;

namespace Protocol {

// Limits of a WriteFile block: the buffer starts at 128 KiB and never holds more than 32 MiB.
inline constexpr uint64_t kWriteFileInitialCapacity = 131072;
inline constexpr uint64_t kWriteFileMaxCapacity = 33554432;
// The size a named pipe is announced with: its length is unknown (2^63, high bit only).
inline constexpr uint64_t kUnknownFileSize = 9223372036854775808ull;
// The text of every failed exchange with the server, sending or receiving.
inline constexpr const char *kConnectionIoError = "Connection I/O error";

class Message {
  public:
    virtual ~Message();
    virtual int messageType() const = 0;
};

class EndOfBatch : public Message {
  public:
    int messageType() const override { return BULK_END_OF_BATCH; }
};

class EndOfLoad : public Message {
  public:
    int messageType() const override { return BULK_END_OF_LOAD; }
};

class InitiateStdinLoad : public Message {
  public:
    int messageType() const override { return BULK_INITIATE_STDIN_LOAD; }
};

class WriteFile : public Message {
  public:
    WriteFile() : fileData(kWriteFileInitialCapacity, kWriteFileMaxCapacity) {}
    int messageType() const override { return BULK_WRITE_FILE; }
    std::string fileName;
    ByteBuffer fileData;
};

class LoadNewFile : public Message {
  public:
    int messageType() const override { return BULK_LOAD_NEW_FILE; }
    std::string fileName;
};

class VerifyLoadFiles : public Message {
  public:
    int messageType() const override { return BULK_VERIFY_LOAD_FILES; }
    std::vector<std::string> fileNames;
    std::vector<uint64_t> fileSizes;
    std::string exceptionsFile;
    std::string rejectedDataFile;
};

// Display name of a kind code ("VerifyLoadFiles", "EndofBatch", ...); "<Unknown>" otherwise.
[[nodiscard]] const char *messageTypeName(int kind);

// Readers: the body of a handed-over message of bodyLength bytes, then finishMessage. Each
// throws ClientException on a short or malformed body.
void readMessage(PGconn *conn, VerifyLoadFiles &message, int bodyLength);
void readMessage(PGconn *conn, LoadNewFile &message, int bodyLength);
void readMessage(PGconn *conn, WriteFile &message, int bodyLength);
void readMessage(PGconn *conn, InitiateStdinLoad &message, int bodyLength);
void readMessage(PGconn *conn, EndOfBatch &message, int bodyLength);
void readMessage(PGconn *conn, EndOfLoad &message, int bodyLength);

// Consumes the message when the reads stopped exactly at its end; otherwise skips it, sets
// QUERY_READY and throws "message contents do not agree with length in message type <name>".
void finishMessage(PGconn *conn, int kind, int bodyLength);

// Writers: append the message to the output buffer (not flushed); 0, or -1 when a put failed.
// The VerifyLoadFiles answer carries one name and size per entry of fileSizes.
[[nodiscard]] int writeMessage(PGconn *conn, const VerifyLoadFiles &message);
[[nodiscard]] int writeMessage(PGconn *conn, const EndOfBatch &message);
[[nodiscard]] int writeMessage(PGconn *conn, const EndOfLoad &message);
// One LoadData message with the buffer's unread bytes, which it consumes.
[[nodiscard]] int writeLoadData(PGconn *conn, ByteBuffer &chunk);

}  // namespace Protocol
