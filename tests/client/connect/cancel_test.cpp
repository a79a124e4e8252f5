// Query cancellation: a cancel from another thread interrupts a statement the test server
// keeps running, the request's exact bytes, the handle's life, and the failure texts with
// their cuts to the caller's buffer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect/cancel.h"
#include "core/conn.h"
#include "connect/connection.h"
#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"

namespace {

using zembra_test::ScratchDir;
using zembra_test::TestServer;
using zembra_test::int32Bytes;
using zembra_test::toHex;

constexpr int kPid = 31337;
constexpr int kKey = 12345;
constexpr const char *kCanceled = "ERROR :  canceling statement due to user request\n";

using zembra_test::Conn;
using zembra_test::Handle;
using zembra_test::Result;

// A loopback address on which nothing listens.
SocketAddress refusingAddress() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress address{};
    auto *in = reinterpret_cast<sockaddr_in *>(&address.address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof(sockaddr_in);
    bind(fd, reinterpret_cast<sockaddr *>(in), address.length);
    socklen_t length = address.length;
    getsockname(fd, reinterpret_cast<sockaddr *>(in), &length);
    close(fd);
    return address;
}

// A loopback listener that never accepts: the kernel completes connects into its queue
// until that is full, and drops the connection requests after that.
struct SilentListener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> queued;
    SocketAddress address{};

    explicit SilentListener(int backlog = 16) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address.address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof(sockaddr_in);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(in), address.length), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t length = address.length;
        getsockname(fd, reinterpret_cast<sockaddr *>(in), &length);
    }
    ~SilentListener() {
        for (int q : queued) close(q);
        close(fd);
    }
    // Fills the accept queue of a listener with backlog 0: the first connect is queued, the
    // second one's request is dropped and so is every later one.
    void fillQueue() {
        for (int i = 0; i < 2; ++i) {
            int q = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(q, reinterpret_cast<const sockaddr *>(&address.address), address.length);
            queued.push_back(q);
        }
        pollfd first{queued[0], POLLOUT, 0};
        EXPECT_EQ(poll(&first, 1, 10000), 1) << "the first connect is queued";
    }
};

class CancelTest : public zembra_test::CleanClientTest {
  protected:
    Conn connect() {
        EXPECT_TRUE(server_.startNamed("cancel.json"));
        Conn conn(PQopen((server_.hostAndPort() + " sslmode=disable").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        return conn;
    }

    // Waits until the server says the statement is waiting for a cancel.
    bool statementIsWaiting() {
        for (int i = 0; i < 2000; ++i) {
            if (!server_.records({"waiting_for_cancel"}).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TestServer server_;
};

TEST_F(CancelTest, CancelFromAnotherThreadInterruptsTheStatement) {
    Conn conn = connect();
    Handle handle(PQcreateCancelHandle(conn.get()));
    ASSERT_NE(handle, nullptr);

    int sent = -1;
    char message[256] = "untouched";
    std::thread canceller([&] {
        if (statementIsWaiting()) sent = PQcancel(handle.get(), message, sizeof message);
    });
    Result result(PQexec(conn.get(), "select pg_sleep(1000)"));
    canceller.join();

    EXPECT_EQ(sent, 1);
    EXPECT_STREQ(message, "untouched") << "a request that went through writes no message";
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(PQgetResultStatus(result.get()), PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQgetReportField(result.get(), 'C'), "57014");
    EXPECT_STREQ(PQgetResultErrorText(result.get()), kCanceled);
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY);

    auto requests = server_.records({"cancel_request"});
    ASSERT_EQ(requests.size(), 1u);
    // Length 16, code 1234/5678, process id, key.
    EXPECT_EQ(requests[0].field("hex"),
              "0000001004d2162e" + toHex(int32Bytes(kPid) + int32Bytes(kKey)));
    EXPECT_EQ(requests[0].field("matched"), "true");
    EXPECT_NE(requests[0].number("conn"), 1) << "the request travels on a connection of its own";
}

// A request sent while the connection is idle applies to the next statement; the connection's
// error text stays as it was.
TEST_F(CancelTest, RequestCancelUsesTheConnectionItself) {
    Conn conn = connect();
    textBufferFormat(&conn->errorText, "earlier text\n");
    EXPECT_EQ(PQrequestCancel(conn.get()), 1);
    EXPECT_STREQ(PQerrorText(conn.get()), "earlier text\n");
    Result result(PQexec(conn.get(), "select pg_sleep(1000)"));
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(PQgetReportField(result.get(), 'C'), "57014");
}

TEST_F(CancelTest, HandleCopiesTheServerAddressAndKey) {
    Conn conn = connect();
    Handle handle(PQcreateCancelHandle(conn.get()));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->serverPid, kPid);
    EXPECT_EQ(handle->cancelKey, kKey);
    EXPECT_EQ(handle->timeoutMilliseconds, 10000) << "no connect_timeout";
    EXPECT_EQ(handle->serverAddress.length, conn->remoteAddr.length);
    EXPECT_EQ(memcmp(&handle->serverAddress.address, &conn->remoteAddr.address,
                     conn->remoteAddr.length), 0);

    // Without an open socket there is nothing to cancel.
    pqCloseConnection(conn.get());
    EXPECT_EQ(PQcreateCancelHandle(conn.get()), nullptr);
    Conn fresh(pqNewConnection());
    EXPECT_EQ(PQcreateCancelHandle(fresh.get()), nullptr);
    EXPECT_EQ(PQcreateCancelHandle(nullptr), nullptr);
    PQfreeCancelHandle(nullptr);
}

TEST(CancelMessages, TextsAreCutToTheCallersBuffer) {
    const std::string noObject = "PQcancel() -- no cancel object supplied";
    const std::string connectFailed = "PQcancel() -- connect() failed: ";
    const std::string refused = strerror(ECONNREFUSED);
    CancelHandle refusing{refusingAddress(), kPid, kKey, 0};
    const int prefix = static_cast<int>(connectFailed.size());
    struct Case {
        const char *name;
        const CancelHandle *handle;
        int size;
        std::string expected;  // what the buffer holds afterwards
    } cases[] = {
        {"no handle", nullptr, 256, noObject},
        {"no handle, 10 bytes", nullptr, 10, noObject.substr(0, 9)},
        {"no handle, no room", nullptr, 0, "ZZZZ"},
        {"refused", &refusing, 256, connectFailed + refused + "\n"},
        {"refused, the text cut", &refusing, prefix + 7, connectFailed + refused.substr(0, 5) + "\n"},
        {"refused, room for the newline only", &refusing, prefix + 2, connectFailed + "\n"},
        {"refused, no room for the newline", &refusing, prefix + 1, connectFailed},
        {"refused, the prefix cut", &refusing, 10, connectFailed.substr(0, 9)},
        {"refused, no room", &refusing, 0, "ZZZZ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[300];
        memset(buffer, 'Z', sizeof buffer);
        buffer[4] = '\0';
        errno = EDOM;
        EXPECT_EQ(PQcancel(c.handle, buffer, c.size), 0);
        EXPECT_EQ(errno, EDOM) << "errno is preserved";
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_LE(strlen(buffer) + 1, static_cast<size_t>(c.size > 0 ? c.size : 5));
    }
}

// A server that never answers cannot hold the request for ever: whether the connect never
// completes or the server never closes after the request, the time limit ends it.
TEST(CancelTimeout, SilentServerEndsTheRequestInTime) {
    struct Case {
        const char *name;
        bool queueFull;
        bool requestSent;
    } cases[] = {
        {"server never closes", false, true},
        {"connect never completes", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener server(c.queueFull ? 0 : 16);
        if (c.queueFull) server.fillQueue();
        CancelHandle handle{server.address, kPid, kKey, 200};
        char buffer[64];
        errno = EDOM;
        EXPECT_EQ(PQcancel(&handle, buffer, sizeof buffer), 0);
        EXPECT_EQ(errno, EDOM) << "errno is preserved";
        EXPECT_STREQ(buffer, "PQcancel() -- timeout expired\n");
        // Whatever reached the queue: the request itself only when the connect completed.
        std::string received;
        fcntl(server.fd, F_SETFL, O_NONBLOCK);
        for (int accepted; (accepted = accept(server.fd, nullptr, nullptr)) >= 0;) {
            char packet[32];
            ssize_t n = recv(accepted, packet, sizeof packet, MSG_DONTWAIT);
            if (n > 0) received.append(packet, size_t(n));
            close(accepted);
        }
        std::string request = int32Bytes(16) + int32Bytes(80877102) + int32Bytes(kPid) + int32Bytes(kKey);
        EXPECT_EQ(toHex(received), c.requestSent ? toHex(request) : "");
    }
}

// The limit is the connection's connect_timeout, taken as the connect takes it.
TEST(CancelTimeout, LimitComesFromConnectTimeout) {
    struct Case {
        const char *text;
        int milliseconds;
    } cases[] = {
        {nullptr, 10000}, {"", 10000}, {"0", 10000}, {"-4", 10000}, {"soon", 10000},
        {"1", 2000},      {"2", 2000}, {"7", 7000},  {"99999999", INT_MAX},
    };
    for (const Case &c : cases) {
        Conn conn(pqNewConnection());
        if (c.text != nullptr) conn->connectTimeoutText.reset(strdup(c.text));
        EXPECT_EQ(pqCancelTimeoutMs(conn.get()), c.milliseconds) << (c.text ? c.text : "NULL");
    }
}

TEST_F(CancelTest, RequestCancelEndsAtTheConnectTimeout) {
    ASSERT_TRUE(server_.startNamed("cancel.json"));
    Conn conn(PQopen((server_.hostAndPort() + " sslmode=disable connect_timeout=2").c_str()));
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    SilentListener silent;
    conn->remoteAddr = silent.address;
    EXPECT_EQ(PQrequestCancel(conn.get()), 0);
    EXPECT_STREQ(PQerrorText(conn.get()), "PQcancel() -- timeout expired\n");
}

TEST_F(CancelTest, RequestCancelFailuresGoToTheErrorText) {
    EXPECT_EQ(PQrequestCancel(nullptr), 0);

    Conn never(pqNewConnection());
    textBufferFormat(&never->errorText, "older text that is longer than the new one, to be sure\n");
    EXPECT_EQ(PQrequestCancel(never.get()), 0);
    EXPECT_STREQ(PQerrorText(never.get()), "PQrequestCancel() -- connection is not open\n");
    EXPECT_EQ(never->errorText.length, strlen(PQerrorText(never.get())));

    // The connection is still open but its server is gone.
    Conn conn = connect();
    server_.stop();
    EXPECT_EQ(PQrequestCancel(conn.get()), 0);
    std::string expected = std::string("PQcancel() -- connect() failed: ") + strerror(ECONNREFUSED) + "\n";
    EXPECT_EQ(std::string(PQerrorText(conn.get())), expected);
    EXPECT_EQ(conn->errorText.length, expected.size());
}

}  // namespace
