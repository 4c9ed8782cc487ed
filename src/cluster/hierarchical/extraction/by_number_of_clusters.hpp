// Flat labels cut from a merge history: the clusters after its first m
// merges, numbered by first appearance over the points, and the cut that
// asks for a number of clusters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"

namespace vorq {

// Labels 0, 1, 2, ... in the order the keys first appear: point 0 has label
// 0 and the largest label is the number of distinct keys minus 1.
std::vector<std::uint64_t> relabel_by_first_appearance(std::span<const std::uint64_t> keys);

// The labels of n points after the first m merges of `history`. n must be
// rows + 1 ("history length does not match n") and m at most the rows
// ("split out of range"); both are invariant failures.
template <class T>
std::vector<std::uint64_t> labels_after_merges(const MergeHistory<T>& history, std::size_t n,
                                               std::size_t m);

// At least `min_clusters` clusters where the history allows: the trailing
// merges are left out down to the first one that would be kept, and merges
// tied exactly at the cut height with the first one left out go too (so ties
// can give more clusters; NaN heights never tie). More clusters than points
// asked: every point alone. min_clusters = 0 is an invariant failure
// (entries refuse it first).
template <class T>
std::vector<std::uint64_t> cut_by_number_of_clusters(const MergeHistory<T>& history,
                                                     std::uint64_t min_clusters);

}  // namespace vorq
