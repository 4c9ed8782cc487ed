// Large working buffers: asks the kernel to back them with huge pages, which
// matters for algorithms that stride through a matrix of gigabytes (one TLB
// miss per access otherwise). NumPy does the same for its large arrays.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorq {

// Advises huge pages for the whole 2 MiB pages inside [p, p + bytes); a
// no-op where the platform has no such advice. Must precede the first touch.
void advise_huge_pages(void* p, std::size_t bytes);

// An allocator whose element construction without arguments default-
// initialises: numbers are left as the memory holds them instead of zeroed.
// For buffers that a fill overwrites in full, where a zeroing pass would be a
// second walk over gigabytes on one thread.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A vector whose resize leaves new numbers unset (see DefaultInitAllocator).
template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

// `count` elements with unset values in a buffer advised for huge pages: the
// caller writes every element before reading it, and the first touch (the
// fill, on whichever threads run it) places the pages.
template <class T>
UninitVector<T> large_uninit_vector(std::size_t count) {
    UninitVector<T> v;
    v.reserve(count);
    advise_huge_pages(v.data(), count * sizeof(T));
    v.resize(count);
    return v;
}

}  // namespace vorq
