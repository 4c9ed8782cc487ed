// Borrowed one-dimensional input of the evaluation measures.
#pragma once

#include <cstddef>

namespace vorq::evaluation {

// A borrowed one-dimensional sequence; the stride is in elements and may be
// negative.
template <class T>
struct StridedValues {
    const T* ptr = nullptr;
    std::size_t n = 0;
    std::ptrdiff_t stride = 1;

    std::size_t size() const { return n; }
    T operator[](std::size_t i) const { return ptr[static_cast<std::ptrdiff_t>(i) * stride]; }
};

}  // namespace vorq::evaluation
