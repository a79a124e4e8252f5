// The network byte order of the protocol's integer fields, read and written in one place.
#pragma once

#include <cstdint>

inline uint32_t pqLoadBigEndian32(const void *bytes)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void pqStoreBigEndian32(void *bytes, uint32_t value)
{
    auto *p = static_cast<unsigned char *>(bytes);
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}
