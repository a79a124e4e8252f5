// The expired-password request (code 9): the server sends the hash method, its password
// policy and the user salt; the client asks the user for a new password, checks it against
// the policy and answers with an 'n' message carrying the form the server stores.
#include <openssl/crypto.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/auth.h"
#include "auth/expiry.h"
#include "auth/password_hash.h"
#include "core/conn.h"
#include "core/sys_helpers.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"

namespace {

constexpr int kPolicyMembers = 7;
constexpr int kMaxUserSalt = 64;
constexpr unsigned int kProtocol34 = 0x30004;

// The policy members in the order the request sends them.
int64_t *policyMember(PasswordPolicy *policy, int index) {
    int64_t *members[kPolicyMembers] = {&policy->maxLength,    &policy->minLength,
                                        &policy->minLetters,   &policy->minLowercase,
                                        &policy->minUppercase, &policy->minDigits,
                                        &policy->minSymbols};
    return members[index];
}

}  // namespace

PasswordPolicy pqUnlimitedPasswordPolicy() {
    PasswordPolicy policy{};
    policy.maxLength = INT64_MAX;
    return policy;
}

bool checkPasswordComplexity(const char *userName, const char *password, const PasswordPolicy *policy,
                             char *message, char *hint) {
    if (userName != nullptr && pqCaseCompare(password, userName) == 0) {
        snprintf(message, pqPolicyTextSize, "The password may not be the same as the user name");
        return false;
    }

    int64_t length = int32_t(strlen(password));
    if (policy->maxLength < length) {
        snprintf(message, pqPolicyTextSize, "The password is too long");
        snprintf(hint, pqPolicyTextSize, "Maximum password length is %lld characters",
                 static_cast<long long>(policy->maxLength));
        return false;
    }
    if (policy->minLength > length) {
        snprintf(message, pqPolicyTextSize, "The password is too short");
        snprintf(hint, pqPolicyTextSize, "Minimum password length is %lld characters",
                 static_cast<long long>(policy->minLength));
        return false;
    }

    int64_t letters = 0, digits = 0, symbols = 0, lowercase = 0, uppercase = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(password); *p != '\0'; ++p) {
        if (!isprint(*p)) {
            snprintf(message, pqPolicyTextSize, "The password has the invalid character 0x%02x", *p);
            snprintf(hint, pqPolicyTextSize, "Only printable ascii characters [0x20,0x7e] are accepted");
            return false;
        }
        if (!isalnum(*p)) {
            ++symbols;
        } else if (isdigit(*p)) {
            ++digits;
        } else {
            ++letters;
            if (isupper(*p))
                ++uppercase;
            else
                ++lowercase;
        }
    }

    struct Minimum {
        int64_t count;
        int64_t required;
        const char *format;
    };
    const Minimum minimums[] = {
        {letters, policy->minLetters, "The password must have at least %lld alphabetic characters"},
        {digits, policy->minDigits, "The password must have at least %lld numeric characters (0-9)"},
        {symbols, policy->minSymbols, "The password must have at least %lld non-alphanumeric characters"},
        {lowercase, policy->minLowercase, "The password must have at least %lld lowercase letters"},
        {uppercase, policy->minUppercase, "The password must have at least %lld uppercase letters"},
    };
    for (const Minimum &m : minimums) {
        if (m.count < m.required) {
            snprintf(message, pqPolicyTextSize, m.format, static_cast<long long>(m.required));
            return false;
        }
    }
    return true;
}

int pqChangeExpiredPassword(PGconn *conn, int code) {
    // Payload: int32 hash method, int32 policy count, count policy values, int32 user salt
    // length, the user salt. A short payload fails without a text of its own.
    int32_t hashMethod = 0;
    int32_t count = 0;
    if (pqGetInt(&hashMethod, 4, conn) != 0 || pqGetInt(&count, 4, conn) != 0) return -1;
    // A negative count is as malformed as one above seven.
    if (count < 0 || count > kPolicyMembers) return -1;

    PasswordPolicy policy = pqUnlimitedPasswordPolicy();
    for (int i = 0; i < count; ++i) {
        int32_t value = 0;
        if (pqGetInt(&value, 4, conn) != 0) return -1;
        *policyMember(&policy, i) = value;
    }

    int32_t saltLength = 0;
    if (pqGetInt(&saltLength, 4, conn) != 0) return -1;
    if (saltLength < 1 || saltLength > kMaxUserSalt) {
        pqSetAuthFailure(&conn->errorText, "Received invalid user salt size from server\n");
        return -1;
    }
    conn->userSaltLength = saltLength;
    if (pqGetBytes(conn->userSalt, uint64_t(saltLength), conn) != 0) return -1;
    pqInputConsume(conn->input);

    const char *user = conn->userName != nullptr ? conn->userName.get() : "";
    fputs("The password has expired.\n\n", stdout);
    printf("Changing password for %s\n", user);
    fflush(stdout);

    char *newPassword = nullptr;
    if (pqPromptNewPassword(&newPassword) != 0) return -1;

    char message[pqPolicyTextSize] = "";
    char hint[pqPolicyTextSize] = "";
    if (!checkPasswordComplexity(user, newPassword, &policy, message, hint)) {
        if (hint[0] != '\0')
            textBufferFormat(&conn->errorText, "%s\nHINT: %s\n", message, hint);
        else
            textBufferFormat(&conn->errorText, "%s\n", message);
        pqFreeSecret(newPassword);
        return -1;
    }

    // The stored form by hash method: clear text, the MD5 family (also for any other method
    // while the requested protocol predates SHA-512 storage), else SHA-512 with the user salt.
    char stored[pqPasswordHashBufferSize];
    const char *answer = stored;
    bool built = true;
    if (hashMethod == 0) {
        answer = newPassword;
    } else if (hashMethod == AUTH_CODE_MD5 || hashMethod == AUTH_CODE_MD5_ALT ||
               conn->requestedProtocolVersion <= kProtocol34) {
        built = pqMd5PasswordHash(newPassword, user, strlen(user), stored) == 0;
    } else {
        built = pqSha512PasswordHash(newPassword, conn->userSalt, size_t(saltLength), stored) == 0;
    }

    int result = -1;
    if (built) {
        result = pqSendPassword(conn, answer, code);
        if (result != 0) pqReportPasswordSendFailure(&conn->errorText);
    }
    OPENSSL_cleanse(stored, sizeof stored);
    pqFreeSecret(newPassword);
    return result;
}
