// A point to move rows to before sums or products whose terms would
// otherwise grow with the data's offset from the origin, where the answer
// depends on differences only.
#pragma once

#include <cstddef>
#include <vector>

namespace vorq {

// A reference point m near the mean of n rows of d values (row-major). Each
// coordinate is the column's mean rounded to a multiple of 2^(q - finer),
// 2^q the power of two at or below the column's range: 0 for a column that
// already sits about 0 (which then keeps the bits of the arithmetic about
// the origin), and a value with few bits otherwise, so that rows on a grid
// (integers, ties) stay on it and keep their exact ties, and a row less m is
// exact wherever the offset is larger than the spread (operands within a
// factor of 2 of each other subtract exactly). The rounding moves m by at
// most half the grid, which keeps the rows less m of the order of the
// spread. One pass over the data, counted as work for Ctrl-C.
//
// A column whose range reaches far past its inner range over a sample of
// the rows (inner_range: a fill value among rows at an offset) takes its
// mean and range from the rows within that reach only, in one more pass
// over that column, so that one far row cannot decide where the others are
// measured from; on data without such rows m is the same.
template <class T>
std::vector<T> reference_point(const T* x, std::size_t n, std::size_t d, int finer = 0);

// reference_point, and the rows it left out of some column's reference
// (ascending, each once; none on data without far values).
template <class T>
struct BulkReference {
    std::vector<T> m;
    std::vector<std::size_t> left_out;
};

template <class T>
BulkReference<T> bulk_reference_point(const T* x, std::size_t n, std::size_t d, int finer = 0);

}  // namespace vorq
