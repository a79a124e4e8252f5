// Kerberos 5 without a credentials cache: the kinit hint, and a login once kinit has run.
// The library's Kerberos set-up is per process and happens only once it succeeds, so this
// sequence has an executable of its own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/auth.h"
#include "client/auth/recvauth_server.h"
#include "client/protocol/connected_pair.h"
#include "support/kdc.h"
#include "support/test_server.h"

namespace {

const char *const kKinitHint =
    "Kerberos authentication required, but no credentials cache was found. You may need to run kinit first.\n";

TEST(Kerberos5WithoutCache, KinitHintThenLoginAfterKinit) {
    zembra_test::ScratchDir home;
    zembra_test::useCleanClientEnvironment(home.path());
    TestKdc kdc;
    std::string failure;
    ASSERT_TRUE(kdc.start(ZEMBRA_SOURCE_DIR, &failure)) << failure;
    kdc.useInThisProcess();
    setenv("ZEMBRA_KRB5_HELPER", ZEMBRA_BINARY_DIR "/testserver/krb5_server_helper", 1);

    // The exchange itself: nothing reaches the server.
    ConnectedPair pair;
    pair.conn->kerberosServiceName.reset(strdup("zembra"));
    EXPECT_EQ(fe_sendauth(AUTH_CODE_KERBEROS5, pair.conn, "localhost", nullptr, &pair.conn->errorText), -1);
    EXPECT_EQ(pair.error(), kKinitHint);
    EXPECT_EQ(pair.peerReadAvailable(), "");

    // A whole login fails with the same text.
    zembra_test::TestServer server;
    ASSERT_TRUE(server.start(R"({"auth": {"method": "krb5"}})", {"127.0.0.1", "::1"}));
    const std::string options = "host=localhost port=" + server.portText() + " user=alice sslmode=disable";
    PGconn *refused = PQopen(options.c_str());
    EXPECT_EQ(PQconnectionState(refused), CONN_FAILED);
    EXPECT_STREQ(PQerrorText(refused), kKinitHint);
    PQdisconnect(refused);

    // After kinit the same process logs in: the failed set-up left nothing behind.
    ASSERT_TRUE(kdc.kinit());
    RecvAuthServer peer(pair.peer, "zembra");
    EXPECT_EQ(fe_sendauth(AUTH_CODE_KERBEROS5, pair.conn, "localhost", nullptr, &pair.conn->errorText), 0)
        << pair.error();
    EXPECT_EQ(peer.outcome(), kdc.userPrincipal() + " zembra/localhost@" + kdc.value("KRB5_REALM"));
    EXPECT_TRUE(fcntl(pair.conn->socketFd, F_GETFL) & O_NONBLOCK);

    PGconn *conn = PQopen(options.c_str());
    EXPECT_EQ(PQconnectionState(conn), CONN_READY) << PQerrorText(conn);
    PQdisconnect(conn);
}

}  // namespace
