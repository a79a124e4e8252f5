// Kerberos 5 without a credentials cache: the kinit hint, and a login once kinit has run.
// The library's Kerberos set-up is per process and happens only once it succeeds, so this
// sequence has an executable of its own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth/auth.h"
#include "client/auth/recvauth_server.h"
#include "client/protocol/connected_pair.h"
#include "support/kdc.h"

namespace {

TEST(Kerberos5WithoutCache, KinitHintThenLoginAfterKinit) {
    TestKdc kdc;
    std::string failure;
    ASSERT_TRUE(kdc.start(ZEMBRA_SOURCE_DIR, &failure)) << failure;
    kdc.useInThisProcess();
    ConnectedPair pair;
    pair.conn->kerberosServiceName = strdup("zembra");

    EXPECT_EQ(fe_sendauth(AUTH_CODE_KERBEROS5, pair.conn, "localhost", nullptr, &pair.conn->errorText), -1);
    EXPECT_EQ(pair.error(),
              "Kerberos authentication required, but no credentials cache was found. You may need to run kinit "
              "first.\n");
    EXPECT_EQ(pair.peerReadAvailable(), "") << "nothing goes to the server";

    ASSERT_TRUE(kdc.kinit());
    RecvAuthServer server(pair.peer, "zembra");
    EXPECT_EQ(fe_sendauth(AUTH_CODE_KERBEROS5, pair.conn, "localhost", nullptr, &pair.conn->errorText), 0)
        << pair.error();
    EXPECT_EQ(server.outcome(), kdc.userPrincipal() + " zembra/localhost@" + kdc.value("KRB5_REALM"));
    EXPECT_TRUE(fcntl(pair.conn->socketFd, F_GETFL) & O_NONBLOCK);
}

}  // namespace
