// The client certificate callback: which files it reads, the checks on the private key file,
// the texts of every refusal, and what the server sees in a real handshake.

#include <functional>

#include "tls_test_support.h"

using namespace tlstest;

namespace {

class ClientCertificateTest : public ::testing::Test {
  protected:
    // The keys and certificates are made once for the suite, and tests copy from them instead of
    // changing them. encrypted.key is the client key behind a pass phrase, for the case where the
    // callback cannot load a key without one.
    static void SetUpTestSuite() {
        pki_ = new TestPki;
        pki_->makeCa("ca", "Zembra Test CA");
        pki_->issue("server", "ca", "/CN=db.sales.test", "DNS:db.sales.test");
        pki_->issue("client", "ca", "/CN=zembra_user");
        pki_->issue("other", "ca", "/CN=someone_else");
        runCommand("openssl pkey -in " + pki_->key("client") +
                   " -aes256 -passout pass:secret -out " + pki_->dir() + "/encrypted.key");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        mkdir(zemsh().c_str(), 0700);
        installDefaults();
    }

    std::string zemsh() const { return home_.path() + "/.zemsh"; }
    std::string certPath() const { return zemsh() + "/client.crt"; }
    std::string keyPath() const { return zemsh() + "/client.key"; }
    // remove_all is used because one case leaves a directory at the key path. Deleting the old
    // files also discards changed owners and modes, so the pair starts out as valid again:
    // certificate 0644, key 0600.
    void installDefaults() {
        std::filesystem::remove_all(certPath());
        std::filesystem::remove_all(keyPath());
        writeFile(certPath(), readFile(pki_->crt("client")), 0644);
        writeFile(keyPath(), readFile(pki_->key("client")), 0600);
    }

    // Runs the callback as the library would during a handshake.
    int runCallback(PGconn *conn, bool *offered) {
        // No handshake takes place; the session merely carries the connection to the callback
        // through its app data. Both outputs start as null, so a refusal that sets neither counts
        // as not offered. The callback hands over its references, which are freed here; freeing
        // null is harmless.
        SSL_CTX *context = SSL_CTX_new(TLS_client_method());
        SSL *session = SSL_new(context);
        SSL_set_app_data(session, conn);
        X509 *cert = nullptr;
        EVP_PKEY *key = nullptr;
        int result = clientCertificateCallback(session, &cert, &key);
        *offered = cert != nullptr && key != nullptr;
        X509_free(cert);
        EVP_PKEY_free(key);
        SSL_free(session);
        SSL_CTX_free(context);
        return result;
    }

    static TestPki *pki_;
    TempDir home_;
    // Declared after home_ because it is built from that path, and therefore destroyed before the
    // directory goes away.
    HomeOverride homeOverride_{home_.path()};
};

TestPki *ClientCertificateTest::pki_ = nullptr;

TEST_F(ClientCertificateTest, FilesAreCheckedBeforeTheCertificateIsOffered) {
    const std::string cert = certPath(), key = keyPath();
    // Changing a file's owner needs root. Without it the ownership case leaves the valid pair
    // untouched, so its expected result turns into success with no error text.
    const bool root = geteuid() == 0;
    struct Case {
        const char *name;
        std::function<void()> prepare;
        int result;
        std::string text;
    } cases[] = {
        {"valid_pair", [] {}, 1, ""},
        {"key_readable_by_group", [&] { chmod(key.c_str(), 0640); }, 0,
         "private key file \"" + key + "\" has wrong permissions\n"},
        {"key_readable_by_others", [&] { chmod(key.c_str(), 0604); }, 0,
         "private key file \"" + key + "\" has wrong permissions\n"},
        {"key_owned_by_another_user",
         [&] {
             // The mode stays 0600 and root could still open the file, so the refusal has to come
             // from the ownership check and not from a failed read.
             if (root && chown(key.c_str(), 12345, 12345) != 0) ADD_FAILURE() << "chown";
         },
         root ? 0 : 1, root ? "private key file \"" + key + "\" has wrong permissions\n" : ""},
        {"key_is_a_directory",
         [&] {
             unlink(key.c_str());
             // Mode 0700 gives group and others nothing, so the mode alone would pass; the refusal
             // shows that the key must be a regular file.
             mkdir(key.c_str(), 0700);
         },
         0, "private key file \"" + key + "\" has wrong permissions\n"},
        {"key_missing", [&] { unlink(key.c_str()); }, 0,
         "certificate present, but not private key file \"" + key + "\"\n"},
        {"certificate_missing", [&] { unlink(cert.c_str()); }, 0,
         "could not open certificate file \"" + cert + "\": No such file or directory\n"},
        {"certificate_not_pem", [&] { writeFile(cert, "garbage\n", 0644); }, 0,
         "could not read certificate file \"" + cert + "\": no start line\n"},
        {"key_not_pem", [&] { writeFile(key, "garbage\n", 0600); }, 0,
         "could not read private key file \"" + key + "\": unsupported\n"},
        {"key_needs_a_pass_phrase",
         [&] { writeFile(key, readFile(pki_->dir() + "/encrypted.key"), 0600); }, 0,
         "could not read private key file \"" + key + "\": interrupted or cancelled\n"},
        {"key_of_another_certificate",
         [&] { writeFile(key, readFile(pki_->key("other")), 0600); }, 0,
         "certificate does not match private key file \"" + key + "\": key values mismatch\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restores a good pair first, so a case's prepare step is the single thing wrong and its
        // error text cannot come from an earlier case.
        installDefaults();
        c.prepare();
        // Port 0 is enough, as nothing connects here; the callback uses the connection for
        // settings and error text. A new one per case starts with an empty error buffer.
        ClientConnection client(0, "require", "db.sales.test");
        bool offered = false;
        EXPECT_EQ(runCallback(client.conn, &offered), c.result);
        EXPECT_EQ(offered, c.result == 1);
        EXPECT_EQ(client.errorText(), c.text);
    }
}

TEST_F(ClientCertificateTest, PathSettersReplaceTheDefaultFiles) {
    // The defaults are unusable; the overrides point at a good pair elsewhere.
    unlink(certPath().c_str());
    // With the certificate gone and the key readable by others, falling back to either default
    // would fail, so success proves that both overrides were used.
    chmod(keyPath().c_str(), 0644);
    TempDir elsewhere;
    writeFile(elsewhere.file("mine.crt"), readFile(pki_->crt("client")), 0644);
    writeFile(elsewhere.file("mine.key"), readFile(pki_->key("client")), 0600);
    ClientConnection client(0, "require", "db.sales.test");
    client.setFile(&PGconn::clientCertFile, elsewhere.file("mine.crt"));
    client.setFile(&PGconn::clientKeyFile, elsewhere.file("mine.key"));
    bool offered = false;
    EXPECT_EQ(runCallback(client.conn, &offered), 1);
    EXPECT_TRUE(offered);

    // Only the certificate overridden: the key is still looked for under the home directory.
    ClientConnection partial(0, "require", "db.sales.test");
    // The certificate now loads from the override, so the callback gets as far as the key and
    // refuses the 0644 file under the home directory. The path in the message shows which key was
    // tried.
    partial.setFile(&PGconn::clientCertFile, elsewhere.file("mine.crt"));
    EXPECT_EQ(runCallback(partial.conn, &offered), 0);
    EXPECT_EQ(partial.errorText(), "private key file \"" + keyPath() + "\" has wrong permissions\n");
}

// Without any home directory (an account without a password-database entry and no ZEMSH_HOME)
// no certificate is offered, even with both files named by the setters. Runs in a child
// process, which changes its effective user.
TEST_F(ClientCertificateTest, NoHomeDirectoryOffersNoCertificate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take on an account without an entry";
    struct Case {
        const char *name;
        bool overrides;
    } cases[] = {{"default_files", false}, {"files_from_the_setters", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientConnection client(0, "require", "db.sales.test");
        if (c.overrides) {
            client.setFile(&PGconn::clientCertFile, pki_->crt("client"));
            client.setFile(&PGconn::clientKeyFile, pki_->key("client"));
        }
        // Expectations that fail in a child process would not reach this one, so the child returns
        // its outcome as text: result, offered or none, then the error text. The connection and
        // its overrides are prepared beforehand in the parent.
        std::string report = runWithoutHomeDirectory([&] {
            bool offered = false;
            int result = runCallback(client.conn, &offered);
            return std::to_string(result) + (offered ? "|offered|" : "|none|") + client.errorText();
        });
        EXPECT_EQ(report, "0|none|could not get user information\n");
    }
}

// In a handshake with a server that asks for a certificate: a usable pair is presented; a
// refused key or a missing certificate only means that none is, and the handshake goes on.
TEST_F(ClientCertificateTest, ServerSeesTheCertificateOnlyWhenTheFilesPass) {
    struct Case {
        const char *name;
        std::function<void()> prepare;
        // An empty subject means the server received no client certificate.
        const char *subjectSeen;
    } cases[] = {
        {"valid_pair", [] {}, "/CN=zembra_user"},
        {"key_mode_0640", [this] { chmod(keyPath().c_str(), 0640); }, ""},
        {"no_certificate_file", [this] { unlink(certPath().c_str()); }, ""},
        {"key_of_another_certificate",
         [this] { writeFile(keyPath(), readFile(pki_->key("other")), 0600); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        installDefaults();
        c.prepare();
        ServerConfig config;
        config.certFile = pki_->crt("server");
        config.keyFile = pki_->key("server");
        // Naming a client CA is what makes the server ask for a certificate. The server is created
        // before the client, which needs its port.
        config.clientCaFile = pki_->crt("ca");
        TlsTestServer server(config, closeNotifyAndLeave);
        ClientConnection client(server.port(), "require", "db.sales.test");
        // Expected for the refused pairs as well: a callback result of 0 lets the handshake
        // continue without a certificate.
        EXPECT_EQ(client.connectTls(), POLL_DONE) << client.errorText();
        // Let the server finish reading the client's last flight before it is judged.
        char byte;
        // In TLS 1.3 the client can finish before the server has processed its certificate. A
        // return of 0 means nothing has arrived yet, so the loop waits and retries; any other
        // result, or a failed wait, ends it.
        while (pqTlsRead(client.conn, &byte, 1) == 0)
            if (!waitFor(client.conn->socketFd, POLLIN)) break;
        // Joining first makes sure the server has finished recording its handshake state and the
        // client's subject before they are read.
        server.join();
        EXPECT_TRUE(server.handshakeDone()) << server.serverError();
        EXPECT_EQ(server.clientSubject(), c.subjectSeen);
    }
}

}  // namespace
