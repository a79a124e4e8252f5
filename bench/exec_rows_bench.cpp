// End-to-end speed of PQexec on a large answer: 1,000,000 rows of five text columns (the
// answer of bench_stream.h, as parse_rows_bench parses it) from a server in a child process over loopback TCP. The child
// builds the whole answer once and writes it for every query, so the client's receive,
// dispatch and result building is what is measured. Prints rows/s per round and the client
// process's peak resident size (the server's memory is not counted: it is another process).
//
//   exec_rows_bench [rows] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zembra_client.h"

#include "bench_stream.h"

namespace {

using bench::putInt32;
using bench::putMessage;

// The whole answer to the query: description, rows, tag and ReadyForQuery.
std::string buildAnswer(int rows)
{
    std::string s = bench::fiveColumnAnswer(rows);
    putMessage(s, 'Z', "I");
    return s;
}

bool readExactly(int fd, char *into, size_t count)
{
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, into + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The server: trust login, then the prepared answer for every query, until terminate.
[[noreturn]] void serve(int listener, int rows)
{
    std::string answer = buildAnswer(rows);
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        _exit(1);
    for (;;) {
        // Untyped packets first: the TLS request is refused, the start-up packet ends this.
        char header[4];
        if (!readExactly(fd, header, 4))
            _exit(1);
        uint32_t length = uint32_t(uint8_t(header[0])) << 24 | uint32_t(uint8_t(header[1])) << 16 |
                          uint32_t(uint8_t(header[2])) << 8 | uint8_t(header[3]);
        std::string body(length - 4, '\0');
        if (!readExactly(fd, body.data(), body.size()))
            _exit(1);
        if (length == 8 && uint8_t(body[0]) == 0x04 && uint8_t(body[1]) == 0xd2) {
            if (!writeAll(fd, "N"))
                _exit(1);
            continue;
        }
        break;
    }
    std::string login;
    putMessage(login, 'R', std::string(4, '\0'));
    std::string param;
    param = "server_version";
    param.push_back('\0');
    param += "v8.1.0";
    param.push_back('\0');
    putMessage(login, 'S', param);
    param = "protocol_version";
    param.push_back('\0');
    param += "196614";
    param.push_back('\0');
    putMessage(login, 'S', param);
    std::string key;
    putInt32(key, 4242);
    putInt32(key, 271828);
    putMessage(login, 'K', key);
    putMessage(login, 'Z', "I");
    if (!writeAll(fd, login))
        _exit(1);
    for (;;) {
        char header[5];
        if (!readExactly(fd, header, 5))
            _exit(0);
        uint32_t length = uint32_t(uint8_t(header[1])) << 24 | uint32_t(uint8_t(header[2])) << 16 |
                          uint32_t(uint8_t(header[3])) << 8 | uint8_t(header[4]);
        std::string body(length - 4, '\0');
        if (!readExactly(fd, body.data(), body.size()))
            _exit(0);
        if (header[0] == 'X')
            _exit(0);
        if (header[0] == 'Q' && !writeAll(fd, answer))
            _exit(0);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int rows = argc > 1 ? atoi(argv[1]) : 1000000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        perror("listen");
        return 1;
    }
    pid_t child = fork();
    if (child == 0)
        serve(listener, rows);
    close(listener);

    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                           " user=bench dbname=bench sslmode=disable";
    PGconn *conn = PQopen(conninfo.c_str());
    if (PQconnectionState(conn) != CONN_READY) {
        fprintf(stderr, "connect failed: %s", PQerrorText(conn));
        kill(child, SIGTERM);
        return 1;
    }
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        PGqueryResult *res = PQexec(conn, "select * from bench");
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (PQgetResultStatus(res) != PGRES_TUPLES_OK || PQrowCount(res) != rows) {
            fprintf(stderr, "unexpected result: %s %s", PQstatusName(PQgetResultStatus(res)),
                    PQerrorText(conn));
            return 1;
        }
        PQfreeResult(res);
        double rate = rows / seconds;
        if (rate > best)
            best = rate;
        printf("round %d: %.3f s, %.0f rows/s\n", round + 1, seconds, rate);
    }
    PQdisconnect(conn);
    waitpid(child, nullptr, 0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("best: %.0f rows/s; client peak RSS: %ld KB\n", best, usage.ru_maxrss);
    return 0;
}
