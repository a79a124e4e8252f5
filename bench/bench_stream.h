// The byte stream of the row benchmarks, written by an encoder of its own rather than the
// library's: big-endian integers, framed messages, and the answer to a query of five text
// columns (integer, float, a 20-character text, date, timestamp) in the 3.6 layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline void putInt16(std::string &s, int v)
{
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
}

inline void putInt32(std::string &s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Type byte, int32 length (itself included), body.
inline void putMessage(std::string &s, char type, const std::string &body)
{
    s.push_back(type);
    putInt32(s, static_cast<uint32_t>(body.size() + 4));
    s += body;
}

// Row description in the 3.6 layout with an empty type table.
inline std::string fiveColumnDescription()
{
    static const struct {
        const char *name;
        uint32_t type;
        int size;
    } columns[] = {{"id", 20, 8},
                   {"price", 701, 8},
                   {"label", 1043, -1},
                   {"day", 1082, 4},
                   {"stamp", 1114, 8}};
    std::string body;
    putInt16(body, 5);
    putInt32(body, 0);  // type table entries
    for (const auto &c : columns) {
        body += c.name;
        body.push_back('\0');
        putInt32(body, 0);  // table id, high word
        putInt32(body, 0);  // table id, low word
        putInt16(body, 0);  // column number
        body.push_back('\0');  // type reference flag: a plain id
        putInt32(body, c.type);
        putInt16(body, c.size);
        putInt16(body, 1);  // nullable
        putInt16(body, 0);  // column flag
        putInt32(body, 0xffffffffu);  // type modifier
        putInt16(body, 0);  // text format
    }
    std::string s;
    putMessage(s, 'T', body);
    return s;
}

// The description, rows data rows and the command tag "SELECT <rows>" (no ReadyForQuery).
inline std::string fiveColumnAnswer(int rows)
{
    std::string s = fiveColumnDescription();
    s.reserve(static_cast<size_t>(rows) * 90 + 64);
    char value[5][32];
    std::string body;
    for (int i = 0; i < rows; ++i) {
        int len[5];
        len[0] = snprintf(value[0], sizeof value[0], "%d", 1000000 + i);
        len[1] = snprintf(value[1], sizeof value[1], "%d.%04d", i % 100000, i % 9973);
        len[2] = snprintf(value[2], sizeof value[2], "label-%014d", i);
        len[3] = snprintf(value[3], sizeof value[3], "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
        len[4] = snprintf(value[4], sizeof value[4], "2024-%02d-%02d %02d:%02d:%02d.%06d",
                          1 + i % 12, 1 + i % 28, i % 24, i % 60, (i / 60) % 60, i % 1000000);
        body.clear();
        putInt16(body, 5);
        for (int c = 0; c < 5; ++c) {
            putInt32(body, static_cast<uint32_t>(len[c]));
            body.append(value[c], static_cast<size_t>(len[c]));
        }
        putMessage(s, 'D', body);
    }
    std::string tag = "SELECT " + std::to_string(rows);
    tag.push_back('\0');
    putMessage(s, 'C', tag);
    return s;
}

}  // namespace bench
