// Exponion k-means: one upper and one lower bound per point, as in Hamerly's
// algorithm, but a point whose bounds fail searches only the centres inside a
// ball around its current centre, walking that centre's neighbour list
// (other centres by ascending half distance) until the first one beyond the
// ball.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cluster/kmeans/bounds/one_bound.hpp"

namespace vorq {

template <class T>
using ExponionStepInput = NeighbourStepInput<T>;

// One point (data row g) with centre `a` and its bounds: age the bounds, test,
// tighten, test, then search the ball. Rewrites the bounds in every case and
// returns the point's new centre (`a` when it stays); tells
// work.measured() whenever it read the point's coordinates.
template <class T>
std::size_t exponion_reassign_point(const ExponionStepInput<T>& in, std::size_t g, std::size_t a,
                                    BoundPair<T>& bound, std::span<T> scratch, PointWork& work);

// The same over a chunk of points starting at point `begin`, recording the
// moves.
template <class T>
ChunkDeltas<T> exponion_reassign_chunk(const ExponionStepInput<T>& in, std::size_t begin,
                                       std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds);

template <class T>
Result<KMeansResult<T>> exponion_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
