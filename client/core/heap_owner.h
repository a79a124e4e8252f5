// HeapOwner: sole owner of one heap object of the C side of the library (a malloc'd text, a
// result with its chain), released by the function the object's kind is released with.
// There is no conversion to the raw pointer: get() lends it, release() hands it over and
// reset() replaces it, so that free(conn->field) does not compile and cannot free twice.
#pragma once

#include <cstddef>
#include <cstdlib>

template <typename T, void (*Release)(T *)>
class HeapOwner {
  public:
    HeapOwner() noexcept = default;
    explicit HeapOwner(T *object) noexcept : object_(object) {}
    HeapOwner(const HeapOwner &) = delete;
    HeapOwner &operator=(const HeapOwner &) = delete;
    HeapOwner(HeapOwner &&other) noexcept : object_(other.release()) {}
    HeapOwner &operator=(HeapOwner &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~HeapOwner() { reset(); }

    T *get() const noexcept { return object_; }
    T *operator->() const noexcept { return object_; }

    // Takes object over and releases the one held before (unless it is the same one).
    void reset(T *object = nullptr) noexcept {
        T *previous = object_;
        object_ = object;
        if (previous != nullptr && previous != object) Release(previous);
    }

    // Hands the object over to the caller, who then releases it.
    [[nodiscard]] T *release() noexcept {
        T *object = object_;
        object_ = nullptr;
        return object;
    }

    friend bool operator==(const HeapOwner &owner, std::nullptr_t) noexcept {
        return owner.object_ == nullptr;
    }

  private:
    T *object_ = nullptr;
};

inline void pqFreeText(char *text) { free(text); }

// A heap text freed with free().
using OwnedText = HeapOwner<char, pqFreeText>;
