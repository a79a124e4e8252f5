// Shared by the write drivers: row i of the executemany rows (bigint, double, varchar(20)) as
// texts, and the COPY file read into memory and cut into lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

constexpr int kWriteColumns = 3;
constexpr const char *kInsertStatement = "insert into bench values (?, ?, ?)";
constexpr const char *kInsertStatementPg = "insert into bench values ($1, $2, $3)";

struct WriteRow {
    char value[kWriteColumns][32];
    int length[kWriteColumns];

    explicit WriteRow(long i)
    {
        length[0] = snprintf(value[0], sizeof value[0], "%ld", i);
        length[1] = snprintf(value[1], sizeof value[1], "%ld.5", i % 1000003);
        length[2] = snprintf(value[2], sizeof value[2], "label-%014ld", i);
    }
};

// The whole file, or an empty string when it cannot be read.
inline std::string readWholeFile(const char *path)
{
    std::string data;
    FILE *in = fopen(path, "rb");
    if (in == nullptr)
        return data;
    char block[1 << 16];
    size_t n;
    while ((n = fread(block, 1, sizeof block, in)) > 0)
        data.append(block, n);
    fclose(in);
    return data;
}

// Each line with its newline (the last one may lack it).
inline std::vector<std::string_view> splitLines(const std::string &data)
{
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        end = end == std::string::npos ? data.size() : end + 1;
        lines.emplace_back(data.data() + at, end - at);
        at = end;
    }
    return lines;
}

}  // namespace bench
