// Salted MD5 and SHA-512 password texts: digest vectors, padding boundaries, raw salts with
// NUL bytes and the two-step responses of the authentication exchange.
#include "auth/password_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

// The buffer holds 32 hex digits and the terminating NUL. The size is passed separately, so input
// containing zero bytes is hashed in full.
std::string md5Hex(const std::string &bytes) {
    char out[33];
    EXPECT_EQ(md5HexDigest(bytes.data(), bytes.size(), out), 0);
    return out;
}

// Runs either hash function and returns its prefixed text. The text is handed over as a C string,
// the salt with its size, so just the salt may contain NUL bytes.
std::string salted(int (*hash)(const char *, const char *, size_t, char *),
                   const std::string &text, const std::string &salt) {
    char out[pqPasswordHashBufferSize];
    // With the buffer filled beforehand, a missing terminator shows up as trailing X characters in
    // the comparison.
    memset(out, 'X', sizeof out);
    EXPECT_EQ(hash(text.c_str(), salt.data(), salt.size(), out), 0);
    return out;
}

// OpenSSL's MD5 serves as an independent reference for the padding boundaries.
std::string referenceMd5(const std::string &bytes) {
    unsigned char digest[16];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr), 1);
    char out[33];
    // The reference is independent for the digest alone; the hex step is shared and has its own
    // test below.
    hexEncodeLower(digest, length, out);
    return out;
}

// The 62-character input already needs a second block, since the padding adds at least 9 bytes and
// 71 exceeds 64. The 80-character one fills a whole block before padding.
TEST(Md5HexDigest, Rfc1321Suite) {
    struct Case {
        const char *input;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) EXPECT_EQ(md5Hex(c.input), c.digest) << "input \"" << c.input << "\"";
}

TEST(Md5HexDigest, EveryLengthAroundTheBlockBoundariesMatchesReference) {
    // 55 bytes pad to one block, 56 and 64 to two; cover every remainder up to three blocks.
    for (size_t length = 0; length <= 200; ++length) {
        std::string input;
        // The factor 37 is odd, so the bytes do not repeat within 256 positions. Position 1 gives
        // 48, and position 145 gives 0, so longer inputs also contain a NUL.
        for (size_t i = 0; i < length; ++i) input.push_back(char((i * 37 + 11) & 0xff));
        EXPECT_EQ(md5Hex(input), referenceMd5(input)) << "length " << length;
    }
}

TEST(HexEncodeLower, HighNibbleFirstLowercase) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    // Five bytes make ten digits plus the terminator.
    char out[11];
    hexEncodeLower(bytes, sizeof bytes, out);
    EXPECT_STREQ(out, "000fa0ff5c");
}

// The salt is hashed after the text: "secret" with "alice" is the digest of "secretalice". An
// empty salt must give the plain digest, which ties these functions to the published vectors for
// "abc".
TEST(SaltedHash, KnownVectors) {
    using Hash = int (*)(const char *, const char *, size_t, char *);
    struct Case {
        const char *name;
        Hash hash;
        std::string text;
        std::string salt;
        const char *expected;
    } cases[] = {
        {"md5 without salt is the plain digest", pqMd5PasswordHash, "abc", "",
         "md5900150983cd24fb0d6963f7d28e17f72"},
        {"md5 password then user name", pqMd5PasswordHash, "secret", "alice",
         "md54a0a68b43b6cd5cf266fa02f196e2371"},
        {"md5 salt with a NUL byte hashed in full", pqMd5PasswordHash, "pw",
         std::string("\x00\x01\x02\x03", 4), "md552e388aa5a64120e3fb064d3d999c311"},
        {"sha512 without salt is the plain digest", pqSha512PasswordHash, "abc", "",
         "sha512ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a8"
         "36ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"sha512 empty text and salt", pqSha512PasswordHash, "", "",
         "sha512cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0"
         "ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"sha512 user salt with a NUL byte", pqSha512PasswordHash, "secret",
         std::string("u\x00s\x01t", 5),
         "sha512c5c3ead95e12b01b51d56cce90bb3237e2341c5aa506008d03010fc9de5363dc2e32b6d723e34c3"
         "dc9be1aeea76210ed6c83b28936a00bed571d3edaf5361ba1"},
    };
    for (const Case &c : cases) EXPECT_EQ(salted(c.hash, c.text, c.salt), c.expected) << c.name;
}

TEST(SaltedHash, TwoStepResponses) {
    // The second step hashes the hex digits of the first step (without prefix) with the
    // 4-byte request salt, which here contains a zero byte.
    const std::string requestSalt("\x01\x00\xff\x7f", 4);

    std::string stored = salted(pqMd5PasswordHash, "secret", "alice");
    ASSERT_EQ(stored.size(), pqMd5HashTextLength);
    // Dropping the 3 characters of "md5" leaves 32 digits as the text of the second step. The
    // length constant checked above counts the prefix but not the terminator.
    EXPECT_EQ(salted(pqMd5PasswordHash, stored.substr(3), requestSalt),
              "md5aeaf1230699aaa2c67a947e7f8d8d040");

    std::string storedSha = salted(pqSha512PasswordHash, "secret", std::string("u\x00s\x01t", 5));
    ASSERT_EQ(storedSha.size(), pqSha512HashTextLength);
    // The prefix "sha512" has 6 characters, so 128 of the 134 remain. Cutting 3, as for MD5, would
    // hash part of the prefix and change the response.
    EXPECT_EQ(salted(pqSha512PasswordHash, storedSha.substr(6), requestSalt),
              "sha512ba32f3104a4c3fa6dc931414f765cc20ad8e2a421bef1ec7291045f8ddc12d1ea053c1ea9a66e9"
              "df44c26db3b1dc62ef4d98b2e7275c444f274d36673240995c");
}

}  // namespace
