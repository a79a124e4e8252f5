// Complete logins with Kerberos tickets: PQopen against the protocol test server, which
// accepts GSSAPI with the service keytab and answers the Kerberos 5 exchange with
// krb5_recvauth, in a temporary realm with a real KDC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/api_handles.h"
#include "support/kdc_fixture.h"
#include "support/test_server.h"
#include "zembra_client.h"

namespace {

using zembra_test::RecordEntry;
using zembra_test::ScratchDir;
using zembra_test::TestServer;

using zembra_test::Conn;

// One KDC and one scratch home serve the whole suite, while each login gets a TestServer of its
// own with a JSON script for the requests it sends. A test opens a connection, checks the state
// and error text on the client side, and, where the server's view matters, stops the server and
// reads its records.
class KerberosLogin : public KdcTest {
protected:
    static void SetUpTestSuite() {
        home_ = new ScratchDir;
        zembra_test::useCleanClientEnvironment(home_->path());
        KdcTest::SetUpTestSuite();
        // An empty startFailure_ means the KDC came up; otherwise the helper's path is not set.
        if (startFailure_.empty())
            setenv("ZEMBRA_KRB5_HELPER", ZEMBRA_BINARY_DIR "/testserver/krb5_server_helper", 1);
    }
    static void TearDownTestSuite() {
        // Teardown reverses the set-up: the KDC goes first, then the scratch home.
        KdcTest::TearDownTestSuite();
        delete home_;
        home_ = nullptr;
    }

    // The options go last, after a blank, so an empty text adds nothing. The joined string is a
    // temporary that lives until PQopen has returned.
    Conn open(TestServer &server, const std::string &host, const std::string &options) {
        return Conn(PQopen(("host=" + host + " port=" + server.portText() + " user=alice sslmode=disable " + options)
                               .c_str()));
    }

    // The server's check of the exchange: principals and flags it saw.
    static RecordEntry lastCheck(const TestServer &server) {
        // With no auth_check recorded, an empty entry is returned, because back() on an empty
        // vector is undefined.
        auto checks = server.records({"auth_check"});
        return checks.empty() ? RecordEntry{} : checks.back();
    }

    static std::string realm() { return kdc_->value("KRB5_REALM"); }

    // Static because the suite set-up runs before any fixture object exists.
    static ScratchDir *home_;
};

ScratchDir *KerberosLogin::home_ = nullptr;

TEST_F(KerberosLogin, GssapiLoginReachesReady) {
    struct Case {
        const char *name;
        const char *options;
        std::string target;
    } cases[] = {
        {"krbhostname localhost", "krbhostname=localhost", "zembra/localhost@"},
        {"empty krbhostname: the service \"zembra@\" on this host", "", "zembra/" + localHostName() + "@"},
    };
    for (const Case &c : cases) {
        TestServer server;
        ASSERT_TRUE(server.start(R"({"auth": {"method": "gss", "principal": ")" + kdc_->userPrincipal() + R"("}})"));
        // The host is given as an address, so the name in the expected target must come from
        // krbhostname or, without it, from this machine's own name.
        Conn conn = open(server, "127.0.0.1", c.options);
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << c.name << ": " << PQerrorText(conn.get());
        // Tests that read records stop the server first, so they do not read beside a server still
        // at work.
        server.stop();
        RecordEntry check = lastCheck(server);
        EXPECT_EQ(check.field("ok"), "true") << c.name << ": " << check.line;
        EXPECT_EQ(check.field("target"), c.target + realm()) << c.name;
        EXPECT_EQ(check.field("mutual"), "true") << c.name;
        EXPECT_EQ(check.field("delegated"), "true") << c.name;
    }
}

TEST_F(KerberosLogin, SecondGssRequestRefused) {
    TestServer server;
    // The array scripts two requests in a row: a full GSS exchange, then a bare code 7, which the
    // client takes for another GSS start and refuses.
    ASSERT_TRUE(server.start(R"({"auth": [{"method": "gss"}, {"method": "code", "code": 7}]})"));
    Conn conn = open(server, "127.0.0.1", "krbhostname=localhost");
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    EXPECT_STREQ(PQerrorText(conn.get()), "duplicate GSS authentication request\n");
}

TEST_F(KerberosLogin, GssapiWithoutTicketFailsWithStatusTexts) {
    kdc_->kdestroy();
    TestServer server;
    ASSERT_TRUE(server.start(R"({"auth": {"method": "gss"}})"));
    Conn conn = open(server, "127.0.0.1", "krbhostname=localhost");
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // later status text open.
    EXPECT_EQ(std::string(PQerrorText(conn.get())).rfind("GSSAPI continuation error: No credentials were supplied", 0),
              0u)
        << PQerrorText(conn.get());
    server.stop();
    EXPECT_TRUE(server.records({"message"}).empty()) << "no token was sent";
}

TEST_F(KerberosLogin, Kerberos5LoginReachesReady) {
    TestServer server;
    // The name localhost may resolve to IPv4 or IPv6, so the server listens on both. Without
    // krbhostname, the expected target zembra/localhost follows the host option.
    ASSERT_TRUE(server.start(R"({"auth": {"method": "krb5", "principal": ")" + kdc_->userPrincipal() + R"("}})",
                             {"127.0.0.1", "::1"}));
    Conn conn = open(server, "localhost", "");
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    server.stop();
    RecordEntry check = lastCheck(server);
    EXPECT_EQ(check.field("ok"), "true") << check.line;
    EXPECT_EQ(check.field("initiator"), kdc_->userPrincipal());
    EXPECT_EQ(check.field("target"), "zembra/localhost@" + realm());
}

TEST_F(KerberosLogin, Kerberos5ServiceNameFromKrbsrvname) {
    // A service the realm does not know: the client cannot get a ticket for it.
    TestServer server;
    ASSERT_TRUE(server.start(R"({"auth": {"method": "krb5"}})", {"127.0.0.1", "::1"}));
    Conn conn = open(server, "localhost", "krbsrvname=other");
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    // The failed ticket request ends in the client's general text, which does not name the
    // service.
    EXPECT_STREQ(PQerrorText(conn.get()), "Kerberos 5 authentication rejected; unknown response from server.\n");
}

}  // namespace
