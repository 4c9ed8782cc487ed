// Shallot k-means: Hamerly's bounds plus, per point, the centre that was
// second nearest at its last search; a point whose bounds fail is searched
// only among the centres near the nearer of its two remembered centres,
// walking that centre's neighbour list up to a shrinking limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cluster/kmeans/bounds/one_bound.hpp"

namespace vorq {

template <class T>
using ShallotStepInput = NeighbourStepInput<T>;

// One chunk of points starting at point `begin`; the three slices are the
// chunk's labels, bounds and remembered second-nearest centres.
template <class T>
ChunkDeltas<T> shallot_step_chunk(const ShallotStepInput<T>& in, std::size_t begin,
                                  std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds,
                                  std::span<std::uint64_t> second);

template <class T>
Result<KMeansResult<T>> shallot_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
