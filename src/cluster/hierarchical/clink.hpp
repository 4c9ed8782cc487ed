// CLINK (Defays): the complete-link counterpart of SLINK, inserting points
// into a pointer representation in n(n-1)/2 distance evaluations and O(n)
// memory. Its hierarchy is the one Defays' insertion rules give: it depends
// on the order of the points and need not be an exact complete-linkage
// agglomeration. Heights are the distances as the source gives them; NaN
// distances are never chosen and never become heights.
#pragma once

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/hierarchical/pointer.hpp"
#include "core/error.hpp"
#include "math/condensed.hpp"

namespace vorq {

// The history of n - 1 merges, or "interrupted" (tested once per inserted
// point). No points is an invariant failure ("number of points must be
// positive").
VORQ_DECLARE_DISTANCE_ALGORITHM(clink)

}  // namespace vorq
