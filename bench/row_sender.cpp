// A fast local server for the client comparisons, answering at no cost of its own: it listens
// on a loopback port and logs any client in with trust authentication, this library's start-up
// (protocol 3.4 to 3.6, this server's type ids) as well as PostgreSQL's 3.0 one (PostgreSQL
// type oids). A query answers with one prepared answer of N rows of (bigint, double,
// varchar(20), date, timestamp), written from memory (built once and shared by every
// connection; only the row description depends on the client). For the write comparison it
// also takes INSERTs (simple or through the extended protocol: parse, bind, describe, execute,
// sync, pipelined or not), COPY ... FROM STDIN (the data is counted, not stored) and COPY ...
// FROM LOCAL of one file, answering each with its command tag.
//
//   row_sender [--rows N] [--port P]
//
// Prints "port P" on standard output once it listens, then serves until killed. Each
// connection runs on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "bench_rows.h"
#include "bench_stream.h"
#include "convert/type_ids.h"

namespace {

// Codes of the untyped packets that may come before the start-up packet.
constexpr uint32_t kTlsRequest = 80877103;     // 1234 << 16 | 5679
constexpr uint32_t kGssEncRequest = 80877104;  // 1234 << 16 | 5680
constexpr uint32_t kCancelRequest = 80877102;  // 1234 << 16 | 5678
constexpr uint32_t kProtocol30 = 0x30000;
constexpr uint32_t kHighestMinor = 6;

using bench::putInt16;
using bench::putInt32;
using bench::putMessage;

void putString(std::string &s, std::string_view text)
{
    s.append(text);
    s.push_back('\0');
}

uint32_t readInt32(const char *p)
{
    return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
           uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
}

struct Column {
    const char *name;
    uint32_t zembraType;  // this server's type id
    const char *zembraTypeName;
    uint32_t pgOid;  // PostgreSQL type oid
    int size;        // type size, -1 for variable
    int32_t modifier;
};

// bigint, double, varchar(20), date, timestamp.
constexpr Column kColumns[] = {
    {"id", ztype::kInteger, "int", 20, 8, -1},
    {"price", ztype::kFloat, "float", 701, 8, -1},
    {"label", ztype::kVarchar, "varchar", 1043, -1, 24},  // varchar(20): modifier is length + 4
    {"day", ztype::kDate, "date", 1082, 4, -1},
    {"stamp", ztype::kTimestamp, "timestamp", 1114, 8, -1},
};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];
static_assert(kColumnCount == bench::kRowColumns);

// The row description in the layout of the negotiated protocol (0x30000 for PostgreSQL's own).
std::string rowDescription(uint32_t protocol)
{
    std::string body;
    putInt16(body, kColumnCount);
    const bool typeTable = protocol > 0x30003;
    if (typeTable) {
        // Every column refers to its type through the table (flag byte 1, index).
        putInt32(body, kColumnCount);
        for (const Column &c : kColumns) {
            putInt32(body, c.zembraType);
            putString(body, c.zembraTypeName);
        }
    }
    for (int i = 0; i < kColumnCount; ++i) {
        const Column &c = kColumns[i];
        putString(body, c.name);
        if (protocol == kProtocol30) {
            putInt32(body, 0);  // table oid
            putInt16(body, 0);  // column number
            putInt32(body, c.pgOid);
            putInt16(body, c.size);
            putInt32(body, static_cast<uint32_t>(c.modifier));
            putInt16(body, 0);  // text format
            continue;
        }
        putInt32(body, 0);  // table id, high word
        putInt32(body, 0);  // table id, low word (0: no table texts follow)
        putInt16(body, 0);  // column number
        if (typeTable) {
            body.push_back('\1');
            putInt32(body, static_cast<uint32_t>(i));
        } else {
            putInt32(body, c.zembraType);
        }
        putInt16(body, c.size);
        putInt16(body, 1);  // nullable
        if (protocol > 0x30001)
            putInt16(body, 0);  // column flag
        putInt32(body, static_cast<uint32_t>(c.modifier));
        putInt16(body, 0);  // text format
    }
    std::string s;
    putMessage(s, 'T', body);
    return s;
}

// Every data row, then CommandComplete and ReadyForQuery.
std::string buildRows(int rows)
{
    std::string s;
    s.reserve(static_cast<size_t>(rows) * 96 + 64);
    char value[bench::kRowColumns][bench::kValueSpace];
    int len[bench::kRowColumns];
    std::string body;
    for (int i = 0; i < rows; ++i) {
        bench::formatRow(i, value, len);
        body.clear();
        putInt16(body, bench::kRowColumns);
        for (int c = 0; c < bench::kRowColumns; ++c) {
            putInt32(body, static_cast<uint32_t>(len[c]));
            body.append(value[c], static_cast<size_t>(len[c]));
        }
        putMessage(s, 'D', body);
    }
    std::string tag = "SELECT " + std::to_string(rows);
    putMessage(s, 'C', tag + std::string(1, '\0'));
    putMessage(s, 'Z', "I");
    return s;
}

bool writeAll(int fd, const char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const std::string &bytes)
{
    return writeAll(fd, bytes.data(), bytes.size());
}

// The protocol this client is answered in: 0x30000 for a PostgreSQL start-up, otherwise the
// lower of the client's "protocol_version" parameter (raw 4 bytes, then a NUL) and 3.6.
uint32_t negotiate(std::string_view packet)
{
    uint32_t version = readInt32(packet.data());
    if (version == kProtocol30)
        return kProtocol30;
    uint32_t wanted = version;
    size_t at = 4;
    while (at < packet.size() && packet[at] != '\0') {
        std::string_view name(packet.data() + at);
        at += name.size() + 1;
        if (name == "protocol_version" && at + 5 <= packet.size()) {
            wanted = readInt32(packet.data() + at);
            at += 5;
            continue;
        }
        at += strnlen(packet.data() + at, packet.size() - at) + 1;
    }
    if ((wanted >> 16) != 3)
        wanted = 0x30005;
    if ((wanted & 0xffff) > kHighestMinor)
        wanted = 0x30000 | kHighestMinor;
    return wanted;
}

std::string loginAnswer(uint32_t protocol)
{
    std::string s;
    putMessage(s, 'R', std::string(4, '\0'));  // authentication done (trust)
    auto parameter = [&s](std::string_view name, std::string_view value) {
        std::string body;
        putString(body, name);
        putString(body, value);
        putMessage(s, 'S', body);
    };
    if (protocol == kProtocol30) {
        parameter("server_version", "15.0");
        parameter("server_encoding", "UTF8");
        parameter("client_encoding", "UTF8");
        parameter("DateStyle", "ISO, MDY");
        parameter("integer_datetimes", "on");
        parameter("standard_conforming_strings", "on");
        parameter("TimeZone", "UTC");
    } else {
        parameter("server_version", "v8.1.0");
        parameter("protocol_version", std::to_string(protocol));
    }
    std::string key;
    putInt32(key, static_cast<uint32_t>(getpid()));
    putInt32(key, 271828);
    putMessage(s, 'K', key);
    putMessage(s, 'Z', "I");
    return s;
}

// Position of word in text, compared without case, or npos.
size_t findWord(std::string_view text, std::string_view word)
{
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && toupper(static_cast<unsigned char>(text[i + k])) == word[k])
            ++k;
        if (k == word.size())
            return i;
    }
    return std::string_view::npos;
}

bool startsWithWord(std::string_view text, std::string_view word)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    return findWord(text.substr(i, word.size()), word) == 0;
}

// Transaction and session statements a driver may issue around its work get their own tag,
// so that the prepared answer goes only to the statement being measured.
const char *commandTagFor(std::string_view query)
{
    static const char *const words[] = {"BEGIN", "COMMIT", "ROLLBACK", "SET"};
    for (const char *word : words)
        if (startsWithWord(query, word))
            return word;
    return nullptr;
}

// One client connection with buffered input and output: messages are parsed in place from a
// large input buffer, and answers pile up in the output buffer, which is written when it is
// large or before the next wait for input. So a pipelined client costs one read and one
// write per buffer, not per message.
class Session {
public:
    explicit Session(int fd) : fd_(fd) { in_.resize(kReadSize); }

    bool startUp(uint32_t *protocol)
    {
        for (;;) {
            std::string_view packet;
            if (!untypedPacket(&packet))
                return false;
            uint32_t code = readInt32(packet.data());
            if (code == kTlsRequest || code == kGssEncRequest) {
                out_.push_back('N');
                continue;
            }
            if (code == kCancelRequest)
                return false;
            *protocol = negotiate(packet);
            out_ += loginAnswer(*protocol);
            return true;
        }
    }

    // The next typed message; false at the end of the stream. The body stays valid until
    // the next call.
    bool next(char *type, std::string_view *body)
    {
        if (!need(5))
            return false;
        uint32_t length = readInt32(in_.data() + at_ + 1);
        if (length < 4 || !need(1 + static_cast<size_t>(length)))
            return false;
        *type = in_[at_];
        *body = std::string_view(in_.data() + at_ + 5, length - 4);
        at_ += 1 + length;
        return true;
    }

    // Takes the CopyData messages that follow, handing each body to onData, up to the first
    // message of another type, which it returns like next(). One tight loop over the buffered
    // bytes: a client that sends one message per line costs no call per message here.
    template <typename OnData>
    bool skipCopyData(OnData onData, char *type, std::string_view *body)
    {
        for (;;) {
            while (end_ - at_ >= 5) {
                const char *p = in_.data() + at_;
                uint32_t length = readInt32(p + 1);
                if (length < 4 || end_ - at_ < 1 + static_cast<size_t>(length))
                    break;
                if (p[0] != 'd')
                    return next(type, body);
                onData(std::string_view(p + 5, length - 4));
                at_ += 1 + length;
            }
            // A message is cut off at the end of the buffered bytes: read until it is whole.
            size_t whole = 5;
            if (end_ - at_ >= 5)
                whole = 1 + std::max<size_t>(4, readInt32(in_.data() + at_ + 1));
            if (!need(whole))
                return false;
        }
    }

    void answer(char type, std::string_view body)
    {
        out_.push_back(type);
        putInt32(out_, static_cast<uint32_t>(body.size() + 4));
        out_.append(body);
        if (out_.size() >= kWriteSize)
            flush();
    }
    void answerBytes(const std::string &bytes)
    {
        flush();
        writeAll(fd_, bytes);
    }
    bool flush()
    {
        bool ok = writeAll(fd_, out_);
        out_.clear();
        return ok;
    }

private:
    static constexpr size_t kReadSize = 1 << 20;
    static constexpr size_t kWriteSize = 256 << 10;

    bool untypedPacket(std::string_view *packet)
    {
        if (!need(4))
            return false;
        uint32_t length = readInt32(in_.data() + at_);
        if (length < 8 || length > 10000 || !need(length))
            return false;
        *packet = std::string_view(in_.data() + at_ + 4, length - 4);
        at_ += length;
        return true;
    }

    // At least count unread bytes buffered; answers go out before waiting for more.
    bool need(size_t count)
    {
        if (end_ - at_ >= count)
            return true;
        memmove(in_.data(), in_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
        if (in_.size() < count)
            in_.resize(count);
        while (end_ < count) {
            if (!out_.empty() && !flush())
                return false;
            ssize_t n = recv(fd_, in_.data() + end_, in_.size() - end_, 0);
            if (n <= 0)
                return false;
            end_ += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_;
    std::string in_;
    size_t at_ = 0, end_ = 0;
    std::string out_;
};

std::string commandComplete(std::string_view tag)
{
    std::string body(tag);
    body.push_back('\0');
    return body;
}

std::string errorBody(std::string_view message)
{
    std::string body;
    body += "SERROR";
    body.push_back('\0');
    body += "C57014";
    body.push_back('\0');
    body += "M";
    body += message;
    body.push_back('\0');
    body.push_back('\0');
    return body;
}

// The COPY response: text format, three text columns.
std::string copyResponse()
{
    std::string body(1, '\0');
    putInt16(body, 3);
    for (int i = 0; i < 3; ++i)
        putInt16(body, 0);
    return body;
}

// COPY ... FROM STDIN: counts the data and the lines, and answers "COPY <lines>".
bool serveCopyIn(Session &session)
{
    session.answer('G', copyResponse());
    session.flush();
    uint64_t lines = 0;
    auto count = [&lines](std::string_view data) {
        lines += static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
    };
    char type;
    std::string_view body;
    while (session.skipCopyData(count, &type, &body)) {
        switch (type) {
        case 'c':
            session.answer('C', commandComplete("COPY " + std::to_string(lines)));
            session.answer('Z', "I");
            return true;
        case 'f':
            session.answer('E', errorBody("COPY from stdin failed: " + std::string(body.data())));
            session.answer('Z', "I");
            return true;
        default:
            continue;  // flush and sync are ignored during a COPY
        }
    }
    return false;
}

// COPY ... FROM LOCAL 'file': asks for the one file the statement names (VerifyLoadFiles,
// then LoadNewFile), takes its data up to the client's end of batch and answers "COPY
// <lines>".
bool serveCopyLocal(Session &session, std::string_view query)
{
    size_t open = query.find('\'', findWord(query, "LOCAL"));
    size_t close = open == std::string_view::npos ? open : query.find('\'', open + 1);
    if (close == std::string_view::npos) {
        session.answer('E', errorBody("COPY LOCAL needs a quoted file name"));
        session.answer('Z', "I");
        return true;
    }
    std::string name(query.substr(open + 1, close - open - 1));
    std::string verify;
    putInt16(verify, 1);
    putString(verify, name);
    putString(verify, "");  // exceptions file
    putString(verify, "");  // rejected-data file
    session.answer('F', verify);
    session.flush();
    char type;
    std::string_view body;
    if (!session.next(&type, &body) || type != 'F')
        return false;
    session.answer('H', commandComplete(name));
    session.flush();
    uint64_t lines = 0;
    auto count = [&lines](std::string_view data) {
        lines += static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
    };
    if (!session.skipCopyData(count, &type, &body) || type != 'j')
        return false;
    session.answer('J', "");
    session.answer('c', "");
    session.answer('C', commandComplete("COPY " + std::to_string(lines)));
    session.answer('Z', "I");
    return true;
}

// Parameters of a parsed statement: the count the Parse gives, else one per "?" or "$n".
int parameterCount(std::string_view body)
{
    size_t nameEnd = body.find('\0');
    std::string_view query(body.data() + nameEnd + 1);
    size_t typesAt = nameEnd + 1 + query.size() + 1;
    int given = typesAt + 2 <= body.size()
                    ? (uint8_t(body[typesAt]) << 8 | uint8_t(body[typesAt + 1]))
                    : 0;
    if (given > 0)
        return given;
    int count = 0;
    for (char c : query)
        count += c == '?' || c == '$';
    return count;
}

// A statement's parameter description, every parameter text (type 9, or oid 25), followed by
// what says that it returns no rows.
void describeStatement(Session &session, uint32_t protocol, int parameters)
{
    std::string body;
    putInt16(body, parameters);
    if (protocol == kProtocol30) {
        for (int i = 0; i < parameters; ++i)
            putInt32(body, 25);
        session.answer('t', body);
        session.answer('n', "");
        return;
    }
    if (protocol > 0x30003)
        putInt32(body, 0);  // empty type table: the ids follow directly
    for (int i = 0; i < parameters; ++i) {
        if (protocol > 0x30003)
            body.push_back('\0');
        putInt32(body, 9);
        if (protocol > 0x30001) {
            putInt32(body, 0);  // attribute
            putInt16(body, 0);  // flag
        }
    }
    session.answer('t', body);
    std::string description = commandComplete("INSERT");
    putInt16(description, 0);
    description.push_back('\0');
    session.answer('m', description);
}

void serveConnection(int fd, const std::string *rows)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session session(fd);
    uint32_t protocol = 0;
    if (session.startUp(&protocol)) {
        const std::string description = rowDescription(protocol);
        int parameters = 0;  // of the statement parsed last
        char type;
        std::string_view body;
        bool going = true;
        while (going && session.next(&type, &body)) {
            switch (type) {
            case 'X':
                going = false;
                break;
            case 'Q': {
                std::string_view query(body.data());
                if (const char *tag = commandTagFor(query)) {
                    session.answer('C', commandComplete(tag));
                    session.answer('Z', std::strcmp(tag, "BEGIN") == 0 ? "T" : "I");
                } else if (startsWithWord(query, "INSERT")) {
                    session.answer('C', commandComplete("INSERT 0 1"));
                    session.answer('Z', "I");
                } else if (startsWithWord(query, "COPY")) {
                    going = findWord(query, " FROM LOCAL ") != std::string_view::npos
                                ? serveCopyLocal(session, query)
                                : serveCopyIn(session);
                } else {
                    session.answerBytes(description);
                    session.answerBytes(*rows);
                }
                break;
            }
            case 'P':
                parameters = parameterCount(body);
                session.answer('1', "");
                break;
            case 'B':
                session.answer('2', "");
                break;
            case 'D':
                if (!body.empty() && body[0] == 'S')
                    describeStatement(session, protocol, parameters);
                else
                    session.answer('n', "");
                break;
            case 'E':
                session.answer('C', commandComplete("INSERT 0 1"));
                break;
            case 'C':
                session.answer('3', "");
                break;
            case 'S':
                session.answer('Z', "I");
                break;
            case 'H':
                going = session.flush();
                break;
            default:
                break;
            }
        }
        session.flush();
    }
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    int rows = 1000000;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rows") == 0)
            rows = atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--port") == 0)
            port = atoi(argv[i + 1]);
        else {
            fprintf(stderr, "usage: %s [--rows N] [--port P]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    static const std::string answerRows = buildRows(rows);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        perror("row_sender: listen");
        return 1;
    }
    printf("port %d\n", ntohs(address.sin_port));
    printf("answer %zu bytes of data rows for %d rows\n", answerRows.size(), rows);
    fflush(stdout);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::thread(serveConnection, fd, &answerRows).detach();
    }
}
