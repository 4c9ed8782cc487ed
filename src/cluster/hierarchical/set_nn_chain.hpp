// Set NN-chain: the nearest-neighbour chain over the set-linkage layer. It
// follows chains of nearest clusters until two are each other's nearest,
// merges them, and returns the history sorted bottom-up (for the linkages
// that are not reducible the merges need not come in height order).
#pragma once

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/linkage/set_linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "math/condensed.hpp"

namespace vorq {

// The n - 1 merges, sorted by MergeHistory::sort (prototypes stay with their
// rows); or "interrupted"; or "no merge candidate found" when a chain ends at
// a NaN value. A NaN distance on data throws NanDistance.
VORQ_DECLARE_DISTANCE_ALGORITHM(set_nn_chain, SetLinkage linkage)

}  // namespace vorq
