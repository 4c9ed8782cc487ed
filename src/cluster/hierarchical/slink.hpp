// SLINK (Sibson): the single-link hierarchy by inserting the points one at
// a time into a pointer representation, in n(n-1)/2 distance evaluations and
// O(n) memory. Heights are the distances as the source gives them (no
// square, no root: "sqeuclidean" gives squared heights). NaN distances never
// become heights or lower another; an infinite one merges at +infinity,
// where the clusters join in the order of their smallest points as in every
// single-link form. Rows holding a NaN are set aside, not inserted.
#pragma once

#include <span>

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

// The single-link history of n points from SLINK over the points `kept`
// (ascending; the source numbers them 0, 1, ...) alone. The others are set
// aside: they must be at NaN or +inf from every point (rows holding a NaN,
// HDBSCAN's points at a NaN core distance), so they join at +inf, where
// single link's order (InfiniteMerges::by_smallest_point) makes the history
// the one SLINK gives over all n points, for the cost of the kept ones.
template <class T, class Source>
Result<MergeHistory<T>> slink_setting_aside(const Source& source, std::span<const std::size_t> kept,
                                            std::size_t n);

}  // namespace vorq
