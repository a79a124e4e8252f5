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

#include "core/conn.h"
#include "connect/connection.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"

#include "bench_stream.h"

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

std::string buildStream()
{
    return bench::fiveColumnAnswer(kRows);
}

void BM_ParseDataRows(benchmark::State &state)
{
    if (state.range(0) == 1) {
        mallopt(M_TRIM_THRESHOLD, INT32_MAX);
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    }
    const std::string stream = buildStream();
    PGconn *conn = pqNewConnection();
    if (conn == nullptr || pqInputFeed(conn, stream.data(), stream.size()) != 0) {
        state.SkipWithError("no connection object");
        return;
    }
    conn->protocolVersion = 0x30006;
    conn->connState = CONN_READY;

    uint64_t allocations = 0;
    for (auto _ : state) {
        // The same stream again: the input holds it from its first byte.
        conn->input->messageStart = conn->input->cursor = 0;
        conn->input->end = static_cast<int>(stream.size());
        conn->queryState = QUERY_BUSY;
        conn->pendingQueryKind = KIND_SIMPLE;
        conn->resultRowLimit = -1;
        uint64_t before = allocationCount.load(std::memory_order_relaxed);
        pqDispatchMessages(conn);
        allocations += allocationCount.load(std::memory_order_relaxed) - before;
        PGqueryResult *res = conn->currentResult.get();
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
