// Hamerly's k-means and its simplified form: per point one upper bound on the
// distance to its centre and one lower bound on the distance to every other
// centre, loosened by the centre moves after each update; distances are
// computed only where the bounds no longer prove the assignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cluster/kmeans/bounds/one_bound.hpp"

namespace vorq {

// One chunk of points starting at point `begin`: loosen, test, tighten, test,
// search all centres; rewrites the bounds and the labels of moved points.
template <class T>
ChunkDeltas<T> hamerly_step_chunk(const BoundStepInput<T>& in, std::size_t begin,
                                  std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds);
// The same without the half-separation tests.
template <class T>
ChunkDeltas<T> simp_hamerly_step_chunk(const BoundStepInput<T>& in, std::size_t begin,
                                       std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds);

template <class T>
Result<KMeansResult<T>> hamerly_kmeans(KMeansWorkerInput<T>& input);
template <class T>
Result<KMeansResult<T>> simp_hamerly_kmeans(KMeansWorkerInput<T>& input);

}  // namespace vorq
