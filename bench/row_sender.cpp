// A fast local server for the client comparison: it listens on a loopback port, logs any
// client in with trust authentication and answers every simple query with one prepared answer
// of N rows of (bigint, double, varchar(20), date, timestamp), written from memory. Data rows
// and the closing messages are built once and shared by every connection; only the row
// description depends on the client, so the same stream can be measured with this library
// (protocol 3.4 to 3.6, this server's type ids) and with PostgreSQL clients (protocol 3.0,
// PostgreSQL type oids).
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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "bench_rows.h"
#include "bench_stream.h"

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
    {"id", 6, "int", 20, 8, -1},
    {"price", 7, "float", 701, 8, -1},
    {"label", 9, "varchar", 1043, -1, 24},  // varchar(20): modifier is length + 4
    {"day", 10, "date", 1082, 4, -1},
    {"stamp", 12, "timestamp", 1114, 8, -1},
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

bool readExactly(int fd, char *into, size_t count)
{
    size_t got = 0;
    while (got < count) {
        ssize_t n = recv(fd, into + got, count - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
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
uint32_t negotiate(const std::string &packet)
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

bool startsWithWord(std::string_view text, std::string_view word)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    if (text.size() - i < word.size())
        return false;
    for (size_t k = 0; k < word.size(); ++k) {
        char c = text[i + k];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != word[k])
            return false;
    }
    return true;
}

// Transaction and session statements a driver may issue around its query get their own tag,
// so that the prepared answer goes only to the statement being measured.
const char *commandTagFor(std::string_view query)
{
    static const char *const words[] = {"BEGIN", "COMMIT", "ROLLBACK", "SET"};
    for (const char *word : words)
        if (startsWithWord(query, word))
            return word;
    return nullptr;
}

void serveConnection(int fd, const std::string *rows)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t protocol = 0;
    for (;;) {
        char header[4];
        if (!readExactly(fd, header, 4))
            goto done;
        uint32_t length = readInt32(header);
        if (length < 8 || length > 10000)
            goto done;
        std::string packet(length - 4, '\0');
        if (!readExactly(fd, packet.data(), packet.size()))
            goto done;
        uint32_t code = readInt32(packet.data());
        if (code == kTlsRequest || code == kGssEncRequest) {
            if (!writeAll(fd, "N", 1))
                goto done;
            continue;
        }
        if (code == kCancelRequest)
            goto done;
        protocol = negotiate(packet);
        break;
    }
    {
        const std::string description = rowDescription(protocol);
        if (!writeAll(fd, loginAnswer(protocol)))
            goto done;
        std::string body;
        for (;;) {
            char header[5];
            if (!readExactly(fd, header, 5))
                goto done;
            uint32_t length = readInt32(header + 1);
            if (length < 4)
                goto done;
            body.resize(length - 4);
            if (!readExactly(fd, body.data(), body.size()))
                goto done;
            if (header[0] == 'X')
                goto done;
            if (header[0] != 'Q')
                continue;
            if (const char *tag = commandTagFor(body)) {
                std::string answer;
                putMessage(answer, 'C', std::string(tag) + std::string(1, '\0'));
                putMessage(answer, 'Z', std::strcmp(tag, "BEGIN") == 0 ? "T" : "I");
                if (!writeAll(fd, answer))
                    goto done;
                continue;
            }
            if (!writeAll(fd, description) || !writeAll(fd, *rows))
                goto done;
        }
    }
done:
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
