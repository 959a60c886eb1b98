// Counts the bytes a test program holds through operator new, and the peak of
// that count, so that a test can bound the memory an operation takes on its
// way. Replaces the global allocation functions: include this header in
// exactly one source file of a test program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quarrow::testing {

class AllocationMeter {
public:
    static void held(std::size_t bytes) noexcept {
        const std::size_t now = current().fetch_add(bytes, std::memory_order_relaxed) + bytes;
        std::size_t top = peak().load(std::memory_order_relaxed);
        while (now > top && !peak().compare_exchange_weak(top, now, std::memory_order_relaxed)) {
        }
    }
    static void released(std::size_t bytes) noexcept {
        current().fetch_sub(bytes, std::memory_order_relaxed);
    }

    // The bytes held above those held when the scope began, at their peak.
    class PeakScope {
    public:
        PeakScope() : base_(current().load()) { peak().store(base_); }
        std::size_t peak_above_start() const { return peak().load() - base_; }

    private:
        std::size_t base_;
    };

private:
    static std::atomic<std::size_t>& current() {
        static std::atomic<std::size_t> bytes{0};
        return bytes;
    }
    static std::atomic<std::size_t>& peak() {
        static std::atomic<std::size_t> bytes{0};
        return bytes;
    }
};

namespace detail {
inline void* metered_alloc(std::size_t n, std::size_t align = 0) {
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n ? n : 1);
    if (p) AllocationMeter::held(malloc_usable_size(p));
    return p;
}
// Not inlined: inlined into a delete-expression, g++ 12 takes the free() for
// a mismatch with the operator new that made the pointer.
[[gnu::noinline]] inline void metered_free(void* p) noexcept {
    if (!p) return;
    AllocationMeter::released(malloc_usable_size(p));
    std::free(p);
}
}  // namespace detail

}  // namespace quarrow::testing

void* operator new(std::size_t n) {
    if (void* p = quarrow::testing::detail::metered_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return quarrow::testing::detail::metered_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return quarrow::testing::detail::metered_alloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = quarrow::testing::detail::metered_alloc(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { quarrow::testing::detail::metered_free(p); }
void operator delete[](void* p) noexcept { quarrow::testing::detail::metered_free(p); }
void operator delete(void* p, std::size_t) noexcept { quarrow::testing::detail::metered_free(p); }
void operator delete[](void* p, std::size_t) noexcept { quarrow::testing::detail::metered_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { quarrow::testing::detail::metered_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { quarrow::testing::detail::metered_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    quarrow::testing::detail::metered_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    quarrow::testing::detail::metered_free(p);
}
