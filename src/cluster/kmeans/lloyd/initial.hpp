// The opening pass of the Lloyd, MacQueen and Hartigan-Wong bodies: seed the
// centres, give every point its nearest initial centre, and total the counts,
// coordinate sums and cost per centre. The centres are left as seeded.
#pragma once

#include <cstdint>
#include <span>

#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "core/data.hpp"

namespace vorq {

// `centres` (k x d), `labels` (n), `counts` (k) and `sums` (k x d, in
// row_sum_t<T>) come zero-filled; k = centres.n_rows >= 1. Returns the summed squared distances.
//
// The ++ seedings already know each point's nearest centre and its distance,
// so only the totals are formed. Every other initialisation searches the
// nearest centre in squared distances computed by the points-by-centres table
// kernel (one fused chain per entry for d >= 4), a few rows at a time inside
// each chunk, so no n x k table is ever held. Ties go to the lowest centre
// index; a NaN distance is never chosen, and a row of NaN distances keeps
// centre 0. Chunks are those of parallel_chunk_map and are added in chunk
// order, so the totals depend only on the data and the pool size.
template <class T>
T lloyd_initial_assignment(KMeansInit<T>& init, const MatrixView<T>& data, Matrix<T>& centres,
                           std::span<std::uint64_t> labels, std::span<std::uint64_t> counts,
                           Matrix<row_sum_t<T>>& sums);

// The same into the zero-filled running state of a body.
template <class T>
T lloyd_initial_assignment(KMeansInit<T>& init, const MatrixView<T>& data, KMeansState<T>& s) {
    return lloyd_initial_assignment(init, data, s.centres, std::span<std::uint64_t>(s.labels),
                                    std::span<std::uint64_t>(s.counts), s.sums);
}

}  // namespace vorq
