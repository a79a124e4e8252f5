// The client certificate offered when the server asks for one during the handshake: the
// certificate file and its private key under the home directory (or their overrides). The key
// file must be a regular file owned by the effective user with no group or other access, and
// must not be swapped between the check and the read. Any failure leaves a text in errorText
// and offers no certificate; the server then decides.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/conn.h"
#include "core/sys_helpers.h"
#include "tls/tls.h"

namespace {

void setSystemFailure(PGconn *conn, const char *format, const char *path, int errnum) {
    char buffer[256];
    const char *reason = pqSystemErrorText(errnum, buffer, sizeof buffer);
    textBufferFormat(&conn->errorText, format, path, reason);
}

void setTlsFailure(PGconn *conn, const char *format, const char *path) {
    char *reason = pqTlsErrorText();
    textBufferFormat(&conn->errorText, format, path, reason);
    pqTlsFreeErrorText(reason);
}

// The path of an override (relative null) or of a file under the home directory; 0, or -1
// when it does not fit, so that a cut path never names some other file.
[[nodiscard]] int buildPath(char *path, size_t size, const char *base, const char *relative) {
    int length = relative != nullptr ? snprintf(path, size, "%s/%s", base, relative)
                                     : snprintf(path, size, "%s", base);
    return length >= 0 && static_cast<size_t>(length) < size ? 0 : -1;
}

// An encrypted key is not supported; refuse it instead of prompting on the terminal.
int noPassphrase(char *, int, int, void *) { return -1; }

}  // namespace

int clientCertificateCallback(SSL *session, X509 **certificate, EVP_PKEY **key) {
    PGconn *conn = static_cast<PGconn *>(SSL_get_app_data(session));
    if (conn == nullptr) return 0;
    ERR_clear_error();

    const bool certOverride = conn->clientCertFile != nullptr;
    const bool keyOverride = conn->clientKeyFile != nullptr;
    char home[1024] = "";
    if (pqFindHomeDir(home, sizeof home) != 0) {
        textBufferFormat(&conn->errorText, "could not get user information\n");
        return 0;
    }

    char certPath[1024];
    FILE *file = nullptr;
    if (buildPath(certPath, sizeof certPath, certOverride ? conn->clientCertFile.get() : home,
                  certOverride ? nullptr : PQ_CLIENT_CERT_FILE) == 0)
        file = fopen(certPath, "r");
    else
        errno = ENAMETOOLONG;
    if (file == nullptr) {
        setSystemFailure(conn, "could not open certificate file \"%s\": %s\n", certPath, errno);
        return 0;
    }
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (cert == nullptr) {
        setTlsFailure(conn, "could not read certificate file \"%s\": %s\n", certPath);
        return 0;
    }

    char keyPath[1024];
    bool keyPathFits = buildPath(keyPath, sizeof keyPath,
                                 keyOverride ? conn->clientKeyFile.get() : home,
                                 keyOverride ? nullptr : PQ_CLIENT_KEY_FILE) == 0;
    struct stat before;
    if (!keyPathFits || stat(keyPath, &before) != 0) {
        textBufferFormat(&conn->errorText, "certificate present, but not private key file \"%s\"\n",
                         keyPath);
        X509_free(cert);
        return 0;
    }
    if (!S_ISREG(before.st_mode) || (before.st_mode & 0077) != 0 || before.st_uid != geteuid()) {
        textBufferFormat(&conn->errorText, "private key file \"%s\" has wrong permissions\n",
                         keyPath);
        X509_free(cert);
        return 0;
    }
    file = fopen(keyPath, "r");
    if (file == nullptr) {
        setSystemFailure(conn, "could not open private key file \"%s\": %s\n", keyPath, errno);
        X509_free(cert);
        return 0;
    }
    struct stat opened;
    if (fstat(fileno(file), &opened) != 0 || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        fclose(file);
        textBufferFormat(&conn->errorText, "private key file \"%s\" changed during execution\n",
                         keyPath);
        X509_free(cert);
        return 0;
    }
    EVP_PKEY *privateKey = PEM_read_PrivateKey(file, nullptr, noPassphrase, nullptr);
    fclose(file);
    if (privateKey == nullptr) {
        setTlsFailure(conn, "could not read private key file \"%s\": %s\n", keyPath);
        X509_free(cert);
        return 0;
    }
    if (X509_check_private_key(cert, privateKey) != 1) {
        setTlsFailure(conn, "certificate does not match private key file \"%s\": %s\n", keyPath);
        EVP_PKEY_free(privateKey);
        X509_free(cert);
        return 0;
    }
    *certificate = cert;
    *key = privateKey;
    return 1;
}
