// NN-chain agglomeration without a dissimilarity matrix: every cluster is
// its centre, size and spread, and each dissimilarity is recomputed from
// them when the chain needs it (memory n·d instead of n², time about n
// evaluations of d operations per chain step).
#pragma once

#include "cluster/hierarchical/geometric_linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq {

// The sorted history of n - 1 merges of the rows of `data`, or
// "interrupted", or "no merge candidate found" when a chain ends at a NaN
// value (infinities). 1 <= n < 2^31.
template <class T>
Result<MergeHistory<T>> geometric_nn_chain(const MatrixView<T>& data, GeometricLinkage linkage);

}  // namespace vorq
