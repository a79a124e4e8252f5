// Password hashing for the authentication exchange and for the stored form of a new password:
// a salted MD5 text ("md5" + 32 hex digits) and a salted SHA-512 text ("sha512" + 128 hex
// digits). Salts are raw bytes used with their given length; they may contain NUL bytes.
#pragma once

#include <cstddef>

// Callers keep each hash text in a buffer of this size.
inline constexpr size_t pqPasswordHashBufferSize = 160;
// Lengths of the texts without their NUL.
inline constexpr size_t pqMd5HashTextLength = 35;      // "md5" + 32 hex digits
inline constexpr size_t pqSha512HashTextLength = 134;  // "sha512" + 128 hex digits

// Each hash returns 0, or -1 when it could not be computed; MD5 is computed here and needs
// no working memory, so its calls always give 0.

// Writes the 32 lowercase hex digits of the MD5 digest of the byte run and a NUL into out
// (33 bytes).
[[nodiscard]] int md5HexDigest(const void *bytes, size_t length, char *out);

// Writes each byte as two lowercase hex digits, high nibble first, then a NUL
// (2 * count + 1 bytes).
void hexEncodeLower(const unsigned char *bytes, size_t count, char *out);

// out receives "md5" followed by the hex MD5 digest of text (without its NUL) followed by
// saltLength salt bytes. out needs 36 bytes.
[[nodiscard]] int pqMd5PasswordHash(const char *text, const char *salt, size_t saltLength, char *out);

// out receives "sha512" followed by the hex SHA-512 digest of text (without its NUL)
// followed by saltLength salt bytes. out needs 135 bytes. -1 only when the digest library
// fails.
[[nodiscard]] int pqSha512PasswordHash(const char *text, const char *salt, size_t saltLength, char *out);
