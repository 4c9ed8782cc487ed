// Flat labels cut from a merge history at a height.
#pragma once

#include <cstdint>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"

namespace vorq {

// Leaves out the trailing merges at or above `threshold`, counted from the
// last row back to the first one below it (a NaN height or threshold stops
// the walk): with inversions, merges above the threshold before that point
// stay. The labels are those of labels_after_merges over rows + 1 points.
template <class T>
std::vector<std::uint64_t> cut_by_height(const MergeHistory<T>& history, T threshold);

}  // namespace vorq
