// The expired-password request over a socket pair: the request is buffered as the state
// machine leaves it, fe_sendauth runs in a child with the answers on standard input, and
// the test checks what went to standard output and error, the failure text and the exact
// 'n' message. The policy check is also tested rule by rule on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/expiry.h"
#include "client/auth/child_run.h"
#include "client/protocol/connected_pair.h"
#include "protocol/message_buffer.h"
#include "io/socket_io.h"
#include "protocol/input_buffer.h"

namespace {

// The major version sits in the upper 16 bits and the minor in the lower, so 0x30004 is 3.4. The
// tests need 3.4 and 3.5 because the stored form of a SHA-512 request changes between them.
constexpr unsigned int kProtocol34 = 0x30004;
constexpr unsigned int kProtocol35 = 0x30005;
constexpr unsigned int kProtocol36 = 0x30006;

// Packs a value in network byte order, so 9 becomes 00 00 00 09. The explicit length 4 matters:
// building the string from a plain C pointer would stop at the first zero byte.
std::string int32(int32_t value) {
    uint32_t v = htonl(uint32_t(value));
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

// The length field counts itself and the body but not the type byte. A body of 5 bytes is
// announced as 9 and takes 10 bytes on the wire.
std::string message(char type, const std::string &body) { return std::string(1, type) + int32(int32_t(body.size() + 4)) + body; }

// The code 9 request: hash method, policy count and values, user salt length and bytes.
std::string expiredRequest(int32_t method, const std::vector<int32_t> &policy, const std::string &salt,
                           int32_t saltLength = -1) {
    // The policy count is taken from the vector, so an empty policy sends a count of 0 and no
    // values. Tests that need a count disagreeing with the values build the body by hand.
    std::string body = int32(AUTH_CODE_PASSWORD_EXPIRED) + int32(method) + int32(int32_t(policy.size()));
    for (int32_t v : policy) body += int32(v);
    // With the default -1 the real salt size is announced. A length of 0 or more is sent as given,
    // so "abc" with length 4 makes a request that ends one byte too early.
    body += int32(saltLength >= 0 ? saltLength : int32_t(salt.size())) + salt;
    return message('R', body);
}

// Computes the expected digests through OpenSSL directly, so the stored forms are not checked
// against the client's own hash functions. The result has no "md5" or "sha512" prefix; the callers
// add it.
std::string hexDigest(const EVP_MD *md, const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0xa5 gives 'a' and then '5'.
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

// What one answered request produced. A non-empty failure means that the run itself went wrong;
// the other fields may then still hold their defaults, and result 0 would look like success. Tests
// therefore check failure before anything else.
struct Exchange {
    int result = 0;
    std::string errorText;
    std::string out, err, sent;
    std::string failure;
};

// Buffers the request in the connection as the state machine does (type, length and code
// read, the payload left at the cursor), then answers it in a child whose standard input
// holds the typed lines. The child's copy of the connection writes into the shared socket.
Exchange runExpired(const std::string &request, const std::string &typed, unsigned int requestedVersion = kProtocol36,
                    const char *user = "alice") {
    Exchange exchange;
    ConnectedPair pair;
    pair.conn->userName.reset(strdup(user));
    pair.conn->requestedProtocolVersion = requestedVersion;
    // Seeds the error buffer so that three outcomes can be told apart: a failure that adds nothing
    // leaves this line, one that sets its own text replaces it, and one that merely appended would
    // show both.
    textBufferFormat(&pair.conn->errorText, "earlier text\n");
    pair.peerSend(request);
    if (pqReceive(pair.conn) < 0) {
        exchange.failure = "receive failed";
        return exchange;
    }
    char type = 0;
    int32_t length = 0, code = 0;
    // The reads follow the wire order, and || stops at the first one that fails. Afterwards the
    // cursor stands on the hash method, which is where fe_sendauth has to find it.
    if (pqGetByte(&type, pair.conn) != 0 || pqGetInt(&length, 4, pair.conn) != 0 ||
        pqGetInt(&code, 4, pair.conn) != 0) {
        exchange.failure = "request not buffered";
        return exchange;
    }
    // The child works on its own copy of the connection, so changes to the cursor or the error
    // text never reach this process. They have to travel back in the report string; the bytes sent
    // arrive through the shared socket.
    ChildOutcome outcome = runWithoutTerminal(typed, [&] {
        int result = fe_sendauth(code, pair.conn, pair.conn->hostName.get(), pair.conn->password.get(), &pair.conn->errorText);
        // The whole request must be consumed after a successful read.
        bool consumed = pair.conn->input->messageStart == pair.conn->input->cursor;
        // The report reads "0|text" when the request was fully consumed and "0+|text" when bytes
        // were left over.
        return std::to_string(result) + (consumed ? "" : "+") + "|" + pair.conn->errorText.text;
    });
    exchange.failure = outcome.failure;
    // Splits at the first bar, so the error text may itself contain bars without upsetting the
    // parsing.
    size_t bar = outcome.report.find('|');
    if (bar == std::string::npos) {
        exchange.failure += "no report";
        return exchange;
    }
    // stoi stops at the first character that is not part of a number, so "-1+" still yields -1.
    exchange.result = std::stoi(outcome.report.substr(0, bar));
    // Leftover bytes count as a failure just for result 0. A refused request may stop in the
    // middle of its payload, as with a policy count of 8, and that is accepted here.
    if (outcome.report.substr(0, bar).back() == '+' && exchange.result == 0) exchange.failure += "request not consumed";
    exchange.errorText = outcome.report.substr(bar + 1);
    exchange.out = outcome.out;
    exchange.err = outcome.err;
    // Read after the child's run, so that an 'n' message it wrote is already waiting in the
    // socket. An empty string shows that nothing was sent.
    exchange.sent = pair.peerReadAvailable();
    return exchange;
}

const char *const kNewPassword = "N3w-Passw0rd!";
const std::string kTypedTwice = std::string(kNewPassword) + "\n" + kNewPassword + "\n";
// The length 5 is given because the second byte is NUL. Code that treated the salt as a C string
// would hash just "s" and fail the SHA-512 cases.
const std::string kSalt("s\0lt\x7f", 5);
// Each prompt is followed by a newline because the typed answer is not echoed. The prompts are
// expected on standard error and the notices on standard output, so the two are compared
// separately.
const char *const kPrompts = "New password: \nRetype new password: \n";
const char *const kExpiredNotice = "The password has expired.\n\nChanging password for alice\n";

// Both the method and the requested protocol version choose the form. Method 0 sends the password
// as typed. For the other methods in the table the MD5 form hashes password and user name, while
// the SHA-512 form hashes password and the salt from the request. Under 3.4 a SHA-512 or unknown
// method falls back to the MD5 form; from 3.5 it takes the SHA-512 one.
TEST(PasswordExpiry, NewPasswordSentInTheStoredFormOfTheMethod) {
    const std::string md5Form = "md5" + hexDigest(EVP_md5(), std::string(kNewPassword) + "alice");
    const std::string sha512Form = "sha512" + hexDigest(EVP_sha512(), std::string(kNewPassword) + kSalt);
    struct Case {
        const char *name;
        int32_t method;
        unsigned int version;
        std::string stored;
    } cases[] = {
        {"method 0: clear text", 0, kProtocol36, kNewPassword},
        {"MD5 method", AUTH_CODE_MD5, kProtocol36, md5Form},
        {"alternative MD5 method", AUTH_CODE_MD5_ALT, kProtocol36, md5Form},
        {"SHA-512 method under protocol 3.4: MD5 form", AUTH_CODE_SHA512, kProtocol34, md5Form},
        {"SHA-512 method under protocol 3.5", AUTH_CODE_SHA512, kProtocol35, sha512Form},
        {"SHA-512 method under protocol 3.6", AUTH_CODE_SHA512, kProtocol36, sha512Form},
        {"alternative SHA-512 method under 3.6", AUTH_CODE_SHA512_ALT, kProtocol36, sha512Form},
        {"any other method takes the SHA-512 form", 77, kProtocol35, sha512Form},
        {"any other method under 3.4 takes the MD5 form", 77, kProtocol34, md5Form},
    };
    for (const Case &c : cases) {
        Exchange e = runExpired(expiredRequest(c.method, {}, kSalt), kTypedTwice, c.version);
        ASSERT_EQ(e.failure, "") << c.name;
        EXPECT_EQ(e.result, 0) << c.name << ": " << e.errorText;
        // The terminating NUL belongs to the body. An MD5 form has 3 + 32 characters, so the body
        // is 36 bytes and the length field says 40.
        EXPECT_EQ(e.sent, message('n', c.stored + std::string(1, '\0'))) << c.name;
        EXPECT_EQ(e.out, kExpiredNotice) << c.name;
        EXPECT_EQ(e.err, kPrompts) << c.name;
    }
}

// The cases fall into three groups. Malformed requests are refused before the notice or a prompt
// appears, so out and err are empty. Unusable entries are refused after prompting, with the reason
// on standard error. Policy violations put their reason into the error text instead. The salt
// length must lie in 1 to 64, which is why 0 and 65 are tried.
TEST(PasswordExpiry, RefusalsSendNothing) {
    // The limits travel in the order maximum length, minimum length, letters, lowercase,
    // uppercase, digits, symbols. This set allows 1 to 100 characters and demands no particular
    // kind, so the cases using it fail for another reason.
    const std::string sevenLimits = expiredRequest(0, {100, 1, 0, 0, 0, 0, 0}, kSalt);
    struct Case {
        const char *name;
        std::string request;
        std::string typed;
        std::string errorText;  // "earlier text\n": the failure adds no text of its own
        std::string out;
        std::string err;
    } cases[] = {
        {"policy count 8: no prompt", expiredRequest(0, {1, 2, 3, 4, 5, 6, 7, 8}, kSalt), kTypedTwice,
         "earlier text\n", "", ""},
        {"negative policy count", message('R', int32(9) + int32(0) + int32(-1) + int32(5) + kSalt), kTypedTwice,
         "earlier text\n", "", ""},
        {"user salt length 0", expiredRequest(0, {}, "", 0), kTypedTwice,
         "Received invalid user salt size from server\n", "", ""},
        {"user salt length 65", expiredRequest(0, {}, std::string(65, 'x')), kTypedTwice,
         "Received invalid user salt size from server\n", "", ""},
        {"salt shorter than announced", expiredRequest(0, {}, "abc", 4), kTypedTwice, "earlier text\n", "", ""},
        {"policy values missing", message('R', int32(9) + int32(0) + int32(3) + int32(8)), kTypedTwice,
         "earlier text\n", "", ""},
        {"empty new password", sevenLimits, "\n", "earlier text\n", kExpiredNotice,
         "New password: \nError: New password cannot be empty.\n\n"},
        {"entries differ", sevenLimits, "Abc-1234\nAbc-1235\n", "earlier text\n", kExpiredNotice,
         std::string(kPrompts) + "Error: Passwords do not match.\n\n"},
        {"too long: message and hint", expiredRequest(0, {8}, kSalt), "abcdefghi\nabcdefghi\n",
         "The password is too long\nHINT: Maximum password length is 8 characters\n", kExpiredNotice, kPrompts},
        {"too few digits: message only", expiredRequest(0, {100, 1, 0, 0, 0, 2, 0}, kSalt), "abcdef1\nabcdef1\n",
         "The password must have at least 2 numeric characters (0-9)\n", kExpiredNotice, kPrompts},
        {"same as the user name in another case", sevenLimits, "ALICE\nALICE\n",
         "The password may not be the same as the user name\n", kExpiredNotice, kPrompts},
    };
    for (const Case &c : cases) {
        Exchange e = runExpired(c.request, c.typed);
        ASSERT_EQ(e.failure, "") << c.name;
        EXPECT_EQ(e.result, -1) << c.name;
        // Compares the whole buffer, so a policy text must have replaced "earlier text" and not
        // been added after it.
        EXPECT_EQ(e.errorText, c.errorText) << c.name;
        EXPECT_EQ(e.out, c.out) << c.name;
        EXPECT_EQ(e.err, c.err) << c.name;
        // The server must not receive even a partial answer, whatever the stage of the refusal.
        EXPECT_EQ(e.sent, "") << c.name;
    }
}

TEST(PasswordExpiry, LongLineCutToOneHundredCharacters) {
    // 100 characters are kept, the rest of each line is dropped: both entries are equal.
    const std::string kept = "Aa1-" + std::string(96, 'x');
    // The lines differ only after character 100. Comparing whole lines would report a mismatch,
    // and leaving the first tail unread would make it the second entry; either would break this
    // exchange.
    Exchange e = runExpired(expiredRequest(0, {}, kSalt), kept + "TAIL-ONE\n" + kept + "OTHER-TAIL\n");
    ASSERT_EQ(e.failure, "");
    EXPECT_EQ(e.result, 0) << e.errorText;
    EXPECT_EQ(e.sent, message('n', kept + std::string(1, '\0')));
}

// Covers the path where the password is accepted locally but cannot be delivered. The request is
// received first, while the peer is still open, so that just the send fails.
TEST(PasswordExpiry, SendFailureHasItsText) {
    ConnectedPair pair;
    pair.conn->userName.reset(strdup("alice"));
    pair.conn->requestedProtocolVersion = kProtocol36;
    pair.peerSend(expiredRequest(0, {}, kSalt));
    ASSERT_GT(pqReceive(pair.conn), 0);
    char type;
    int32_t length, code;
    ASSERT_EQ(pqGetByte(&type, pair.conn) | pqGetInt(&length, 4, pair.conn) | pqGetInt(&code, 4, pair.conn), 0);
    // Must happen before the child starts: a descriptor inherited by the child would keep this end
    // of the socket open, and the send could then succeed.
    close(pair.peer);
    // The closed number can be handed out again to the next descriptor opened, so the pair must
    // not keep it.
    pair.peer = -1;
    ChildOutcome outcome = runWithoutTerminal(kTypedTwice, [&] {
        int result = fe_sendauth(code, pair.conn, nullptr, nullptr, &pair.conn->errorText);
        return std::to_string(result) + "|" + pair.conn->errorText.text;
    });
    ASSERT_EQ(outcome.failure, "");
    // Writing to a closed socket raises SIGPIPE, which by default ends the process. The send has
    // to turn this into an ordinary error return.
    EXPECT_TRUE(outcome.exitedNormally) << "a closed peer must not end the process";
    EXPECT_EQ(outcome.report, "-1|fe_sendauth: error sending password authentication\n");
}

TEST(PasswordExpiry, PasswordNeverShown) {
    Exchange e = runExpired(expiredRequest(AUTH_CODE_SHA512, {}, kSalt), kTypedTwice);
    ASSERT_EQ(e.failure, "");
    // Without a successful exchange the search below would prove little, because the password
    // might never have been read.
    ASSERT_EQ(e.result, 0);
    for (const std::string &text : {e.out, e.err, e.errorText})
        EXPECT_EQ(text.find(kNewPassword), std::string::npos) << text;
}

// ---- checkPasswordComplexity ----

struct PolicyCase {
    const char *name;
    PasswordPolicy policy;
    const char *user;
    std::string password;
    // On acceptance message and hint are expected to be empty. Rules that have no hint leave it
    // empty on refusal too.
    bool accepted;
    const char *message;
    const char *hint;
};

// The argument order is the field order of PasswordPolicy. All seven have the same type, so
// swapping two of them compiles and silently tests another rule.
PasswordPolicy policyOf(int64_t maxLength, int64_t minLength, int64_t letters, int64_t lower, int64_t upper,
                        int64_t digits, int64_t symbols) {
    return PasswordPolicy{maxLength, minLength, letters, lower, upper, digits, symbols};
}

// Besides the texts, the cases fix the order in which rules are reported: user name before length,
// then letters, digits, symbols, lowercase, uppercase. This differs from the field order. The
// cases that break two rules at once, such as "ab" lacking both letters and digits, are there for
// that order.
TEST(PasswordComplexity, EachRuleAndItsMessage) {
    // Whether a byte is printable depends on the locale: 0xe9 is a letter in Latin-1 but not in
    // "C". The setting applies to the whole process.
    setlocale(LC_CTYPE, "C");
    // Permits up to 100 characters and demands nothing else, so a refusal under it comes from the
    // user name or character check.
    const PasswordPolicy open = policyOf(100, 0, 0, 0, 0, 0, 0);
    const PolicyCase cases[] = {
        {"accepted", policyOf(20, 8, 3, 1, 1, 1, 1), "alice", "Abc-1234", true, "", ""},
        {"user name ignoring case", open, "alice", "AlIcE", false, "The password may not be the same as the user name",
         ""},
        {"user name checked before the length", policyOf(2, 0, 0, 0, 0, 0, 0), "alice", "ALICE", false,
         "The password may not be the same as the user name", ""},
        {"too long", policyOf(8, 0, 0, 0, 0, 0, 0), "alice", "abcdefghi", false, "The password is too long",
         "Maximum password length is 8 characters"},
        {"exactly the maximum", policyOf(8, 0, 0, 0, 0, 0, 0), "alice", "abcdefgh", true, "", ""},
        {"too short", policyOf(100, 10, 0, 0, 0, 0, 0), "alice", "abcdefghi", false, "The password is too short",
         "Minimum password length is 10 characters"},
        {"byte 0xe9 under the POSIX locale", open, "alice", "caf\xe9", false,
         "The password has the invalid character 0xe9", "Only printable ascii characters [0x20,0x7e] are accepted"},
        {"tab is not printable", open, "alice", "a\tb", false, "The password has the invalid character 0x09",
         "Only printable ascii characters [0x20,0x7e] are accepted"},
        {"letters", policyOf(100, 0, 4, 0, 0, 0, 0), "alice", "abc123", false,
         "The password must have at least 4 alphabetic characters", ""},
        {"digits", policyOf(100, 0, 0, 0, 0, 2, 0), "alice", "abc1", false,
         "The password must have at least 2 numeric characters (0-9)", ""},
        {"symbols; a space counts as one", policyOf(100, 0, 0, 0, 0, 0, 3), "alice", "a b-c", false,
         "The password must have at least 3 non-alphanumeric characters", ""},
        {"lowercase", policyOf(100, 0, 0, 2, 0, 0, 0), "alice", "ABc", false,
         "The password must have at least 2 lowercase letters", ""},
        {"uppercase", policyOf(100, 0, 0, 0, 2, 0, 0), "alice", "abC", false,
         "The password must have at least 2 uppercase letters", ""},
        {"letters reported before digits", policyOf(100, 0, 5, 0, 0, 5, 0), "alice", "ab", false,
         "The password must have at least 5 alphabetic characters", ""},
        {"digits before symbols", policyOf(100, 0, 0, 0, 0, 5, 5), "alice", "ab", false,
         "The password must have at least 5 numeric characters (0-9)", ""},
        {"symbols before lowercase", policyOf(100, 0, 0, 5, 0, 0, 5), "alice", "AB", false,
         "The password must have at least 5 non-alphanumeric characters", ""},
        {"lowercase before uppercase", policyOf(100, 0, 0, 5, 5, 0, 0), "alice", "12", false,
         "The password must have at least 5 lowercase letters", ""},
        {"negative minimums never fail", policyOf(100, -5, -1, -1, -1, -1, -1), "alice", "", true, "", ""},
        {"64-bit limits", policyOf(INT64_MAX, INT64_MIN, 0, 0, 0, 0, 0), "alice", "x", true, "", ""},
        {"unlimited policy", pqUnlimitedPasswordPolicy(), "alice", std::string(5000, 'a'), true, "", ""},
    };
    for (const PolicyCase &c : cases) {
        // Both buffers start empty, so an accepted password may leave them untouched and still
        // match the expected "".
        char message[pqPolicyTextSize] = "";
        char hint[pqPolicyTextSize] = "";
        EXPECT_EQ(checkPasswordComplexity(c.user, c.password.c_str(), &c.policy, message, hint), c.accepted) << c.name;
        EXPECT_STREQ(message, c.message) << c.name;
        EXPECT_STREQ(hint, c.hint) << c.name;
    }
}

TEST(PasswordComplexity, MessagesFitTheBuffers) {
    // The largest limits give the longest texts; they must end inside the 128-byte buffers.
    char message[pqPolicyTextSize + 8];
    // Eight bytes beyond the announced size act as a guard zone. Filled with '#', they reveal a
    // write past the end.
    char hint[pqPolicyTextSize + 8];
    memset(message, '#', sizeof message);
    memset(hint, '#', sizeof hint);
    message[0] = hint[0] = '\0';
    // With the smallest possible maximum even "pw" is too long, and the hint has to print a
    // 20-character number, sign included.
    PasswordPolicy policy = policyOf(INT64_MIN, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(checkPasswordComplexity("u", "pw", &policy, message, hint));
    EXPECT_STREQ(hint, "Maximum password length is -9223372036854775808 characters");
    policy = policyOf(100, 0, INT64_MAX, 0, 0, 0, 0);
    message[0] = '\0';
    EXPECT_FALSE(checkPasswordComplexity("u", "pw", &policy, message, hint));
    EXPECT_STREQ(message, "The password must have at least 9223372036854775807 alphabetic characters");
    // The first byte after the announced size. Checked after both calls, it covers the long hint
    // of the first and the long message of the second.
    EXPECT_EQ(message[pqPolicyTextSize], '#');
    EXPECT_EQ(hint[pqPolicyTextSize], '#');
}

}  // namespace
