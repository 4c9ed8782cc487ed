/*
 * Turns a finished pointer representation into merge rows by sorting the points by height and
 * replaying their links through a MergeReplay. Size checks come first, then the sorted joins, then
 * the joins at +infinity where asked for, and last a count that rejects any result other than n -
 * 1 merges.
 */
#include "cluster/hierarchical/pointer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "core/error.hpp"

namespace vorq {

template <class T>
MergeHistory<T> pointer_to_merge_history(const PointerRepresentation<T>& rep, InfiniteMerges infinite) {
    const std::size_t n = rep.pointer.size();
    VORQ_ASSERT(n > 0, "capacity overflow");
    VORQ_ASSERT(rep.height.size() >= n, "pointer representation heights shorter than pointers");
    const std::vector<T>& height = rep.height;

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaN is ranked explicitly because a bare < would make it equivalent to every number, which is
    // no valid sort order. Stability over the ascending indices settles ties.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const T ha = height[a], hb = height[b];
        if (std::isnan(ha) || std::isnan(hb)) return !std::isnan(ha) && std::isnan(hb);
        return ha < hb;
    });

    MergeReplay<T> replay(n);
    const T inf = std::numeric_limits<T>::infinity();
    for (const std::size_t p : order) {
        if (rep.pointer[p] == p) continue;
        // Heights ascend, so the first one not below +infinity (NaN fails the test too) ends the
        // finite part.
        if (infinite == InfiniteMerges::by_smallest_point && !(height[p] < inf)) break;
        // A link within one cluster leaves a merge missing, which the count
        // below catches; joined at +inf, it would go unnoticed.
        if (!replay.join(p, rep.pointer[p], height[p]) && infinite == InfiniteMerges::by_smallest_point)
            panic("invalid pointer representation: point " + std::to_string(p) +
                  " points into its own cluster");
    }
    if (infinite == InfiniteMerges::by_smallest_point) replay.join_apart(inf);
    // Pointers {1, 2, 2} with heights {1, 2, +infinity} give two joins for n = 3 and pass.
    if (replay.merges() != n - 1)
        panic("invalid pointer representation: " + std::to_string(replay.merges()) + " merges for " +
              std::to_string(n - 1));
    return std::move(replay).finish();
}

#define VORQ_INSTANTIATE(T, ...) template MergeHistory<T> pointer_to_merge_history<T>(const PointerRepresentation<T>&, InfiniteMerges);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
