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

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "connect/conn.h"
#include "exec/result.h"
#include "protocol/dispatch.h"
#include "protocol/message_buffer.h"
#include "protocol/socket_io.h"
#include "protocol/text_buffer.h"

namespace Protocol {

namespace {

constexpr const char *kIoError = "Connection I/O error";
constexpr const char *kSendFailed = "Failed to send message";
constexpr uint64_t kMaxChunkCapacity = 1u << 30;  // one LoadData message must fit an int
constexpr size_t kMaxLoadFiles = 65535;           // the answer counts its names in 16 bits

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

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

// The connection's buffering mode is held at 0 while the driver waits for the statement's
// result. In that mode every result that replaces the installed one is freed by the
// connection, so the installed result belongs to the connection throughout (with a higher
// mode an error report would detach it and leave it to nobody). A COPY answer carries no
// rows, so batching has nothing to do here.
class BufferingModeHold {
  public:
    explicit BufferingModeHold(PGconn *conn) : conn(conn), saved(conn->bufferingMode)
    {
        conn->bufferingMode = 0;
    }
    ~BufferingModeHold() { conn->bufferingMode = saved; }
    BufferingModeHold(const BufferingModeHold &) = delete;
    BufferingModeHold &operator=(const BufferingModeHold &) = delete;

  private:
    PGconn *conn;
    int saved;
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Backslash escapes of an E'...' literal: \b \f \n \r \t, octal \ooo, hex \xhh; any other
// escaped character stands for itself.
std::string decodeEscapes(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        char c = raw[++i];
        switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x':
            if (i + 1 < raw.size() && hexValue(raw[i + 1]) >= 0) {
                int value = hexValue(raw[++i]);
                if (i + 1 < raw.size() && hexValue(raw[i + 1]) >= 0)
                    value = value * 16 + hexValue(raw[++i]);
                out += static_cast<char>(value);
            } else {
                out += c;
            }
            break;
        default:
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                for (int k = 0; k < 2 && i + 1 < raw.size() && raw[i + 1] >= '0' &&
                                raw[i + 1] <= '7';
                     k++)
                    value = value * 8 + (raw[++i] - '0');
                out += static_cast<char>(value);
            } else {
                out += c;
            }
        }
    }
    return out;
}

bool isIdentifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

uint64_t checkedChunkCapacity(uint64_t capacity)
{
    if (capacity == 0 || capacity > kMaxChunkCapacity)
        BULKLOAD_THROW("Bulkload", "Invalid chunk capacity " + std::to_string(capacity));
    return capacity;
}

}  // namespace

std::vector<std::string> statementLiterals(const char *statement)
{
    std::vector<std::string> literals;
    if (statement == nullptr)
        return literals;
    std::string text(statement);
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            size_t end = text.find('\n', i);
            i = end == std::string::npos ? n : end + 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            int depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (text.compare(i, 2, "/*") == 0) {
                    depth++;
                    i += 2;
                } else if (text.compare(i, 2, "*/") == 0) {
                    depth--;
                    i += 2;
                } else {
                    i++;
                }
            }
        } else if (c == '"') {
            size_t end = text.find('"', i + 1);
            i = end == std::string::npos ? n : end + 1;
        } else if (c == '\'') {
            bool escapes = i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') &&
                           (i == 1 || !isIdentifierChar(text[i - 2]));
            std::string raw;
            i++;
            bool closed = false;
            while (i < n) {
                if (escapes && text[i] == '\\' && i + 1 < n) {
                    raw += text[i];
                    raw += text[i + 1];
                    i += 2;
                } else if (text[i] == '\'') {
                    if (i + 1 < n && text[i + 1] == '\'') {
                        raw += '\'';
                        i += 2;
                    } else {
                        i++;
                        closed = true;
                        break;
                    }
                } else {
                    raw += text[i++];
                }
            }
            if (!closed)
                break;
            if (escapes) {
                literals.push_back(decodeEscapes(raw));
            } else {
                literals.push_back(raw);
                // Where backslashes are escapes in plain literals too, the user meant the
                // decoded name; both readings are texts the user wrote.
                if (raw.find('\\') != std::string::npos)
                    literals.push_back(decodeEscapes(raw));
            }
        } else if (isIdentifierChar(c)) {
            // A whole word, so that a quote inside it (never valid SQL) cannot start a
            // literal; E' is recognised by looking back from the quote.
            while (i < n && isIdentifierChar(text[i]) && text[i] != '\'')
                i++;
        } else {
            i++;
        }
    }
    return literals;
}

Bulkload::Bulkload(LoadSource &source, PGconn *connection, uint64_t chunkCapacity)
    : source(&source),
      connection(connection),
      waitResult(nullptr),
      chunk(checkedChunkCapacity(chunkCapacity), chunkCapacity)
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
        BULKLOAD_THROW("disableCopyLocal", "Copy local has been disabled on this connection");
}

int Bulkload::recvMessage(int *length)
{
    PGconn *conn = connection;
    if (pqFlushOutput(conn) != 0 && conn->nonBlocking)
        BULKLOAD_THROW("recvMessage", "Message not found");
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
    BULKLOAD_THROW("recvMessage", "Message not found");
}

ExecStatusType Bulkload::waitForResult()
{
    PGconn *conn = connection;
    if (pqFlushOutput(conn) != 0 && conn->nonBlocking)
        BULKLOAD_THROW("waitForResult", kIoError);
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
    conn->currentResult = installed;
    waitResult = nullptr;
    // A wait that ends without handing the installed result out takes it back, so that it
    // is not left to the next command (which drops a leftover result without freeing it).
    auto takeBack = [conn, installed] {
        if (conn->currentResult == installed) {
            conn->currentResult = nullptr;
            conn->pendingRow = nullptr;
            PQfreeResult(installed);
        }
    };
    textBufferReset(&conn->errorText);
    if (conn->nonBlocking && PQqueryBusy(conn)) {
        takeBack();
        BULKLOAD_THROW("waitForResult", kIoError);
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
    pqDispatchMessages(conn);
    uint64_t count = data.getAvailable();
    int64_t room = static_cast<int64_t>(conn->sendCapacity) - conn->sendPending - 5;
    if (room < static_cast<int64_t>(count)) {
        if (pqFlushOutput(conn) < 0)
            BULKLOAD_THROW("sendData", kIoError);
        // Counted in 64 bits: a chunk behind many pending bytes must not wrap the int the
        // output buffer is sized with.
        int64_t needed = static_cast<int64_t>(count) + conn->sendPending + 5;
        if (needed > INT32_MAX)
            BULKLOAD_THROW("sendData", kIoError);
        if (pqReserveSendSpace(static_cast<int32_t>(needed), conn) != 0 && conn->nonBlocking)
            BULKLOAD_THROW("sendData", kIoError);
    }
    if (!writeLoadData(conn, data))
        BULKLOAD_THROW("sendData", kIoError);
}

void Bulkload::sendMessage(const Message &message)
{
    PGconn *conn = connection;
    switch (message.messageType()) {
    case BULK_END_OF_LOAD:
        if (!writeMessage(conn, static_cast<const EndOfLoad &>(message)))
            BULKLOAD_THROW("sendMessage", kSendFailed);
        break;
    case BULK_VERIFY_LOAD_FILES:
        disableCopyLocal(conn);
        if (!writeMessage(conn, static_cast<const VerifyLoadFiles &>(message)) ||
            pqFlushOutput(conn) < 0)
            BULKLOAD_THROW("sendMessage", kSendFailed);
        break;
    case BULK_END_OF_BATCH:
        if (!writeMessage(conn, static_cast<const EndOfBatch &>(message)))
            BULKLOAD_THROW("sendMessage", kSendFailed);
        break;
    default:
        BULKLOAD_THROW("sendMessage", "Unknown Message Type.");
    }
}

void Bulkload::canCreate(const std::string &name)
{
    FILE *file = fopen(name.c_str(), "wb");
    if (file == nullptr)
        BULKLOAD_THROW("canCreate", "Could not open file [" + name + "] for writing");
    fclose(file);
    remove(name.c_str());
}

void Bulkload::statFiles(VerifyLoadFiles &files)
{
    for (const std::string &name : files.fileNames) {
        struct stat status;
        if (stat(name.c_str(), &status) != 0)
            BULKLOAD_THROW("statFiles", "Could not open file [" + name + "] for reading");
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
    // Every path the server names must be one the statement itself names, before anything
    // is expanded, opened, created or deleted.
    std::vector<std::string> literals = statementLiterals(connection->lastStatementText);
    auto require = [&](const std::string &name) {
        if (!contains(literals, name))
            BULKLOAD_THROW("verifyFiles", "COPY LOCAL: the server named the file [" + name +
                                              "], which is not a string literal of the "
                                              "statement");
    };
    for (const std::string &pattern : request.fileNames)
        require(pattern);
    if (!request.exceptionsFile.empty())
        require(request.exceptionsFile);
    if (!request.rejectedDataFile.empty())
        require(request.rejectedDataFile);

    VerifyLoadFiles answer;
    for (const std::string &pattern : request.fileNames) {
        glob_t matches;
        int rc = glob(pattern.c_str(), GLOB_ERR, nullptr, &matches);
        if (rc == 0) {
            for (size_t k = 0; k < matches.gl_pathc; k++)
                answer.fileNames.emplace_back(matches.gl_pathv[k]);
        }
        globfree(&matches);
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
    // Creating the exceptions or rejected-data file truncates and removes it: never one of
    // the files this load reads.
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
    return answer;
}

void Bulkload::answerVerifyRequest(int bodyLength)
{
    disableCopyLocal(connection);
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
    FilePtr file(fopen(name.c_str(), "ab"));
    if (!file)
        BULKLOAD_THROW("loadFiles", "Could not open file [" + name + "] for appending");
    uint64_t count = message.fileData.getAvailable();
    if (count > 0 && fwrite(message.fileData.peek(count), 1, count, file.get()) != count)
        BULKLOAD_THROW("loadFiles", "Could not write to file [" + name + "]");
    if (fclose(file.release()) != 0)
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
            BULKLOAD_THROW("loadFiles",
                           "Could not open file [" + request.fileName + "] for reading");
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
