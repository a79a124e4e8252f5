// Start-up packet and password answers against the protocol test server, which checks every
// answer with its own hash computation. A small loop stands in for the connection state
// machine: it sends the start-up packet, stores each request's salts and calls fe_sendauth.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/auth.h"
#include "core/conn.h"
#include "protocol/input_buffer.h"
#include "connect/options.h"
#include "io/socket_io.h"
#include "protocol/startup_packet.h"

namespace {

// Runs the client's start-up and password code against a Python test server started as a child
// process. A test passes a JSON scenario to startServer, which launches the server and learns its
// port; connectClient then opens a loopback socket and fills conn_, and authenticate drives the
// exchange. finishAndReadRecord hangs up and waits for the server to exit before reading the
// record that process wrote. The steps share conn_, server_, port_ and a temporary directory, so
// they must run in this order, and tests that loop over sessions call TearDown and SetUp between
// them.
constexpr int kBufferSize = 16384;
// SetUp unsets these so that a value from the developer's shell cannot reach the start-up packet,
// whose whole body one test compares byte for byte.
const char *const kEnvironmentVariables[] = {"ZEMSH_DATESTYLE", "PGDATESTYLE", "ZEMSH_TZ",
                                             "PGTZ",            "ZEMSH_GEQO",  "PGGEQO"};

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives two lower-case digits per byte, so 0xAF becomes "af" (10 and 15). The loop variable is
// unsigned because a negative char would index before the table.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// One test server process serving one client session; always stopped in TearDown.
class AuthAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : kEnvironmentVariables) unsetenv(name);
        char pattern[] = "/tmp/zembra-auth-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        conn_ = PGconn{};
        // TearDown closes any descriptor from 0 up, so "no socket" has to be -1; a zero here would
        // close standard input.
        conn_.socketFd = -1;
        textBufferInit(&conn_.errorText);
        textBufferInit(&conn_.scratchText);
    }

    // Loops also call this by hand, so it must leave the fixture ready for another SetUp. The
    // socket is closed before stopServer, because the server ends its session once the client has
    // gone; the other order could use up the whole ten-second wait.
    void TearDown() override {
        if (conn_.socketFd >= 0) close(conn_.socketFd);
        stopServer();
        free(conn_.sendBuffer);
        pqFreeInputBuffer(conn_.input);
        textBufferRelease(&conn_.errorText);
        textBufferRelease(&conn_.scratchText);
        // sendBuffer and input were freed by hand above, and a fresh PGconn drops those stale
        // pointers.
        conn_ = PGconn{};
        conn_.socketFd = -1;
        std::string cleanup = "rm -rf '" + dir_ + "'";
        if (system(cleanup.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
    }

    // Returns once the server has announced its port on standard output, so the caller can connect
    // straight away.
    void startServer(const std::string &scenarioJson) {
        std::string scenario = dir_ + "/scenario.json";
        record_ = dir_ + "/record.jsonl";
        // The temporary stream is destroyed at the end of this statement, so the scenario is
        // flushed and closed before the fork.
        std::ofstream(scenario) << scenarioJson;
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        server_ = fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::string script = std::string(ZEMBRA_SOURCE_DIR) + "/testserver/run_server.py";
            execl("/usr/bin/python3", "python3", script.c_str(), "--script", scenario.c_str(),
                  "--record", record_.c_str(), "--once", (char *)nullptr);
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process; the parent then reads end of file and fails on the
            // empty line.
            _exit(127);
        }
        // While the parent held this end open, the read loop could not see end of file if the
        // server died before printing a newline.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        // rfind at position 0 is a prefix test. "PORT 40123" passes, and atoi from offset 5 gives
        // 40123.
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << "server said: " << line;
        port_ = atoi(line.c_str() + 5);
    }

    // Waits for the --once server to finish its session (so the record is complete); a
    // server that does not finish within ten seconds is killed.
    void stopServer() {
        // finishAndReadRecord and TearDown both come here, so a second call must do nothing. It
        // also keeps -1 away from kill, where it would mean every process that may be signalled.
        if (server_ <= 0) return;
        int status;
        for (int i = 0; i < 1000 && waitpid(server_, &status, WNOHANG) == 0; ++i) usleep(10000);
        // If the loop already reaped the child, waitpid now returns -1 rather than 0 and the kill
        // is skipped.
        if (waitpid(server_, &status, WNOHANG) == 0) {
            kill(server_, SIGKILL);
            waitpid(server_, &status, 0);
        }
        server_ = -1;
    }

    void connectClient(const char *user, const char *password) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // A silent server makes recv fail after ten seconds, which ends the test with an outcome
        // instead of hanging it.
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        conn_.socketFd = fd;
        conn_.sendBuffer = static_cast<char *>(malloc(kBufferSize));
        conn_.sendCapacity = kBufferSize;
        conn_.input = pqNewInputBuffer(kBufferSize);
        conn_.requestedProtocolVersion = 0x30006;
        conn_.protocolVersion = 0x30006;
        conn_.userName.reset(user != nullptr ? strdup(user) : nullptr);
        conn_.password.reset(password != nullptr ? strdup(password) : nullptr);
        // Only a null password counts as missing; an empty string is a password that was supplied.
        conn_.passwordMissing = password == nullptr;
    }

    // TCP may deliver a message in pieces, so this loops until n bytes have arrived. A closed
    // connection, an error or a timeout gives false; n of zero succeeds without reading.
    bool readExactly(void *out, size_t n) {
        char *p = static_cast<char *>(out);
        while (n > 0) {
            ssize_t got = recv(conn_.socketFd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    // Sends the start-up packet, then answers requests until the server accepts (true) or
    // ends the exchange; *outcome says how it ended.
    bool authenticate(std::string *outcome) {
        int32_t length = 0;
        char *body = pqMakeStartupBody(&conn_, &length, environmentParameters);
        if (body == nullptr) return false;
        // Copied with its length because the body contains NUL bytes.
        startupBody_.assign(body, size_t(length));
        // Type 0 stands for a message without a type byte: the recorded start-up bytes begin
        // directly with the length word.
        int sent = pqSendWholeMessage(&conn_, 0, body, uint64_t(length));
        free(body);
        if (sent != 0) return false;
        for (;;) {
            unsigned char head[5];
            if (!readExactly(head, 5)) {
                *outcome = "connection closed";
                return false;
            }
            // The big-endian length counts its own four bytes but not the type byte, so a length
            // of 8 leaves a payload of 4, just enough for a request code.
            uint32_t messageLength = uint32_t(head[1]) << 24 | head[2] << 16 | head[3] << 8 | head[4];
            std::string payload(messageLength - 4, '\0');
            if (!readExactly(payload.data(), payload.size())) {
                *outcome = "connection closed";
                return false;
            }
            if (head[0] != 'R') {
                *outcome = std::string("message ") + char(head[0]);
                return false;
            }
            const unsigned char *p = reinterpret_cast<const unsigned char *>(payload.data());
            int code = int(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
            if (code == AUTH_CODE_CRYPT) memcpy(conn_.cryptSaltChars, p + 4, 2);
            // After the code come the four-byte request salt at offset 4, the user salt's length
            // at 8 and the user salt itself from 12.
            if (code == AUTH_CODE_MD5 || code == AUTH_CODE_MD5_ALT || code == AUTH_CODE_SHA512 ||
                code == AUTH_CODE_SHA512_ALT) {
                memcpy(conn_.authSalt, p + 4, 4);
                conn_.userSaltLength = int(uint32_t(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11]);
                if (conn_.userSaltLength < 1 || conn_.userSaltLength > 64) return false;
                memcpy(conn_.userSalt, p + 12, size_t(conn_.userSaltLength));
            }
            // The OK code goes through fe_sendauth too, so success needs both the server's
            // acceptance and a zero return here.
            if (fe_sendauth(code, &conn_, conn_.hostName.get(), conn_.password.get(), &conn_.errorText) != 0) {
                *outcome = conn_.errorText.text;
                return false;
            }
            if (code == AUTH_CODE_OK) {
                *outcome = "ok";
                return true;
            }
        }
    }

    // The record after the session: the client hangs up and the server finishes.
    std::string finishAndReadRecord() {
        close(conn_.socketFd);
        conn_.socketFd = -1;
        stopServer();
        return readFile(record_);
    }

    std::string dir_;
    std::string record_;
    std::string startupBody_;
    // Holds -1 while no server runs.
    pid_t server_ = -1;
    int port_ = 0;
    PGconn conn_{};
};

// Each scenario has a single authentication step. The alternative codes 65541 (0x10005) and 66048
// (0x10200) change the request number, while the record still names the plain method.
TEST_F(AuthAgainstServer, ServerAcceptsEveryPasswordMethod) {
    struct Case {
        const char *name;
        const char *step;
        const char *method;
    } cases[] = {
        {"clear text", R"({"method": "password", "password": "s3cret"})", "password"},
        {"crypt", R"({"method": "crypt", "password": "s3cret", "salt": "xY"})", "crypt"},
        {"md5", R"({"method": "md5", "password": "s3cret"})", "md5"},
        {"md5 alternative code", R"({"method": "md5", "password": "s3cret", "code": 65541})", "md5"},
        {"sha512", R"({"method": "sha512", "password": "s3cret"})", "sha512"},
        {"sha512 alternative code", R"({"method": "sha512", "password": "s3cret", "code": 66048})",
         "sha512"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startServer(std::string(R"({"auth": [)") + c.step + "]}");
        connectClient("alice", "s3cret");
        std::string outcome;
        EXPECT_TRUE(authenticate(&outcome)) << outcome;
        std::string record = finishAndReadRecord();
        // Shows that the server checked the answer itself. The match is textual, so it depends on
        // the key order and spacing the server writes.
        EXPECT_NE(record.find(std::string(R"("event": "auth_check", "method": ")") + c.method +
                              R"(", "ok": true)"),
                  std::string::npos)
            << record;
        TearDown();
        SetUp();
    }
}

// The client cannot tell that its answer is wrong, so the refusal arrives as an 'E' message. The
// record's false result ties it to the password check and not to a broken connection.
TEST_F(AuthAgainstServer, WrongPasswordIsRejectedByServer) {
    startServer(R"({"auth": {"method": "sha512", "password": "right"}})");
    connectClient("alice", "wrong");
    std::string outcome;
    EXPECT_FALSE(authenticate(&outcome));
    EXPECT_EQ(outcome, "message E");
    EXPECT_NE(finishAndReadRecord().find(R"("method": "sha512", "ok": false)"), std::string::npos);
}

TEST_F(AuthAgainstServer, StartupBytesAsTheServerReceivedThem) {
    startServer(R"({"auth": "trust"})");
    connectClient("alice", "s3cret");
    conn_.databaseName.reset(strdup("db1"));
    conn_.clientType.reset(strdup("Test Client"));
    std::string outcome;
    EXPECT_TRUE(authenticate(&outcome)) << outcome;
    const std::string nul(1, '\0');
    // The explicit lengths are needed because these literals begin with a NUL and would otherwise
    // give empty strings. Of the two final NULs, one ends the process id and the other ends the
    // parameter list.
    const std::string body = std::string("\x00\x03\x00\x06", 4) + "protocol_version" + nul +
                             std::string("\x00\x03\x00\x06\x00", 5) + "user" + nul + "alice" + nul +
                             "database" + nul + "db1" + nul + "client_type" + nul + "Test Client" +
                             nul + "client_pid" + nul + std::to_string(getpid()) + nul + nul;
    // The word counts itself: with a five-digit process id the body has 92 bytes and the length is
    // 96, sent as 00 00 00 60.
    const uint32_t length = uint32_t(body.size() + 4);
    const std::string lengthWord = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    EXPECT_EQ(startupBody_, body);
    EXPECT_NE(finishAndReadRecord().find(R"("hex": ")" + hex(lengthWord + body) + "\""), std::string::npos);
}

// The record must show the start-up but no later message, so the refusal happened before any
// answer left the client.
TEST_F(AuthAgainstServer, MissingPasswordSendsNothing) {
    startServer(R"({"auth": {"method": "md5", "password": "s3cret"}})");
    connectClient("alice", nullptr);
    std::string outcome;
    EXPECT_FALSE(authenticate(&outcome));
    EXPECT_EQ(outcome, "fe_sendauth: no password supplied\n");
    std::string record = finishAndReadRecord();
    EXPECT_NE(record.find(R"("event": "startup")"), std::string::npos) << record;
    EXPECT_EQ(record.find(R"("event": "message")"), std::string::npos) << record;
}

TEST_F(AuthAgainstServer, UnknownMethodsRefused) {
    for (int code : {1, 12}) {
        SCOPED_TRACE(code);
        startServer(R"({"auth": [{"method": "code", "code": )" + std::to_string(code) + "}]}");
        connectClient("alice", "s3cret");
        std::string outcome;
        EXPECT_FALSE(authenticate(&outcome));
        EXPECT_EQ(outcome, "Unknown authentication method requested by server\n");
        EXPECT_EQ(finishAndReadRecord().find(R"("event": "message")"), std::string::npos);
        TearDown();
        SetUp();
    }
}

}  // namespace
