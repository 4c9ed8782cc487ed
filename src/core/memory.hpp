// Large working buffers: asks the kernel to back them with huge pages, which
// matters for algorithms that stride through a matrix of gigabytes (one TLB
// miss per access otherwise). NumPy does the same for its large arrays.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/blocks.hpp"
#include "core/interrupt.hpp"

namespace vorq {

// A buffer that could not be allocated, with a text that says which and its
// size. Still a std::bad_alloc, so code that handles one handles this; the
// call raises MemoryError with the text.
struct NamedAllocationError : std::bad_alloc {
    std::string text;
    explicit NamedAllocationError(std::string t) : text(std::move(t)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

// Runs `allocate`; an allocation it cannot make (bad_alloc, or a size past
// what a container can hold) becomes a NamedAllocationError whose text is
// "cannot allocate " followed by `describe()`. A failure named further in
// passes unchanged.
template <class Allocate, class Describe>
decltype(auto) naming_allocation(Allocate&& allocate, Describe&& describe) {
    try {
        return allocate();
    } catch (const NamedAllocationError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw NamedAllocationError("cannot allocate " + describe());
    } catch (const std::length_error&) {
        throw NamedAllocationError("cannot allocate " + describe());
    }
}

// The name of an element type in the texts: "float32", "float64".
template <class T>
constexpr const char* element_type_name() {
    return sizeof(T) == 4 ? "float32" : "float64";
}

// Advises huge pages for the whole 2 MiB pages inside [p, p + bytes); a
// no-op where the platform has no such advice. Must precede the first touch.
void advise_huge_pages(void* p, std::size_t bytes);

// Room for `count` values in `v`, advised for huge pages before its first
// touch: fewer first touches, and a release after a call's last stop test
// that does not walk every small page.
template <class T, class A>
void reserve_huge_pages(std::vector<T, A>& v, std::size_t count) {
    v.reserve(count);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// The bytes a fill writes between two stop tests: one huge page, under a
// millisecond of first touches, and a few milliseconds where the kernel has
// no huge page to give and a busy machine faults in small ones.
inline constexpr std::size_t kBytesPerPoll = std::size_t{2} << 20;
// The bytes a copy moves between two stop tests: copies this long stream
// past the cache, a few milliseconds a block; shorter ones go through it.
inline constexpr std::size_t kCopyBytesPerPoll = std::size_t{8} << 20;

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
    reserve_huge_pages(v, count);
    v.resize(count);
    return v;
}

// large_uninit_vector with its pages placed (one write to each, the values
// still unset) in blocks with `poll` (which may throw to stop) before each:
// for buffers whose first writes scatter over the whole range, such as the
// buckets of a radix sort, where a few thousand writes would otherwise fault
// in every page at once, a millisecond each few MiB, between two polls.
template <class T>
UninitVector<T> large_uninit_vector_polled(std::size_t count, void (*poll)()) {
    constexpr std::size_t kBlock = kBytesPerPoll / sizeof(T);
    constexpr std::size_t kPage = std::max<std::size_t>(1, 4096 / sizeof(T));
    UninitVector<T> v = large_uninit_vector<T>(count);
    T* p = v.data();
    for_polled_blocks(count, kBlock, count > kBlock ? poll : nullptr, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; i += kPage) p[i] = T{};
    });
    return v;
}

// The polled buffers below are advised for huge pages too: besides fewer
// first touches, their release at the end of a call (after its last stop
// test) is then a few page-table entries instead of a walk over every 4 KiB
// page, a tenth of a second a gigabyte.

// `count` zeros, written in blocks with `poll` (which may throw to stop)
// before each (none for a single block, written within milliseconds): zeroing hundreds of millions of numbers is a second of page
// faults, longer than a stop may wait, so a result vector that its fill
// writes in parallel afterwards is zeroed where a stop can still end it.
template <class T>
std::vector<T> zeroed_vector_polled(std::size_t count, void (*poll)()) {
    constexpr std::size_t kBlock = kBytesPerPoll / sizeof(T);
    std::vector<T> v;
    reserve_huge_pages(v, count);
    for_polled_blocks(count, kBlock, count > kBlock ? poll : nullptr, [&](std::size_t, std::size_t end) { v.resize(end); });
    return v;
}

// `count` copies of `value`, written in blocks with `poll` (which may throw
// to stop) before each: the constant fills (+inf bounds, flags) of per-point
// buffers, one block-wide fill each rather than an append per value.
template <class T>
std::vector<T> filled_vector_polled(std::size_t count, const T& value, void (*poll)()) {
    constexpr std::size_t kBlock = kBytesPerPoll / sizeof(T);
    std::vector<T> v;
    reserve_huge_pages(v, count);
    for_polled_blocks(count, kBlock, count > kBlock ? poll : nullptr, [&](std::size_t, std::size_t end) { v.resize(end, value); });
    return v;
}

namespace detail {
// value(i) for the indices i it walks: a random-access range a vector
// inserts at once, its end updated once a block and each value written
// through a plain pointer, where appends one by one would store the end at
// every value, several times the cost of a cheap value.
template <class Value>
struct ValuesAt {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_cvref_t<std::invoke_result_t<Value&, std::size_t>>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    Value* value;
    std::size_t i;
    value_type operator*() const { return (*value)(i); }
    ValuesAt& operator++() { ++i; return *this; }
    ValuesAt operator++(int) { ValuesAt old = *this; ++i; return old; }
    ValuesAt& operator--() { --i; return *this; }
    ValuesAt& operator+=(difference_type d) { i += d; return *this; }
    ValuesAt operator+(difference_type d) const { return {value, i + d}; }
    difference_type operator-(const ValuesAt& o) const { return static_cast<difference_type>(i - o.i); }
    bool operator==(const ValuesAt& o) const { return i == o.i; }
    auto operator<=>(const ValuesAt& o) const { return i <=> o.i; }
};
}  // namespace detail

// The `count` values value(0), value(1), ..., each written once (no zeros
// first), appended in blocks with `poll` (which may throw to stop) before
// each: a sequential pass that makes a result of hundreds of millions of
// values after a call's last polled loop. A value may cost tens of
// nanoseconds (an exp2, a division), so a block is 65,536 of them, a
// millisecond or two, not the fills' kBytesPerPoll.
template <class T, class Value>
std::vector<T> vector_polled(std::size_t count, void (*poll)(), Value&& value) {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    std::vector<T> v;
    reserve_huge_pages(v, count);
    for_polled_blocks(count, kBlock, count > kBlock ? poll : nullptr, [&](std::size_t begin, std::size_t end) {
        using At = detail::ValuesAt<std::remove_reference_t<Value>>;
        v.insert(v.end(), At{&value, begin}, At{&value, end});
    });
    return v;
}

// Frees every element of tables of per-point buffers (neighbour lists,
// searchers, heaps), testing for a stop before each block of `per_poll`
// points, then the tables: such buffers outlive a call's last polled phase,
// and freeing millions of them, scattered over the heap, one after another
// is tens of milliseconds a million points. A block of one point suits
// elements whose buffers grow with the data.
template <class... Tables>
void release_elements_polled(std::size_t per_poll, Tables&... tables) {
    const std::size_t n = std::max({std::size_t{0}, tables.size()...});
    for_polled_blocks(n, per_poll, n > per_poll ? &throw_if_interrupted : nullptr, [&](std::size_t begin, std::size_t end) {
        // A fresh element moved in: `= {}` would pick a vector's list
        // assignment, which clears it and keeps its buffer until the end.
        for (std::size_t p = begin; p < end; ++p)
            ((p < tables.size() ? void(tables[p] = std::remove_cvref_t<decltype(tables[p])>{}) : void()), ...);
    });
    (std::remove_reference_t<Tables>{}.swap(tables), ...);
}

}  // namespace vorq
