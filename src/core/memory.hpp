// Large working buffers: asks the kernel to back them with huge pages, which
// matters for algorithms that stride through a matrix of gigabytes (one TLB
// miss per access otherwise). NumPy does the same for its large arrays.
#pragma once

#include <cstddef>
#include <vector>

namespace vorq {

// Advises huge pages for the whole 2 MiB pages inside [p, p + bytes); a
// no-op where the platform has no such advice. Must precede the first touch.
void advise_huge_pages(void* p, std::size_t bytes);

// A vector of `count` value-initialised elements whose buffer was advised
// before it was touched.
template <class T>
std::vector<T> large_vector(std::size_t count) {
    std::vector<T> v;
    v.reserve(count);
    advise_huge_pages(v.data(), count * sizeof(T));
    v.resize(count);
    return v;
}

}  // namespace vorq
