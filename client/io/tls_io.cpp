// The TLS session at work on the socket: the handshake step driven by the connection state
// machine, reads and writes for the transport functions, and the close. TLS failures become
// texts in errorText and error numbers the socket I/O understands (ECONNRESET for every TLS
// failure); SIGPIPE from a server that has gone away never reaches the process.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/conn.h"
#include "core/sys_helpers.h"
#include "io/sigpipe.h"
#include "io/tls_io.h"
#include "tls/tls.h"

namespace {

// The peer closed the socket without ending the TLS session.
void reportUnexpectedEof(PGconn *conn) {
    textBufferFormat(&conn->errorText, "SSL SYSCALL error: EOF detected\n");
}

void reportUnknownSslError(PGconn *conn, int sslError) {
    textBufferFormat(&conn->errorText, "unrecognized SSL error code: %d\n", sslError);
}

void setTlsErrorText(PGconn *conn) {
    char *reason = pqTlsErrorText();
    textBufferFormat(&conn->errorText, "SSL error: %s\n", reason);
    pqTlsFreeErrorText(reason);
}

void setSyscallErrorText(PGconn *conn, int errnum) {
    char buffer[256];
    textBufferFormat(&conn->errorText, "SSL SYSCALL error: %s\n",
                     pqSystemErrorText(errnum, buffer, sizeof buffer));
}

// The library reports a peer that closed the socket without a close notification as a
// protocol error; it is the end of the stream, like a zero-byte system read.
bool takeUnexpectedEof(int sslError) {
    if (sslError != SSL_ERROR_SSL) return false;
    unsigned long code = ERR_peek_error();
    if (ERR_GET_LIB(code) != ERR_LIB_SSL ||
        ERR_GET_REASON(code) != SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return false;
    ERR_clear_error();
    return true;
}

int clampLength(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// Classifies the outcome of one SSL_read or SSL_write (result already known not to be a
// success, or zero/negative). Returns the value for the caller.
ssize_t classifyIoFailure(PGconn *conn, int result, int sslError, int savedErrno,
                          bool *brokenPipe) {
    switch (sslError) {
    case SSL_ERROR_SSL:
        setTlsErrorText(conn);
        errno = ECONNRESET;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (result == -1 && savedErrno != 0) {
            if (savedErrno == EPIPE) *brokenPipe = true;
            setSyscallErrorText(conn, savedErrno);
            errno = savedErrno;
            return -1;
        }
        reportUnexpectedEof(conn);
        errno = ECONNRESET;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        errno = ECONNRESET;
        return -1;
    default:
        reportUnknownSslError(conn, sslError);
        errno = savedErrno;
        return -1;
    }
}

}  // namespace

PollResult pqTlsHandshake(PGconn *conn) {
    // Whatever is in errorText after the step was written during the handshake (by the client
    // certificate callback) and explains a failure better than the generic TLS text. The
    // callback runs in a step after the first, and the server's refusal of what it offered
    // arrives in a step after that, so the text is emptied only before the first step. The
    // set-up's warning about an unchecked server is kept with the session and put back when
    // the handshake completes without a text of its own; while it is all errorText holds,
    // nothing was written since the set-up, so a later first step empties it as well.
    const char *setupWarning = pqTlsSetupWarning(conn->tlsSession);
    if (conn->tlsSession == nullptr || SSL_in_before(conn->tlsSession) ||
        (setupWarning != nullptr && conn->errorText.text != nullptr &&
         strcmp(conn->errorText.text, setupWarning) == 0))
        textBufferReset(&conn->errorText);
    if (conn->tlsSession == nullptr) {
        pqReportTlsConnectFailure(conn, "no TLS session");
        return POLL_FAILED;
    }
    // The handshake writes too: a server that went away must not kill the process.
    sigset_t savedMask;
    bool sigpipePending = false;
    bool guarded = pqSuppressSigpipe(&savedMask, &sigpipePending) == 0;
    ERR_clear_error();
    errno = 0;
    int result = SSL_connect(conn->tlsSession);
    int savedErrno = errno;
    // A failing step may also have written an alert into a dead socket; any SIGPIPE raised
    // meanwhile is ours.
    if (guarded) pqReleaseSigpipe(&savedMask, sigpipePending, result != 1);
    if (result == 1) {
        conn->peerCertificate = SSL_get1_peer_certificate(conn->tlsSession);
        if (conn->peerCertificate == nullptr) {
            char *reason = pqTlsErrorText();
            textBufferFormat(&conn->errorText, "certificate could not be obtained: %s\n", reason);
            pqTlsFreeErrorText(reason);
            pqTlsClose(conn);
            return POLL_FAILED;
        }
        X509_NAME *subject = X509_get_subject_name(conn->peerCertificate);
        conn->peerSubject[0] = '\0';
        X509_NAME_oneline(subject, conn->peerSubject, sizeof conn->peerSubject);
        conn->peerSubject[sizeof conn->peerSubject - 1] = '\0';
        conn->peerCommonName[0] = '\0';
        X509_NAME_get_text_by_NID(subject, NID_commonName, conn->peerCommonName,
                                  sizeof conn->peerCommonName);
        conn->peerCommonName[sizeof conn->peerCommonName - 1] = '\0';
        if (verify_peer_name_matches_certificate(conn) != 0) {
            pqTlsClose(conn);
            return POLL_FAILED;
        }
        if (setupWarning != nullptr && conn->errorText.length == 0)
            textBufferFormat(&conn->errorText, "%s", setupWarning);
        return POLL_DONE;
    }

    int sslError = SSL_get_error(conn->tlsSession, result);
    if (takeUnexpectedEof(sslError)) {
        reportUnexpectedEof(conn);
        pqTlsClose(conn);
        return POLL_FAILED;
    }
    switch (sslError) {
    case SSL_ERROR_WANT_READ:
        return POLL_READ;
    case SSL_ERROR_WANT_WRITE:
        return POLL_WRITE;
    case SSL_ERROR_SYSCALL:
        if (result == -1)
            setSyscallErrorText(conn, savedErrno);
        else
            reportUnexpectedEof(conn);
        break;
    case SSL_ERROR_SSL:
        if (conn->errorText.length == 0) setTlsErrorText(conn);
        break;
    default:
        reportUnknownSslError(conn, sslError);
        break;
    }
    pqTlsClose(conn);
    return POLL_FAILED;
}

ssize_t pqTlsRead(PGconn *conn, void *buffer, size_t length) {
    sigset_t savedMask;
    bool sigpipePending = false;
    if (pqSuppressSigpipe(&savedMask, &sigpipePending) != 0) return -1;
    bool brokenPipe = false;
    ssize_t outcome;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int result = SSL_read(conn->tlsSession, buffer, clampLength(length));
        int savedErrno = errno;
        if (result > 0) {
            outcome = result;
            break;
        }
        int sslError = SSL_get_error(conn->tlsSession, result);
        if (sslError == SSL_ERROR_WANT_WRITE) continue;  // the library must write first
        if (sslError == SSL_ERROR_WANT_READ) {
            errno = EAGAIN;  // "nothing now", even when the library did not touch the socket
            outcome = 0;
            break;
        }
        if (takeUnexpectedEof(sslError)) sslError = SSL_ERROR_SYSCALL, result = 0;
        outcome = classifyIoFailure(conn, result, sslError, savedErrno, &brokenPipe);
        break;
    }
    // A failed read may have sent an alert into a dead socket: take its SIGPIPE too.
    pqReleaseSigpipe(&savedMask, sigpipePending, brokenPipe || outcome < 0);
    return outcome;
}

ssize_t pqTlsWrite(PGconn *conn, const void *data, size_t length, bool *brokenPipe) {
    ERR_clear_error();
    errno = 0;
    int result = SSL_write(conn->tlsSession, data, clampLength(length));
    int savedErrno = errno;
    if (result > 0) return result;
    int sslError = SSL_get_error(conn->tlsSession, result);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return 0;
    }
    if (takeUnexpectedEof(sslError)) sslError = SSL_ERROR_SYSCALL, result = 0;
    bool sawBrokenPipe = false;
    ssize_t outcome = classifyIoFailure(conn, result, sslError, savedErrno, &sawBrokenPipe);
    // Besides EPIPE itself, a failed write may have sent an alert into the dead socket; the
    // caller's guard must take that SIGPIPE as well.
    if (brokenPipe != nullptr) *brokenPipe = true;
    return outcome;
}

bool pqTlsHasPendingInput(const PGconn *conn) {
    return conn->tlsSession != nullptr && SSL_pending(conn->tlsSession) > 0;
}

void pqTlsClose(PGconn *conn) {
    if (conn->tlsSession != nullptr) {
        sigset_t savedMask;
        bool sigpipePending = false;
        int saved = errno;
        if (pqSuppressSigpipe(&savedMask, &sigpipePending) == 0) {
            SSL_shutdown(conn->tlsSession);  // best effort: the peer may be gone
            pqTlsFreeSession(conn);
            // Treated as an operation that saw a broken pipe: any SIGPIPE it raised is taken.
            pqReleaseSigpipe(&savedMask, sigpipePending, true);
        }
        // Without the guard, no close notification.
        ERR_clear_error();
        errno = saved;
    }
    pqTlsFreeSession(conn);
}
