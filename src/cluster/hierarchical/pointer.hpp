// The pointer representation of a dendrogram (Sibson): one pointer and one
// height per point. At height[p] the cluster holding p merges with the
// cluster holding pointer[p]; a point that points to itself makes no merge.
// SLINK, CLINK and the SLINK-based HDBSCAN build one and convert it here.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"

namespace vorq {

template <class T>
struct PointerRepresentation {
    std::vector<std::size_t> pointer;
    std::vector<T> height;

    // Every point alone: pointer[p] = p, height[p] = +infinity.
    explicit PointerRepresentation(std::size_t n)
        : pointer(n), height(n, std::numeric_limits<T>::infinity()) {
        for (std::size_t p = 0; p < n; ++p) pointer[p] = p;
    }
};

// Where a conversion puts the merges at +infinity.
enum class InfiniteMerges {
    // As the pointers give them, like every other height (CLINK's order).
    by_pointer,
    // Single link's order, the same in all its forms: what no finite height
    // connects joins last, each cluster in the order of its smallest point
    // into the one holding point 0 (MergeReplay::join_apart). Points may
    // then also point to themselves at +infinity: they are joined there.
    by_smallest_point,
};

// The merges of a finished representation (every point but one pointing to
// another cluster), ascending by height (ties by the smaller point; NaN
// heights last), each joining the current roots of p and pointer[p] at
// height[p]; the smaller id is idx1, no row has a prototype. Exactly n - 1
// rows must result ("invalid pointer representation" otherwise); n = 0 is
// an invariant failure. With InfiniteMerges::by_smallest_point the merges
// at +infinity (and at NaN, which SLINK never makes) are those of
// join_apart instead.
template <class T>
MergeHistory<T> pointer_to_merge_history(const PointerRepresentation<T>& rep,
                                         InfiniteMerges infinite = InfiniteMerges::by_pointer);

}  // namespace vorq
