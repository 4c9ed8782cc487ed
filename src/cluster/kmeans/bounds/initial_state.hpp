// The opening pass of the bodies that keep one upper and one lower bound per
// point (Hamerly, simplified Hamerly, Shallot, Exponion): seed the centres,
// give every point its nearest and second-nearest centre with the two
// distances as bounds, and sum the points of every centre.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/kmeans/bounds/point_state.hpp"
#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "core/chunks.hpp"
#include "core/data.hpp"
#include "core/interrupt.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// Rows of distances computed at once in a full assignment: enough to keep
// the table kernel busy, few enough that the block stays in cache.
inline std::size_t distance_block_rows(std::size_t k) {
    return std::clamp<std::size_t>(std::size_t{32768} / std::max<std::size_t>(k, 1), 1, 256);
}

// The full assignments of the bound-keeping bodies measure every point of a
// chunk (`count` rows of `rows` from point `begin`) against every centre with
// the table kernel, a block of rows at a time, so every value is the one a
// full k x n table would hold without holding it. table(start, cnt) is where
// the cnt x k distances of chunk points start.. go; point(p, v, x) then sees
// chunk point p's k squared distances v (writable) and its row x.
template <class T, class Table, class Point>
void for_each_distance_row(const Matrix<T>& centres, const ContiguousMatrix<T>& rows, std::size_t begin,
                           std::size_t count, Table&& table, Point&& point) {
    const std::size_t k = centres.n_rows, d = rows.n_cols();
    const std::size_t block = distance_block_rows(k);
    for (std::size_t start = 0; start < count; start += block) {
        throw_if_interrupted();
        const std::size_t cnt = std::min(block, count - start);
        const T* first_row = rows.data() + (begin + start) * d;
        const std::span<T> out = table(start, cnt);
        sq_distance_table(MatrixView<T>::row_major(first_row, cnt, d), centres.view(), d, out);
        for (std::size_t r = 0; r < cnt; ++r) point(start + r, out.data() + r * k, first_row + r * d);
    }
}

// The per-point state the opening pass leaves beside the running totals.
template <class T>
struct TwoNearestBounds {
    std::vector<BoundPair<T>> bounds;   // n: (distance to nearest, distance to second)
    std::vector<std::uint64_t> second;  // n: second-nearest centre (empty when not kept)
};

// After a ++ seeding that left squared distances in the bounds: takes their
// roots and sums the rows of the chunk's points per centre. The chunk starts
// at point `begin`.
template <class T>
OpeningSums<T> two_nearest_accumulate_chunk(std::size_t k, const MatrixView<T>& data, std::size_t begin,
                                            std::span<const std::uint64_t> labels,
                                            std::span<BoundPair<T>> bounds);

// Full assignment of the chunk's points from their squared distances to all
// centres (for_each_distance_row). Nearest:
// first minimum; second: the next smallest (first found). A point none of
// whose distances is below +inf (NaN data, or squared distances that overflow)
// gets label 0 and bounds (+inf, kOverflowedDistance): a lower bound is never
// +inf (as_lower_bound). `second` may be empty (not kept).
template <class T>
OpeningSums<T> two_nearest_assign_chunk(std::size_t k, const Matrix<T>& centres, const ContiguousMatrix<T>& rows,
                                        std::size_t begin, std::span<std::uint64_t> labels,
                                        std::span<std::uint64_t> second, std::span<BoundPair<T>> bounds);

// The whole opening pass into `s` (zero-filled, k centres). k-means++ and
// k-geometric++ keep the two nearest centres while seeding; the other
// initialisations assign from distances. Without `keep_second` the
// second-nearest indices are dropped at the end.
template <class T>
TwoNearestBounds<T> two_nearest_start(KMeansInit<T>& init, const MatrixView<T>& data, KMeansState<T>& s,
                                      bool keep_second);

}  // namespace vorq
