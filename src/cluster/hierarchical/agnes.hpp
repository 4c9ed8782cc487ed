// AGNES: the plain matrix agglomeration, a full scan of every active pair
// for the closest one at each merge (O(n^3) time, one condensed matrix).
#pragma once

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "math/condensed.hpp"

namespace vorq {

// The history of n - 1 merges in merge order, or "interrupted", or "no
// merge candidate found" when only NaN values are left. Among equal values
// the first pair in scan order (rows ascending, then columns) merges; when
// nothing below +infinity is left, the first pair at +infinity merges at
// height +infinity.
VORQ_DECLARE_DISTANCE_ALGORITHM(agnes, Linkage linkage)

}  // namespace vorq
