// SLINK (Sibson): the single-link hierarchy by inserting the points one at
// a time into a pointer representation, in n(n-1)/2 distance evaluations and
// O(n) memory. Heights are the distances as the source gives them (no
// square, no root: "sqeuclidean" gives squared heights). NaN distances never
// become heights or lower another; an infinite one merges at +infinity.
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
// positive"): entries refuse empty input first.
VORQ_DECLARE_DISTANCE_ALGORITHM(slink)

// The pointer representation itself, from either source.
template <class T, class Source>
Result<PointerRepresentation<T>> slink_pointer_representation(const Source& source);

}  // namespace vorq
