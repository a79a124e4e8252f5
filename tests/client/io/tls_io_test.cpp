// TLS reads and writes over a real loopback session: large transfers split at arbitrary sizes,
// the texts and error numbers of every way a session ends, handshake failures, a server that
// vanishes while the client writes (and no SIGPIPE reaching the process), and the library's
// error texts.
#include <openssl/err.h>
#include <openssl/sslerr.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "protocol/message_buffer.h"
#include "io/socket_io.h"
#include "client/tls/tls_test_support.h"

using namespace tlstest;

namespace {

const char kServerClosed[] =
    "server closed the connection unexpectedly\n\tThis probably means the server terminated "
    "abnormally\n\tbefore or while processing the request.\n";

std::vector<unsigned char> pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    std::mt19937 generator(seed);
    for (auto &b : bytes) b = static_cast<unsigned char>(generator());
    return bytes;
}

// Chunk sizes between 1 and max, with a share of very small ones.
size_t nextChunk(std::mt19937 &generator, size_t max) {
    if (generator() % 8 == 0) return 1 + generator() % 3;
    return 1 + generator() % max;
}

volatile sig_atomic_t sigpipeCount = 0;
void countSigpipe(int) { sigpipeCount = sigpipeCount + 1; }

// Any SIGPIPE that reaches the process during the test is counted and fails it.
class SigpipeWatch {
  public:
    SigpipeWatch() {
        sigpipeCount = 0;
        struct sigaction action {};
        action.sa_handler = countSigpipe;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, &previous_);
        sigset_t sigpipe;
        sigemptyset(&sigpipe);
        sigaddset(&sigpipe, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &sigpipe, &previousMask_);
    }
    ~SigpipeWatch() {
        EXPECT_EQ(sigpipeCount, 0) << "the process received SIGPIPE";
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        sigaction(SIGPIPE, &previous_, nullptr);
    }

  private:
    struct sigaction previous_ {};
    sigset_t previousMask_;
};

class TlsIoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki;
        pki_->makeCa("ca", "Zembra Test CA");
        pki_->issue("server", "ca", "/CN=db.sales.test", "DNS:db.sales.test");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static ServerConfig serverConfig() {
        ServerConfig config;
        config.certFile = pki_->crt("server");
        config.keyFile = pki_->key("server");
        return config;
    }
    // A client in verify-full mode against the test CA, handshake done.
    static void connect(ClientConnection &client) {
        client.setFile(&PGconn::rootCertFile, pki_->crt("ca"));
        ASSERT_EQ(client.connectTls(), POLL_DONE) << client.errorText();
    }
    // Reads until a read fails; returns the bytes and leaves the failing read's errno in *err.
    static std::vector<unsigned char> readUntilFailure(ClientConnection &client, int *err,
                                                       unsigned seed = 1, size_t maxChunk = 70000) {
        std::vector<unsigned char> received;
        std::vector<unsigned char> buffer(maxChunk);
        std::mt19937 generator(seed);
        for (;;) {
            size_t want = nextChunk(generator, maxChunk);
            ssize_t n = pqTlsRead(client.conn, buffer.data(), want);
            if (n > 0) {
                EXPECT_LE(static_cast<size_t>(n), want);
                received.insert(received.end(), buffer.begin(), buffer.begin() + n);
            } else if (n == 0) {
                if (!waitFor(client.conn->socketFd, POLLIN)) break;
            } else {
                *err = errno;
                break;
            }
        }
        return received;
    }

    static TestPki *pki_;
};

TestPki *TlsIoTest::pki_ = nullptr;

TEST_F(TlsIoTest, LargeReadsSplitAtArbitrarySizes) {
    const auto sent = pattern(24u << 20, 7);
    TlsTestServer server(serverConfig(), [&](SSL *session, int) {
        std::mt19937 generator(11);
        size_t offset = 0;
        while (offset < sent.size()) {
            size_t n = std::min(nextChunk(generator, 200000), sent.size() - offset);
            if (SSL_write(session, sent.data() + offset, static_cast<int>(n)) <= 0) return;
            offset += n;
        }
        SSL_shutdown(session);
    });
    ClientConnection client(server.port(), "verify-full", "db.sales.test");
    connect(client);
    int err = 0;
    auto received = readUntilFailure(client, &err, 3);
    EXPECT_EQ(err, ECONNRESET);  // the close notification ends the stream
    EXPECT_EQ(client.errorText(), "");
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// Writes of random sizes; when the session cannot take more, the retry passes the unsent bytes
// from a different address and with more bytes behind them, as the output buffer does after it
// moved its remainder to the front and grew.
TEST_F(TlsIoTest, LargeWritesSplitAtArbitrarySizesWithMovingBuffer) {
    const auto sent = pattern(24u << 20, 5);
    std::vector<unsigned char> received;
    // The server starts reading only once the client has met a full socket (or after a few
    // seconds, so that a failure cannot hang), so the retry path is always taken.
    std::atomic<bool> clientBlocked{false};
    TlsTestServer server(serverConfig(), [&](SSL *session, int) {
        for (int i = 0; i < 500 && !clientBlocked.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<unsigned char> buffer(65536);
        int n;
        while (received.size() < sent.size() &&
               (n = SSL_read(session, buffer.data(), static_cast<int>(buffer.size()))) > 0)
            received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        SSL_shutdown(session);
    });
    ClientConnection client(server.port(), "verify-full", "db.sales.test");
    connect(client);

    std::mt19937 generator(9);
    size_t offset = 0;
    int retries = 0;
    std::vector<unsigned char> staging;
    while (offset < sent.size()) {
        size_t n = std::min(nextChunk(generator, 150000), sent.size() - offset);
        staging.assign(sent.begin() + offset, sent.begin() + offset + n);
        ssize_t written = pqTransportWrite(client.conn, staging.data(), staging.size());
        while (written == 0) {
            retries++;
            clientBlocked = true;
            ASSERT_TRUE(waitFor(client.conn->socketFd, POLLOUT));
            size_t more = std::min(n + 4096, sent.size() - offset);
            std::vector<unsigned char> moved(sent.begin() + offset, sent.begin() + offset + more);
            n = more;
            written = pqTransportWrite(client.conn, moved.data(), moved.size());
        }
        ASSERT_GT(written, 0) << client.errorText();
        offset += static_cast<size_t>(written);
    }
    int err = 0;
    readUntilFailure(client, &err);
    server.join();
    EXPECT_GT(retries, 0) << "the socket never filled up; the retry path was not exercised";
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST_F(TlsIoTest, EndOfSessionTexts) {
    struct Case {
        const char *name;
        TlsTestServer::Session session;
        const char *text;
    } cases[] = {
        {"close_notification", closeNotifyAndLeave, ""},
        {"socket_closed_without_notification", [](SSL *, int) {},
         "SSL SYSCALL error: EOF detected\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(serverConfig(), c.session);
        ClientConnection client(server.port(), "verify-full", "db.sales.test");
        connect(client);
        int err = 0;
        auto received = readUntilFailure(client, &err);
        EXPECT_TRUE(received.empty());
        EXPECT_EQ(err, ECONNRESET);
        EXPECT_EQ(client.errorText(), c.text);
    }
}

TEST_F(TlsIoTest, HandshakeFailuresCloseTheSession) {
    struct Case {
        const char *name;
        TlsTestServer::Session plainServer;
        const char *text;
    } cases[] = {
        {"server_ends_the_stream",
         [](SSL *, int fd) {
             shutdown(fd, SHUT_WR);
             char hello[512];
             while (recv(fd, hello, sizeof hello, 0) > 0) {
             }
         },
         "SSL SYSCALL error: EOF detected\n"},
        {"server_answers_in_plain_text",
         [](SSL *, int fd) {
             char hello[512];
             recv(fd, hello, sizeof hello, 0);
             const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
             send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
             recv(fd, hello, sizeof hello, 0);  // until the client gives up
         },
         "SSL error: wrong version number\n"},
        {"server_resets",
         [](SSL *, int fd) {
             char hello[512];
             recv(fd, hello, sizeof hello, 0);
             linger hard{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         },
         "SSL SYSCALL error: Connection reset by peer\n"},
    };
    // Without a root file the set-up leaves its warning; the failure's text replaces it.
    TempDir empty;
    for (const Case &c : cases) {
        for (bool rootFile : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (rootFile ? "" : ", no root file"));
            ServerConfig config = serverConfig();
            config.plainOnly = true;
            TlsTestServer server(config, c.plainServer);
            ClientConnection client(server.port(), "require", "db.sales.test");
            client.setFile(&PGconn::rootCertFile,
                           rootFile ? pki_->crt("ca") : empty.file("root.crt"));
            EXPECT_EQ(client.connectTls(), POLL_FAILED);
            EXPECT_EQ(client.errorText(), c.text);
            EXPECT_EQ(client.conn->tlsSession, nullptr);
            EXPECT_EQ(client.conn->peerCertificate, nullptr);
        }
    }
}

// The server takes the handshake and disappears; the client goes on sending. The output
// buffer reports the server-closed text, the raw write EPIPE or ECONNRESET, and no SIGPIPE
// ever reaches the process, also not from the close notification sent into the dead socket.
TEST_F(TlsIoTest, ServerVanishingDuringWritesGivesServerClosedAndNoSigpipe) {
    SigpipeWatch watch;
    {
        TlsTestServer server(serverConfig(), [](SSL *, int) {});
        ClientConnection client(server.port(), "verify-full", "db.sales.test");
        connect(client);
        server.join();
        const auto chunk = pattern(1 << 20, 3);
        int result = 0;
        for (int round = 0; round < 256 && result == 0; round++) {
            result = pqBeginMessage('d', client.conn);
            if (result == 0) result = pqPutBytes(chunk.data(), chunk.size(), client.conn);
            if (result == 0) pqEndMessage(client.conn);
            if (result == 0) result = pqFlushOutput(client.conn);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(client.errorText(), kServerClosed);
    }
    {
        TlsTestServer server(serverConfig(), [](SSL *, int) {});
        ClientConnection client(server.port(), "verify-full", "db.sales.test");
        connect(client);
        server.join();
        const auto chunk = pattern(1 << 16, 4);
        ssize_t written = 0;
        for (int round = 0; round < 4096 && written >= 0; round++) {
            written = pqTransportWrite(client.conn, chunk.data(), chunk.size());
            if (written == 0 && !waitFor(client.conn->socketFd, POLLOUT | POLLIN)) break;
        }
        int err = errno;
        ASSERT_EQ(written, -1);
        EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
        pqTlsClose(client.conn);  // writes its close notification into the dead socket
        EXPECT_EQ(client.conn->tlsSession, nullptr);
    }
}

TEST(TlsErrorText, OldestQueuedErrorOrAFixedText) {
    // The library set-up loads the reason texts; it may run any number of times.
    ASSERT_EQ(pqTlsInitLibrary(nullptr), 0);
    ASSERT_EQ(pqTlsInitLibrary(nullptr), 0);
    ERR_clear_error();
    char *text = pqTlsErrorText();
    EXPECT_STREQ(text, "No SSL error reported");
    pqTlsFreeErrorText(text);

    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
    text = pqTlsErrorText();
    EXPECT_STREQ(text, "certificate verify failed");
    pqTlsFreeErrorText(text);
    text = pqTlsErrorText();
    EXPECT_STREQ(text, "wrong version number");
    pqTlsFreeErrorText(text);

    ERR_raise(ERR_LIB_USER, 4000);  // a reason the library has no text for
    unsigned long code = ERR_peek_error();
    text = pqTlsErrorText();
    EXPECT_EQ(std::string(text), "SSL error code " + std::to_string(code));
    pqTlsFreeErrorText(text);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
