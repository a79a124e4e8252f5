// Salted MD5 and SHA-512 password texts. MD5 (RFC 1321) is computed here, block by block, so
// a salted run never needs a joined copy of password and salt; SHA-512 comes from OpenSSL.
#include "auth/password_hash.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kMd5DigestLength = 16;
constexpr size_t kSha512DigestLength = 64;

// RFC 1321 state: four words, a partial block and the message length in bytes.
struct Md5State {
    uint32_t words[4];
    unsigned char block[64];
    // Stays between 0 and 63 between calls, because md5Update compresses a block as soon as it is
    // full. md5Final relies on this for its one free byte.
    size_t blockUsed;
    uint64_t totalBytes;
};

// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit word. The table's
// shifts run from 4 to 23.
inline uint32_t rotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Mixes one full 64-byte block into the running words. It does not touch blockUsed, so the caller
// resets that itself.
void md5Compress(uint32_t words[4], const unsigned char *block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {  // words are loaded little-endian
        // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24
        // would overflow int. Bytes 01 02 03 04 load as 0x04030201.
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    }
    uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The index steps by 5 modulo 16, so this round also uses each message word once: i =
            // 16 gives 1, i = 17 gives 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Computed before the variables shift along, since it needs the old a. The sums wrap
        // modulo 2^32, as MD5 requires.
        uint32_t rotated = rotateLeft(a + f + kSines[i] + m[g], kShifts[i]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // The result is added to the earlier state, not stored over it, which chains each block to
    // those before it.
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
}

void md5Init(Md5State *state) {
    state->words[0] = 0x67452301;
    state->words[1] = 0xefcdab89;
    state->words[2] = 0x98badcfe;
    state->words[3] = 0x10325476;
    state->blockUsed = 0;
    state->totalBytes = 0;
}

// How the input is split across calls does not change the digest. From an empty block, 100 bytes
// compress one block and leave 36 waiting; a length of 0 changes nothing.
void md5Update(Md5State *state, const unsigned char *bytes, size_t length) {
    state->totalBytes += length;
    while (length > 0) {
        size_t take = sizeof state->block - state->blockUsed;
        if (take > length) take = length;
        memcpy(state->block + state->blockUsed, bytes, take);
        state->blockUsed += take;
        bytes += take;
        length -= take;
        if (state->blockUsed == sizeof state->block) {
            md5Compress(state->words, state->block);
            state->blockUsed = 0;
        }
    }
}

// Padding: 0x80, zeros up to 8 bytes short of a block boundary (a whole further block when
// fewer than 9 bytes are left), then the length in bits, little-endian.
void md5Final(Md5State *state, unsigned char digest[kMd5DigestLength]) {
    uint64_t bitLength = state->totalBytes * 8;
    state->block[state->blockUsed++] = 0x80;
    // The length field needs the last 8 bytes. A 55-byte tail plus 0x80 fills exactly 56 and still
    // fits; a 56-byte tail reaches 57 and takes a second block.
    if (state->blockUsed > 56) {
        memset(state->block + state->blockUsed, 0, sizeof state->block - state->blockUsed);
        md5Compress(state->words, state->block);
        state->blockUsed = 0;
    }
    memset(state->block + state->blockUsed, 0, 56 - state->blockUsed);
    for (int i = 0; i < 8; ++i) state->block[56 + i] = (unsigned char)(bitLength >> (8 * i));
    md5Compress(state->words, state->block);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = (unsigned char)(state->words[i] >> (8 * j));
    }
    // The block can still hold the end of a password. The wiped state needs md5Init before any
    // further use.
    OPENSSL_cleanse(state, sizeof *state);
}

}  // namespace

void hexEncodeLower(const unsigned char *bytes, size_t count, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

int md5HexDigest(const void *bytes, size_t length, char *out) {
    Md5State state;
    unsigned char digest[kMd5DigestLength];
    md5Init(&state);
    md5Update(&state, static_cast<const unsigned char *>(bytes), length);
    md5Final(&state, digest);
    hexEncodeLower(digest, sizeof digest, out);
    OPENSSL_cleanse(digest, sizeof digest);
    return 0;
}

// Feeding text and then salt through two updates gives the digest of the joined bytes. The order
// matters: salt first would give a different hash.
int pqMd5PasswordHash(const char *text, const char *salt, size_t saltLength, char *out) {
    Md5State state;
    unsigned char digest[kMd5DigestLength];
    md5Init(&state);
    md5Update(&state, reinterpret_cast<const unsigned char *>(text), strlen(text));
    if (saltLength > 0) md5Update(&state, reinterpret_cast<const unsigned char *>(salt), saltLength);
    md5Final(&state, digest);
    // Copies no NUL; hexEncodeLower ends the string at out[35].
    memcpy(out, "md5", 3);
    hexEncodeLower(digest, sizeof digest, out + 3);
    OPENSSL_cleanse(digest, sizeof digest);
    return 0;
}

int pqSha512PasswordHash(const char *text, const char *salt, size_t saltLength, char *out) {
    unsigned char digest[kSha512DigestLength];
    unsigned int digestLength = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // The chain stops at the first failing step, so a null context never reaches the digest calls.
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(context, text, strlen(text)) == 1 &&
              (saltLength == 0 || EVP_DigestUpdate(context, salt, saltLength) == 1) &&
              EVP_DigestFinal_ex(context, digest, &digestLength) == 1 &&
              digestLength == kSha512DigestLength;
    // Freed before the result is tested, so both outcomes release it; a null context is accepted.
    EVP_MD_CTX_free(context);  // also wipes the context's copy of the input state
    // Returns before out is written, so a failure leaves the caller's buffer unchanged.
    if (!ok) return -1;
    memcpy(out, "sha512", 6);
    hexEncodeLower(digest, sizeof digest, out + 6);
    OPENSSL_cleanse(digest, sizeof digest);
    return 0;
}
