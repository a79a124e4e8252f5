// Kerberos 5 authentication (request code 2): one complete krb5_sendauth application
// exchange run directly over the connection's socket, in blocking mode, with the ticket of the
// default credentials cache. The library context and cache are opened once per process.
// com_err's header has no C++ linkage block of its own, and krb5.h includes it.
extern "C" {
#include <et/com_err.h>
}
#include <krb5.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "auth/auth.h"
#include "auth/kerberos.h"
#include "core/conn.h"
#include "core/sys_helpers.h"
#include "io/socket_io.h"

namespace {

// Set up once by pg_krb5_init (under the process-wide lock hook) and kept for the life of
// the process.
struct KerberosState {
    bool initialised = false;
    krb5_context context = nullptr;
    krb5_ccache cache = nullptr;
    krb5_principal client = nullptr;
    char *clientName = nullptr;
};
KerberosState kerberos;

constexpr size_t kFailureTextSize = pqAuthFailureTextLimit + 1;

}  // namespace

int pg_krb5_init(char *failureText) {
    if (kerberos.initialised) return 0;

    krb5_context context = nullptr;
    krb5_error_code code = krb5_init_context(&context);
    if (code != 0) {
        snprintf(failureText, kFailureTextSize, "pg_krb5_init: krb5_init_context: %s\n", error_message(code));
        return -1;
    }

    krb5_ccache cache = nullptr;
    code = krb5_cc_default(context, &cache);
    if (code != 0) {
        snprintf(failureText, kFailureTextSize, "pg_krb5_init: krb5_cc_default: %s\n", error_message(code));
        krb5_free_context(context);
        return -1;
    }

    krb5_principal client = nullptr;
    code = krb5_cc_get_principal(context, cache, &client);
    if (code != 0) {
        if (code == KRB5_FCC_NOFILE)
            snprintf(failureText, kFailureTextSize,
                     "Kerberos authentication required, but no credentials cache was found. You may "
                     "need to run kinit first.\n");
        else
            snprintf(failureText, kFailureTextSize, "pg_krb5_init: krb5_cc_get_principal: %s\n",
                     error_message(code));
        krb5_cc_close(context, cache);
        krb5_free_context(context);
        return -1;
    }

    char *clientName = nullptr;
    code = krb5_unparse_name(context, client, &clientName);
    if (code != 0) {
        snprintf(failureText, kFailureTextSize, "pg_krb5_init: krb5_unparse_name: %s\n", error_message(code));
        krb5_free_principal(context, client);
        krb5_cc_close(context, cache);
        krb5_free_context(context);
        return -1;
    }

    kerberos.context = context;
    kerberos.cache = cache;
    kerberos.client = client;
    kerberos.clientName = clientName;
    kerberos.initialised = true;
    return 0;
}

int pg_krb5_sendauth(char *failureText, PGconn *conn, const char *hostName) {
    if (hostName == nullptr) {
        snprintf(failureText, kFailureTextSize,
                 "pg_krb5_sendauth: hostname must be specified for Kerberos authentication\n");
        return -1;
    }
    if (pg_krb5_init(failureText) != 0) return -1;

    const char *service =
        conn->kerberosServiceName != nullptr ? conn->kerberosServiceName.get() : "zembra";
    krb5_principal server = nullptr;
    krb5_error_code code = krb5_sname_to_principal(kerberos.context, hostName, service, KRB5_NT_SRV_HST, &server);
    if (code != 0) {
        snprintf(failureText, kFailureTextSize, "pg_krb5_sendauth: krb5_sname_to_principal: %s\n",
                 error_message(code));
        return -1;
    }

    char errorBuffer[256];
    if (pqSetBlocking(conn->socketFd) != 0) {
        snprintf(failureText, kFailureTextSize, "could not set socket to blocking mode: %s\n",
                 pqSystemErrorText(errno, errorBuffer, sizeof errorBuffer));
        krb5_free_principal(kerberos.context, server);
        return -1;
    }

    int result = 0;
    sigset_t savedMask;
    bool sigpipePending = false;
    if (pqSuppressSigpipe(&savedMask, &sigpipePending) != 0) {
        snprintf(failureText, kFailureTextSize, "pg_krb5_sendauth: could not set signal characteristics: %s\n",
                 pqSystemErrorText(errno, errorBuffer, sizeof errorBuffer));
        result = -1;
    } else {
        krb5_auth_context authContext = nullptr;
        krb5_error *errorReply = nullptr;
        int fd = conn->socketFd;
        errno = 0;
        code = krb5_sendauth(kerberos.context, &authContext, static_cast<krb5_pointer>(&fd),
                             const_cast<char *>(pqKerberosAppVersion), kerberos.client, server,
                             AP_OPTS_MUTUAL_REQUIRED, nullptr, nullptr, kerberos.cache, &errorReply,
                             nullptr, nullptr);
        bool brokenPipe = code == EPIPE || (code != 0 && errno == EPIPE);
        pqReleaseSigpipe(&savedMask, sigpipePending, brokenPipe);

        if (code != 0) {
            // The reply text is a counted byte run, right-aligned in a field of its length (a
            // server that counts the text's NUL thus shows one leading blank). The precision
            // keeps the read inside the counted bytes when the text has no NUL of its own.
            if (code == KRB5_SENDAUTH_REJECTED && errorReply != nullptr) {
                int length = int(errorReply->text.length);
                snprintf(failureText, kFailureTextSize, "Kerberos 5 authentication rejected: %*.*s\n", length,
                         length, errorReply->text.data ? errorReply->text.data : "");
            } else {
                snprintf(failureText, kFailureTextSize,
                         "Kerberos 5 authentication rejected; unknown response from server.\n");
            }
            result = -1;
        }
        if (errorReply != nullptr) krb5_free_error(kerberos.context, errorReply);
        if (authContext != nullptr) krb5_auth_con_free(kerberos.context, authContext);
    }

    krb5_free_principal(kerberos.context, server);

    if (pqSetNonBlocking(conn->socketFd) != 0) {
        snprintf(failureText, kFailureTextSize, "could not restore non-blocking mode on socket: %s\n",
                 pqSystemErrorText(errno, errorBuffer, sizeof errorBuffer));
        result = -1;
    }
    return result;
}
