// Transport security: the TLS library set-up, the client context and session, the callbacks
// the TLS library calls and the server name check. Nothing here touches the socket: the
// handshake steps, reads, writes and the close notification are the I/O layer's (io/tls_io.h).
// The callbacks are registered with the TLS library and are declared here so that tests can
// exercise them directly.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>

#include "zembra_client.h"

struct PGconn;

// Paths of the per-user TLS files, relative to the home directory.
#define PQ_ROOT_CERT_FILE ".zemsh/root.crt"
#define PQ_CLIENT_CERT_FILE ".zemsh/client.crt"
#define PQ_CLIENT_KEY_FILE ".zemsh/client.key"

// ---- Library and session set-up ----

// Once-per-process set-up of the TLS library (thread callbacks, error strings).
// 0, or -1 when the lock array cannot be allocated (no text).
[[nodiscard]] int pqTlsInitLibrary(PGconn *conn);

// Builds a client context following conn->sslMode and binds a new session to conn->socketFd,
// stored in conn->tlsSession. 0 on success, -1 with the reason in errorText. When the root
// certificate file is missing in a mode that does not require it, errorText holds a warning
// (without newline) and the result is still 0.
[[nodiscard]] int pqTlsCreateSession(PGconn *conn);

// The warning pqTlsCreateSession left in errorText for this session (an unchecked server), or
// null. The handshake empties errorText at its first step and puts this text back when it
// completes without a text of its own, so that the warning outlasts the connect.
[[nodiscard]] const char *pqTlsSetupWarning(const SSL *session);

// Callbacks registered with the TLS library.
int peerVerifyCallback(int verdict, X509_STORE_CTX *store);
int clientCertificateCallback(SSL *session, X509 **certificate, EVP_PKEY **key);
DH *tempDhCallback(SSL *session, int exportFlag, int keyLength);
unsigned long tlsThreadIdHook(void);
void tlsLockingHook(int mode, int index, const char *file, int line);

// DH parameters from "<home>/.zemsh/dh<bits>.pem", or null when absent, too small or unsound.
[[nodiscard]] DH *readDhFile(int bits);
// DH parameters parsed from a PEM text in memory, or null.
[[nodiscard]] DH *readBuiltinDhGroup(const char *text, size_t length);
// The built-in PEM group for 512, 1024, 2048 or 4096 bits; null for other lengths.
[[nodiscard]] const char *pqBuiltinDhGroupText(int bits);

// Frees the session and the server certificate without a word to the server (the I/O
// layer's pqTlsClose sends the close notification first).
void pqTlsFreeSession(PGconn *conn);

// Text of the oldest queued TLS library error (taken off the queue); release it with
// pqTlsFreeErrorText.
[[nodiscard]] char *pqTlsErrorText(void);
void pqTlsFreeErrorText(char *text);
// Replaces errorText with "could not establish SSL connection: <reason>\n".
void pqReportTlsConnectFailure(PGconn *conn, const char *reason);

// ---- Server name check of verify-full ----

// 0 when sslMode is not "verify-full" or when the peer certificate names hostNameCopy; -1
// with errorText set otherwise.
[[nodiscard]] int verify_peer_name_matches_certificate(PGconn *conn);

// Compares one certificate name with hostNameCopy: 1 match, 0 no match, -1 unusable entry
// (errorText set). *copy receives a NUL-terminated copy of the name (caller frees) unless -1.
[[nodiscard]] int checkCertificateName(PGconn *conn, const ASN1_STRING *entry, char **copy);

// True when pattern is "*.rest", rest holds at least two labels, and host is a DNS name (never
// an IP address) of one label followed by ".rest" (ASCII case ignored).
bool hostMatchesWildcard(const char *pattern, const char *host);
