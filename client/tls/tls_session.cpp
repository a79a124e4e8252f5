// The client TLS context and session of one connection: trust settings by sslmode (the root
// certificate file under the home directory or its override), the callbacks for the client
// certificate and temporary DH parameters, and a session bound to the connection's socket.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/ssl_mode.h"
#include "core/sys_helpers.h"
#include "tls/tls.h"

namespace {

void setTlsFailure(PGconn *conn, const char *format) {
    char *reason = pqTlsErrorText();
    textBufferFormat(&conn->errorText, format, reason);
    pqTlsFreeErrorText(reason);
}

// The root certificate path: the override when set and not empty, else the default under the
// home directory, else empty.
void rootCertPath(const PGconn *conn, char *path, size_t size) {
    path[0] = '\0';
    if (conn->rootCertFile != nullptr && conn->rootCertFile.get()[0] != '\0') {
        snprintf(path, size, "%s", conn->rootCertFile.get());
        return;
    }
    char home[1024];
    if (pqFindHomeDir(home, sizeof home) != 0) return;
    int length = snprintf(path, size, "%s/%s", home, PQ_ROOT_CERT_FILE);
    if (length < 0 || static_cast<size_t>(length) >= size) path[0] = '\0';  // never a cut path
}

// The session's copy of the set-up warning lives in the session's extra data and goes with it.
void freeSetupWarning(void *, void *warning, CRYPTO_EX_DATA *, int, long, void *) {
    free(warning);
}

int setupWarningIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSetupWarning);
    return index;
}

}  // namespace

const char *pqTlsSetupWarning(const SSL *session) {
    int index = setupWarningIndex();
    if (session == nullptr || index < 0) return nullptr;
    return static_cast<const char *>(SSL_get_ex_data(session, index));
}

int peerVerifyCallback(int verdict, X509_STORE_CTX *) { return verdict; }

int pqTlsCreateSession(PGconn *conn) {
    if (pqTlsInitLibrary(conn) != 0) return -1;
    pqTlsFreeSession(conn);  // never two sessions on one connection
    ERR_clear_error();

    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        setTlsFailure(conn, "could not create SSL context: %s\n");
        return -1;
    }

    char path[1024];
    rootCertPath(conn, path, sizeof path);
    struct stat status;
    bool unchecked = false;
    if (path[0] == '\0' || stat(path, &status) != 0) {
        SslMode sslMode = pqSslModeOf(conn->sslMode.get());
        if (sslMode == SslMode::VerifyCa || sslMode == SslMode::VerifyFull) {
            if (path[0] != '\0')
                textBufferFormat(&conn->errorText,
                                 "SSL authentication fails: No %s file found at %s. This is not "
                                 "allowed in \"%s\" mode\n",
                                 PQ_ROOT_CERT_FILE, path, conn->sslMode.get());
            else
                textBufferFormat(&conn->errorText,
                                 "SSL authentication fails: default path for %s is not "
                                 "accessable.\n",
                                 PQ_ROOT_CERT_FILE);
            SSL_CTX_free(context);
            return -1;
        }
        // A warning only: the connection goes on without checking the server.
        textBufferFormat(&conn->errorText,
                         "No %s file found; server's certificate will not be validated", path);
        unchecked = true;
    } else {
        if (SSL_CTX_load_verify_locations(context, path, nullptr) != 1) {
            char *reason = pqTlsErrorText();
            textBufferFormat(&conn->errorText, "could not read root certificate file \"%s\": %s\n",
                             path, reason);
            pqTlsFreeErrorText(reason);
            SSL_CTX_free(context);
            return -1;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, peerVerifyCallback);
    }

    SSL_CTX_set_tmp_dh_callback(context, tempDhCallback);
    SSL_CTX_set_options(context, SSL_OP_NO_SSLv2 | SSL_OP_SINGLE_DH_USE);
    SSL_CTX_set_client_cert_cb(context, clientCertificateCallback);

    conn->tlsSession = SSL_new(context);
    if (conn->tlsSession == nullptr || SSL_set_app_data(conn->tlsSession, conn) != 1 ||
        SSL_set_fd(conn->tlsSession, conn->socketFd) != 1) {
        char *reason = pqTlsErrorText();
        pqReportTlsConnectFailure(conn, reason);
        pqTlsFreeErrorText(reason);
        SSL_CTX_free(context);
        pqTlsFreeSession(conn);  // no handshake yet: nothing to tell the server
        return -1;
    }
    // The send buffer may move and grow between retries of a write that could not finish, and
    // a write may report the bytes it managed before the socket filled up.
    SSL_set_mode(conn->tlsSession,
                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (unchecked) {
        // Kept with the session: the handshake empties errorText before its first step.
        char *warning = strdup(conn->errorText.text);
        int index = setupWarningIndex();
        if (warning != nullptr &&
            (index < 0 || SSL_set_ex_data(conn->tlsSession, index, warning) != 1))
            free(warning);
    }
    SSL_CTX_free(context);  // the session holds its own reference
    return 0;
}

void pqTlsFreeSession(PGconn *conn) {
    if (conn->tlsSession != nullptr) {
        SSL_free(conn->tlsSession);
        conn->tlsSession = nullptr;
    }
    if (conn->peerCertificate != nullptr) {
        X509_free(conn->peerCertificate);
        conn->peerCertificate = nullptr;
    }
}
