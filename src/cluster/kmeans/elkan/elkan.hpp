// Elkan's k-means and its simplified form: every point keeps one row of k
// distance bounds (an upper bound at its own label, a lower bound for every
// other centre), moved by the centre moves after each update; a distance is
// computed only where the bounds no longer decide. Elkan also prunes with
// half the centre-to-centre distances; the simplified form keeps no centre
// geometry at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/kmeans/bounds/centre_table.hpp"
#include "cluster/kmeans/bounds/point_state.hpp"
#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/chunks.hpp"
#include "core/data.hpp"

namespace vorq {

// Initial pass of both forms over the chunk of points starting at `begin`:
// the chunk's bound rows (k values per point) are written straight by the
// squared-distance table kernel, a block of rows at a time, then replaced by
// their square roots, as lower bounds (as_lower_bound) except at the label;
// the label is the first minimum, and a point none of whose distances is
// below +inf (NaN or overflowing data) gets label 0.
// `rows` are the contiguous data rows.
template <class T>
OpeningSums<T> elkan_initial_chunk(std::size_t k, const Matrix<T>& centres, const ContiguousMatrix<T>& rows,
                                   std::size_t begin, std::span<std::uint64_t> labels, std::span<T> bounds);

// What a reassignment pass reads, the same for every chunk. `table` is null
// for the simplified form; for Elkan it holds the half centre-to-centre
// distances and the half-separations of the current centres.
template <class T>
struct ElkanStepInput {
    const MatrixView<T>& data;  // any strides
    const Matrix<T>& centres;   // after the update
    const std::vector<T>& moves;
    const CentreTable<T>* table;
};

// One chunk of points starting at `begin`: move the bounds, try to keep the
// label from them, otherwise visit the other centres in index order with the
// pruning tests; rewrites the chunk's bound rows and the labels of moved
// points.
template <class T>
ChunkDeltas<T> elkan_reassign_chunk(const ElkanStepInput<T>& in, std::size_t begin,
                                    std::span<std::uint64_t> labels, std::span<T> bounds);
template <class T>
ChunkDeltas<T> simp_elkan_reassign_chunk(const ElkanStepInput<T>& in, std::size_t begin,
                                         std::span<std::uint64_t> labels, std::span<T> bounds);

template <class T>
Result<KMeansResult<T>> elkan_kmeans(KMeansWorkerInput<T>& input);
template <class T>
Result<KMeansResult<T>> simp_elkan_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
