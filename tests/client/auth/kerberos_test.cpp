// The Kerberos 5 application exchange against a real KDC in a temporary realm: the test
// plays the server over a socket pair with krb5_recvauth and the service keytab, and checks
// the principals it sees, the failure texts, and that the socket is back in non-blocking mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/auth.h"
#include "client/auth/recvauth_server.h"
#include "client/protocol/connected_pair.h"
#include "support/kdc_fixture.h"

namespace {

bool nonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

class Kerberos5Exchange : public KdcTest {
protected:
    void SetUp() override {
        KdcTest::SetUp();
        if (HasFatalFailure())
            return;
        pair_.conn->kerberosServiceName.reset(strdup("zembra"));
        textBufferFormat(&pair_.conn->errorText, "earlier text\n");
    }

    int answer(const char *host) {
        return fe_sendauth(AUTH_CODE_KERBEROS5, pair_.conn, host, nullptr, &pair_.conn->errorText);
    }

    static std::string principal(const std::string &name) { return name + "@" + kdc_->value("KRB5_REALM"); }

    ConnectedPair pair_;
};

TEST_F(Kerberos5Exchange, LoginWithTicket) {
    RecvAuthServer server(pair_.peer, "zembra");
    EXPECT_EQ(answer("localhost"), 0) << pair_.error();
    EXPECT_EQ(server.outcome(), principal(kdc_->user()) + " " + principal("zembra/localhost"));
    EXPECT_TRUE(nonBlocking(pair_.conn->socketFd));
}

TEST_F(Kerberos5Exchange, NullHostNameFailsBeforeAnyLibraryCall) {
    EXPECT_EQ(answer(nullptr), -1);
    EXPECT_EQ(pair_.error(), "pg_krb5_sendauth: hostname must be specified for Kerberos authentication\n");
    EXPECT_EQ(pair_.peerReadAvailable(), "");
    EXPECT_TRUE(nonBlocking(pair_.conn->socketFd));
}

TEST_F(Kerberos5Exchange, ServerRejectionCarriesItsText) {
    // A server that insists on another service principal answers the request with an error
    // reply. Its text is counted with its NUL, so it shows right-aligned one blank wider.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    RecvAuthServer server(pair_.peer, "zembra", principal("zembra/" + std::string(host)));
    EXPECT_EQ(answer("localhost"), -1);
    std::string serverText = server.outcome();
    ASSERT_EQ(serverText.rfind("error: ", 0), 0u) << serverText;
    EXPECT_EQ(pair_.error(), "Kerberos 5 authentication rejected:  " + serverText.substr(7) + "\n");
    EXPECT_TRUE(nonBlocking(pair_.conn->socketFd));
}

TEST_F(Kerberos5Exchange, UnknownResponses) {
    struct Case {
        const char *name;
        const char *service;
        bool serverCloses;
        const char *serverVersion;
    } cases[] = {
        {"server closes at once (writes meet a broken pipe)", "zembra", true, ""},
        {"no such service principal", "no-such-service", false, "zembra"},
        {"server of another application version", "zembra", false, "another-application"},
    };
    for (const Case &c : cases) {
        ConnectedPair pair;
        pair.conn->kerberosServiceName.reset(strdup(c.service));
        if (c.serverCloses) {
            close(pair.peer);
            pair.peer = -1;
        }
        RecvAuthServer *server = c.serverCloses ? nullptr : new RecvAuthServer(pair.peer, c.serverVersion);
        EXPECT_EQ(fe_sendauth(AUTH_CODE_KERBEROS5, pair.conn, "localhost", nullptr, &pair.conn->errorText), -1)
            << c.name;
        EXPECT_EQ(pair.error(), "Kerberos 5 authentication rejected; unknown response from server.\n") << c.name;
        EXPECT_TRUE(nonBlocking(pair.conn->socketFd)) << c.name;
        if (server != nullptr) {
            // The server waits for a request that never comes; end its read.
            shutdown(pair.conn->socketFd, SHUT_RDWR);
            delete server;
        }
    }
}

}  // namespace
