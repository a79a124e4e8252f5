// Expired passwords in a whole login: the protocol test server asks for a new password, checks
// the stored form it receives by its own computation, confirms the change and lets the
// connection become ready. The client runs in a child process that types on standard input
// (or on a pseudo-terminal) and whose standard output and error are captured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/auth/child_run.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"
#include "zembra_client.h"

namespace {

using zembra_test::ScratchDir;
using zembra_test::TestServer;

const char *const kNewPassword = "N3w-passw0rd";
const std::string kTypedTwice = std::string(kNewPassword) + "\n" + kNewPassword + "\n";
const char *const kExpired = "The password has expired.\n\nChanging password for alice\n";
const char *const kChanged = "Password changed.\n\n";
const char *const kPrompts = "New password: \nRetype new password: \n";

// "state|error text" of a login with the given protocol version.
std::string login(const TestServer &server, const char *version) {
    PGconn *conn = PQprepareFromParams("127.0.0.1", server.portText().c_str(), "", "", "db", "alice", "old-pw",
                                       "disable");
    PQsetProtocolVersion(conn, version);
    PQcompleteOpen(conn);
    std::string report = std::to_string(PQconnectionState(conn)) + "|" + PQerrorText(conn);
    PQdisconnect(conn);
    return report;
}

std::string expiredScenario(int hashMethod, const std::string &policy, const std::string &afterwards) {
    return R"({"auth": [{"method": "md5", "password": "old-pw"},
                        {"method": "expired", "hash_method": )" +
           std::to_string(hashMethod) + R"(, "policy": )" + policy +
           R"(, "user_salt": "00ff10aa", "new_password": ")" + kNewPassword + R"("})" + afterwards + "]}";
}

class PasswordChangeLogin : public zembra_test::CleanClientTest {};


TEST_F(PasswordChangeLogin, NewPasswordAcceptedThenReady) {
    // The server checks the 'n' message against the form the method and the requested
    // protocol version call for: MD5 up to 3.4, SHA-512 with the user salt from 3.5.
    struct Case {
        const char *name;
        int hashMethod;
        const char *version;
    } cases[] = {
        {"SHA-512 method under 3.4: MD5 form", 65536, "3.4"},
        {"SHA-512 method under 3.5: SHA-512 form", 65536, "3.5"},
        {"SHA-512 method under 3.6", 65536, "3.6"},
        {"MD5 method under 3.6", 5, "3.6"},
        {"clear text", 0, "3.6"},
    };
    for (const Case &c : cases) {
        TestServer server;
        ASSERT_TRUE(server.start(expiredScenario(c.hashMethod, "[64, 6, 1, 0, 0, 1, 0]", R"(, {"method": "changed"})")));
        ChildOutcome outcome = runWithoutTerminal(kTypedTwice, [&] { return login(server, c.version); });
        ASSERT_EQ(outcome.failure, "") << c.name;
        EXPECT_EQ(outcome.report, std::to_string(CONN_READY) + "|") << c.name;
        EXPECT_EQ(outcome.out, std::string(kExpired) + kChanged) << c.name;
        EXPECT_EQ(outcome.err, kPrompts) << c.name;
        server.stop();
        auto checks = server.records({"auth_check"});
        ASSERT_EQ(checks.size(), 2u) << c.name;
        EXPECT_EQ(checks[1].field("method"), "expired") << c.name;
        EXPECT_EQ(checks[1].field("ok"), "true") << c.name << ": the server computed another stored form";
        auto requests = server.records({"auth_request"});
        ASSERT_EQ(requests.size(), 4u) << c.name;
        EXPECT_EQ(requests[2].field("code"), "10") << c.name;
        EXPECT_EQ(requests[3].field("code"), "0") << c.name;
    }
}

TEST_F(PasswordChangeLogin, PolicyViolationEndsTheLoginWithNothingSent) {
    TestServer server;
    ASSERT_TRUE(server.start(expiredScenario(65536, "[64, 20]", R"(, {"method": "changed"})")));
    ChildOutcome outcome = runWithoutTerminal(kTypedTwice, [&] { return login(server, "3.6"); });
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.report,
              std::to_string(CONN_FAILED) + "|The password is too short\nHINT: Minimum password length is 20 characters\n");
    EXPECT_EQ(outcome.out, kExpired);
    server.stop();
    for (const auto &message : server.records({"message"})) EXPECT_NE(message.field("type"), "n") << message.line;
}

TEST_F(PasswordChangeLogin, GraceNoticeThenReady) {
    TestServer server;
    ASSERT_TRUE(server.start(R"({"auth": [{"method": "md5", "password": "old-pw"}, {"method": "grace"}]})"));
    ChildOutcome outcome = runWithoutTerminal("", [&] { return login(server, "3.6"); });
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.report, std::to_string(CONN_READY) + "|");
    EXPECT_EQ(outcome.out, "The password will expire soon. Please change password with \"\\password\".\n\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(PasswordChangeLogin, TypedOnTheTerminal) {
    TestServer server;
    ASSERT_TRUE(server.start(expiredScenario(65536, "[64, 6]", R"(, {"method": "changed"})")));
    ChildOutcome outcome =
        runOnTerminal({{"New password: ", kNewPassword + std::string("\n")},
                       {"Retype new password: ", kNewPassword + std::string("\n")}},
                      [&] { return login(server, "3.5"); });
    ASSERT_EQ(outcome.failure, "") << outcome.out;
    EXPECT_EQ(outcome.report, std::to_string(CONN_READY) + "|");
    // Standard output and the prompt share the terminal; the typing is never shown.
    EXPECT_EQ(outcome.out,
              "The password has expired.\r\n\r\nChanging password for alice\r\nNew password: \r\n"
              "Retype new password: \r\nPassword changed.\r\n\r\n");
    server.stop();
    EXPECT_EQ(server.records({"auth_check"}).back().field("ok"), "true");
}

}  // namespace
