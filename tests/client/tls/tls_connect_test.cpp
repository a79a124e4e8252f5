// Whole connections over TLS against the protocol test server, which runs a real TLS server
// with certificates made for this test binary: every sslmode against the answers 'S', 'N' and
// 'E' with the root file present, missing or from another authority; the fallbacks after a
// failed handshake or an authentication failure; the verify-full name check through a full
// connect; client certificates; large results and a 100 MB COPY over TLS with records split at
// random sizes; and a server that vanishes while the client writes, without any SIGPIPE.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/conn.h"
#include "protocol/message_buffer.h"
#include "support/api_handles.h"
#include "support/test_server.h"
#include "tls_test_support.h"
#include "zembra_client.h"

namespace {

using zembra_test::RecordEntry;
using zembra_test::ScratchDir;
using zembra_test::TestServer;

constexpr const char *kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";
constexpr const char *kTlsRequired = "server does not support SSL, but SSL was required\n";
constexpr const char *kVerifyFailed = "SSL error: certificate verify failed\n";

using zembra_test::Conn;

struct ResultFree {
    void operator()(PGqueryResult *result) const { PQfreeResult(result); }
};
using Result = std::unique_ptr<PGqueryResult, ResultFree>;

enum class Root { Present, Missing, OtherCa };

const char *rootName(Root root) {
    switch (root) {
    case Root::Present: return "root present";
    case Root::Missing: return "root missing";
    default: return "root from another CA";
    }
}

std::string sha256Hex(EVP_MD_CTX *context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    return zembra_test::toHex(std::string(reinterpret_cast<char *>(digest), length));
}

class TlsConnectTest : public ::testing::Test {
  protected:
    // One authority set for the whole binary: making keys is the slow part.
    static void SetUpTestSuite() {
        home_ = new ScratchDir;
        zembra_test::useCleanClientEnvironment(home_->path());
        std::filesystem::create_directory(home_->file(".zemsh"));
        pki_ = new tlstest::TestPki;
        pki_->makeCa("ca", "Zembra Test CA");
        pki_->makeCa("other_ca", "Another CA");
        pki_->issue("server", "ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
        pki_->issue("foreign", "other_ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
        pki_->issue("cn_only", "ca", "/CN=localhost");
        pki_->issue("san_over_cn", "ca", "/CN=localhost",
                    "DNS:db.sales.test,DNS:a.test,DNS:b.test");
        pki_->issue("wildcard", "ca", "/CN=localhost", "DNS:*.sales.test");
        pki_->issue("no_names", "ca", "/O=Zembra");
        pki_->issue("alice", "ca", "/CN=alice");
        pki_->issue("stranger", "other_ca", "/CN=stranger");
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete home_;
        pki_ = nullptr;
        home_ = nullptr;
    }
    void SetUp() override { setRoot(Root::Present); }
    void TearDown() override {
        for (const char *name : {"root.crt", "client.crt", "client.key"})
            unlink(zemsh(name).c_str());
    }

    static std::string zemsh(const std::string &name) { return home_->file(".zemsh/" + name); }

    static void setRoot(Root root) {
        std::string path = zemsh("root.crt");
        unlink(path.c_str());
        if (root == Root::Present) tlstest::writeFile(path, tlstest::readFile(pki_->crt("ca")));
        if (root == Root::OtherCa)
            tlstest::writeFile(path, tlstest::readFile(pki_->crt("other_ca")));
    }

    static void setClientFiles(const std::string &cert, mode_t keyMode = 0600) {
        tlstest::writeFile(zemsh("client.crt"), tlstest::readFile(pki_->crt(cert)));
        tlstest::writeFile(zemsh("client.key"), tlstest::readFile(pki_->key(cert)), keyMode);
    }

    // The "tls" object of a scenario: answer 'S' with certificate `cert`; extra JSON members
    // (", \"version\": \"1.2\"") follow.
    static std::string tlsServing(const std::string &cert, const std::string &extra = "") {
        return R"({"answer": "S", "cert": ")" + pki_->crt(cert) + R"(", "key": ")" +
               pki_->key(cert) + "\"" + extra + "}";
    }

    static ScratchDir *home_;
    static tlstest::TestPki *pki_;
};

ScratchDir *TlsConnectTest::home_ = nullptr;
tlstest::TestPki *TlsConnectTest::pki_ = nullptr;

// Waits until the server has finished every connection after `afterConn` (each has its
// "disconnect" entry), then describes each as the words of what happened on it, in order:
// "request" (TLS request), "handshake" / "failed-handshake", "startup" (start-up packet).
std::vector<std::string> attemptsAfter(const TestServer &server, int afterConn) {
    for (int tries = 0; tries < 3000; ++tries) {
        int connects = 0, disconnects = 0;
        for (const RecordEntry &entry : server.records({"connect", "disconnect"})) {
            if (entry.number("conn") <= afterConn) continue;
            (entry.field("event") == "connect" ? connects : disconnects)++;
        }
        if (connects == disconnects) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Connections run in parallel threads of the server: their entries interleave.
    std::map<int, std::string> byConn;
    for (const RecordEntry &entry :
         server.records({"connect", "tls_request", "tls_handshake", "startup"})) {
        int conn = entry.number("conn");
        if (conn <= afterConn) continue;
        std::string event = entry.field("event");
        std::string &attempt = byConn[conn];
        if (event == "connect") continue;
        std::string word = event == "tls_request"     ? "request"
                           : event == "startup"       ? "startup"
                           : entry.field("ok") == "true" ? "handshake"
                                                         : "failed-handshake";
        attempt += (attempt.empty() ? "" : " ") + word;
    }
    std::vector<std::string> attempts;
    for (const auto &[conn, attempt] : byConn) attempts.push_back(attempt);
    return attempts;
}

int connectionsSoFar(const TestServer &server) {
    return static_cast<int>(server.records({"connect"}).size());
}

std::string joined(const std::vector<std::string> &attempts) {
    std::string out;
    for (const std::string &attempt : attempts) out += "[" + attempt + "]";
    return out;
}

// ---- The decision table ----

TEST_F(TlsConnectTest, EverySslModeAgainstEachAnswerAndRootFile) {
    const std::string missingText =
        "SSL authentication fails: No .zemsh/root.crt file found at " + zemsh("root.crt") +
        ". This is not allowed in \"%s\" mode\n";
    auto missing = [&](const char *mode) {
        std::string text = missingText;
        return text.replace(text.find("%s"), 2, mode);
    };
    const std::string plain = "[startup]";
    const std::string overTls = "[request handshake startup]";
    struct Case {
        const char *sslmode;
        char answer;
        Root root;
        std::string attempts;  // what the server saw, connection by connection
        std::string text;      // "" : the connection is ready
    } cases[] = {
        {"disable", 'S', Root::Present, plain, ""},
        {"disable", 'S', Root::OtherCa, plain, ""},
        {"allow", 'S', Root::Present, plain, ""},
        {"allow", 'S', Root::Missing, plain, ""},
        {"allow", 'S', Root::OtherCa, plain, ""},
        {"prefer", 'S', Root::Present, overTls, ""},
        {"prefer", 'S', Root::Missing, overTls, ""},
        {"prefer", 'S', Root::OtherCa, "[request failed-handshake][startup]", ""},
        {"require", 'S', Root::Present, overTls, ""},
        {"require", 'S', Root::Missing, overTls, ""},
        {"require", 'S', Root::OtherCa, "[request failed-handshake]", kVerifyFailed},
        {"verify-ca", 'S', Root::Present, overTls, ""},
        {"verify-ca", 'S', Root::Missing, "[request failed-handshake]", missing("verify-ca")},
        {"verify-ca", 'S', Root::OtherCa, "[request failed-handshake]", kVerifyFailed},
        {"verify-full", 'S', Root::Present, overTls, ""},
        {"verify-full", 'S', Root::Missing, "[request failed-handshake]",
         missing("verify-full")},
        {"verify-full", 'S', Root::OtherCa, "[request failed-handshake]", kVerifyFailed},

        // Without 'S' no session is made, so the root file never matters.
        {"disable", 'N', Root::Missing, plain, ""},
        {"allow", 'N', Root::Missing, plain, ""},
        {"prefer", 'N', Root::Missing, "[request startup]", ""},
        {"require", 'N', Root::Missing, "[request]", kTlsRequired},
        {"verify-ca", 'N', Root::Missing, "[request]", kTlsRequired},
        {"verify-full", 'N', Root::Present, "[request]", kTlsRequired},
        {"disable", 'E', Root::Missing, plain, ""},
        {"allow", 'E', Root::Missing, plain, ""},
        {"prefer", 'E', Root::Missing, "[request][startup]", ""},
        {"require", 'E', Root::Missing, "[request]", kTlsRequired},
        {"verify-ca", 'E', Root::Present, "[request]", kTlsRequired},
        {"verify-full", 'E', Root::Missing, "[request]", kTlsRequired},
    };
    TestServer serving, refusing, erring;
    ASSERT_TRUE(serving.start("{\"tls\": " + tlsServing("server") + "}"));
    ASSERT_TRUE(refusing.start(R"({"tls": "N"})"));
    ASSERT_TRUE(erring.start(R"({"tls": "E"})"));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sslmode) + ", answer " + c.answer + ", " + rootName(c.root));
        TestServer &server = c.answer == 'S' ? serving : c.answer == 'N' ? refusing : erring;
        setRoot(c.root);
        int before = connectionsSoFar(server);
        Conn conn(PQopen((server.hostAndPort() + " sslmode=" + c.sslmode).c_str()));
        if (c.text.empty()) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
            // The session is there exactly when the start-up went over TLS.
            EXPECT_EQ(conn->tlsSession != nullptr, c.attempts == overTls);
            if (c.attempts == overTls) {
                EXPECT_STREQ(conn->peerCommonName, "localhost");
                EXPECT_STREQ(conn->peerSubject, "/CN=localhost");
            }
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            EXPECT_EQ(PQerrorText(conn.get()), c.text);
        }
        conn.reset();
        EXPECT_EQ(joined(attemptsAfter(server, before)), c.attempts);
    }
}

// Without a root file the server's certificate is taken unchecked, even one of an authority
// nobody trusts; with one, a chain that does not lead to it is refused.
TEST_F(TlsConnectTest, UnverifiedModesTakeAnyCertificateOnlyWithoutARootFile) {
    struct Case {
        const char *sslmode;
        Root root;
        bool ready;
    } cases[] = {
        {"require", Root::Missing, true},
        {"require", Root::Present, false},
        {"prefer", Root::Missing, true},
    };
    TestServer server;
    ASSERT_TRUE(server.start("{\"tls\": " + tlsServing("foreign") + "}"));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sslmode) + ", " + rootName(c.root));
        setRoot(c.root);
        int before = connectionsSoFar(server);
        Conn conn(PQopen((server.hostAndPort() + " sslmode=" + c.sslmode).c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()) == CONN_READY, c.ready) << PQerrorText(conn.get());
        if (!c.ready) {
            EXPECT_STREQ(PQerrorText(conn.get()), kVerifyFailed);
        }
        conn.reset();
        EXPECT_EQ(joined(attemptsAfter(server, before)),
                  c.ready ? "[request handshake startup]" : "[request failed-handshake]");
    }
}

// The warning that the server's certificate goes unchecked is still the connection's text once
// it is ready; a text the handshake wrote itself (the client certificate callback's reason for
// offering none) replaces it, and a checked server leaves no text.
TEST_F(TlsConnectTest, UncheckedServerWarningStaysAfterConnecting) {
    const std::string warning =
        "No " + zemsh("root.crt") + " file found; server's certificate will not be validated";
    const std::string noClientCert =
        "could not open certificate file \"" + zemsh("client.crt") +
        "\": No such file or directory\n";
    struct Case {
        const char *name;
        const char *sslmode;
        Root root;
        bool serverAsksForCertificate;
        std::string text;
    } cases[] = {
        {"require without root file", "require", Root::Missing, false, warning},
        {"prefer without root file", "prefer", Root::Missing, false, warning},
        {"require with root file", "require", Root::Present, false, ""},
        {"client certificate callback text wins", "require", Root::Missing, true, noClientCert},
    };
    TestServer plain, asking;
    ASSERT_TRUE(plain.start("{\"tls\": " + tlsServing("server") + "}"));
    ASSERT_TRUE(asking.start("{\"tls\": " +
                             tlsServing("server", ", \"ca\": \"" + pki_->crt("ca") +
                                                      "\", \"require_client_cert\": false") +
                             "}"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setRoot(c.root);
        TestServer &server = c.serverAsksForCertificate ? asking : plain;
        int before = connectionsSoFar(server);
        Conn conn(PQopen((server.hostAndPort() + " sslmode=" + c.sslmode).c_str()));
        ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        EXPECT_NE(conn->tlsSession, nullptr);
        EXPECT_EQ(PQerrorText(conn.get()), c.text);
        conn.reset();
        EXPECT_EQ(joined(attemptsAfter(server, before)), "[request handshake startup]");
    }
}

// ---- Fallbacks ----

TEST_F(TlsConnectTest, FallbacksAfterAuthenticationFailures) {
    const std::string wrongPassword =
        "FATAL :  password authentication failed for user \"alice\"\n";
    const std::string needsPassword = R"({"method": "password", "password": "right"})";
    const std::string tooMany =
        R"([{"error": {"S": "FATAL", "C": "53300", "M": "sorry, too many clients already"}}])";
    struct Case {
        const char *name;
        const char *sslmode;
        std::string plainAuth;  // authentication steps of plain sessions
        std::string tlsAuth;    // and of sessions under TLS
        std::string attempts;
        std::string text;       // "" : ready
    } cases[] = {
        {"allow: the plain attempt fails, the TLS retry gets in", "allow", needsPassword,
         R"("trust")", "[startup][request handshake startup]", ""},
        {"allow: both fail", "allow", needsPassword, needsPassword,
         "[startup][request handshake startup]", wrongPassword},
        {"prefer: the TLS attempt fails, the plain retry gets in", "prefer", R"("trust")",
         needsPassword, "[request handshake startup][startup]", ""},
        {"prefer: both fail", "prefer", needsPassword, needsPassword,
         "[request handshake startup][startup]", wrongPassword},
        {"prefer: another error is no reason to retry", "prefer", R"("trust")", tooMany,
         "[request handshake startup]", "FATAL :  sorry, too many clients already\n"},
        {"require: never without TLS", "require", R"("trust")", needsPassword,
         "[request handshake startup]", wrongPassword},
        {"verify-full: never without TLS", "verify-full", R"("trust")", needsPassword,
         "[request handshake startup]", wrongPassword},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ASSERT_TRUE(server.start("{\"auth\": " + c.plainAuth + ", \"tls\": " +
                                 tlsServing("server", ", \"auth\": " + c.tlsAuth) + "}"));
        Conn conn(PQopen(
            (server.hostAndPort() + " user=alice password=wrong sslmode=" + c.sslmode).c_str()));
        if (c.text.empty()) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            EXPECT_EQ(PQerrorText(conn.get()), c.text);
        }
        conn.reset();
        EXPECT_EQ(joined(attemptsAfter(server, 0)), c.attempts);
    }
}

// The server answers 'S' and leaves before its side of the handshake.
TEST_F(TlsConnectTest, ServerLeavingAfterItsAnswer) {
    struct Case {
        const char *sslmode;
        std::string attempts;
        std::string text;  // "" : ready
    } cases[] = {
        {"require", "[request]", "SSL SYSCALL error: EOF detected\n"},
        {"verify-full", "[request]", "SSL SYSCALL error: EOF detected\n"},
        {"prefer", "[request][startup]", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sslmode);
        TestServer server;
        ASSERT_TRUE(server.start("{\"tls\": " + tlsServing("server") +
                                 R"(, "faults": {"tls_request": [{"raw": "53"}, "close"]}})"));
        Conn conn(PQopen((server.hostAndPort() + " sslmode=" + c.sslmode).c_str()));
        if (c.text.empty()) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            EXPECT_EQ(PQerrorText(conn.get()), c.text);
            EXPECT_EQ(conn->tlsSession, nullptr);
        }
        conn.reset();
        EXPECT_EQ(joined(attemptsAfter(server, 0)), c.attempts);
    }
}

// A restart keeps the TLS decision of the last attempt, except that a mode requiring TLS never
// inherits a fallback to plain: a require connection whose TLS attempt met a server error comes
// back with TLS, while a prefer connection that went plain stays plain.
TEST_F(TlsConnectTest, ReconnectAsksForTlsAgain) {
    const std::string tooMany =
        R"([{"error": {"S": "FATAL", "C": "53300", "M": "sorry, too many clients already"}}])";
    struct Case {
        const char *name;
        const char *sslmode;
        std::string tlsAuth;
        std::string attempts;  // of the first connect and of the restart together
        std::string text;      // after the restart; "" : ready
    } cases[] = {
        {"require after a server error", "require", tooMany,
         "[request handshake startup][request handshake startup]",
         "FATAL :  sorry, too many clients already\n"},
        {"prefer after the plain fallback", "prefer",
         R"({"method": "password", "password": "right"})",
         "[request handshake startup][startup][startup]", ""},
        {"verify-full after a server error", "verify-full", tooMany,
         "[request handshake startup][request handshake startup]",
         "FATAL :  sorry, too many clients already\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ASSERT_TRUE(server.start("{\"tls\": " + tlsServing("server", ", \"auth\": " + c.tlsAuth) +
                                 "}"));
        Conn conn(PQopen(
            (server.hostAndPort() + " user=alice password=wrong sslmode=" + c.sslmode).c_str()));
        PQreconnect(conn.get());
        if (c.text.empty()) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            EXPECT_EQ(PQerrorText(conn.get()), c.text);
        }
        conn.reset();
        EXPECT_EQ(joined(attemptsAfter(server, 0)), c.attempts);
    }
}

// ---- verify-full through a whole connect ----

TEST_F(TlsConnectTest, VerifyFullChecksTheHostTheUserNamed) {
    struct Case {
        const char *name;
        const char *cert;
        const char *address;  // where the server listens
        std::string hostOptions;
        const char *sslmode;
        std::string text;  // "" : ready
    } cases[] = {
        {"DNS entry", "server", "127.0.0.1", "host=localhost", "verify-full", ""},
        {"IPv4 entry", "server", "127.0.0.1", "host=127.0.0.1", "verify-full", ""},
        {"IPv6 entry", "server", "::1", "host=::1", "verify-full", ""},
        {"the host option is checked, not hostaddr", "server", "127.0.0.1",
         "host=localhost hostaddr=127.0.0.1", "verify-full", ""},
        {"common name when there is no subjectAltName", "cn_only", "127.0.0.1",
         "host=localhost", "verify-full", ""},
        {"common name against an address", "cn_only", "127.0.0.1", "host=127.0.0.1",
         "verify-full",
         "server certificate for \"localhost\" does not match host name \"127.0.0.1\"\n"},
        {"subjectAltName DNS entries override the common name", "san_over_cn", "127.0.0.1",
         "host=localhost", "verify-full",
         "server certificate for \"db.sales.test\" (and 2 other name) does not match host name "
         "\"localhost\"\n"},
        {"the star covers one label", "wildcard", "127.0.0.1",
         "host=db.sales.test hostaddr=127.0.0.1", "verify-full", ""},
        {"the star covers no more than one label", "wildcard", "127.0.0.1",
         "host=a.db.sales.test hostaddr=127.0.0.1", "verify-full",
         "server certificate for \"*.sales.test\" does not match host name "
         "\"a.db.sales.test\"\n"},
        {"no names at all", "no_names", "127.0.0.1", "host=localhost", "verify-full",
         "could not get server's host name from server certificate\n"},
        {"verify-ca never checks the name", "no_names", "127.0.0.1", "host=localhost",
         "verify-ca", ""},
    };
    std::map<std::string, std::unique_ptr<TestServer>> servers;  // by certificate and address
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestServer> &server = servers[std::string(c.cert) + " " + c.address];
        if (!server) {
            server = std::make_unique<TestServer>();
            ASSERT_TRUE(server->start("{\"tls\": " + tlsServing(c.cert) + "}", {c.address}));
        }
        int before = connectionsSoFar(*server);
        Conn conn(PQopen((c.hostOptions + " port=" + server->portText() + " sslmode=" +
                          c.sslmode).c_str()));
        if (c.text.empty()) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            EXPECT_EQ(PQerrorText(conn.get()), c.text);
            EXPECT_EQ(conn->tlsSession, nullptr);
        }
        conn.reset();
        // A refused name ends the attempt after the handshake: no start-up packet is sent.
        EXPECT_EQ(joined(attemptsAfter(*server, before)),
                  c.text.empty() ? "[request handshake startup]" : "[request handshake]");
    }
}

// ---- Client certificates ----

TEST_F(TlsConnectTest, ClientCertificateFromTheHomeDirectory) {
    const std::string keyPath = zemsh("client.key");
    struct Case {
        const char *name;
        const char *cert;   // client certificate to put in place; nullptr: none
        const char *keyOf;  // whose key goes with it
        mode_t keyMode;
        const char *version;  // the only TLS version the server offers
        bool required;        // the server refuses a handshake without a certificate
        const char *sslmode;
        std::string attempts;
        std::string subject;  // what the server saw: a subject, "null" none, "" no handshake
        std::string text;     // "" : ready
        std::string orText = "";  // another text the same outcome may show
    } cases[] = {
        {"certificate accepted", "alice", "alice", 0600, "1.3", true, "require",
         "[request handshake startup]", "CN=alice", ""},
        {"certificate accepted over TLS 1.2", "alice", "alice", 0600, "1.2", true, "require",
         "[request handshake startup]", "CN=alice", ""},
        {"no certificate is no error when the server does without", nullptr, nullptr, 0600,
         "1.3", false, "verify-full", "[request handshake startup]", "null", ""},
        // Under TLS 1.2 the server refuses within the handshake, and the reason the client
        // offered nothing stays.
        {"no certificate file", nullptr, nullptr, 0600, "1.2", true, "require",
         "[request failed-handshake]", "",
         "could not open certificate file \"" + zemsh("client.crt") +
             "\": No such file or directory\n"},
        {"key readable by the group", "alice", "alice", 0640, "1.2", true, "require",
         "[request failed-handshake]", "",
         "private key file \"" + keyPath + "\" has wrong permissions\n"},
        {"key of another certificate", "alice", "stranger", 0600, "1.2", true, "require",
         "[request failed-handshake]", "",
         "certificate does not match private key file \"" + keyPath +
             "\": key values mismatch\n"},
        {"certificate of another authority", "stranger", "stranger", 0600, "1.2", true,
         "require", "[request failed-handshake]", "", "SSL error: tlsv1 alert unknown ca\n"},
        // Under TLS 1.3 the client's handshake is over before the server judges; the refusal
        // and the closed socket meet the client while it sends the start-up packet or when it
        // reads the answer.
        {"no certificate file, TLS 1.3", nullptr, nullptr, 0600, "1.3", true, "require",
         "[request failed-handshake]", "", kServerClosed,
         "could not send startup packet: Connection reset by peer\n"},
        {"prefer retries in plain", nullptr, nullptr, 0600, "1.2", true, "prefer",
         "[request failed-handshake][startup]", "", ""},
    };
    std::map<std::string, std::unique_ptr<TestServer>> servers;  // by version and requirement
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(zemsh("client.crt").c_str());
        unlink(keyPath.c_str());
        if (c.cert != nullptr) {
            tlstest::writeFile(zemsh("client.crt"), tlstest::readFile(pki_->crt(c.cert)));
            tlstest::writeFile(keyPath, tlstest::readFile(pki_->key(c.keyOf)), c.keyMode);
        }
        std::unique_ptr<TestServer> &server =
            servers[std::string(c.version) + (c.required ? " required" : "")];
        if (!server) {
            server = std::make_unique<TestServer>();
            ASSERT_TRUE(server->start(
                "{\"tls\": " +
                tlsServing("server", ", \"ca\": \"" + pki_->crt("ca") +
                                         "\", \"require_client_cert\": " +
                                         (c.required ? "true" : "false") + ", \"version\": \"" +
                                         c.version + "\"") +
                "}"));
        }
        int before = connectionsSoFar(*server);
        Conn conn(PQopen((server->hostAndPort() + " sslmode=" + c.sslmode).c_str()));
        if (c.text.empty()) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            if (c.orText.empty() || PQerrorText(conn.get()) != c.orText) {
                EXPECT_EQ(PQerrorText(conn.get()), c.text);
            }
        }
        conn.reset();
        EXPECT_EQ(joined(attemptsAfter(*server, before)), c.attempts);
        std::string subject = "no handshake";
        for (const RecordEntry &entry : server->records({"tls_handshake"}))
            if (entry.number("conn") == before + 1) subject = entry.field("client_cert");
        EXPECT_EQ(subject, c.subject);
    }
}

// A certificate is offered only when asked for: a server without a client CA never sees one.
TEST_F(TlsConnectTest, NoCertificateIsOfferedUnlessTheServerAsks) {
    setClientFiles("alice");
    TestServer server;
    ASSERT_TRUE(server.start("{\"tls\": " + tlsServing("server") + "}"));
    Conn conn(PQopen((server.hostAndPort() + " sslmode=verify-full").c_str()));
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    conn.reset();
    EXPECT_EQ(joined(attemptsAfter(server, 0)), "[request handshake startup]");
    EXPECT_EQ(server.records({"tls_handshake"})[0].field("client_cert"), "null");
}

// ---- Transfers ----

// Every SIGPIPE that reaches the process while one of these lives fails the test.
class SigpipeWatch {
  public:
    SigpipeWatch() {
        count_ = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { count_ = count_ + 1; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, &saved_);
    }
    ~SigpipeWatch() {
        EXPECT_EQ(count_, 0) << "SIGPIPE reached the process";
        sigaction(SIGPIPE, &saved_, nullptr);
    }

  private:
    static inline volatile sig_atomic_t count_ = 0;
    struct sigaction saved_ {};
};

// Rows whose values have lengths from 0 to a few kilobytes, some NULL, arrive whole when the
// server's TLS records are cut at random sizes, across message and row boundaries.
TEST_F(TlsConnectTest, LargeResultThroughRecordsOfRandomSize) {
    SigpipeWatch watch;
    std::mt19937 random(11);
    std::vector<std::string> values;
    std::string rows;
    for (int i = 0; i < 40000; ++i) {
        size_t length = random() % 7 == 0 ? random() % 5000 : random() % 80;
        std::string value = std::to_string(i) + ":" + std::string(length, "abcdefgh"[i % 8]);
        values.push_back(value);
        rows += std::string(i == 0 ? "" : ",") + "[\"" + value + "\", " +
                (i % 5 == 0 ? "null" : std::to_string(i)) + "]";
    }
    TestServer server;
    ASSERT_TRUE(server.start("{\"tls\": " +
                             tlsServing("server", R"(, "split_writes": true, "seed": 5)") +
                             R"(, "statements": [{"match": "select * from big", )" +
                             R"("columns": ["v", ["n", 6]], "rows": [)" + rows + "]}]}"));
    Conn conn(PQopen((server.hostAndPort() + " sslmode=verify-full").c_str()));
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    ASSERT_NE(conn->tlsSession, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Result result(PQexec(conn.get(), "select * from big"));
        ASSERT_EQ(PQgetResultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorText(conn.get());
        ASSERT_EQ(PQrowCount(result.get()), static_cast<int>(values.size()));
        int wrong = 0;
        for (int i = 0; i < PQrowCount(result.get()); ++i) {
            wrong += values[i] != PQvalue(result.get(), i, 0);
            wrong += PQvalueIsNull(result.get(), i, 1) != (i % 5 == 0);
            if (i % 5 != 0) wrong += std::to_string(i) != PQvalue(result.get(), i, 1);
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_STREQ(PQcommandTag(result.get()), "SELECT 40000");
    }
}

// 100 MB of COPY data in pieces of random size (1 byte to 300 kB) through the TLS session; the
// server's digest of the stream it decrypted equals the one of what was sent.
TEST_F(TlsConnectTest, HundredMegabyteCopyOverTls) {
    SigpipeWatch watch;
    TestServer server;
    ASSERT_TRUE(server.start("{\"tls\": " + tlsServing("server") +
                             R"(, "statements": [{"match": "copy t from stdin", )"
                             R"("reply": [{"copy_in": {}}]}]})"));
    Conn conn(PQopen((server.hostAndPort() + " sslmode=verify-full").c_str()));
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    ASSERT_NE(conn->tlsSession, nullptr);
    Result started(PQexec(conn.get(), "copy t from stdin"));
    ASSERT_EQ(PQgetResultStatus(started.get()), PGRES_COPY_IN) << PQerrorText(conn.get());

    std::string pattern(1 << 20, '\0');
    std::mt19937 random(3);
    for (char &c : pattern) c = random() % 61 == 0 ? '\n' : static_cast<char>('a' + random() % 26);
    constexpr uint64_t kTotal = 100ull << 20;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    uint64_t sent = 0, lines = 0;
    while (sent < kTotal) {
        uint64_t size = random() % 4 == 0 ? 1 + random() % 300000 : 1 + random() % 9000;
        size = std::min(size, kTotal - sent);
        size_t offset = random() % (pattern.size() - 300000);
        const char *data = pattern.data() + offset;
        ASSERT_EQ(PQsendCopyData(conn.get(), data, static_cast<int>(size)), 1)
            << PQerrorText(conn.get());
        EVP_DigestUpdate(digest.get(), data, size);
        lines += static_cast<uint64_t>(std::count(data, data + size, '\n'));
        sent += size;
    }
    PGqueryResult *final = nullptr;
    ASSERT_EQ(PQcopyDone(conn.get(), &final), 0) << PQerrorText(conn.get());
    Result done(final);
    EXPECT_EQ(PQgetResultStatus(done.get()), PGRES_COMMAND_OK);
    EXPECT_EQ(PQcommandTag(done.get()), "COPY " + std::to_string(lines));
    conn.reset();
    server.stop();
    auto copies = server.records({"copy_data"});
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].field("bytes"), std::to_string(kTotal));
    EXPECT_EQ(copies[0].field("sha256"), sha256Hex(digest.get()));
    EXPECT_EQ(copies[0].field("outcome"), "done");
}

// Waits (30 s at most) until a reset from the peer has reached the socket. With no events
// asked for, poll reports only a hang-up or an error, never bytes waiting to be read.
bool resetArrived(int fd) {
    pollfd entry{fd, 0, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 30000);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (entry.revents & POLLHUP) != 0;
}

// The server resets the connection in the middle of a COPY. Which call meets the reset first
// decides what the client reports, so each case waits until the reset has reached the
// client's socket and then makes the next call a write or a read. A write fails with the
// server-closed text and leaves the connection to the read that follows; a read closes it at
// once, and the calls after it find no connection. Ending the COPY writes into the dead socket
// once more (or finds it closed), the session's close notification too, and no SIGPIPE
// reaches the process.
TEST_F(TlsConnectTest, ServerVanishingDuringATlsWrite) {
    struct Case {
        const char *name;
        bool writeFirst;          // the next call writes; otherwise it reads first
        ConnState stateAfter;     // after that call
        const char *textAfterDone;
    } cases[] = {
        {"a write meets the reset", true, CONN_READY, kServerClosed},
        {"a read meets the reset", false, CONN_FAILED, "connection not open\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SigpipeWatch watch;
        TestServer server;
        ASSERT_TRUE(server.start("{\"tls\": " + tlsServing("server") +
                                 R"(, "statements": [{"match": "copy t from stdin", )"
                                 R"("reply": [{"copy_in": {"reset_after_bytes": 1}}]}]})"));
        Conn conn(PQopen((server.hostAndPort() + " sslmode=require").c_str()));
        ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        Result started(PQexec(conn.get(), "copy t from stdin"));
        ASSERT_EQ(PQgetResultStatus(started.get()), PGRES_COPY_IN) << PQerrorText(conn.get());
        // The first row makes the server reset the connection, with no more of it read.
        const std::string row = "first row\n";
        ASSERT_EQ(PQsendCopyData(conn.get(), row.data(), static_cast<int>(row.size())), 1);
        ASSERT_EQ(PQflushConnection(conn.get()), 0) << PQerrorText(conn.get());
        ASSERT_TRUE(resetArrived(conn->socketFd));

        std::string chunk(1000, 'x');
        int outcome;
        if (c.writeFirst) {
            // Queued without the read that PQsendCopyData does first: the flush's write is
            // the first call to meet the reset.
            ASSERT_EQ(pqBeginMessage('d', conn.get()), 0);
            ASSERT_EQ(pqPutBytes(chunk.data(), chunk.size(), conn.get()), 0);
            pqEndMessage(conn.get());
            outcome = PQflushConnection(conn.get());
        } else {
            // A call with nothing to send looks at the socket at once (data calls look only
            // once per 64 KiB).
            outcome = PQsendCopyData(conn.get(), chunk.data(), 0);
        }
        EXPECT_EQ(outcome, -1);
        EXPECT_STREQ(PQerrorText(conn.get()), kServerClosed);
        EXPECT_EQ(PQconnectionState(conn.get()), c.stateAfter);

        PGqueryResult *final = nullptr;
        EXPECT_NE(PQcopyDone(conn.get(), &final), 0);
        Result ended(final);
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
        EXPECT_STREQ(PQerrorText(conn.get()), c.textAfterDone);
        conn.reset();
        server.stop();
        auto copies = server.records({"copy_data"});
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].field("bytes"), std::to_string(row.size()));
        EXPECT_EQ(copies[0].field("outcome"), "reset");
    }
}

}  // namespace
