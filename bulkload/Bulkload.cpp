// Protocol::Bulkload: the client side of COPY ... LOCAL. The server drives the exchange:
//
//   server 'F' VerifyLoadFiles      client 'F' the expanded names with their sizes
//   per file:  server 'H' LoadNewFile   client 'd' chunks..., 'j'
//              server 'O' WriteFile*, 'J'   (blocks for the exceptions / rejected-data files)
//   server 'c' EndOfLoad, then the statement's result ('C' ... 'Z')
//
// and for LOCAL STDIN, per batch: server 'G', client 'd'..., 'j', server 'O'*, 'J'; then
// client 'c' and the statement's result. Between the messages the connection's queryState
// alternates between QUERY_BUSY (waiting) and QUERY_COPY_MESSAGE (a message handed over).
#include "bulkload/Bulkload.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/conn.h"
#include "exec/commands.h"
#include "exec/copy.h"
#include "exec/copy_local.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/message_buffer.h"
#include "io/socket_io.h"
#include "core/text_buffer.h"

namespace Protocol {

namespace {

constexpr const char *kSendFailed = "Failed to send message";
constexpr uint64_t kMaxChunkCapacity = 1u << 30;  // one LoadData message must fit an int
constexpr size_t kMaxLoadFiles = 65535;           // the answer counts its names in 16 bits
constexpr const char *kMessageNotFound = "Message not found";

// A file the load names that could not be opened for reading, writing or appending.
std::string openFailure(const std::string &name, const char *purpose)
{
    return "Could not open file [" + name + "] for " + purpose;
}

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens an exceptions or rejected-data file for writing, with extra open flags: never
// through a symbolic link (the last component), never waiting on a pipe, and only when it is
// a regular file. -1 otherwise.
[[nodiscard]] int openRegularForWriting(const std::string &name, int flags)
{
    int fd = open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0666);
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all count bytes; 0, or -1 when a write failed.
[[nodiscard]] int writeAll(int fd, const char *data, uint64_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        count -= static_cast<uint64_t>(n);
    }
    return 0;
}

bool contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A required message kind that did not come.
[[noreturn]] void unexpectedKind(const char *operation, int kind, int expected)
{
    BULKLOAD_THROW(operation, std::string("Unexpected message ") + messageTypeName(kind) +
                                  " from server during COPY LOCAL, expected " +
                                  messageTypeName(expected));
}

// The connection's buffering mode is held at BUFFER_BY_ROW_COUNT while the driver waits for
// the statement's result. In that mode every result that replaces the installed one is freed
// by the connection, so the installed result belongs to the connection throughout (in the
// byte-size mode an error report would detach it and leave it to nobody). A COPY answer
// carries no rows, so batching has nothing to do here.
class BufferingModeHold {
  public:
    explicit BufferingModeHold(PGconn *conn) : conn(conn), saved(conn->bufferingMode)
    {
        conn->bufferingMode = BUFFER_BY_ROW_COUNT;
    }
    ~BufferingModeHold() { conn->bufferingMode = saved; }
    BufferingModeHold(const BufferingModeHold &) = delete;
    BufferingModeHold &operator=(const BufferingModeHold &) = delete;

  private:
    PGconn *conn;
    int saved;
};

uint64_t checkedChunkCapacity(uint64_t capacity)
{
    if (capacity == 0 || capacity > kMaxChunkCapacity)
        BULKLOAD_THROW("Bulkload", "Invalid chunk capacity " + std::to_string(capacity));
    return capacity;
}

}  // namespace

Bulkload::Bulkload(LoadSource &source, PGconn *connection, uint64_t chunkCapacity)
    : source(&source),
      connection(connection),
      waitResult(nullptr),
      chunk(checkedChunkCapacity(chunkCapacity), chunkCapacity),
      statement(std::make_unique<CopyLocalStatement>())
{
}

Bulkload::~Bulkload()
{
    PQfreeResult(waitResult);
}

PGqueryResult *Bulkload::takeFinalResult()
{
    PGqueryResult *result = waitResult;
    waitResult = nullptr;
    return result;
}

void Bulkload::disableCopyLocal(PGconn *conn)
{
    if (conn->copyLocalDisabled)
        BULKLOAD_THROW("disableCopyLocal", kCopyLocalDisabled);
}

int Bulkload::recvMessage(int *length)
{
    PGconn *conn = connection;
    if (pqFlushOutput(conn) != 0 && conn->nonBlocking)
        BULKLOAD_THROW("recvMessage", kMessageNotFound);
    conn->queryState = QUERY_BUSY;
    PGqueryResult *r = PQnextResult(conn);
    if (r != nullptr && r->status == PGRES_FATAL_ERROR)
        throw ServerException(r);
    if (r != nullptr && conn->queryState == QUERY_COPY_MESSAGE &&
        r->status == PGRES_COPY_MESSAGE) {
        int kind = r->copyMessageType;
        *length = r->copyMessageLength;
        PQfreeResult(r);
        return kind;
    }
    PQfreeResult(r);
    BULKLOAD_THROW("recvMessage", kMessageNotFound);
}

ExecStatusType Bulkload::waitForResult()
{
    PGconn *conn = connection;
    if (pqFlushOutput(conn) != 0 && conn->nonBlocking)
        BULKLOAD_THROW("waitForResult", kConnectionIoError);
    PQfreeResult(waitResult);
    waitResult = pqNewResult(conn, PGRES_TUPLES_OK);
    if (waitResult == nullptr)
        BULKLOAD_THROW("waitForResult", "Out of memory for the load's result");
    BufferingModeHold hold(conn);
    conn->queryState = QUERY_BUSY;
    pqClearCurrentResult(conn);
    // While installed the result is the connection's: it is handed out as the answer, or
    // freed when an error result replaces it.
    PGqueryResult *installed = waitResult;
    conn->currentResult.reset(installed);
    waitResult = nullptr;
    // A wait that ends without handing the installed result out takes it back, so that it
    // is not left to the next command (which drops a leftover result without freeing it).
    auto takeBack = [conn, installed] {
        if (conn->currentResult.get() == installed) {
            conn->currentResult.reset();
            conn->pendingRow = nullptr;
        }
    };
    textBufferReset(&conn->errorText);
    if (conn->nonBlocking && PQqueryBusy(conn)) {
        takeBack();
        BULKLOAD_THROW("waitForResult", kConnectionIoError);
    }
    PGqueryResult *r = PQnextResult(conn);
    if (r == nullptr) {
        takeBack();
        return static_cast<ExecStatusType>(0);
    }
    if (r->status == PGRES_FATAL_ERROR)
        throw ServerException(r);
    waitResult = r;
    return r->status;
}

void Bulkload::sendData(ByteBuffer &data)
{
    PGconn *conn = connection;
    if (!PQreadInput(conn))
        BULKLOAD_THROW("sendData", "I/O Error");
    pqHandleInput(conn);
    uint64_t count = data.getAvailable();
    int64_t room = static_cast<int64_t>(conn->sendCapacity) - conn->sendPending - 5;
    if (room < static_cast<int64_t>(count)) {
        if (pqFlushOutput(conn) < 0)
            BULKLOAD_THROW("sendData", kConnectionIoError);
        // Counted in 64 bits: a chunk behind many pending bytes must not wrap the int the
        // output buffer is sized with.
        int64_t needed = static_cast<int64_t>(count) + conn->sendPending + 5;
        if (needed > INT32_MAX)
            BULKLOAD_THROW("sendData", kConnectionIoError);
        if (pqReserveSendSpace(static_cast<int32_t>(needed), conn) != 0 && conn->nonBlocking)
            BULKLOAD_THROW("sendData", kConnectionIoError);
    }
    // Whole chunks leave as soon as they are complete; the rest waits for the next flush.
    if (writeLoadData(conn, data) != 0 || pqSendWholeChunks(conn, pqSendChunkSize) != 0)
        BULKLOAD_THROW("sendData", kConnectionIoError);
}

void Bulkload::sendMessage(const Message &message)
{
    PGconn *conn = connection;
    switch (message.messageType()) {
    case BULK_END_OF_LOAD:
        if (writeMessage(conn, static_cast<const EndOfLoad &>(message)) != 0 ||
            pqSendWholeChunks(conn, pqSendChunkSize) != 0)
            BULKLOAD_THROW("sendMessage", kSendFailed);
        break;
    case BULK_VERIFY_LOAD_FILES:
        disableCopyLocal(conn);
        if (writeMessage(conn, static_cast<const VerifyLoadFiles &>(message)) != 0 ||
            pqSendWholeChunks(conn, pqSendChunkSize) != 0 || pqFlushOutput(conn) < 0)
            BULKLOAD_THROW("sendMessage", kSendFailed);
        break;
    case BULK_END_OF_BATCH:
        if (writeMessage(conn, static_cast<const EndOfBatch &>(message)) != 0 ||
            pqSendWholeChunks(conn, pqSendChunkSize) != 0)
            BULKLOAD_THROW("sendMessage", kSendFailed);
        break;
    default:
        BULKLOAD_THROW("sendMessage", "Unknown Message Type.");
    }
}

void Bulkload::canCreate(const std::string &name)
{
    // Only a test: a file this creates is removed again, and an existing one is opened
    // without truncating it. A symbolic link is never followed, and only a regular file
    // (or none yet) will do: a planted link, a device or a pipe never receives the blocks.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        unlink(name.c_str());
        return;
    }
    if (errno == EEXIST) {
        fd = openRegularForWriting(name, 0);
        if (fd >= 0) {
            close(fd);
            return;
        }
    }
    BULKLOAD_THROW("canCreate", openFailure(name, "writing"));
}

void Bulkload::startAfresh(const std::string &name)
{
    // Removing the name leaves the contents of any other link to the same file alone.
    if (unlink(name.c_str()) == 0 || errno == ENOENT)
        return;
    int fd = openRegularForWriting(name, 0);
    if (fd >= 0 && ftruncate(fd, 0) == 0) {
        close(fd);
        return;
    }
    if (fd >= 0)
        close(fd);
    BULKLOAD_THROW("verifyFiles", openFailure(name, "writing"));
}

void Bulkload::statFiles(VerifyLoadFiles &files)
{
    for (const std::string &name : files.fileNames) {
        struct stat status;
        if (stat(name.c_str(), &status) != 0)
            BULKLOAD_THROW("statFiles", openFailure(name, "reading"));
        if (S_ISDIR(status.st_mode))
            BULKLOAD_THROW("statFiles", name + " is a directory.");
        if (S_ISSOCK(status.st_mode))
            BULKLOAD_THROW("statFiles", name + " is a socket.");
        if (S_ISFIFO(status.st_mode))
            files.fileSizes.push_back(kUnknownFileSize);
        else
            files.fileSizes.push_back(static_cast<uint64_t>(status.st_size));
    }
}

VerifyLoadFiles Bulkload::verifyFiles(const VerifyLoadFiles &request)
{
    // Every path the server names must be one the statement names in the clause it belongs
    // to, before anything is expanded, opened, created or deleted.
    auto require = [](const std::vector<std::string> &allowed, const std::string &name,
                      const char *what, const char *clause) {
        if (!contains(allowed, name))
            BULKLOAD_THROW("verifyFiles", std::string("COPY LOCAL: the server named the ") + what +
                                              " [" + name + "], which is not " + clause +
                                              " of the statement");
    };
    for (const std::string &pattern : request.fileNames)
        require(statement->patterns, pattern, "file", "a FROM LOCAL file");
    if (!request.exceptionsFile.empty())
        require(statement->exceptionsFiles, request.exceptionsFile, "exceptions file",
                "the EXCEPTIONS file");
    if (!request.rejectedDataFile.empty())
        require(statement->rejectedDataFiles, request.rejectedDataFile, "rejected-data file",
                "the REJECTED DATA file");

    VerifyLoadFiles answer;
    for (const std::string &pattern : request.fileNames) {
        // Released however the copying of the names ends (it throws when memory runs out).
        struct Matches {
            glob_t list{};
            ~Matches() { globfree(&list); }
        } matches;
        int rc = glob(pattern.c_str(), GLOB_ERR, nullptr, &matches.list);
        if (rc == 0) {
            for (size_t k = 0; k < matches.list.gl_pathc; k++)
                answer.fileNames.emplace_back(matches.list.gl_pathv[k]);
        }
        if (rc == GLOB_NOSPACE)
            BULKLOAD_THROW("verifyFiles", "Out of memory when expanding glob: " + pattern);
        if (rc == GLOB_ABORTED)
            BULKLOAD_THROW("verifyFiles", "Read error when expanding glob: [" + pattern + "]");
        if (rc == GLOB_NOMATCH)
            answer.fileNames.push_back(pattern);
    }
    if (answer.fileNames.size() > kMaxLoadFiles)
        BULKLOAD_THROW("verifyFiles", "COPY LOCAL: " + std::to_string(answer.fileNames.size()) +
                                          " files to load, more than the 65535 allowed");
    if (!request.exceptionsFile.empty() && request.exceptionsFile == request.rejectedDataFile)
        BULKLOAD_THROW("verifyFiles",
                       "COPY LOCAL: exceptions and rejected_data can not be the same filename ");
    // Starting the exceptions or rejected-data file afresh removes it: never one of the files
    // this load reads.
    for (const std::string *name : {&request.exceptionsFile, &request.rejectedDataFile}) {
        if (!name->empty() && contains(answer.fileNames, *name))
            BULKLOAD_THROW("verifyFiles", "COPY LOCAL: the file [" + *name +
                                              "] can not be both loaded and written");
    }
    if (!request.exceptionsFile.empty())
        canCreate(request.exceptionsFile);
    if (!request.rejectedDataFile.empty())
        canCreate(request.rejectedDataFile);
    statFiles(answer);
    // Only a verification that passed every check starts the two files afresh.
    if (!request.exceptionsFile.empty())
        startAfresh(request.exceptionsFile);
    if (!request.rejectedDataFile.empty())
        startAfresh(request.rejectedDataFile);
    return answer;
}

void Bulkload::answerVerifyRequest(int bodyLength)
{
    disableCopyLocal(connection);
    // The load belongs to the next COPY ... FROM LOCAL statement of the text last sent; a
    // load no such statement asks for is refused before its request is even read.
    *statement = CopyLocalStatement();
    if (!pqNextCopyLocalStatement(connection, statement.get()))
        BULKLOAD_THROW("answerVerifyRequest",
                       "COPY LOCAL: the server started a bulk load the statement did not ask for");
    connection->bulkLoadsServed++;
    VerifyLoadFiles request;
    readMessage(connection, request, bodyLength);
    loadableFiles.clear();
    exceptionsFile.clear();
    rejectedDataFile.clear();
    VerifyLoadFiles answer = verifyFiles(request);
    sendMessage(answer);
    loadableFiles = answer.fileNames;
    exceptionsFile = request.exceptionsFile;
    rejectedDataFile = request.rejectedDataFile;
}

void Bulkload::appendToFile(const WriteFile &message)
{
    const std::string &name = message.fileName;
    if (name != exceptionsFile && name != rejectedDataFile)
        BULKLOAD_THROW("loadFiles", "COPY LOCAL: the server asked to write to the file [" + name +
                                        "], which is not the exceptions or rejected-data file "
                                        "of the statement");
    int fd = openRegularForWriting(name, O_APPEND | O_CREAT);
    if (fd < 0)
        BULKLOAD_THROW("loadFiles", openFailure(name, "appending"));
    uint64_t count = message.fileData.getAvailable();
    bool ok = writeAll(fd, count > 0 ? message.fileData.peek(count) : nullptr, count) == 0;
    if (close(fd) != 0 || !ok)
        BULKLOAD_THROW("loadFiles", "Could not write to file [" + name + "]");
}

void Bulkload::serveWriteFiles()
{
    int length = 0;
    for (;;) {
        int kind = recvMessage(&length);
        if (kind == BULK_END_OF_BATCH)
            break;
        if (kind != BULK_WRITE_FILE)
            unexpectedKind("loadFiles", kind, BULK_WRITE_FILE);
        WriteFile block;
        readMessage(connection, block, length);
        if (!block.fileName.empty())
            appendToFile(block);
    }
    EndOfBatch end;
    readMessage(connection, end, length);
}

void Bulkload::loadFiles(PGconn *conn)
{
    disableCopyLocal(conn);
    connection = conn;
    int length = 0;
    for (;;) {
        int kind = recvMessage(&length);
        if (kind == BULK_END_OF_LOAD)
            break;
        if (kind != BULK_LOAD_NEW_FILE)
            unexpectedKind("loadFiles", kind, BULK_LOAD_NEW_FILE);
        LoadNewFile request;
        readMessage(conn, request, length);
        if (!contains(loadableFiles, request.fileName))
            BULKLOAD_THROW("loadFiles", "COPY LOCAL: the server asked for the file [" +
                                            request.fileName +
                                            "], which is not one of the verified files");
        FilePtr file(fopen(request.fileName.c_str(), "rb"));
        if (!file)
            BULKLOAD_THROW("loadFiles", openFailure(request.fileName, "reading"));
        chunk.clear();
        source->readFileChunk(file.get(), chunk);
        while (chunk.getAvailable() > 0) {
            sendData(chunk);
            chunk.clear();
            source->readFileChunk(file.get(), chunk);
        }
        file.reset();
        sendMessage(EndOfBatch());
        serveWriteFiles();
    }
    EndOfLoad end;
    readMessage(conn, end, length);
    waitForResult();
}

void Bulkload::loadStdin(PGconn *conn)
{
    disableCopyLocal(conn);
    connection = conn;
    int length = 0;
    while (!source->atEndOfInput()) {
        int kind = recvMessage(&length);
        if (kind != BULK_INITIATE_STDIN_LOAD)
            unexpectedKind("loadStdin", kind, BULK_INITIATE_STDIN_LOAD);
        InitiateStdinLoad start;
        readMessage(conn, start, length);
        chunk.clear();
        source->readStdinChunk(chunk);
        while (chunk.getAvailable() > 0) {
            sendData(chunk);
            chunk.clear();
            source->readStdinChunk(chunk);
        }
        sendMessage(EndOfBatch());
        serveWriteFiles();
    }
    sendMessage(EndOfLoad());
    waitForResult();
}

}  // namespace Protocol
