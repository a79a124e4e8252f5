// Session set-up by sslmode: which root certificate file is used, when its absence is fatal or
// only a warning, and whether the server's chain is then checked in a real handshake.

#include "tls_test_support.h"

using namespace tlstest;

namespace {

class TlsSessionTest : public ::testing::Test {
  protected:
    // The key material is made once and shared by the suite's tests. "server" and "rogue" carry
    // the same subject and DNS name and differ only in the CA that signed them, so a refusal can
    // only come from the chain and not from the name.
    static void SetUpTestSuite() {
        pki_ = new TestPki;
        pki_->makeCa("ca", "Zembra Test CA");
        pki_->makeCa("otherca", "Other Test CA");
        pki_->issue("server", "ca", "/CN=db.sales.test", "DNS:db.sales.test");
        pki_->issue("rogue", "otherca", "/CN=db.sales.test", "DNS:db.sales.test");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // GoogleTest builds a new fixture for each test, so each one starts with an empty home and no
    // root.crt until it installs one.
    void SetUp() override { mkdir((home_.path() + "/.zemsh").c_str(), 0700); }

    std::string defaultRoot() const { return home_.path() + "/.zemsh/root.crt"; }
    // Puts the named CA's certificate at the default path, so that CA becomes the one the client
    // trusts when no override is set.
    void installRoot(const std::string &ca) {
        writeFile(defaultRoot(), readFile(pki_->crt(ca)), 0644);
    }
    ServerConfig serverWith(const std::string &name) const {
        ServerConfig config;
        config.certFile = pki_->crt(name);
        config.keyFile = pki_->key(name);
        return config;
    }

    static TestPki *pki_;
    // Must stay declared before homeOverride_: members are initialised in declaration order, and
    // the override takes its path from this directory.
    TempDir home_;
    HomeOverride homeOverride_{home_.path()};
};

TestPki *TlsSessionTest::pki_ = nullptr;

enum class Root { missing, sameCa, otherCa };

struct TrustCase {
    const char *name;
    const char *mode;
    Root root;
    // Name passed to serverWith: "server" is signed by "ca", "rogue" by "otherca".
    const char *serverCert;
    bool created;        // pqTlsCreateSession succeeded
    PollResult outcome;  // of the handshake when created
};

// Rows without a root file that still connect use "rogue", while the other rows keep "server" and
// vary the installed root. In rows with created false the last column is a filler, because the
// loop moves on before any handshake.
const TrustCase trustCases[] = {
    {"require_without_root_accepts_any_server", "require", Root::missing, "rogue", true, POLL_DONE},
    {"prefer_without_root_accepts_any_server", "prefer", Root::missing, "rogue", true, POLL_DONE},
    {"allow_without_root_accepts_any_server", "allow", Root::missing, "rogue", true, POLL_DONE},
    {"require_with_root_accepts_its_ca", "require", Root::sameCa, "server", true, POLL_DONE},
    {"require_with_root_refuses_other_ca", "require", Root::otherCa, "server", true, POLL_FAILED},
    {"prefer_with_root_refuses_other_ca", "prefer", Root::otherCa, "server", true, POLL_FAILED},
    {"verify_ca_accepts_its_ca", "verify-ca", Root::sameCa, "server", true, POLL_DONE},
    {"verify_ca_refuses_other_ca", "verify-ca", Root::otherCa, "server", true, POLL_FAILED},
    {"verify_full_refuses_other_ca", "verify-full", Root::otherCa, "server", true, POLL_FAILED},
    {"verify_ca_without_root_fails_before_handshake", "verify-ca", Root::missing, "server", false,
     POLL_FAILED},
    {"verify_full_without_root_fails_before_handshake", "verify-full", Root::missing, "server",
     false, POLL_FAILED},
};

TEST_F(TlsSessionTest, TrustFollowsSslModeAndRootFile) {
    for (const TrustCase &c : trustCases) {
        SCOPED_TRACE(c.name);
        // All rows share one home, so the root file of the previous row has to go first, or a
        // Root::missing row would find it. The result is ignored because there may be nothing to
        // remove.
        unlink(defaultRoot().c_str());
        if (c.root == Root::sameCa) installRoot("ca");
        if (c.root == Root::otherCa) installRoot("otherca");

        // The server comes first because the client needs its port. Each row gets a fresh pair, so
        // no session state carries over.
        TlsTestServer server(serverWith(c.serverCert), closeNotifyAndLeave);
        ClientConnection client(server.port(), c.mode, "db.sales.test");
        int created = pqTlsCreateSession(client.conn);
        // pqTlsCreateSession returns 0 on success, hence the comparison before matching it with
        // the flag.
        ASSERT_EQ(created == 0, c.created) << client.errorText();
        if (!c.created) {
            EXPECT_EQ(client.errorText(),
                      "SSL authentication fails: No .zemsh/root.crt file found at " +
                          defaultRoot() + ". This is not allowed in \"" + c.mode + "\" mode\n");
            EXPECT_EQ(client.conn->tlsSession, nullptr);
            // No handshake will follow here, so both directions are shut down to give the server
            // end of stream instead of a silent open connection.
            shutdown(client.conn->socketFd, SHUT_RDWR);
            continue;
        }
        // Unlike the error texts, the warning has no trailing newline, and the comparisons below
        // are exact.
        const std::string warning =
            "No " + defaultRoot() + " file found; server's certificate will not be validated";
        if (c.root == Root::missing) {
            EXPECT_EQ(client.errorText(), warning);
        }
        PollResult outcome = client.handshake();
        EXPECT_EQ(outcome, c.outcome) << client.errorText();
        if (outcome == POLL_FAILED) {
            EXPECT_EQ(client.errorText(), "SSL error: certificate verify failed\n");
            // A refused handshake must leave neither a session nor a peer certificate behind on
            // the connection.
            EXPECT_EQ(client.conn->tlsSession, nullptr);
            EXPECT_EQ(client.conn->peerCertificate, nullptr);
        } else {
            // The warning outlasts the handshake, which empties the text at its first step.
            EXPECT_EQ(client.errorText(), c.root == Root::missing ? warning : "");
            // One expected subject serves all accepted rows, since "server" and "rogue" were
            // issued with the same one.
            EXPECT_STREQ(client.conn->peerSubject, "/CN=db.sales.test");
            EXPECT_STREQ(client.conn->peerCommonName, "db.sales.test");
        }
        server.join();
    }
}

TEST_F(TlsSessionTest, RootFileOverrideWinsAndEmptyOverrideMeansDefault) {
    // The default file trusts the other CA; the override trusts the server's own.
    installRoot("otherca");
    {
        TlsTestServer server(serverWith("server"), closeNotifyAndLeave);
        ClientConnection client(server.port(), "verify-ca", "db.sales.test");
        client.setFile(&PGconn::rootCertFile, pki_->crt("ca"));
        // Success proves the override was used: the default file trusts only "otherca", which did
        // not sign this server's certificate.
        EXPECT_EQ(client.connectTls(), POLL_DONE) << client.errorText();
    }
    {
        TlsTestServer server(serverWith("server"), closeNotifyAndLeave);
        ClientConnection client(server.port(), "verify-ca", "db.sales.test");
        // The empty name falls back to the default file. The failure is a verification error, not
        // a missing-file error, which shows that a root file was found and loaded.
        client.setFile(&PGconn::rootCertFile, "");
        EXPECT_EQ(client.connectTls(), POLL_FAILED);
        EXPECT_EQ(client.errorText(), "SSL error: certificate verify failed\n");
    }
    {
        // Port 0 stands for no server, as session creation fails before any handshake. The default
        // root.crt still exists here, so the error also shows that a missing override does not
        // fall back to it.
        ClientConnection client(0, "verify-full", "db.sales.test");
        std::string missing = home_.path() + "/elsewhere/root.crt";
        client.setFile(&PGconn::rootCertFile, missing);
        EXPECT_EQ(pqTlsCreateSession(client.conn), -1);
        EXPECT_EQ(client.errorText(), "SSL authentication fails: No .zemsh/root.crt file found at " +
                                          missing + ". This is not allowed in \"verify-full\" mode\n");
    }
}

TEST_F(TlsSessionTest, UnreadableRootFileFailsInEveryMode) {
    writeFile(defaultRoot(), "this is not a certificate\n", 0644);
    // "require" only warns when the file is absent, but a file that is present and holds no
    // certificate is fatal there too, just as in "verify-ca".
    for (const char *mode : {"require", "verify-ca"}) {
        SCOPED_TRACE(mode);
        ClientConnection client(0, mode, "db.sales.test");
        EXPECT_EQ(pqTlsCreateSession(client.conn), -1);
        EXPECT_EQ(client.errorText(), "could not read root certificate file \"" + defaultRoot() +
                                          "\": no certificate or crl found\n");
        EXPECT_EQ(client.conn->tlsSession, nullptr);
    }
}

// Without any home directory (an account without a password-database entry and no ZEMSH_HOME)
// there is no default path. Runs in a child process, which changes its effective user.
TEST_F(TlsSessionTest, NoHomeDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take on an account without an entry";
    // In the "require" text the two adjacent spaces are where the path would stand: with no
    // default path, nothing is printed between "No" and "file found".
    struct Case {
        const char *mode;
        int created;
        const char *text;
    } cases[] = {
        {"verify-ca", -1, "SSL authentication fails: default path for .zemsh/root.crt is not "
                          "accessable.\n"},
        {"verify-full", -1, "SSL authentication fails: default path for .zemsh/root.crt is not "
                            "accessable.\n"},
        {"require", 0, "No  file found; server's certificate will not be validated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // The child hands its result back as one string, such as "-1|SSL authentication fails:
        // ...", and the parent does the checking, since an expectation that failed in the child
        // would not be recorded in this process.
        std::string report = runWithoutHomeDirectory([&] {
            PGconn *conn = pqNewConnection();
            conn->sslMode.reset(strdup(c.mode));
            // An unconnected socket is enough, because only session creation is tested and no
            // bytes are exchanged with a peer.
            conn->socketFd = socket(AF_INET, SOCK_STREAM, 0);
            std::string outcome = std::to_string(pqTlsCreateSession(conn)) + "|" + conn->errorText.text;
            PQdisconnect(conn);
            return outcome;
        });
        EXPECT_EQ(report, std::to_string(c.created) + "|" + c.text);
    }
}

TEST_F(TlsSessionTest, LongCommonNameIsCutTo32Characters) {
    // 42 characters, so the cut leaves "a-very-long-host-name-of-forty-t". The name still fits the
    // 64 characters X.509 allows for a common name.
    const std::string longName = "a-very-long-host-name-of-forty-two.example";
    pki_->issue("longname", "ca", "/O=Zembra/CN=" + longName);
    installRoot("ca");
    TlsTestServer server(serverWith("longname"), closeNotifyAndLeave);
    ClientConnection client(server.port(), "require", longName.c_str());
    ASSERT_EQ(client.connectTls(), POLL_DONE) << client.errorText();
    EXPECT_EQ(std::string(client.conn->peerCommonName), longName.substr(0, 32));
    // Only the common name is shortened; the subject keeps the full 42 characters after "/CN=".
    EXPECT_EQ(std::string(client.conn->peerSubject), "/O=Zembra/CN=" + longName);
    // Closing resets both pointers to null, which the two checks below confirm before the call is
    // repeated on the emptied connection.
    pqTlsClose(client.conn);
    EXPECT_EQ(client.conn->tlsSession, nullptr);
    EXPECT_EQ(client.conn->peerCertificate, nullptr);
    pqTlsClose(client.conn);  // a second close is harmless
}

}  // namespace
