/*
 * Builds a complete-link merge history by inserting the points one at a time into a pointer
 * representation. For each new point i, the distances to earlier points are raised along the
 * pointers, one insertion point a is chosen, and the chain that starts at a is redirected to i. A
 * last pass repairs pointers whose heights fell out of order, and the finished representation is
 * converted to merges.
 */
#include "cluster/hierarchical/clink.hpp"

#include <limits>
#include <vector>

#include "core/interrupt.hpp"

namespace vorq {
namespace {

template <class T, class Source>
Result<MergeHistory<T>> clink_from(const Source& source) {
    const std::size_t n = source.n();
    if (n == 0) panic("number of points must be positive");
    constexpr T inf = std::numeric_limits<T>::infinity();
    PointerRepresentation<T> rep(n);
    std::size_t* pointer = rep.pointer.data();
    T* height = rep.height.data();
    std::vector<T> row(n, inf);
    T* M = row.data();
    for (std::size_t i = 1; i < n; ++i) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        source.row(i, M);
        // Raise: a point whose distance exceeds its height passes the
        // larger distance up to its pointer's cluster.
        for (std::size_t j = 0; j < i; ++j) {
            if (M[j] > height[j]) {
                // Pointers assigned here lead to a later index, so this ascending scan meets the
                // raised M[p] when it reaches p.
                const std::size_t p = pointer[j];
                if (M[j] > M[p]) M[p] = M[j];
                M[j] = inf;
            }
        }
        // The insertion point: among the candidates the smallest M, the
        // largest index on ties (the scan runs downwards).
        std::size_t a = i - 1;
        for (std::size_t j = i; j-- > 0;) {
            if (height[j] >= M[pointer[j]]) {
                if (M[a] > M[j]) a = j;
            } else {
                M[j] = inf;
            }
        }
        // The old pointer and height of a must be read before they are overwritten, because the
        // walk below starts from them.
        std::size_t b = pointer[a];
        T c = height[a];
        pointer[a] = i;
        height[a] = M[a];
        if (a < i - 1) {
            while (b != i) {
                if (b == i - 1) {
                    pointer[b] = i;
                    height[b] = c;
                    break;
                }
                // Each link takes the height its predecessor had: with i = 3, chain 0 -> 1 -> 2
                // and heights 2 and 5, point 1 gets 2 and point 2 gets 5.
                const std::size_t d = pointer[b];
                const T e = height[b];
                pointer[b] = i;
                height[b] = c;
                b = d;
                c = e;
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            const std::size_t p = pointer[j];
            if (pointer[p] == i && height[j] >= height[p]) pointer[j] = i;
        }
    }
    return pointer_to_merge_history(rep);
}

}  // namespace

VORQ_DISTANCE_ENTRIES(clink, clink_from)

}  // namespace vorq
