// The reference point: the one point rows are moved to before sums or
// products whose terms would otherwise grow with the data's offset from the
// origin, where the answer depends on differences only. The float32 k-means
// bodies' sums, lloyd_blas's products and the NN-chains' centres all take
// it from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/data.hpp"

namespace vorq {

// What a column about the origin takes.
enum class AboutOrigin : std::uint8_t {
    // Sums of rows and centres: a column whose inner spread reaches 0, or
    // whose point lies within twice that spread of 0 (within its rows'
    // range where the spread is 0), keeps 0: its ordinary values are no
    // larger than a few spreads already, and rows about the origin keep
    // their bits. So does a column whose rows less the point could pass the
    // largest number. Any other column's point lies on 2^-3 of its grid
    // (below).
    keep,
    // Products |x|^2 - 2 x.c + |c|^2: every column takes its point, on its
    // grid, 0 where it rounds to 0.
    mean,
};

// A reference point m, one value per column, and the rows it is not a mean
// of.
//
// Each column's m is the mean of its rows within 64 inner spreads
// (inner_ends, over at most 64 rows spread evenly through the data) beyond
// either end of that spread, rounded to a multiple of the power of two at
// or below their range, or below four inner spreads where their range is
// wider. A row past that reach (a fill value among rows at an offset) is
// left out of the mean and its range, and one within it can coarsen the
// grid to four spreads at most. Far rows in every group of the spread's
// sample (a block of fill rows fills a run of it, and may be most of it) do
// not move the spread either: where more than half of the sample's distinct
// values lie within a stretch with a gap past 64 times its range on either
// side, and the spread does not, the spread is that of the sample's values
// in it. So m lies among the ordinary rows whatever the number and places
// of the fill rows, rows on a grid (integers, ties) stay on it and keep
// their exact ties, and
// a row less m is exact wherever the offset is larger than the spread
// (operands within a factor of 2 of each other subtract exactly); the
// rounding moves m by at most half the grid. On ordinary data the range is
// below four spreads and sets the grid. Where the spread is 0 or its ends
// cross (values at two alternating levels), every row is kept and the grid
// is that of the range.
//
// One pass over the data (none for sums where every column's inner spread
// reaches 0), and one more over a column with rows past its reach, counted
// as work for Ctrl-C; the sample's values of each column are counted into
// 64 parts of their range, and sorted only where those counts leave room
// for such a stretch. Means are formed from the rows less the middle of the
// spread, so a float32 mean's error does not grow with n times the offset.
template <class T>
struct ReferencePoint {
    std::vector<T> m;
    // The rows outside some column's reach (ascending, each once).
    std::vector<std::size_t> far_rows;
    bool moved = false;  // some coordinate of m is not 0
    // (moved) The largest magnitude of a row less m as rows_less forms it,
    // from each column's least and greatest row (the rounding of v - m
    // never reverses an order); NaN rows leave it undecided.
    T largest = T(0);
    // (move_to_reference_point) every row less m is exact.
    bool exact = true;
};

template <class T>
ReferencePoint<T> reference_point(const MatrixView<T>& x, AboutOrigin about);

// The n >= 1 rows of d values in `rows` (row-major) moved in place to their
// reference point for sums (AboutOrigin::keep), for the NN-chains'
// centres: the weighted mean of two centres at the data's offset rounds in
// units of eps * offset, while the merge costs of many pairs lie closer than
// that; less m, it rounds in units of eps * spread, and an offset on m's
// grid (a round number beside the spread) is removed exactly, where the
// centres are those of the rows at 0 bit for bit. A column where a far row
// less m would round keeps 0: the incremental NN-chain's search allows for
// the moves' rounding at the rows' largest magnitude, which a far row would
// make cover every distance. `exact` says whether every move is exact.
template <class T>
ReferencePoint<T> move_to_reference_point(std::vector<T>& rows, std::size_t n, std::size_t d);

// The rows less the point m (a reference point's), row-major: the copy a
// float32 body runs on far from the origin.
template <class T>
Matrix<T> rows_less(const MatrixView<T>& data, const std::vector<T>& m);

}  // namespace vorq
