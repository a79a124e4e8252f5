// Linked into the harnesses that parse server streams, with the linker wrapping malloc,
// realloc and calloc: a request above 1 MiB fails, as it would for a client short of memory.
//
// A length word may claim up to two gigabytes, and the parser makes room for the whole
// message once its header has arrived. Under the sanitizer every such block is mapped, has
// its shadow written and is held in quarantine after it is freed, which cost more than half
// of each run. No input is longer than 100 000 bytes, so no message above 1 MiB can complete;
// failing its room at once takes the parser's answer to a failed enlargement instead of the
// wait for bytes that never come, and both stay covered by the lengths in between.
#include <cstddef>

namespace {
constexpr size_t kLargestAllocation = size_t{1} << 20;
}

extern "C" {
void *__real_malloc(size_t size);
void *__real_realloc(void *block, size_t size);
void *__real_calloc(size_t count, size_t size);

void *__wrap_malloc(size_t size)
{
    return size > kLargestAllocation ? nullptr : __real_malloc(size);
}

void *__wrap_realloc(void *block, size_t size)
{
    return size > kLargestAllocation ? nullptr : __real_realloc(block, size);
}

void *__wrap_calloc(size_t count, size_t size)
{
    if (size != 0 && count > kLargestAllocation / size)
        return nullptr;
    return __real_calloc(count, size);
}
}
