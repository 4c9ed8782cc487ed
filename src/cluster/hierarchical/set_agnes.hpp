// Set AGNES: the plain agglomeration over the set-linkage layer. Each merge
// scans every active pair for the first smallest stored value (O(n^3) reads
// over a run) and recomputes the merged cluster's values from the member
// lists.
#pragma once

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/linkage/set_linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "math/condensed.hpp"

namespace vorq {

// The n - 1 merges in merge order (heights as found, neither sorted nor
// clamped), with a prototype per row for the five prototype linkages; or
// "interrupted"; or "no merge candidate found" when only NaN values are
// left. When nothing below +infinity is left, the first pair at +infinity
// merges at height +infinity.
VORQ_DECLARE_DISTANCE_ALGORITHM(set_agnes, SetLinkage linkage)

}  // namespace vorq
