// Nearest-neighbour-chain agglomeration over a condensed matrix: follow
// nearest neighbours from some cluster until two clusters are each other's
// nearest, merge them, resume from the chain's rest. No global search for
// the closest pair, so merges come in chain order and the history is sorted
// bottom-up at the end. Exact for the reducible linkages; for the others
// (centroid, median, the variance linkages) a merged cluster can be nearer
// to a chain member than its parts were, and the merges may differ from the
// matrix algorithms', mostly without a sign. The one sign the run reports
// (once, on standard error) is the chain meeting a cluster that was merged
// away while it lay in the chain; the merges may still agree then.
#pragma once

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "math/condensed.hpp"

namespace vorq {

// The line written the first time a run's chain meets a merged cluster.
inline constexpr const char* kNnChainInversionWarning =
    "Detected an inversion in the clustering. NNChain on irreducible linkages may yield "
    "different results.\n";

// The sorted history of n - 1 merges, or "interrupted", or "no merge
// candidate found" when a chain ends at a NaN value. n >= 1. A NaN distance
// on data throws NanDistance.
VORQ_DECLARE_DISTANCE_ALGORITHM(nn_chain, Linkage linkage)

// Writes the inversion line to standard error; a failed write is ignored.
void report_nn_chain_inversion();

}  // namespace vorq
