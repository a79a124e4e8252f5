// libFuzzer harness for the COPY LOCAL client: the first byte chooses the file load, the
// standard-input load or the message readers alone; the rest is what the server sends after
// the statement. Only the bulk-load exceptions may come out, and the connection's results
// must come to an end afterwards.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bulkload/bulkload_driver.h"

// malloc, realloc and calloc fail above 1 MiB here (allocation_cap.cpp). Blocks from
// operator new fail above 64 MiB instead, since the fuzzer's own tables need 20 MiB, and a
// failed allocation gives a null pointer rather than a report.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    if (!robust::prepareBulkDir(false)) {
        fprintf(stderr, "cannot prepare %s\n", robust::kBulkDir);
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 100000)
        return 0;
    static const robust::BulkMode modes[] = {robust::BulkMode::Files, robust::BulkMode::Stdin,
                                             robust::BulkMode::Readers};
    robust::BulkRun run;
    if (!run.run(std::string(reinterpret_cast<const char *>(data + 1), size - 1),
                 modes[data[0] % 3]) &&
        run.failure != "set-up failed") {
        fprintf(stderr, "bulk-load robustness: %s\n", run.failure.c_str());
        abort();
    }
    return 0;
}
