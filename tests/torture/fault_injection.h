// Allocation-failure injection for the torture tests: once armed, the n-th allocation made
// on the arming thread fails (malloc, calloc, realloc, strdup and strndup return null,
// operator new throws std::bad_alloc, its nothrow form returns null). The allocation calls
// of the library's objects are redirected here at link time with --wrap; in a test program
// operator new is replaced as well, so that allocations inside the C++ runtime count too.
#pragma once

#include <cstdint>

// Visible from a shared object too, so that a Python test can reach them with ctypes.
#define ZEMBRA_FAULT_API __attribute__((visibility("default")))

extern "C" {
// Fails the n-th allocation from now (1 is the next one), once; 0 only counts.
ZEMBRA_FAULT_API void zembra_fault_arm(uint64_t n);
// The same; with persistent set, every allocation after the n-th fails as well (memory that
// stays short, so that the error paths themselves run out).
ZEMBRA_FAULT_API void zembra_fault_arm_from(uint64_t n, int persistent);
// The same, but only the throwing forms of operator new count and fail (each failure is a
// std::bad_alloc); every other allocation succeeds uncounted.
ZEMBRA_FAULT_API void zembra_fault_arm_throwing_new(uint64_t n, int persistent);
// Stops counting and failing; returns the number of allocations counted since arming.
ZEMBRA_FAULT_API uint64_t zembra_fault_disarm(void);
// Whether the armed failure has happened.
ZEMBRA_FAULT_API int zembra_fault_fired(void);
// 1 when OpenSSL's allocations are counted as well (test programs).
ZEMBRA_FAULT_API int zembra_fault_counts_tls(void);
// While suspended (1), allocations neither count nor fail; 0 resumes.
ZEMBRA_FAULT_API void zembra_fault_suspend(int suspended);
}
