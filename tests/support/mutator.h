// Deterministic byte-stream mutation for the robustness tests: a seeded generator, the framing
// walk that finds the length words of a valid stream, and the mutations a broken or hostile
// peer produces (bit flips, boundary bytes, length words set to small, huge and negative
// values, truncation, duplication, splicing, insertion and deletion). Header only, no gtest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace robust {

// Offsets of the length words of a stream of typed messages (type byte, 32-bit length that
// counts itself and the body). The walk stops at the first length that cannot be framed.
inline std::vector<size_t> lengthWordOffsets(const std::string &stream)
{
    std::vector<size_t> offsets;
    size_t at = 0;
    while (at + 5 <= stream.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(stream.data()) + at + 1;
        uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                          (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        if (length < 4 || at + 1 + length > stream.size())
            break;
        offsets.push_back(at + 1);
        at += 1 + length;
    }
    return offsets;
}

inline void putWord(std::string &s, size_t at, uint32_t v)
{
    if (at + 4 > s.size())
        return;
    s[at] = static_cast<char>(v >> 24);
    s[at + 1] = static_cast<char>(v >> 16);
    s[at + 2] = static_cast<char>(v >> 8);
    s[at + 3] = static_cast<char>(v);
}

class Mutator {
  public:
    explicit Mutator(uint64_t seed) : rng(seed) {}

    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

    // One to four mutations of `in`. lengthOffsets are the length words of the valid stream
    // (lengthWordOffsets); donor is spliced from.
    std::string mutate(const std::string &in, const std::vector<size_t> &lengthOffsets,
                       const std::string &donor)
    {
        std::string s = in;
        size_t rounds = 1 + below(4);
        for (size_t r = 0; r < rounds; ++r)
            mutateOnce(s, lengthOffsets, donor);
        return s;
    }

    // Values a hostile length word takes: too small to frame, around the body, long, negative.
    // A length the parser must make room for costs an allocation of that size, so lengths of
    // a gigabyte or more are drawn rarely: they are one path, and the sanitizer build pays
    // dearly for each.
    uint32_t interestingLength(uint32_t original)
    {
        static const uint32_t fixed[] = {0,          1,          2,          3,          4,
                                         5,          6,          7,          8,          30000,
                                         30001,      0x80000000, 0xffffffff, 0xfffffffc,
                                         0x00010000, 0x00100000};
        switch (below(4)) {
        case 0:
            return fixed[below(sizeof fixed / sizeof fixed[0])];
        case 1:
            return original + static_cast<uint32_t>(below(9)) - 4;
        case 2:
            if (chance(3))
                return below(2) == 0 ? 0x7fffffff : 0x40000000;
            return static_cast<uint32_t>(rng()) | 0x80000000u;  // negative
        default:
            return static_cast<uint32_t>(rng()) & 0xffffu;
        }
    }

  private:
    void mutateOnce(std::string &s, const std::vector<size_t> &lengthOffsets,
                    const std::string &donor)
    {
        static const unsigned char boundary[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
        if (s.empty()) {
            s.push_back(static_cast<char>(boundary[below(sizeof boundary)]));
            return;
        }
        switch (below(9)) {
        case 0:  // bit flip
            s[below(s.size())] ^= static_cast<char>(1u << below(8));
            break;
        case 1:  // boundary byte
            s[below(s.size())] = static_cast<char>(boundary[below(sizeof boundary)]);
            break;
        case 2:  // length word
        case 3: {
            if (lengthOffsets.empty())
                break;
            size_t at = lengthOffsets[below(lengthOffsets.size())];
            if (at + 4 > s.size())
                break;
            const auto *p = reinterpret_cast<const unsigned char *>(s.data()) + at;
            uint32_t original = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                (uint32_t(p[2]) << 8) | uint32_t(p[3]);
            putWord(s, at, interestingLength(original));
            break;
        }
        case 4:  // truncation
            s.resize(below(s.size()));
            break;
        case 5: {  // duplication of a range
            size_t from = below(s.size());
            size_t n = 1 + below(s.size() - from);
            s.insert(below(s.size() + 1), s.substr(from, n));
            break;
        }
        case 6: {  // splice: our head, the donor's tail
            if (donor.empty())
                break;
            s = s.substr(0, below(s.size() + 1)) + donor.substr(below(donor.size()));
            break;
        }
        case 7: {  // random bytes inserted
            std::string bytes;
            for (size_t n = 1 + below(8); n > 0; --n)
                bytes.push_back(static_cast<char>(rng()));
            s.insert(below(s.size() + 1), bytes);
            break;
        }
        default: {  // a range deleted
            size_t from = below(s.size());
            s.erase(from, 1 + below(s.size() - from));
            break;
        }
        }
    }

    std::mt19937_64 rng;
};

}  // namespace robust
