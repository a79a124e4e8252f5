// The transport through a real TLS session on loopback: messages in both directions,
// decrypted bytes held inside the session counting as readable, the close notification,
// and a vanished TLS peer that must not raise SIGPIPE.
#include "io/socket_io.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "client/protocol/connected_pair.h"
#include "client/tls/tls_test_support.h"
#include "protocol/input_buffer.h"

using namespace tlstest;

namespace {

constexpr const char *kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

volatile sig_atomic_t sigpipeDelivered = 0;

class TlsTransport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki;
        pki_->makeCa("ca", "Transport Test CA");
        pki_->issue("server", "ca", "/CN=localhost", "DNS:localhost");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    ServerConfig config() const {
        ServerConfig c;
        c.certFile = pki_->crt("server");
        c.keyFile = pki_->key("server");
        return c;
    }
    static TestPki *pki_;
    TempDir home_;
    HomeOverride homeOverride_{home_.path()};
};

TestPki *TlsTransport::pki_ = nullptr;

// Reads exactly n bytes from a TLS session on the server side.
std::string serverRead(SSL *session, size_t n) {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
        int r = SSL_read(session, &data[got], static_cast<int>(n - got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    data.resize(got);
    return data;
}

TEST_F(TlsTransport, MessagesTravelThroughTheSessionAndBufferedPlaintextCountsAsReadable) {
    const std::string reply(10000, 'r');
    std::string atServer;
    bool closeNotified = false;
    TlsTestServer server(config(), [&](SSL *session, int) {
        atServer = serverRead(session, 5);
        SSL_write(session, reply.data(), static_cast<int>(reply.size()));  // one record
        char rest;
        closeNotified = SSL_read(session, &rest, 1) == 0 &&
                        SSL_get_error(session, 0) == SSL_ERROR_ZERO_RETURN;
    });
    ClientConnection client(server.port(), "require", "localhost");
    ASSERT_EQ(client.connectTls(), POLL_DONE) << client.errorText();
    PGconn *conn = client.conn;

    ASSERT_EQ(pqSendWholeMessage(conn, 'S', "", 0), 0) << client.errorText();

    // Take a little of the record; the session decrypts all of it.
    char first[100];
    ssize_t got = 0;
    while ((got = pqTransportRead(conn, first, sizeof first)) == 0) {
        ASSERT_EQ(pqWaitSocket(1, 0, conn), 0);
    }
    ASSERT_EQ(got, 100);
    EXPECT_EQ(pqPollFd(conn->socketFd, 1, 0, 0), 0);     // the socket itself is empty
    EXPECT_EQ(pqCheckSocket(conn, 1, 0, 0), 1);          // but the session holds bytes
    EXPECT_EQ(pqWaitSocketUntil(1, 0, conn, 0), 0);

    while (conn->input->end < static_cast<int>(reply.size()) - 100) {
        int r = pqReceive(conn);
        ASSERT_GE(r, 0) << client.errorText();
        if (r == 0) {
            ASSERT_EQ(pqWaitSocket(1, 0, conn), 0);
        }
    }
    EXPECT_EQ(std::string(conn->input->data, conn->input->end), reply.substr(100));

    pqTransportClose(conn);
    EXPECT_EQ(conn->tlsSession, nullptr);
    EXPECT_EQ(conn->peerCertificate, nullptr);
    server.join();
    EXPECT_EQ(atServer, bytes({'S', 0, 0, 0, 4}));
    EXPECT_TRUE(closeNotified);
}

TEST_F(TlsTransport, WritingToAVanishedPeerNeverRaisesSigpipe) {
    struct sigaction action {}, previous{};
    action.sa_handler = [](int) { sigpipeDelivered = 1; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &previous);
    sigpipeDelivered = 0;

    TlsTestServer server(config(), [](SSL *, int) {});  // leaves without a close notification
    ClientConnection client(server.port(), "require", "localhost");
    ASSERT_EQ(client.connectTls(), POLL_DONE) << client.errorText();
    server.join();
    ASSERT_EQ(pqWaitSocket(1, 0, client.conn), 0);  // the server's end is gone

    int result = 0;
    for (int attempt = 0; attempt < 100 && result == 0; ++attempt)
        result = pqSendWholeMessage(client.conn, 'Q', "select 1", 9);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(client.errorText(), kServerClosed);
    EXPECT_EQ(client.conn->sendPending, 0);
    EXPECT_EQ(sigpipeDelivered, 0);
    sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
