// Parsing speed of data rows: 1,000,000 rows of five text columns (integer, float, a
// 20-character text, date, timestamp) from a prepared byte stream in the input buffer into one
// result. Reports rows/s, MB/s and heap allocations per row; values come from the result's
// 64 KB blocks, so the allocations are those blocks and the row array's doublings.
// Argument 0 runs with the C library's default heap, which hands the freed blocks back to the
// system so that each run pays for faulting fresh pages in; argument 1 keeps freed memory in
// the heap, which shows the parser's own cost.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect/conn.h"
#include "connect/connection.h"
#include "exec/result.h"
#include "protocol/dispatch.h"
#include "protocol/message_buffer.h"

// Counting allocator: every malloc, calloc and realloc of the process goes through here.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
std::atomic<uint64_t> allocationCount{0};
}

extern "C" void *malloc(size_t size)
{
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size)
{
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t size)
{
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

namespace {

constexpr int kRows = 1000000;

// Independent encoder for the stream: big-endian integers and framed messages.
void putInt16(std::string &s, int v)
{
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
}

void putInt32(std::string &s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putMessage(std::string &s, char type, const std::string &body)
{
    s.push_back(type);
    putInt32(s, static_cast<uint32_t>(body.size() + 4));
    s += body;
}

// Row description in the 3.6 layout with an empty type table.
std::string rowDescription()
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

std::string buildStream()
{
    std::string s = rowDescription();
    s.reserve(static_cast<size_t>(kRows) * 90 + 64);
    char value[5][32];
    std::string body;
    for (int i = 0; i < kRows; ++i) {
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
    std::string tag = "SELECT 1000000";
    tag.push_back('\0');
    putMessage(s, 'C', tag);
    return s;
}

void BM_ParseDataRows(benchmark::State &state)
{
    if (state.range(0) == 1) {
        mallopt(M_TRIM_THRESHOLD, INT32_MAX);
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    }
    const std::string stream = buildStream();
    PGconn *conn = pqNewConnection();
    if (conn == nullptr || pqReserveRecvSpace(static_cast<int32_t>(stream.size()), conn) != 0) {
        state.SkipWithError("no connection object");
        return;
    }
    memcpy(conn->recvBuffer, stream.data(), stream.size());
    conn->protocolVersion = 0x30006;
    conn->connState = CONN_READY;

    uint64_t allocations = 0;
    for (auto _ : state) {
        conn->recvMessageStart = 0;
        conn->recvCursor = 0;
        conn->recvEnd = static_cast<int>(stream.size());
        conn->queryState = QUERY_BUSY;
        conn->pendingQueryKind = KIND_SIMPLE;
        conn->resultRowLimit = -1;
        uint64_t before = allocationCount.load(std::memory_order_relaxed);
        pqDispatchMessages(conn);
        allocations += allocationCount.load(std::memory_order_relaxed) - before;
        PGqueryResult *res = conn->currentResult;
        if (res == nullptr || res->rowCount != kRows || conn->queryState != QUERY_READY) {
            state.SkipWithError("the stream did not parse into one complete result");
            break;
        }
        benchmark::DoNotOptimize(res->rows[kRows - 1][4].data);
        state.PauseTiming();
        pqClearCurrentResult(conn);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(stream.size()));
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["allocs/row"] = benchmark::Counter(
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kRows));
    state.counters["stream_MB"] = static_cast<double>(stream.size()) / 1e6;
    pqFreeConnection(conn);
}

}  // namespace

BENCHMARK(BM_ParseDataRows)->Arg(0)->Arg(1)->ArgName("warm_heap")->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
