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

// The merges of a finished representation (every point but one pointing to
// another cluster), ascending by height (ties by the smaller point; NaN
// heights last), each joining the current roots of p and pointer[p] at
// height[p]; the smaller id is idx1, no row has a prototype. Exactly n - 1
// rows must result ("invalid pointer representation" otherwise); n = 0 is
// an invariant failure.
template <class T>
MergeHistory<T> pointer_to_merge_history(const PointerRepresentation<T>& rep);

}  // namespace vorq
