// libFuzzer harness for everything the server sends, fed straight into the connection's input.
// The first two bytes choose the set-up: with the top three bits of the first byte all set,
// the stream answers the start-up packet and drives the authentication state machine
// (protocol version and whether a password is known from the second byte; the client's
// answers go out over a socket pair); with them 110, it answers a function call (integer
// result or bytes from the second byte); otherwise they choose the protocol version, the
// command kind, the buffering mode and how the stream is cut, and the stream is the answer to
// a command, parsed with no socket at all and driven to its end the way the command layer
// does, with every result read back.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/connect/auth_driver.h"
#include "client/protocol/parser_driver.h"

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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    if ((data[0] >> 5) == 7) {
        robust::AuthRun run;
        std::string stream(reinterpret_cast<const char *>(data + 2), size - 2);
        if (!run.run(stream, 0x30000 + data[1] % 7, (data[1] & 8) != 0) &&
            run.failure != "set-up failed") {
            fprintf(stderr, "authentication robustness: %s\n", run.failure.c_str());
            abort();
        }
        return 0;
    }
    if ((data[0] >> 5) == 6) {
        robust::FunctionRun run;
        std::string answer(reinterpret_cast<const char *>(data + 2), size - 2);
        if (!run.run(answer, (data[1] & 1) != 0, 0x30000 + data[1] % 7) &&
            run.failure != "set-up failed") {
            fprintf(stderr, "function-call robustness: %s\n", run.failure.c_str());
            abort();
        }
        return 0;
    }
    robust::ParserSetup setup;
    size_t used = robust::setupFromBytes(data, size, &setup);
    // In a bulk load that buffers by bytes an error leaves the current rows' result to the
    // bulk-load driver, which owns it; with no driver here it would show as a leak.
    if (setup.queryKind == KIND_BULK_LOAD && setup.mode == robust::ParserSetup::ByteLimit)
        setup.mode = robust::ParserSetup::RowLimit;
    robust::ParserRun run(setup);
    run.keepLog = getenv("FUZZ_LOG") != nullptr;
    bool sound = run.run(std::string(reinterpret_cast<const char *>(data + used), size - used));
    if (run.keepLog)
        fprintf(stderr, "protocol %x kind %d mode %s\n%s", setup.protocolVersion, setup.queryKind,
                robust::modeName(setup.mode), run.log.substr(0, 4000).c_str());
    if (!sound && run.failure != "set-up failed") {
        fprintf(stderr, "parser robustness: %s\n", run.failure.c_str());
        abort();
    }
    return 0;
}
