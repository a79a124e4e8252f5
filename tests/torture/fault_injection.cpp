// Allocation-failure injection (see fault_injection.h). The wrapped calls forward to the real
// ones (the sanitizer's, in the sanitizer build), so every allocation that succeeds is still
// tracked and checked as usual.
#include "torture/fault_injection.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *pointer, size_t size);
char *__real_strdup(const char *text);
char *__real_strndup(const char *text, size_t n);
}

namespace {

std::atomic<bool> armed{false};
bool suspended = false;
pthread_t armingThread;
uint64_t failAt = 0;   // 0: count only
bool failLater = false;  // every allocation after failAt fails too
uint64_t counted = 0;
bool fired = false;
bool onlyThrowingNew = false;  // only operator new's throwing forms count

// True when this allocation is to fail. Only the arming thread counts, so that a helper
// thread of a test (or of a runtime) neither shifts the numbering nor sees a failure.
bool failThisOne(bool throwingNew = false)
{
    if (!armed.load(std::memory_order_acquire) || !pthread_equal(pthread_self(), armingThread) ||
        suspended || (onlyThrowingNew && !throwingNew))
        return false;
    ++counted;
    if (failAt != 0 && (counted == failAt || (failLater && counted > failAt))) {
        fired = true;
        // ZEMBRA_FAULT_BACKTRACE=1 shows where the failing allocation was made.
        const char *show = counted == failAt ? getenv("ZEMBRA_FAULT_BACKTRACE") : nullptr;
        if (show != nullptr && show[0] == '1') {
            suspended = true;
            void *frames[32];
            backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
            suspended = false;
        }
        return true;
    }
    return false;
}

void arm(uint64_t n, bool persistent, bool throwingNewOnly)
{
    armed.store(false, std::memory_order_release);
    armingThread = pthread_self();
    failAt = n;
    failLater = persistent;
    onlyThrowingNew = throwingNewOnly;
    counted = 0;
    fired = false;
    suspended = false;
    armed.store(true, std::memory_order_release);
}

}  // namespace

extern "C" {

void zembra_fault_arm(uint64_t n) { zembra_fault_arm_from(n, 0); }

void zembra_fault_arm_from(uint64_t n, int persistent) { arm(n, persistent != 0, false); }

void zembra_fault_arm_throwing_new(uint64_t n, int persistent) { arm(n, persistent != 0, true); }

uint64_t zembra_fault_disarm(void)
{
    armed.store(false, std::memory_order_release);
    return counted;
}

int zembra_fault_fired(void) { return fired ? 1 : 0; }

void zembra_fault_suspend(int on) { suspended = on != 0; }

void *__wrap_malloc(size_t size) { return failThisOne() ? nullptr : __real_malloc(size); }

void *__wrap_calloc(size_t count, size_t size)
{
    return failThisOne() ? nullptr : __real_calloc(count, size);
}

void *__wrap_realloc(void *pointer, size_t size)
{
    return failThisOne() ? nullptr : __real_realloc(pointer, size);
}

char *__wrap_strdup(const char *text) { return failThisOne() ? nullptr : __real_strdup(text); }

char *__wrap_strndup(const char *text, size_t n)
{
    return failThisOne() ? nullptr : __real_strndup(text, n);
}

}  // extern "C"

// operator new and delete. A test program replaces them for the whole process
// (ZEMBRA_FAULT_REPLACE_NEW), on top of malloc and free so that the sanitizer still pairs
// every allocation with its release. A shared object cannot replace them: there the calls of
// its own objects are redirected with --wrap and forward to the real operator new (unless
// ZEMBRA_FAULT_MALLOC_ONLY leaves operator new alone).
#ifdef ZEMBRA_FAULT_REPLACE_NEW

// OpenSSL allocates through functions of its own choosing; in a test program they are set
// before anything else runs, so that its allocations count and fail too.
#include <openssl/crypto.h>

namespace {

void *cryptoMalloc(size_t size, const char *, int)
{
    return failThisOne() ? nullptr : __real_malloc(size);
}
void *cryptoRealloc(void *pointer, size_t size, const char *, int)
{
    return failThisOne() ? nullptr : __real_realloc(pointer, size);
}
void cryptoFree(void *pointer, const char *, int) { free(pointer); }

const bool cryptoCounted = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;

}  // namespace

int zembra_fault_counts_tls(void) { return cryptoCounted ? 1 : 0; }

void *operator new(size_t size)
{
    void *p = failThisOne(true) ? nullptr : __real_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return failThisOne() ? nullptr : __real_malloc(size == 0 ? 1 : size);
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

#elif !defined(ZEMBRA_FAULT_MALLOC_ONLY)

extern "C" {
void *__real__Znwm(size_t size);
void *__real__Znam(size_t size);
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept;
void *__real__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept;

void *__wrap__Znwm(size_t size)
{
    if (failThisOne(true)) throw std::bad_alloc();
    return __real__Znwm(size);
}
void *__wrap__Znam(size_t size)
{
    if (failThisOne(true)) throw std::bad_alloc();
    return __real__Znam(size);
}
void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept
{
    return failThisOne() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}
void *__wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept
{
    return failThisOne() ? nullptr : __real__ZnamRKSt9nothrow_t(size, tag);
}
}

#endif
