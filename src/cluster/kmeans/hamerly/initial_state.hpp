// The first phase of the Hamerly-family bodies: seed the centres, give every
// point its nearest and second-nearest centre with the two distances as
// bounds, and sum the points of every centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/kmeans/hamerly/point_state.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "core/chunks.hpp"
#include "core/data.hpp"

namespace vorq {

template <class T>
struct HamerlyState {
    Matrix<T> centres;                   // k x d
    std::vector<std::uint64_t> labels;   // n: nearest centre
    std::vector<std::uint64_t> second;   // n: second-nearest centre (empty when not kept)
    std::vector<BoundPair<T>> bounds;    // n: (distance to nearest, distance to second)
    std::vector<std::uint64_t> counts;   // k
    std::vector<T> sums;                 // k x d
};

// After a ++ seeding that left squared distances in the bounds: takes their
// roots and sums the rows of the chunk's points per centre. The chunk starts
// at point `begin`.
template <class T>
ChunkSums<T> hamerly_accumulate_init_chunk(std::size_t k, const MatrixView<T>& data, std::size_t begin,
                                          std::span<const std::uint64_t> labels,
                                          std::span<BoundPair<T>> bounds);

// Full assignment of the chunk's points from their squared distances to all
// centres, computed a few rows at a time with the table kernel (so every value
// is the one a full k x n table would hold, without holding it). Nearest:
// first minimum; second: the next smallest (first found). A point none of
// whose distances is below +inf (NaN data, or squared distances that overflow)
// gets label 0 and bounds (+inf, +inf). `second` may be empty (not kept).
template <class T>
ChunkSums<T> hamerly_assign_chunk(std::size_t k, const Matrix<T>& centres, const ContiguousMatrix<T>& rows,
                                 std::size_t begin, std::span<std::uint64_t> labels,
                                 std::span<std::uint64_t> second, std::span<BoundPair<T>> bounds);

// The whole first phase. k-means++ and k-geometric++ keep the two nearest
// centres while seeding; the other initialisations assign from distances.
// Without `keep_second` the second-nearest indices are dropped at the end.
template <class T>
HamerlyState<T> hamerly_initial_state(KMeansInit<T>& init, const MatrixView<T>& data, std::size_t k,
                                      bool keep_second = true);

}  // namespace vorq
