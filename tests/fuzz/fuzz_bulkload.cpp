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

// A length word may claim up to two gigabytes, and the parser makes room for the whole
// message before the rest has arrived. Under the sanitizer each such allocation writes its
// shadow memory, an eighth of its size, which slowed the runs to a few dozen inputs a second;
// allocations above 64 MiB therefore fail here, as they would for a client short of memory,
// and the parser's answer to that (lost synchronization) is exercised instead of the wait.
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
