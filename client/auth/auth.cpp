// The authentication exchange: answers one authentication request of the server. Password
// requests get a 'p' message with the clear, crypt(3), MD5 or SHA-512 response; Kerberos 5
// and GSSAPI steps run under the process-wide lock hook; expiry notices go to standard output.
#include "auth/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "auth/password_hash.h"
#include "core/conn.h"
#include "core/lock_hook.h"
#include "io/socket_io.h"

namespace {

// Steps of the Kerberos, GSSAPI and password-change code write conn->errorText; make sure
// the caller's destination holds that text when it is a different buffer.
void adoptConnectionFailure(PGconn *conn, TextBuffer *errorText) {
    if (errorText != &conn->errorText) pqSetAuthFailure(errorText, conn->errorText.text ? conn->errorText.text : "");
}

bool isPasswordCode(int code) {
    switch (code) {
    case AUTH_CODE_CLEARTEXT:
    case AUTH_CODE_CRYPT:
    case AUTH_CODE_MD5:
    case AUTH_CODE_SHA512:
    case AUTH_CODE_MD5_ALT:
    case AUTH_CODE_SHA512_ALT:
        return true;
    default:
        return false;
    }
}

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Pauses for a second, or only until the connect's deadline when that comes sooner.
void pauseWithinDeadline(const PGconn *conn) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t length = pqPasswordNoticePause(conn, now);
    if (length <= 0) return;
    struct timespec pause = {static_cast<time_t>(length / kNanosecondsPerSecond),
                             static_cast<long>(length % kNanosecondsPerSecond)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Writes an expiry notice and an empty line to standard output, then gives the user a
// second to read it. A server may send one such notice per connect: each would cost a
// second, so a second notice fails the connect instead.
int showPasswordNotice(PGconn *conn, const char *text, TextBuffer *errorText) {
    if (conn->passwordNoticeShown) {
        pqSetAuthFailure(errorText,
                   "protocol violation: more than one password notice during authentication\n");
        return -1;
    }
    conn->passwordNoticeShown = true;
    fputs(text, stdout);
    fputs("\n", stdout);
    fflush(stdout);
    pauseWithinDeadline(conn);
    return 0;
}

// crypt(3) of the password with the request's two salt characters, reentrant form. The
// result is copied to out; 0, or -1 when crypt gives no usable result.
[[nodiscard]] int cryptResponse(const char *password, const char saltChars[2], char *out, size_t outSize) {
    char salt[3] = {saltChars[0], saltChars[1], '\0'};
    auto *data = static_cast<struct crypt_data *>(calloc(1, sizeof(struct crypt_data)));
    if (data == nullptr) return -1;
    const char *result = crypt_r(password, salt, data);
    // A failed crypt returns NULL or a failure token that starts with '*'.
    bool ok = result != nullptr && result[0] != '*' && strlen(result) < outSize;
    if (ok) memcpy(out, result, strlen(result) + 1);
    OPENSSL_cleanse(data, sizeof *data);
    free(data);
    return ok ? 0 : -1;
}

}  // namespace

void pqSetAuthFailure(TextBuffer *errorText, const char *text) {
    textBufferFormat(errorText, "%.*s", int(strnlen(text, pqAuthFailureTextLimit)), text);
}

void pqReportPasswordSendFailure(TextBuffer *errorText) {
    pqSetAuthFailure(errorText, "fe_sendauth: error sending password authentication\n");
}

int64_t pqPasswordNoticePause(const PGconn *conn, const struct timespec &now) {
    if (conn->connectDeadline == 0) return kNanosecondsPerSecond;
    int64_t left = (int64_t(conn->connectDeadline) - now.tv_sec) * kNanosecondsPerSecond - now.tv_nsec;
    if (left <= 0) return 0;
    return left < kNanosecondsPerSecond ? left : kNanosecondsPerSecond;
}

int pqSendPassword(PGconn *conn, const char *text, int code) {
    if (conn == nullptr || text == nullptr) return -1;
    char type = 'p';
    char stored[pqPasswordHashBufferSize];
    char response[pqPasswordHashBufferSize];
    const char *body = response;
    bool built = true;

    switch (code) {
    case AUTH_CODE_PASSWORD_EXPIRED:
        type = 'n';
        body = text;
        break;
    case AUTH_CODE_CLEARTEXT:
        body = text;
        break;
    case AUTH_CODE_CRYPT:
        built = cryptResponse(text, conn->cryptSaltChars, response, sizeof response) == 0;
        break;
    case AUTH_CODE_MD5:
    case AUTH_CODE_MD5_ALT: {
        // Stored form: MD5 of password and user name; response: MD5 of its hex digits and
        // the 4-byte request salt.
        const char *user = conn->userName != nullptr ? conn->userName.get() : "";
        built = pqMd5PasswordHash(text, user, strlen(user), stored) == 0 &&
                pqMd5PasswordHash(stored + 3, conn->authSalt, sizeof conn->authSalt, response) == 0;
        break;
    }
    case AUTH_CODE_SHA512:
    case AUTH_CODE_SHA512_ALT:
        // Stored form: SHA-512 of password and user salt; response: SHA-512 of its hex digits
        // and the 4-byte request salt.
        built = conn->userSaltLength >= 0 && size_t(conn->userSaltLength) <= sizeof conn->userSalt &&
                pqSha512PasswordHash(text, conn->userSalt, size_t(conn->userSaltLength), stored) == 0 &&
                pqSha512PasswordHash(stored + 6, conn->authSalt, sizeof conn->authSalt, response) == 0;
        break;
    default:
        built = false;
        break;
    }

    int result = -1;
    if (built) result = pqSendWholeMessage(conn, type, body, strlen(body) + 1) == 0 ? 0 : -1;
    OPENSSL_cleanse(stored, sizeof stored);
    OPENSSL_cleanse(response, sizeof response);
    // What went out stays in the output buffer behind the bytes still pending; with a clear
    // text or new password message that is the password itself.
    if (conn->sendBuffer != nullptr && conn->sendPending < conn->sendCapacity)
        OPENSSL_cleanse(conn->sendBuffer + conn->sendPending,
                        size_t(conn->sendCapacity - conn->sendPending));
    return result;
}

int fe_sendauth(int code, PGconn *conn, const char *hostName, const char *password,
                TextBuffer *errorText) {
    if (isPasswordCode(code)) {
        // Only a missing password refuses the request locally; an empty one is sent. A null
        // password counts as missing: there is nothing to answer with.
        if (conn->passwordMissing || password == nullptr) {
            pqSetAuthFailure(errorText, "fe_sendauth: no password supplied\n");
            return -1;
        }
        if (pqSendPassword(conn, password, code) != 0) {
            pqReportPasswordSendFailure(errorText);
            return -1;
        }
        return 0;
    }

    switch (code) {
    case AUTH_CODE_OK:
        return 0;

    case AUTH_CODE_KERBEROS5: {
        char failure[pqAuthFailureTextLimit + 1] = "";
        globalLockHook(1);
        int result = pg_krb5_sendauth(failure, conn, hostName);
        globalLockHook(0);
        if (result != 0) {
            failure[pqAuthFailureTextLimit] = '\0';
            pqSetAuthFailure(errorText, failure);
            return -1;
        }
        return 0;
    }

    case AUTH_CODE_SCM_CREDENTIALS:
        pqSetAuthFailure(errorText, "SCM_CRED authentication method not supported\n");
        return -1;

    case AUTH_CODE_GSS:
    case AUTH_CODE_GSS_CONTINUE: {
        globalLockHook(1);
        int result = code == AUTH_CODE_GSS ? pqBeginGss(conn) : pg_GSS_continue(conn);
        globalLockHook(0);
        if (result != 0) {
            adoptConnectionFailure(conn, errorText);
            return -1;
        }
        return 0;
    }

    case AUTH_CODE_PASSWORD_EXPIRED:
        if (pqChangeExpiredPassword(conn, code) != 0) {
            adoptConnectionFailure(conn, errorText);
            return -1;
        }
        return 0;

    case AUTH_CODE_PASSWORD_CHANGED:
        return showPasswordNotice(conn, "Password changed.\n", errorText);

    case AUTH_CODE_PASSWORD_GRACE:
        return showPasswordNotice(
            conn, "The password will expire soon. Please change password with \"\\password\".\n",
            errorText);

    default:
        pqSetAuthFailure(errorText, "Unknown authentication method requested by server\n");
        return -1;
    }
}
