// Protocol::Bulkload: the client side of COPY ... LOCAL. After the statement has been sent and
// the server's VerifyLoadFiles request has come back (a PGRES_COPY_MESSAGE result of kind
// BULK_VERIFY_LOAD_FILES), the caller runs
//
//     StdioLoadSource source;
//     Protocol::Bulkload load(source, conn);
//     load.answerVerifyRequest(PQcopyMessageLength(res));
//     load.loadFiles(conn);           // or load.loadStdin(conn) for LOCAL STDIN
//
// The driver confirms and sizes the files, streams each file the server asks for in chunks,
// appends the blocks the server sends back to the exceptions and rejected-data files, and
// waits for the statement's result. Every failure throws ClientException or ServerException;
// afterwards the statement is not finished and the caller deals with the connection.
//
// The server names every path of the exchange, so the driver only acts on paths the client
// chose itself. A load is served only when the statement last sent on the connection is a
// COPY ... FROM LOCAL statement (the next one of its text that has not had its load); a
// pattern must be one of that statement's FROM LOCAL files, the exceptions and rejected-data
// names must be those of its EXCEPTIONS and REJECTED DATA clauses, a file to read must be one
// of the driver's own expansion of the patterns, and a file to append to must be the verified
// exceptions or rejected-data file. Anything else is refused before any file is touched. The
// two files are created and opened without following a symbolic link, and only as regular
// files. After a ClientException, PQrefuseBulkLoad ends the exchange so that the connection
// can go on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bulkload/ByteBuffer.h"
#include "bulkload/Exceptions.h"
#include "bulkload/LoadSource.h"
#include "bulkload/Messages.h"
#include "zembra_client.h"

struct PGconn;
struct CopyLocalStatement;

namespace Protocol {

// Default capacity of the outgoing chunk buffer: one LoadData message at most.
inline constexpr uint64_t kDefaultChunkCapacity = 65536;

class Bulkload {
  public:
    // chunkCapacity: bytes of one outgoing chunk (above zero; the chunk never grows past it).
    Bulkload(LoadSource &source, PGconn *connection,
             uint64_t chunkCapacity = kDefaultChunkCapacity);
    ~Bulkload();
    Bulkload(const Bulkload &) = delete;
    Bulkload &operator=(const Bulkload &) = delete;

    // Serves a file load, or a LOCAL STDIN load, to the end.
    void loadFiles(PGconn *conn);
    void loadStdin(PGconn *conn);
    // Reads the server's VerifyLoadFiles request (body of bodyLength bytes), checks and sizes
    // the files and sends the answer.
    void answerVerifyRequest(int bodyLength);

    // The statement's final result after a successful load (its command tag counts the
    // rows), handed to the caller, who frees it with PQfreeResult; NULL when there is none.
    PGqueryResult *takeFinalResult();

    // The steps of the exchange; public so that a caller can drive a load of its own shape.
    // recvMessage returns the kind of the next bulk-load message and its body length.
    int recvMessage(int *length);
    ExecStatusType waitForResult();
    void sendData(ByteBuffer &data);
    void sendMessage(const Message &message);
    VerifyLoadFiles verifyFiles(const VerifyLoadFiles &request);
    static void statFiles(VerifyLoadFiles &files);
    // Whether the file can be created or written, without changing or removing anything.
    static void canCreate(const std::string &name);
    static void disableCopyLocal(PGconn *conn);

  private:
    // Removes the file (or empties it where it cannot be removed), so that the load's blocks
    // start it afresh.
    static void startAfresh(const std::string &name);
    // The WriteFile messages up to the server's EndOfBatch, and that EndOfBatch.
    void serveWriteFiles();
    void appendToFile(const WriteFile &message);

    LoadSource *source;
    PGconn *connection;
    PGqueryResult *waitResult;  // installed as currentResult while waiting (then the
                                // connection's); what the wait returned stays here
    ByteBuffer chunk;
    // The COPY ... FROM LOCAL statement the load belongs to (names only the library knows).
    std::unique_ptr<CopyLocalStatement> statement;
    // What the verification allowed: the files of the driver's own expansion, and the
    // exceptions and rejected-data names (empty when none).
    std::vector<std::string> loadableFiles;
    std::string exceptionsFile;
    std::string rejectedDataFile;
};

}  // namespace Protocol
