// Passes over every value of a matrix in row-major order, cut into blocks of
// that flat order. A block holds the same values whatever the shape, the
// strides or the pool size, so what a pass finds or computes per block
// depends on the values alone.
#pragma once

#include <cstddef>

#include "core/data.hpp"

namespace vorq {

// Values per block: small enough that a stop request is seen within
// microseconds, large enough that scheduling costs nothing next to the reads.
inline constexpr std::size_t kFlatBlock = std::size_t{1} << 15;

inline std::size_t flat_block_count(std::size_t total) {
    return (total + kFlatBlock - 1) / kFlatBlock;
}

// visit(f, value) for the flat positions f in [begin, end) of `v`, in order,
// until it returns false. A row-major view is read as one run; any other
// layout through its strides.
template <class T, class Visit>
void visit_flat(const MatrixView<T>& v, std::size_t begin, std::size_t end, Visit&& visit) {
    if (v.is_row_major()) {
        const T* p = v.ptr;
        for (std::size_t f = begin; f < end; ++f)
            if (!visit(f, p[f])) return;
        return;
    }
    const std::size_t d = v.n_cols;
    std::size_t i = begin / d, j = begin % d;
    for (std::size_t f = begin; f < end; ++f) {
        if (!visit(f, v.at(i, j))) return;
        if (++j == d) {
            j = 0;
            ++i;
        }
    }
}

}  // namespace vorq
