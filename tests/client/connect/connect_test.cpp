// The connection state machine against the protocol test server: the exact start-up and TLS
// request bytes, every password method checked by the server's own computation, the
// authentication framing rules, address failover, the connect deadline, the TLS decisions by
// sslmode against 'N' and 'E', a server that goes away at each step, and the entry points.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/conn.h"
#include "connect/connect.h"
#include "connect/connection.h"
#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"

namespace {

using zembra_test::RecordEntry;
using zembra_test::ScratchDir;
using zembra_test::TestServer;
using zembra_test::int32Bytes;
using zembra_test::toHex;

// The complete text of PQerrorText after the server has closed the connection, tabs and newlines
// included. The tests below compare it whole for a close at any connect step and for one in the
// middle of a query, so changing the client's wording by a single character breaks both tables.
constexpr const char *kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";
// Expected when the server declines TLS, with 'N' or with 'E', and sslmode is require, verify-ca
// or verify-full.
constexpr const char *kTlsRequired = "server does not support SSL, but SSL was required\n";

using zembra_test::Conn;

// The terminator is added as a string of length one because appending the literal "\0" would add
// nothing: it is read as an empty C string. nul("user") is therefore 5 bytes long.
std::string nul(const std::string &text) { return text + std::string(1, '\0'); }
// One name and value pair of the start-up packet, each text with its own terminator: param("user",
// "alice") gives 5 + 6 = 11 bytes. An empty value would still leave its terminator, so the pairs
// after it keep their places.
std::string param(const std::string &name, const std::string &value) {
    return nul(name) + nul(value);
}

// The reason is written out in English and not taken from strerror, so the comparison relies on
// the client's messages being untranslated. The host is whatever the client is expected to show,
// which may be an address or a name depending on the options used.
std::string refusedText(const std::string &host, const std::string &port) {
    return "could not connect to server: Connection refused\n\tIs the server running on host \"" +
           host + "\" and accepting\n\tTCP/IP connections on port " + port + "?\n";
}

// A port on which nothing listens on any loopback address used here, held for the test.
std::string unusedPort() {
    // The client takes its port as option text, hence the string. Tests that need the port both in
    // the options and in the expected error call this once and keep the result, so that both carry
    // the same number.
    return std::to_string(zembra_test::reserveUnusedPort());
}

// Messages of one type the client sent on connection conn.
std::vector<RecordEntry> clientMessages(const TestServer &server, int conn, const std::string &type) {
    std::vector<RecordEntry> found;
    // The server numbers its connections from 1 in the order they arrive, so a retry or a
    // reconnect appears under 2 and later. Entries are taken by non-const reference because the
    // matching ones are moved out of the list, which is not used again.
    for (RecordEntry &entry : server.recordsOf(conn, {"message"}))
        if (entry.field("type") == type) found.push_back(entry);
    return found;
}

// Tests with a single scenario use server_ and open(). Those that walk a table start a local
// TestServer in each row instead, so that the row has its own scenario, an empty record and
// connection numbers that begin at 1 again.
class ConnectTest : public zembra_test::CleanClientTest {
  protected:
    // server_ must have been started before, since its host and port go in front of the given
    // options. PQopen blocks until the connection is ready or has failed, so a caller can check
    // the state straight away.
    Conn open(const std::string &options) {
        return Conn(PQopen((server_.hostAndPort() + " " + options).c_str()));
    }

    // As a member of the fixture it outlives the connections declared in a test body. Tests that
    // must prove something was not sent close their connection and stop this server first, then
    // read the records.
    TestServer server_;
};

// ---- Start-up and authentication ----

TEST_F(ConnectTest, StartupPacketBytesAreExact) {
    // The process id and the key have different values, so a client that stored one in place of
    // the other would fail the checks below.
    ASSERT_TRUE(server_.start(R"({"backend_key": {"pid": 777, "key": 888}})"));
    // The variable has to be in place before the open, because the packet sent during it ends with
    // the time zone. It is removed right after the call so that later tests in this process send
    // their usual packets.
    setenv("PGTZ", "UTC", 1);
    Conn conn(PQopenLabeled(
        (server_.hostAndPort() + " user=alice dbname=db1 password=pw sslmode=disable").c_str(),
        "Test Client", "1.2", "lbl"));
    unsetenv("PGTZ");
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    EXPECT_EQ(PQserverPid(conn.get()), 777);
    EXPECT_EQ(conn->cancelKey, 888);
    // The list of resolved addresses serves the failover between them; once the connection is
    // ready it has been released.
    EXPECT_EQ(conn->addressList, nullptr);

    // The operating system, the user name and the process id differ between machines and runs, so
    // the expected values come from the same system calls at run time instead of being constants.
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    std::string os = std::string(names.sysname) + " " + names.release + " " + names.machine;
    // The order counts, as the whole packet is compared as one hex string. The value of
    // protocol_version is the odd one out: four binary bytes, 00 03 00 06, followed by a
    // terminator, where the other values are text. The single zero byte at the end is an empty
    // name, which closes the list.
    std::string body = int32Bytes(0x30005) + nul("protocol_version") + int32Bytes(0x30006) +
                       std::string(1, '\0') + param("user", "alice") + param("database", "db1") +
                       param("client_label", "lbl") + param("client_type", "Test Client") +
                       param("client_version", "1.2") + param("client_os", os) +
                       param("client_os_user_name", getpwuid(getuid())->pw_name) +
                       param("client_pid", std::to_string(getpid())) + param("timezone", "UTC") +
                       std::string(1, '\0');
    // The length word counts itself but there is no type byte in front of it, so it is the body
    // plus 4. The messages after start-up do carry a type byte, which their length leaves out.
    std::string packet = int32Bytes(static_cast<int32_t>(body.size() + 4)) + body;

    auto startups = server_.records({"startup"});
    ASSERT_EQ(startups.size(), 1u);
    EXPECT_EQ(startups[0].field("hex"), toHex(packet));
    EXPECT_TRUE(server_.records({"tls_request"}).empty()) << "sslmode disable asks for no TLS";
}

// The server computes the expected answer itself and records the verdict. The alternative codes,
// 65541 and 66048, must lead to the same kind of answer as the usual ones, and the last row asks
// twice within one connect, so a client that took the first answer for the end of authentication
// would fail it.
TEST_F(ConnectTest, PasswordAnswersAcceptedByServer) {
    struct Case {
        const char *name;
        const char *scenario;
        const char *options;
    } cases[] = {
        {"clear text", R"({"auth": {"method": "password", "user": "alice", "password": "s3cret"}})",
         "user=alice password=s3cret"},
        {"crypt", R"({"auth": {"method": "crypt", "password": "s3cret", "salt": "xy"}})",
         "password=s3cret"},
        {"md5", R"({"auth": {"method": "md5", "password": "s3cret", "salt": "00a1b2c3"}})",
         "user=bob password=s3cret"},
        {"md5 alternative code",
         R"({"auth": {"method": "md5", "code": 65541, "password": "s3cret"}})",
         "user=bob password=s3cret"},
        {"sha512", R"({"auth": {"method": "sha512", "password": "s3cret",
                      "user_salt": "7573657200736c74"}})",
         "user=bob password=s3cret"},
        {"sha512 alternative code",
         R"({"auth": {"method": "sha512", "code": 66048, "password": "s3cret"}})",
         "user=bob password=s3cret"},
        {"md5 then sha512",
         R"({"auth": [{"method": "md5", "password": "s3cret"},
                      {"method": "sha512", "password": "s3cret"}]})",
         "user=bob password=s3cret"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ASSERT_TRUE(server.start(c.scenario));
        std::string options = server.hostAndPort() + " sslmode=disable " + c.options;
        Conn conn(PQopen(options.c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        auto checks = server.records({"auth_check"});
        // An empty list has to stop the row here: the loop below would run zero times and pass
        // without a single password having been checked.
        ASSERT_FALSE(checks.empty());
        for (const RecordEntry &check : checks) EXPECT_EQ(check.field("ok"), "true") << check.line;
    }
}

TEST_F(ConnectTest, WrongPasswordFailsWithTheServersReport) {
    ASSERT_TRUE(server_.start(R"({"auth": {"method": "md5", "password": "right"}})"));
    Conn conn = open("user=alice password=wrong sslmode=disable");
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    EXPECT_STREQ(PQerrorText(conn.get()),
                 "FATAL :  password authentication failed for user \"alice\"\n");
    // The connection remembers that this failure was about authentication. The distinction matters
    // beyond the text, because sslmode allow retries with TLS after such a failure and not after
    // others, as tests further down show.
    EXPECT_EQ(PQisAuthenticationFailure(conn.get()), 1);
}

TEST_F(ConnectTest, MissingPasswordIsRefusedWithNothingSent) {
    ASSERT_TRUE(server_.start(R"({"auth": {"method": "md5", "password": "s3cret"}})"));
    Conn conn = open("user=alice sslmode=disable");
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    // The text comes from the client and not from the server: with no password set the request is
    // refused before an answer is built.
    EXPECT_STREQ(PQerrorText(conn.get()), "fe_sendauth: no password supplied\n");
    // The connection is closed and the server stopped before the records are read. Otherwise an
    // answer still on its way could be missed, and the empty list would prove nothing.
    conn.reset();
    server_.stop();
    EXPECT_TRUE(clientMessages(server_, 1, "p").empty());
    ASSERT_EQ(server_.records({"startup"}).size(), 1u);
    // The lack of a password is already announced in the start-up packet, before the server has
    // asked for one. The packet compared byte by byte in the first test has a password and carries
    // no such entry.
    EXPECT_NE(server_.records({"startup"})[0].line.find("\"nopassword\": \"Y\""), std::string::npos);
}

TEST_F(ConnectTest, RequestsThatAreRefusedLocally) {
    struct Case {
        const char *name;
        int code;
        const char *text;
    } cases[] = {
        {"code 1", 1, "Unknown authentication method requested by server\n"},
        {"code 12", 12, "Unknown authentication method requested by server\n"},
        {"SCM credentials", 6, "SCM_CRED authentication method not supported\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        // The stall keeps the server from closing after its request. Without it the client might
        // report a closed connection, and the test could not tell a local refusal from a server
        // that went away.
        ASSERT_TRUE(server.start(R"({"auth": [{"method": "code", "code": )" +
                                 std::to_string(c.code) + R"(, "payload": ""}, "stall"]})"));
        Conn conn(PQopen((server.hostAndPort() + " sslmode=disable password=pw").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
        EXPECT_STREQ(PQerrorText(conn.get()), c.text);
        conn.reset();
        server.stop();
        EXPECT_EQ(server.recordsOf(1, {"message"}).size(), 0u) << "nothing is answered";
    }
}

// Every password notice pauses the connect for a second: a server that sends a dozen of them
// would hold it far past connect_timeout. The second one of a connect fails it.
TEST_F(ConnectTest, SecondPasswordNoticeFailsTheConnect) {
    // One password request, one grace notice and eleven change notices make twelve notices in all.
    // The first is accepted with its pause of a second, and the next one ends the attempt.
    std::string steps = R"({"method": "password", "password": "pw"}, {"method": "grace"})";
    for (int i = 0; i < 11; i++) steps += R"(, {"method": "changed"})";
    ASSERT_TRUE(server_.start(R"({"auth": [)" + steps + "]}"));
    Conn conn(open("sslmode=disable password=pw connect_timeout=2"));
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    // The text also tells how the attempt ended: a client that sat through the pauses would run
    // into the limit of two seconds and report an expired timeout instead.
    EXPECT_STREQ(PQerrorText(conn.get()),
                 "protocol violation: more than one password notice during authentication\n");
}

// The framing rules for messages that arrive while authentication is awaited.
TEST_F(ConnectTest, AuthenticationMessageFraming) {
    // Builds a request with a free code and payload after which the server expects a password
    // message. Used for requests that are well formed, or wrong only in their contents, whereas
    // the rows with "message" or "raw" control the framing itself.
    auto codeStep = [](int code, const std::string &payload) {
        return R"({"method": "code", "code": )" + std::to_string(code) + R"(, "payload": ")" +
               payload + R"(", "expect_reply": "p"})";
    };
    // Four bytes of salt, the length word of the user salt, then that salt as bytes of value aa,
    // two hex digits each. md5Payload(1, 1) gives 01020304 00000001 aa. Length and number of bytes
    // are separate arguments because the word is data the client has to check.
    auto md5Payload = [](int saltLength, int saltBytes) {
        return "01020304" + toHex(int32Bytes(saltLength)) + std::string(saltBytes * 2, 'a');
    };
    // A request may be 8 to 2000 bytes long. At the upper edge the payload is 1992 bytes: with 4
    // for the length word and 4 for the code that makes 2000. The user salt may have 1 to 64
    // bytes, so 0 and 65 are refused and 1 and 64 go through. In the row with the salt cut short,
    // the salt announces 8 bytes but the message ends after one.
    struct Case {
        const char *name;
        std::string auth;  // the value of "auth"
        // The comparison is exact, which is why the two texts about the user salt size stand here
        // without a newline: the client writes none for them, unlike for the others.
        const char *text;  // nullptr: the connection becomes ready
    } cases[] = {
        {"request length 2001",
         R"([{"message": {"type": "R", "body": "00000003", "length": 2001}}, "stall"])",
         "expected authentication request from server, but received R\n"},
        {"request length 2000", "[" + codeStep(3, std::string(1992 * 2, '0')) + "]", nullptr},
        {"request length 7",
         R"([{"message": {"type": "R", "body": "000000", "length": 7}}, "stall"])",
         "expected authentication request from server, but received R\n"},
        {"another message type",
         R"([{"message": {"type": "Z", "body": "49"}}, "stall"])",
         "expected authentication request from server, but received Z\n"},
        // Before length words an error was the type byte and a bare text: its first four
        // characters read as a length far above 30000.
        {"old-style error", "[{\"raw\": \"" + toHex(nul("Eold style failure")) + "\"}, \"close\"]",
         "old style failure\n"},
        // Length 4 is old-style too: the text starts at the length word, whose first byte ends it.
        {"error with length 4", R"([{"raw": "4500000004"}, "stall"])", "\n"},
        {"user salt length 0", "[" + codeStep(5, md5Payload(0, 0)) + ", \"stall\"]",
         "Received invalid user salt size (0) from server"},
        {"user salt length 65", "[" + codeStep(5, md5Payload(65, 65)) + ", \"stall\"]",
         "Received invalid user salt size (65) from server"},
        {"user salt length 1", "[" + codeStep(5, md5Payload(1, 1)) + "]", nullptr},
        {"user salt length 64", "[" + codeStep(65536, md5Payload(64, 64)) + "]", nullptr},
        {"notices before the request are skipped",
         R"([{"notice": "first"}, {"notice": "second"}, {"method": "md5", "password": "pw"}])",
         nullptr},
        // Contents that run past the length word are never taken from the next message.
        {"md5 request without its salts",
         R"([{"message": {"type": "R", "body": "00000005"}}, {"notice": "next"}, "stall"])",
         "message contents do not agree with length in message type \"R\"\n"},
        {"user salt cut short by the length",
         R"([{"message": {"type": "R", "body": "00000005010203040000000861"}}, {"notice": "next"}, "stall"])",
         "message contents do not agree with length in message type \"R\"\n"},
        {"error report without its terminator",
         "[{\"message\": {\"type\": \"E\", \"body\": \"" + toHex(nul("SFATAL") + "Mcut") +
             "\"}}, {\"notice\": \"next\"}, \"stall\"]",
         "message contents do not agree with length in message type \"E\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ASSERT_TRUE(server.start(R"({"auth": )" + c.auth + "}"));
        // The deadline only turns a hang into a failed row.
        Conn conn(PQopen((server.hostAndPort() + " sslmode=disable password=pw connect_timeout=5").c_str()));
        // Reaching the ready state takes more than an accepted frame: after the request the server
        // waits for the password message, so these rows also show that the client answered and
        // went on reading at the right byte.
        if (c.text == nullptr) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            EXPECT_STREQ(PQerrorText(conn.get()), c.text);
        }
    }
}

TEST_F(ConnectTest, WhatFollowsAuthenticationBeforeReady) {
    struct Case {
        const char *name;
        // A JSON array of steps the server runs once authentication has succeeded. In the second
        // row a ready message follows the command completion, so a client that merely skipped the
        // unexpected message would become ready and fail the check.
        const char *afterAuth;
        const char *text;
    } cases[] = {
        {"error report", R"([{"error": {"S": "FATAL", "C": "53300", "M": "too many clients"}}])",
         "FATAL :  too many clients\n"},
        {"unexpected result", R"([{"command_complete": "SELECT 1"}, "ready"])",
         "unexpected message from server during startup\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ASSERT_TRUE(server.start(std::string(R"({"after_auth": )") + c.afterAuth + "}"));
        Conn conn(PQopen((server.hostAndPort() + " sslmode=disable").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
        EXPECT_STREQ(PQerrorText(conn.get()), c.text);
    }
}

// ---- Addresses and the deadline ----

TEST_F(ConnectTest, UnresolvableAndRefusedAddresses) {
    // One port shared by the three rows, used in the options as well as in the expected texts. The
    // first row never gets as far as a port, because its address cannot be translated.
    std::string port = unusedPort();
    struct Case {
        const char *name;
        std::string options;
        std::string text;
    } cases[] = {
        {"numeric address that is not one", "hostaddr=999.1.1.1 port=" + port,
         std::string("could not translate host name \"999.1.1.1\" to address: ") +
             gai_strerror(EAI_NONAME) + "\n"},
        {"refused, named by hostaddr over host", "host=db.example hostaddr=127.0.0.1 port=" + port,
         refusedText("127.0.0.1", port)},
        {"refused, named by host", "host=127.0.0.1 port=" + port, refusedText("127.0.0.1", port)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(PQopen(c.options.c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
        EXPECT_STREQ(PQerrorText(conn.get()), c.text.c_str());
    }
}

// What a child process reports about one connect attempt.
struct ChildReport {
    // Set when the private hosts file could not be mounted, which says something about the machine
    // and nothing about the client; the caller then skips its test.
    bool skipped = false;
    // state is the connection state as a decimal number, or the word "order" when the resolver did
    // not put the expected address first. In that case peer holds the address it did return first,
    // or is empty if the lookup failed.
    std::string state, peer, text;
};

// Runs PQopen(options) in a child process whose /etc/hosts is replaced (in a private mount
// namespace) by one line naming the two given addresses, in that order.
ChildReport openWithPrivateHosts(const std::string &name, const std::string &first,
                                 const std::string &second, const std::string &options) {
    ScratchDir dir;
    std::string hosts = dir.write("hosts", first + " " + name + "\n" + second + " " + name + "\n");
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    // The mount namespace can be changed for a single process, so the work is done in a child and
    // the test process keeps its own /etc/hosts. The pipe is made before the fork because both
    // sides have to inherit it.
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string report;
        // The order is essential. The child first gets its own namespace, then all its mounts are
        // made private, and only then is the file bound over /etc/hosts; without the middle step
        // the bind could spread to the rest of the system. These calls need privileges, and the
        // first one that fails leads to a skip. The mount disappears with the child.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", "none", MS_BIND, nullptr) != 0) {
            report = "skip\n";
        } else {
            // The resolver may sort addresses by its own rules instead of by their order in the
            // file. Failover is tested only if the refusing address comes first, so the order is
            // looked up beforehand and a different one is reported as such, not as a fault of the
            // client.
            addrinfo hints{}, *list = nullptr;
            hints.ai_socktype = SOCK_STREAM;
            char firstResolved[64] = "";
            // The port is a placeholder, since just the address is read. If the lookup fails the
            // buffer stays empty, which differs from the expected address and ends in the "order"
            // report too.
            if (getaddrinfo(name.c_str(), "1", &hints, &list) == 0 && list != nullptr)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr,
                          firstResolved, sizeof firstResolved);
            if (list != nullptr) freeaddrinfo(list);
            if (first != firstResolved) {
                report = std::string("order\n") + firstResolved + "\n";
            } else {
                PGconn *conn = PQopen(options.c_str());
                char peer[64] = "";
                // remoteAddr holds the address of the last attempt. After a success it is the
                // server that answered, and after a failure the last address tried, which is how
                // the callers see that the client moved on to the second one.
                auto *remote = reinterpret_cast<sockaddr_in *>(&conn->remoteAddr.address);
                inet_ntop(AF_INET, &remote->sin_addr, peer, sizeof peer);
                // The error text goes last because it may itself contain newlines, as the refusal
                // text does. The parent splits at the first two newlines and takes the rest as it
                // is.
                report = std::to_string(PQconnectionState(conn)) + "\n" + peer + "\n" +
                         PQerrorText(conn);
                PQdisconnect(conn);
            }
        }
        // A failed write needs no handling here: the parent then reads an empty report, whose
        // state matches none of the expected values, and the calling test fails.
        ssize_t ignored = write(out[1], report.data(), report.size());
        (void)ignored;
        // Leaving with _exit runs no destructors and no exit handlers. The child holds copies of
        // the parent's objects, among them the running server and the scratch directory, and must
        // not clean them up under the parent, nor print buffered output a second time.
        _exit(0);
    }
    // The parent has to give up its own copy of the writing end. While any copy is open the read
    // below never sees the end of the stream, and the test would hang after the child has gone.
    close(out[1]);
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status;
    // Waiting comes after reading: a child blocked on a full pipe would never exit if it were
    // waited for first. The exit status is not evaluated, since the report tells all that is
    // needed.
    waitpid(child, &status, 0);

    ChildReport report;
    size_t line1 = all.find('\n');
    report.state = all.substr(0, line1);
    if (report.state == "skip") {
        report.skipped = true;
        return report;
    }
    size_t line2 = all.find('\n', line1 + 1);
    report.peer = all.substr(line1 + 1, line2 - line1 - 1);
    // A missing second newline must be caught before the addition: npos + 1 wraps round to 0, and
    // the whole report would be taken for the error text.
    report.text = line2 == std::string::npos ? "" : all.substr(line2 + 1);
    return report;
}

TEST_F(ConnectTest, HostWithTwoAddressesFailsOverToTheSecond) {
    ASSERT_TRUE(server_.start("{}", {"127.0.0.3"}));
    ChildReport report = openWithPrivateHosts("twohost", "127.0.0.2", "127.0.0.3",
                                              "host=twohost sslmode=disable port=" + server_.portText());
    if (report.skipped) GTEST_SKIP() << "no private mount namespace for a hosts file";
    ASSERT_NE(report.state, "order") << "resolver returned " << report.peer << " first";
    EXPECT_EQ(report.state, std::to_string(CONN_READY)) << report.text;
    EXPECT_EQ(report.peer, "127.0.0.3");
    // A single start-up packet shows that the refused address cost no more than the failed
    // connect; the exchange began once, on the second address.
    EXPECT_EQ(server_.records({"startup"}).size(), 1u);
}

TEST_F(ConnectTest, HostWithTwoRefusingAddressesNamesTheHostOption) {
    std::string port = unusedPort();
    ChildReport report = openWithPrivateHosts("twohost", "127.0.0.2", "127.0.0.3",
                                              "host=twohost sslmode=disable port=" + port);
    if (report.skipped) GTEST_SKIP() << "no private mount namespace for a hosts file";
    ASSERT_NE(report.state, "order") << "resolver returned " << report.peer << " first";
    EXPECT_EQ(report.state, std::to_string(CONN_FAILED));
    EXPECT_EQ(report.peer, "127.0.0.3") << "both addresses were tried";
    // With no hostaddr given, the message shows the host option as it was written, although the
    // client knows the numeric address it tried last.
    EXPECT_EQ(report.text, refusedText("twohost", port));
}

// connect_timeout 1 gives two seconds: the deadline is whole seconds from the start, so a
// connect begun right after a second boundary waits close to two seconds, not one.
TEST_F(ConnectTest, ConnectTimeoutOfOneSecondWaitsTwo) {
    ASSERT_TRUE(server_.start(R"({"faults": {"startup": ["stall"]}})"));
    // Waits for the clock to move on to a new second, looking once a millisecond. Begun at 100.0
    // with a deadline at 102, the connect waits about two seconds; begun at 100.9 it would wait
    // about 1.1, and the check below would fail on some runs.
    time_t second = time(nullptr);
    while (time(nullptr) == second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto started = std::chrono::steady_clock::now();
    Conn conn = open("sslmode=disable connect_timeout=1");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    EXPECT_STREQ(PQerrorText(conn.get()), "timeout expired\n");
    // The bound lies between the two possible readings of the option: a limit of one second would
    // end well below 1.5, one of two seconds well above it.
    EXPECT_GE(waited, 1.5);
    EXPECT_GE(PQsocketOf(conn.get()), 0) << "the socket stays until the connection is closed";
}

// 0, a negative number and text that is no number set no deadline: a server that answers only
// after more than the shortest deadline (2 seconds, at most 3 in whole seconds) still gets
// through. The rows run side by side, each against its own server.
TEST_F(ConnectTest, ConnectTimeoutThatSetsNoDeadline) {
    const char *values[] = {"0", "-5", "soon"};
    TestServer servers[3];
    // The servers are all started before the first thread exists. A failed ASSERT returns from the
    // test, and returning while a thread is still joinable would end the whole process.
    for (TestServer &server : servers)
        ASSERT_TRUE(server.start(R"({"faults": {"startup": [{"sleep": 3.2}]}})"));
    // -1 marks a row whose thread stored no state. Each thread writes to its own element of the
    // two arrays, so they need no lock, and the results are read after all threads have been
    // joined.
    int states[3] = {-1, -1, -1};
    std::string texts[3];
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. The arrays are captured by reference, which works as the threads are joined before
        // this function returns.
        threads.emplace_back([&, i] {
            std::string options =
                servers[i].hostAndPort() + " sslmode=disable connect_timeout=" + values[i];
            PGconn *conn = PQopen(options.c_str());
            states[i] = PQconnectionState(conn);
            texts[i] = PQerrorText(conn);
            PQdisconnect(conn);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(states[i], CONN_READY) << "connect_timeout=" << values[i] << ": " << texts[i];
}

// ---- TLS decisions against servers without TLS ----

TEST_F(ConnectTest, SslModeAgainstServerWithoutTls) {
    // Length 8, counting the length word itself, then the code 1234/5679, which is one above that
    // of a cancel request. It has no type byte, like the start-up packet.
    const std::string tlsRequestHex = "0000000804d2162f";
    // With allow the first attempt is plain, and as it succeeds no TLS request is made at all.
    // Under prefer either refusal leads to a plain start-up, while the three stricter modes must
    // stop after the request without having sent a start-up packet. A byte that is none of the
    // known answers fails even under prefer.
    struct Case {
        const char *name;
        const char *sslmode;
        const char *answer;
        int tlsRequests;     // TLS requests the server saw
        int startups;        // start-up packets it saw
        const char *text;    // nullptr: ready
    } cases[] = {
        {"disable, N", "disable", "N", 0, 1, nullptr},
        {"disable, E", "disable", "E", 0, 1, nullptr},
        {"allow, N", "allow", "N", 0, 1, nullptr},
        {"allow, E", "allow", "E", 0, 1, nullptr},
        {"prefer, N: start-up on the same socket", "prefer", "N", 1, 1, nullptr},
        {"prefer, E: plain on a new socket", "prefer", "E", 1, 1, nullptr},
        {"require, N", "require", "N", 1, 0, kTlsRequired},
        {"require, E", "require", "E", 1, 0, kTlsRequired},
        {"verify-ca, N", "verify-ca", "N", 1, 0, kTlsRequired},
        {"verify-full, E", "verify-full", "E", 1, 0, kTlsRequired},
        {"prefer, another byte", "prefer", "X", 1, 0,
         "received invalid response to SSL negotiation: X\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ASSERT_TRUE(server.start(std::string(R"({"tls": ")") + c.answer + "\"}"));
        Conn conn(PQopen((server.hostAndPort() + " sslmode=" + c.sslmode).c_str()));
        if (c.text == nullptr) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            EXPECT_STREQ(PQerrorText(conn.get()), c.text);
        }
        // Closing the connection and stopping the server comes before the counting, so that a
        // start-up packet sent against the rules would have been recorded by then.
        conn.reset();
        server.stop();
        auto requests = server.records({"tls_request"});
        auto startups = server.records({"startup"});
        EXPECT_EQ(requests.size(), static_cast<size_t>(c.tlsRequests));
        EXPECT_EQ(startups.size(), static_cast<size_t>(c.startups));
        for (const RecordEntry &request : requests) EXPECT_EQ(request.field("hex"), tlsRequestHex);
        // Applies to the prefer rows with 'N' and 'E', where both a request and a start-up packet
        // were seen. The other rows lack one of the two, and indexing an empty list would be
        // undefined.
        if (!requests.empty() && !startups.empty()) {
            // 'N' continues on the same socket; after 'E' the retry is a new connection.
            int expectedConn = std::string(c.answer) == "N" ? 1 : 2;
            EXPECT_EQ(startups[0].number("conn"), expectedConn);
        }
    }
}

TEST_F(ConnectTest, AfterTlsRefusalTheRetryAnnouncesProtocol31) {
    ASSERT_TRUE(server_.start(R"({"tls": "E"})"));
    Conn conn = open("sslmode=prefer");
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    auto startups = server_.records({"startup"});
    ASSERT_EQ(startups.size(), 1u);
    // 196609 is 3 * 65536 + 1, or 0x30001. A connect that was not turned away with 'E' announces
    // 0x30006 here, as the first test shows, so the lower number belongs to the retry on the new
    // socket.
    EXPECT_NE(startups[0].line.find("\"protocol_version\": 196609"), std::string::npos)
        << startups[0].line;
}

// allow: an authentication failure on the plain attempt retries with TLS; the server then
// answers 'N', so the plain retry fails the same way and the attempt ends there.
TEST_F(ConnectTest, AllowRetriesWithTlsAfterAuthenticationFailure) {
    ASSERT_TRUE(server_.start(R"({"auth": {"method": "password", "password": "right"}})"));
    Conn conn = open("user=alice password=wrong sslmode=allow");
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    EXPECT_STREQ(PQerrorText(conn.get()),
                 "FATAL :  password authentication failed for user \"alice\"\n");
    conn.reset();
    server_.stop();
    auto startups = server_.records({"startup"});
    // Exactly two: the plain attempt on connection 1 and the retry on connection 2. A third would
    // mean that the second authentication failure had started yet another round.
    ASSERT_EQ(startups.size(), 2u);
    EXPECT_EQ(startups[0].number("conn"), 1);
    EXPECT_EQ(startups[1].number("conn"), 2);
    auto requests = server_.records({"tls_request"});
    ASSERT_EQ(requests.size(), 1u);
    // The TLS request belongs to the second connection, so the first attempt was plain from its
    // start. The start-up packet with number 2 followed on the same socket after the 'N'.
    EXPECT_EQ(requests[0].number("conn"), 2);
}

TEST_F(ConnectTest, ErrorsThatAreNoAuthenticationFailureAreNotRetried) {
    struct Case {
        const char *name;
        const char *sslmode;
    } cases[] = {{"allow", "allow"}, {"prefer without a session", "prefer"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        // The server sends the error in place of an authentication request. It is fatal but says
        // that the database does not exist, and trying again with or without TLS could not change
        // that.
        ASSERT_TRUE(server.start(
            R"({"auth": [{"error": {"S": "FATAL", "C": "3D000", "M": "database \"x\" does not exist"}}]})"));
        Conn conn(PQopen((server.hostAndPort() + " sslmode=" + c.sslmode).c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
        EXPECT_STREQ(PQerrorText(conn.get()), "FATAL :  database \"x\" does not exist\n");
        conn.reset();
        server.stop();
        // One start-up packet is the proof. The error text alone would not show a retry, because a
        // second attempt would have failed with the same words.
        EXPECT_EQ(server.records({"startup"}).size(), 1u);
    }
}

// ---- A server that goes away ----

TEST_F(ConnectTest, ServerClosingAtEachStepFailsTheConnection) {
    // Wherever the server leaves, the text is the same. Under prefer a close in place of the TLS
    // answer is a failure, not a refusal that leads on to a plain start-up. In the truncated
    // parameter report the 7 bytes kept are the type, the length word and the name "a" with its
    // terminator, so the client is left waiting for the value.
    struct Case {
        const char *name;
        const char *scenario;
        const char *sslmode;
    } cases[] = {
        {"right after accept, TLS request sent", R"({"faults": {"accept": ["close"]}})", "prefer"},
        {"right after accept, start-up sent", R"({"faults": {"accept": ["close"]}})", "disable"},
        {"instead of the TLS answer", R"({"faults": {"tls_request": ["close"]}})", "prefer"},
        {"after the start-up packet", R"({"faults": {"startup": ["close"]}})", "disable"},
        {"before the password request",
         R"({"auth": {"method": "md5", "password": "pw", "before": ["close"]}})", "disable"},
        {"after the password request",
         R"({"auth": {"method": "md5", "password": "pw", "after_request": ["close"]}})", "disable"},
        {"after the password answer",
         R"({"auth": {"method": "md5", "password": "pw", "after_response": ["close"]}})", "disable"},
        {"half a request",
         R"({"auth": [{"truncated": {"hex": "520000000c000000050102", "keep": 7}}]})", "disable"},
        {"after authentication succeeded", R"({"faults": {"auth_ok": ["close"]}})", "disable"},
        {"half a parameter report",
         R"({"after_auth": [{"truncated": {"action": {"parameter_status": ["a", "b"]}, "keep": 7}}]})",
         "disable"},
        {"before ready-for-query", R"({"faults": {"ready": ["close"]}})", "prefer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ASSERT_TRUE(server.start(c.scenario));
        Conn conn(PQopen((server.hostAndPort() + " password=pw sslmode=" + c.sslmode).c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
        EXPECT_STREQ(PQerrorText(conn.get()), kServerClosed);
    }
}

TEST_F(ConnectTest, ServerClosingDuringAQueryGivesAnErrorResult) {
    // The reply is chosen by the text of the query, so one server covers all the cases. In "before
    // ready" the row and the command completion have already arrived, yet the result must be an
    // error: without the ready message the statement does not count as finished.
    ASSERT_TRUE(server_.start(R"({"statements": [
        {"match": "at once", "reply": ["close"]},
        {"match": "after the description", "reply": [{"row_description": [["x", 9]]}, "close"]},
        {"match": "inside a row", "reply": [{"row_description": [["x", 9]]},
                                           {"truncated": {"action": {"data_row": ["abcdef"]}, "keep": 9}}]},
        {"match": "before ready", "reply": [{"row_description": [["x", 9]]}, {"data_row": ["a"]},
                                           {"command_complete": "SELECT 1"}, "close"]},
        {"match": "with a reset", "reply": [{"close": "reset"}]}
    ]})"));
    for (const char *query : {"at once", "after the description", "inside a row", "before ready",
                              "with a reset"}) {
        SCOPED_TRACE(query);
        // Each query needs a connection of its own because the one before has been left in the
        // failed state. The last case ends with a reset instead of an orderly close, and the
        // client has to report both in the same way.
        Conn conn = open("sslmode=disable");
        ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        PGqueryResult *result = PQexec(conn.get(), query);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(PQgetResultStatus(result), PGRES_FATAL_ERROR);
        EXPECT_STREQ(PQgetResultErrorText(result), kServerClosed);
        // The message must be found in both places, in the result and on the connection, since a
        // caller may look at either.
        EXPECT_STREQ(PQerrorText(conn.get()), kServerClosed);
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
        PQfreeResult(result);
    }
}

// ---- Entry points and the step function ----

TEST_F(ConnectTest, AsyncOpenDrivenByTheCaller) {
    ASSERT_TRUE(server_.start("{}"));
    Conn conn(PQopenAsync((server_.hostAndPort() + " sslmode=prefer").c_str()));
    ASSERT_NE(conn, nullptr);
    // The first wait is for writing, as a socket on which a connect has been started becomes
    // writable when that connect is through. After that each step says what to wait for next.
    PollResult next = POLL_WRITE;
    std::vector<int> states;
    while (next == POLL_READ || next == POLL_WRITE) {
        // The socket is asked for again in each round instead of being kept, because the client
        // may replace it during the connect, for example when it tries another address or starts
        // over without TLS.
        struct pollfd entry = {PQsocketOf(conn.get()), short(next == POLL_READ ? POLLIN : POLLOUT), 0};
        ASSERT_EQ(poll(&entry, 1, 10000), 1);
        next = PQconnectStep(conn.get());
        states.push_back(PQconnectionState(conn.get()));
    }
    EXPECT_EQ(next, POLL_DONE) << PQerrorText(conn.get());
    EXPECT_EQ(PQconnectStep(conn.get()), POLL_DONE) << "a ready connection stays done";
    // The step must hand control back whenever it would have to wait. With a TLS request, its
    // answer and the start-up exchange to get through, fewer than three steps would mean that one
    // of them had blocked.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.back(), CONN_READY);
}

// PQconnectWait hands the wait back after each slice: a server that takes half a second over
// the start-up is waited for in several slices, and a stalling one still fails at its
// connect_timeout, counted from the start.
TEST_F(ConnectTest, AsyncOpenWaitedForInSlices) {
    struct Case {
        const char *name, *scenario, *options;
        PollResult result;
        const char *text;  // the error text of a failure
    };
    const Case cases[] = {
        {"slow start-up", R"({"faults": {"startup": [{"sleep": 0.5}]}})", "sslmode=disable",
         POLL_DONE, nullptr},
        {"stalled start-up", R"({"faults": {"startup": ["stall"]}})",
         "sslmode=disable connect_timeout=2", POLL_FAILED, "timeout expired\n"},
    };
    for (const Case &c : cases) {
        TestServer server;
        ASSERT_TRUE(server.start(c.scenario)) << c.name;
        Conn conn(PQopenAsync((server.hostAndPort() + " " + c.options).c_str()));
        ASSERT_NE(conn, nullptr);
        PollResult next = POLL_WRITE;
        int slices = 0;
        while (next == POLL_READ || next == POLL_WRITE) {
            // The returned value is passed in again as the direction of the next wait. It remains
            // POLL_READ or POLL_WRITE while the connect is unfinished, so a slice that ran out is
            // not mistaken for a failure.
            next = PQconnectWait(conn.get(), next, 50);
            ++slices;
        }
        EXPECT_EQ(next, c.result) << c.name << ": " << PQerrorText(conn.get());
        EXPECT_EQ(PQconnectionState(conn.get()), c.result == POLL_DONE ? CONN_READY : CONN_FAILED)
            << c.name;
        if (c.text != nullptr) {
            EXPECT_STREQ(PQerrorText(conn.get()), c.text) << c.name;
        }
        // Shows that the wait really came back in between. A call that waited until the connect
        // was finished would give the right result as well, but in too few rounds.
        EXPECT_GT(slices, 2) << c.name;
    }
    EXPECT_EQ(PQconnectWait(nullptr, POLL_WRITE, 0), POLL_FAILED);
}

// The states are planted in a connection that has no socket, so nothing but the step function's
// own handling of them is at work.
TEST_F(ConnectTest, StepOnStatesOutsideTheMachine) {
    EXPECT_EQ(PQconnectStep(nullptr), POLL_FAILED);
    EXPECT_EQ(pqStartConnect(nullptr), -1);
    EXPECT_EQ(pqWaitConnect(nullptr), -1);
    struct Case {
        const char *name;
        int state;
        PollResult result;
        // State 6 is shown as the raw byte, whereas 1000 does not fit into one and is left out of
        // the text. A connection that had already failed gets no new message, so that stepping it
        // again cannot cover up the original reason.
        const char *text;
    } cases[] = {
        {"failed", CONN_FAILED, POLL_FAILED, ""},
        {"bad options", CONN_BAD_OPTIONS, POLL_FAILED,
         "invalid connection state, probably indicative of memory corruption\n"},
        {"unassigned 6", 6, POLL_FAILED,
         "invalid connection state \x06, probably indicative of memory corruption\n"},
        {"far out of range", 1000, POLL_FAILED,
         "invalid connection state, probably indicative of memory corruption\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(pqNewConnection());
        conn->connState = c.state;
        EXPECT_EQ(PQconnectStep(conn.get()), c.result);
        // Holds for all rows, also for the one that began with bad options: after a refused step
        // the connection counts as failed.
        EXPECT_EQ(conn->connState, CONN_FAILED);
        EXPECT_STREQ(PQerrorText(conn.get()), c.text);
    }
}

// Authentication success, the reports, the key and ready-for-query in one read: the same step
// reaches CONN_READY.
TEST_F(ConnectTest, EverythingInOneReadIsReadyInOneStep) {
    Conn conn(pqNewConnection());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Without this a step that tried to read beyond the prepared bytes would hang the test instead
    // of failing it.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // From here on the socket belongs to the connection; the test itself closes just the other
    // end. The state and the protocol version are set by hand because no start-up exchange has
    // taken place.
    conn->socketFd = fds[0];
    conn->connState = CONN_AWAITING_AUTH;
    conn->protocolVersion = 0x30006;
    // The length counts itself and the body but not the type byte: message('Z', "I") has length 5
    // and takes 6 bytes.
    auto message = [](char type, const std::string &body) {
        return std::string(1, type) + int32Bytes(static_cast<int32_t>(body.size() + 4)) + body;
    };
    std::string bytes = message('R', int32Bytes(0)) + message('S', param("server_version", "v8.1.0")) +
                        message('K', int32Bytes(55) + int32Bytes(66)) + message('Z', "I");
    // All of it is written before the first step, so a single read can take it in. A step that
    // stopped after one message would return POLL_READ, and a caller who then polled the socket
    // might wait for bytes that are already in the client's buffer.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(PQconnectStep(conn.get()), POLL_DONE) << PQerrorText(conn.get());
    EXPECT_EQ(conn->connState, CONN_READY);
    EXPECT_EQ(PQserverPid(conn.get()), 55);
    EXPECT_STREQ(PQserverParameter(conn.get(), "server_version"), "v8.1.0");
    close(fds[1]);
}

// Plain bytes that arrive together with the 'S' answer would be read as if they had come
// through the TLS session; they end the attempt before any handshake.
TEST_F(ConnectTest, BytesBehindTheTlsAnswerAreRefused) {
    Conn conn(pqNewConnection());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    conn->socketFd = fds[0];
    // TLS is required here, so the client could not go on without it; the failure has to come from
    // the extra bytes alone.
    conn->sslMode.reset(strdup("require"));
    conn->connState = CONN_TLS_NEGOTIATION;
    // The answer byte is followed by a complete authentication success of 9 bytes, 10 in all. If
    // it were kept in the input buffer, it would later look like the server's first message inside
    // the session.
    std::string bytes = "S" + std::string("R") + int32Bytes(8) + int32Bytes(0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(PQconnectStep(conn.get()), POLL_FAILED);
    EXPECT_STREQ(PQerrorText(conn.get()), "received unencrypted data after SSL response\n");
    EXPECT_EQ(conn->tlsSession, nullptr);
    char sent[64];
    // -1 means that nothing is waiting and the other end is still open. A started handshake would
    // have left bytes to read, and a closed socket would have given 0.
    EXPECT_EQ(recv(fds[1], sent, sizeof sent, MSG_DONTWAIT), -1) << "no handshake was started";
    close(fds[1]);
}

TEST_F(ConnectTest, BadOptionsNeverConnect) {
    // Even options that cannot be used give a connection object rather than null, as it carries
    // the error text and has to be freed like others. No socket is opened for it.
    Conn bad(PQopen("host=127.0.0.1 bogus=1"));
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(PQconnectionState(bad.get()), CONN_BAD_OPTIONS);
    EXPECT_STREQ(PQerrorText(bad.get()), "invalid connection option \"bogus\"\n");
    EXPECT_EQ(PQsocketOf(bad.get()), -1);

    // The mode names are compared with regard to case, so "Require" is an error and is not quietly
    // taken for a weaker or a default mode.
    Conn mode(PQopenAsync("host=127.0.0.1 sslmode=Require"));
    EXPECT_EQ(PQconnectionState(mode.get()), CONN_BAD_OPTIONS);
    EXPECT_STREQ(PQerrorText(mode.get()), "invalid sslmode value: \"Require\"\n");

    Conn prepared(PQprepareFromParams("127.0.0.1", "1", nullptr, nullptr, nullptr, nullptr,
                                      nullptr, "sometimes"));
    EXPECT_EQ(PQconnectionState(prepared.get()), CONN_BAD_OPTIONS);
    // Completing a connection with bad options is refused without touching it: the state and the
    // text of the first error remain for the caller to read.
    EXPECT_EQ(PQcompleteOpen(prepared.get()), 0);
    EXPECT_EQ(PQconnectionState(prepared.get()), CONN_BAD_OPTIONS);
    EXPECT_STREQ(PQerrorText(prepared.get()), "invalid sslmode value: \"sometimes\"\n");
    EXPECT_EQ(PQsocketOf(prepared.get()), -1);
    EXPECT_EQ(PQcompleteOpen(nullptr), 0);

    // However a mode that is not one of the six names got into the connection, it never
    // starts with it.
    Conn planted(PQprepareFromParams("127.0.0.1", "1", nullptr, nullptr, nullptr, nullptr,
                                     nullptr, "require"));
    // A connection that has been prepared but not opened reports CONN_FAILED, the same state as
    // after a failure. The caller can tell it apart from one with bad options, but not from a
    // failed attempt by the state alone.
    ASSERT_EQ(PQconnectionState(planted.get()), CONN_FAILED) << PQerrorText(planted.get());
    planted->sslMode.reset();
    // Writes the field directly and so gets round the check that PQsetSslMode makes. The mode
    // therefore has to be looked at once more when the open is completed.
    planted->sslMode.reset(strdup("Verify-Full"));
    EXPECT_EQ(PQcompleteOpen(planted.get()), 0);
    EXPECT_EQ(PQconnectionState(planted.get()), CONN_BAD_OPTIONS);
    EXPECT_STREQ(PQerrorText(planted.get()), "invalid sslmode value: \"Verify-Full\"\n");
    EXPECT_EQ(PQsocketOf(planted.get()), -1);
}

// A refused mode keeps the one that was set, so a server that declines TLS never sees the
// start-up packet, let alone the password.
TEST_F(ConnectTest, RefusedSslModeLeavesTlsRequired) {
    ASSERT_TRUE(server_.start(R"({"auth": {"method": "password", "password": "pw"}})"));
    Conn conn(PQprepareFromParams("127.0.0.1", server_.portText().c_str(), nullptr, nullptr,
                                  nullptr, "alice", "pw", "require"));
    // Wrong case, an underscore for the hyphen and a trailing blank are all refused: a mode has to
    // match its name exactly. An error here must not change what was set before, which the next
    // check confirms.
    for (const char *mode : {"REQUIRE", "Verify-Full", "bogus", "verify_full", "verify-full "})
        EXPECT_EQ(PQsetSslMode(conn.get(), mode), -1) << mode;
    EXPECT_STREQ(PQsslModeOf(conn.get()), "require");
    EXPECT_EQ(PQcompleteOpen(conn.get()), 0);
    EXPECT_STREQ(PQerrorText(conn.get()), "server does not support SSL, but SSL was required\n");
    server_.stop();
    EXPECT_EQ(server_.records({"tls_request"}).size(), 1u);
    // The TLS request is the last thing the server received. Neither the user name in the start-up
    // packet nor the password was sent in the clear.
    EXPECT_TRUE(server_.records({"startup", "message"}).empty());
}

TEST_F(ConnectTest, OpenFromSeparateParameters) {
    ASSERT_TRUE(server_.start("{}"));
    // An empty text and a null pointer both leave an option at its default here. The last argument
    // is the client version; being null, it is left out of the start-up packet altogether.
    Conn conn(PQopenFromParams("127.0.0.1", server_.portText().c_str(), "", nullptr, "db2",
                               "carol", "pw", "Param Client", nullptr));
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    EXPECT_STREQ(conn->hostNameCopy.get(), "127.0.0.1");
    EXPECT_STREQ(PQdatabaseName(conn.get()), "db2");
    auto startups = server_.records({"startup"});
    ASSERT_EQ(startups.size(), 1u);
    // The checks search the server's record of the decoded packet and pass the whole line along,
    // so a failure shows what was really sent.
    const std::string &line = startups[0].line;
    EXPECT_NE(line.find("\"user\": \"carol\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"database\": \"db2\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"client_type\": \"Param Client\""), std::string::npos) << line;
    EXPECT_EQ(line.find("client_version"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"options\""), std::string::npos) << "an empty value keeps the default";
}

TEST_F(ConnectTest, PrepareThenCompleteOpen) {
    ASSERT_TRUE(server_.start("{}"));
    Conn conn(PQprepareFromParams("127.0.0.1", server_.portText().c_str(), nullptr, nullptr,
                                  nullptr, "dave", "", "disable"));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(PQsocketOf(conn.get()), -1) << "preparing does not connect";
    EXPECT_STREQ(PQsslModeOf(conn.get()), "disable");
    // Null and empty differ for the password, unlike for other options: with null the client would
    // announce that it has none and refuse a password request, while an empty one may be sent as
    // an answer.
    EXPECT_FALSE(conn->passwordMissing) << "an empty password is a password";
    EXPECT_EQ(PQcompleteOpen(conn.get()), 1) << PQerrorText(conn.get());
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY);
    EXPECT_TRUE(server_.records({"tls_request"}).empty());
}

TEST_F(ConnectTest, ReconnectStartsAFreshAttemptWithTheSameOptions) {
    // The server adds one to the process id with each connection, giving 10, 11 and 12, so the id
    // shows which session the client is on. A reconnect that kept the old key data would be
    // noticed.
    ASSERT_TRUE(server_.start(R"({"backend_key": {"pid": 10, "key": 20, "per_connection": true}})"));
    Conn conn = open("sslmode=disable");
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    EXPECT_EQ(PQserverPid(conn.get()), 10);
    PQreconnect(conn.get());
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    EXPECT_EQ(PQserverPid(conn.get()), 11);
    ASSERT_EQ(PQreconnectAsync(conn.get()), 1);
    // The asynchronous call returns once the attempt is under way. The old session is already gone
    // at this point, and pqWaitConnect then drives the new one to its end, returning 0 on success.
    EXPECT_NE(PQconnectionState(conn.get()), CONN_READY);
    EXPECT_EQ(pqWaitConnect(conn.get()), 0) << PQerrorText(conn.get());
    EXPECT_EQ(PQserverPid(conn.get()), 12);
    EXPECT_EQ(PQreconnectAsync(nullptr), 0);
    PQreconnect(nullptr);
    conn.reset();
    server_.stop();
    EXPECT_EQ(server_.records({"startup"}).size(), 3u);
    // Only a ready connection says goodbye: the first two were ready when restarted.
    EXPECT_EQ(clientMessages(server_, 1, "X").size(), 1u);
    EXPECT_EQ(clientMessages(server_, 2, "X").size(), 1u);
}

TEST_F(ConnectTest, ClientTextsAreCutTo255Characters) {
    ASSERT_TRUE(server_.start("{}"));
    std::string longText(300, 'x');
    Conn conn(PQopenLabeled((server_.hostAndPort() + " sslmode=disable").c_str(), longText.c_str(),
                            nullptr, ""));
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    // 300 characters go in and 255 are kept. A text that is too long is shortened and does not
    // make the open fail.
    EXPECT_EQ(strlen(conn->clientType.get()), 255u);
    EXPECT_EQ(conn->clientVersion.get(), nullptr);
    EXPECT_EQ(PQclientLabel(conn.get()), nullptr) << "an empty label is not stored";
}

TEST(ConnectFailureText, NamesHostAddressHostOrUnknown) {
    struct Case {
        const char *name;
        const char *hostAddress;
        const char *hostName;
        const char *shown;
    } cases[] = {
        {"hostaddr wins", "10.0.0.1", "db", "10.0.0.1"},
        {"host", nullptr, "db", "db"},
        {"neither", nullptr, nullptr, "???"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(pqNewConnection());
        // The null check comes first because strdup must not be given a null pointer; an option
        // that is not set stays null in the connection.
        conn->hostAddress.reset(c.hostAddress ? strdup(c.hostAddress) : nullptr);
        conn->hostName.reset(c.hostName ? strdup(c.hostName) : nullptr);
        conn->portText.reset(strdup("5433"));
        // The failure is reported directly, without a connect, so the choice of the name can be
        // tested with an error number that would be slow to bring about on a real network.
        pqReportConnectFailure(conn.get(), ETIMEDOUT);
        EXPECT_EQ(std::string(PQerrorText(conn.get())),
                  std::string("could not connect to server: ") + strerror(ETIMEDOUT) +
                      "\n\tIs the server running on host \"" + c.shown +
                      "\" and accepting\n\tTCP/IP connections on port 5433?\n");
    }
}

}  // namespace
