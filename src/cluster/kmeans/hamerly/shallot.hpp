// Shallot k-means: Hamerly's bounds plus, per point, the centre that was
// second nearest at its last search; a point whose bounds fail is searched
// only among the centres near the nearer of its two remembered centres,
// walking that centre's neighbour list up to a shrinking limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cluster/kmeans/hamerly/centre_table.hpp"
#include "cluster/kmeans/hamerly/point_state.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/data.hpp"

namespace vorq {

template <class T>
struct ShallotStepInput {
    const MatrixView<T>& data;      // any strides
    const Matrix<T>& centres;       // after the update
    const CentreMoves<T>& moves;
    const CentreTable<T>& table;    // rebuilt and sorted for these centres
};

// One chunk of points starting at point `begin`; the three slices are the
// chunk's labels, bounds and remembered second-nearest centres.
template <class T>
ChunkDeltas<T> shallot_step_chunk(const ShallotStepInput<T>& in, std::size_t begin,
                                  std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds,
                                  std::span<std::uint64_t> second);

template <class T>
Result<KMeansResult<T>> shallot_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
