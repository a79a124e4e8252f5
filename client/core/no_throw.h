// The library is called from C and is called back by C libraries (the TLS library among
// them), so no C++ exception may leave it. The few routines that use the standard library
// inside (and so may meet std::bad_alloc) run that part through pqNoThrow, which turns any
// exception into the routine's documented failure value.
#pragma once

#include <utility>

template <typename Result, typename Body>
Result pqNoThrow(Result failure, Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}
