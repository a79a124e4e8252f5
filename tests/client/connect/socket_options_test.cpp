// TCP keepalives and the TCP user timeout: the setters' checks, the settings on the open
// socket and on every socket the connection opens later (restart, load-balance target), and
// a query to a server that stops reading, which the user timeout fails instead of leaving
// it waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/conn.h"
#include "connect/connection.h"
#include "connect/load_balance.h"
#include "io/socket_io.h"
#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"

namespace {

using zembra_test::Conn;
using zembra_test::Result;
using zembra_test::TestServer;

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0) << strerror(errno);
    return value;
}

// The settings on a socket, in the setters' terms.
struct SocketSettings {
    int keepalive, idle, interval, count, userTimeout;
    bool operator==(const SocketSettings &) const = default;
};

std::ostream &operator<<(std::ostream &out, const SocketSettings &s) {
    return out << "keepalive " << s.keepalive << " idle " << s.idle << " interval " << s.interval
               << " count " << s.count << " user timeout " << s.userTimeout;
}

SocketSettings settingsOf(int fd) {
    return {intOption(fd, SOL_SOCKET, SO_KEEPALIVE), intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
            intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), intOption(fd, IPPROTO_TCP, TCP_KEEPCNT),
            intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
}

class SocketOptionsTest : public zembra_test::CleanClientTest {
  protected:
    Conn prepare(const TestServer &server) {
        return Conn(PQprepareFromParams("127.0.0.1", server.portText().c_str(), nullptr, nullptr,
                                        nullptr, nullptr, nullptr, "disable"));
    }
    TestServer server_, target_;
};

TEST(SocketOptionSetters, RefuseValuesOutsideTheirRanges) {
    EXPECT_EQ(PQsetKeepalives(nullptr, 1, 1, 1, 1), -1);
    EXPECT_EQ(PQsetTcpUserTimeout(nullptr, 1), -1);
    Conn conn(pqNewConnection());
    struct Case {
        const char *name;
        int idle, interval, count;
        int result;
        const char *text;
    } cases[] = {
        {"system values", 0, 0, 0, 0, ""},
        {"largest values", 32767, 32767, 127, 0, ""},
        {"negative idle", -1, 1, 1, -1, "invalid keepalive settings: idle -1 s, interval 1 s, count 1\n"},
        {"idle too long", 32768, 1, 1, -1,
         "invalid keepalive settings: idle 32768 s, interval 1 s, count 1\n"},
        {"negative interval", 1, -5, 1, -1,
         "invalid keepalive settings: idle 1 s, interval -5 s, count 1\n"},
        {"interval too long", 1, 40000, 1, -1,
         "invalid keepalive settings: idle 1 s, interval 40000 s, count 1\n"},
        {"count too large", 1, 1, 128, -1,
         "invalid keepalive settings: idle 1 s, interval 1 s, count 128\n"},
    };
    for (const Case &c : cases) {
        textBufferReset(&conn->errorText);
        EXPECT_EQ(PQsetKeepalives(conn.get(), 1, c.idle, c.interval, c.count), c.result) << c.name;
        EXPECT_STREQ(PQerrorText(conn.get()), c.text) << c.name;
    }
    textBufferReset(&conn->errorText);
    EXPECT_EQ(PQsetTcpUserTimeout(conn.get(), unsigned(INT_MAX)), 0);
    EXPECT_EQ(PQsetTcpUserTimeout(conn.get(), unsigned(INT_MAX) + 1u), -1);
    EXPECT_STREQ(PQerrorText(conn.get()), "invalid TCP user timeout: 2147483648 ms\n");
    EXPECT_EQ(conn->tcpSettings.userTimeoutMs, unsigned(INT_MAX)) << "a refused value changes nothing";
}

// Set before the connect, the settings reach the first socket; changed on the open socket
// they apply at once; a restart's socket has them too.
TEST_F(SocketOptionsTest, SettingsReachTheOpenSocketAndEveryLaterOne) {
    ASSERT_TRUE(server_.start("{}"));
    Conn conn = prepare(server_);
    ASSERT_EQ(PQsetKeepalives(conn.get(), 1, 30, 5, 4), 0);
    ASSERT_EQ(PQsetTcpUserTimeout(conn.get(), 1500), 0);
    ASSERT_EQ(PQcompleteOpen(conn.get()), 1) << PQerrorText(conn.get());
    EXPECT_EQ(settingsOf(PQsocketOf(conn.get())), (SocketSettings{1, 30, 5, 4, 1500}));

    ASSERT_EQ(PQsetKeepalives(conn.get(), 1, 60, 0, 9), 0);
    ASSERT_EQ(PQsetTcpUserTimeout(conn.get(), 2500), 0);
    SocketSettings open = settingsOf(PQsocketOf(conn.get()));
    EXPECT_EQ(open.idle, 60);
    EXPECT_EQ(open.interval, 5) << "0 leaves the value the socket has";
    EXPECT_EQ(open.count, 9);
    EXPECT_EQ(open.userTimeout, 2500);

    PQreconnect(conn.get());
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    SocketSettings restarted = settingsOf(PQsocketOf(conn.get()));
    EXPECT_EQ(restarted.keepalive, 1);
    EXPECT_EQ(restarted.idle, 60);
    EXPECT_EQ(restarted.count, 9);
    EXPECT_EQ(restarted.userTimeout, 2500);

    ASSERT_EQ(PQsetKeepalives(conn.get(), 0, 0, 0, 0), 0);
    ASSERT_EQ(PQsetTcpUserTimeout(conn.get(), 0), 0);
    EXPECT_EQ(intOption(PQsocketOf(conn.get()), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOption(PQsocketOf(conn.get()), IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
}

// Made after the connect started, the settings still reach the socket of a load-balance
// target.
TEST_F(SocketOptionsTest, LoadBalanceTargetGetsTheSettings) {
    ASSERT_TRUE(target_.start("{}", {"127.0.0.2"}));
    ASSERT_TRUE(server_.start(R"({"load_balance": {"host": "127.0.0.2", "port": )" +
                              target_.portText() + "}}"));
    Conn conn = prepare(server_);
    PQsetLoadBalance(conn.get(), 1);
    conn->connectTimeoutText.reset(strdup("20"));
    ASSERT_EQ(PQreconnectAsync(conn.get()), 1) << PQerrorText(conn.get());
    int first = PQsocketOf(conn.get());
    ASSERT_EQ(PQsetKeepalives(conn.get(), 1, 45, 7, 3), 0);
    ASSERT_EQ(PQsetTcpUserTimeout(conn.get(), 4000), 0);
    EXPECT_EQ(settingsOf(first), (SocketSettings{1, 45, 7, 3, 4000}));
    for (int steps = 0; steps < 1000 && PQconnectionState(conn.get()) != CONN_READY &&
                        PQconnectionState(conn.get()) != CONN_FAILED;
         ++steps) {
        PollResult next = PQconnectStep(conn.get());
        if (next == POLL_FAILED || next == POLL_DONE) break;
        pollfd entry{PQsocketOf(conn.get()), short(next == POLL_READ ? POLLIN : POLLOUT), 0};
        poll(&entry, 1, 10000);
    }
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    ASSERT_EQ(PQloadBalanceState(conn.get()), LB_REDIRECTING);
    EXPECT_EQ(settingsOf(PQsocketOf(conn.get())), (SocketSettings{1, 45, 7, 3, 4000}));
}

// A server that logs the client in and then stops reading. On loopback the peer's kernel
// acknowledges whatever fits its buffers, so the stall shows once a query fills them: the
// data then stays unacknowledged, and the user timeout ends the connection.
TEST_F(SocketOptionsTest, UserTimeoutFailsAQueryToAServerThatStopsReading) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int peer = -1;
    std::thread server([&] {
        peer = accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        // The start-up packet, then authentication success and ready-for-query.
        unsigned char header[4];
        if (recv(peer, header, 4, MSG_WAITALL) != 4) return;
        std::string body(size_t(header[0]) << 24 | size_t(header[1]) << 16 |
                             size_t(header[2]) << 8 | header[3], '\0');
        if (body.size() < 4 || recv(peer, body.data(), body.size() - 4, MSG_WAITALL) < 0) return;
        const char answer[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
        (void)!send(peer, answer, sizeof answer, MSG_NOSIGNAL);
    });
    Conn conn(PQprepareFromParams("127.0.0.1", std::to_string(ntohs(address.sin_port)).c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr, "disable"));
    ASSERT_EQ(PQsetTcpUserTimeout(conn.get(), 300), 0);
    int connected = PQcompleteOpen(conn.get());
    server.join();
    ASSERT_EQ(connected, 1) << PQerrorText(conn.get());

    // Should a kernel not apply the user timeout here, the test must fail, not hang: a
    // watchdog then resets the server's end.
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false, watchdogFired = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!answered.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
            watchdogFired = true;
            linger reset{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            shutdown(peer, SHUT_RDWR);
        }
    });
    const std::string query = "select '" + std::string(16 << 20, 'x') + "'";
    Result result(PQexec(conn.get(), query.c_str()));
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    answered.notify_one();
    watchdog.join();
    EXPECT_FALSE(watchdogFired) << "the query waited for the watchdog";
    EXPECT_TRUE(result == nullptr || PQgetResultStatus(result.get()) == PGRES_FATAL_ERROR);
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    // The timed-out socket fails the send, or the read the send does while it waits; that
    // read then finds the connection gone.
    std::string text = PQerrorText(conn.get());
    EXPECT_TRUE(text == std::string("could not send data to server: ") + strerror(ETIMEDOUT) + "\n" ||
                text == pqServerClosedText)
        << text;
    if (peer >= 0) close(peer);
    close(listener);
}

}  // namespace
