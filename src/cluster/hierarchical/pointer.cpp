#include "cluster/hierarchical/pointer.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "core/error.hpp"

namespace vorq {

template <class T>
MergeHistory<T> pointer_to_merge_history(const PointerRepresentation<T>& rep) {
    const std::size_t n = rep.pointer.size();
    VORQ_ASSERT(n > 0, "capacity overflow");
    VORQ_ASSERT(rep.height.size() >= n, "pointer representation heights shorter than pointers");
    const std::vector<T>& height = rep.height;

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const T ha = height[a], hb = height[b];
        if (std::isnan(ha) || std::isnan(hb)) return !std::isnan(ha) && std::isnan(hb);
        return ha < hb;
    });

    // Nodes 0 .. n-1 are points, n + k the cluster of the k-th row. Both
    // roots of a merge hang under the new node.
    const std::size_t nodes = 2 * n - 1;
    std::vector<std::size_t> parent(nodes);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    std::vector<std::uint64_t> size(nodes, 1);
    const auto root = [&](std::size_t x) {
        VORQ_ASSERT(x < nodes, "pointer out of range");
        std::size_t r = x;
        while (parent[r] != r) r = parent[r];
        while (parent[x] != r) {
            const std::size_t next = parent[x];
            parent[x] = r;
            x = next;
        }
        return r;
    };

    MergeHistory<T> history(n - 1);
    for (const std::size_t p : order) {
        const std::size_t q = rep.pointer[p];
        if (q == p) continue;
        const std::size_t rp = root(p);
        const std::size_t rq = root(q);
        if (rp == rq) continue;
        const std::size_t c = n + history.size();
        VORQ_ASSERT(c < nodes, "invalid pointer representation");
        const std::uint64_t s = size[rp] + size[rq];
        history.push(MergeRow<T>{std::min(rp, rq), std::max(rp, rq), height[p], s, kNoPrototype});
        parent[rp] = c;
        parent[rq] = c;
        size[c] = s;
    }
    if (history.size() != n - 1)
        panic("invalid pointer representation: " + std::to_string(history.size()) + " merges for " +
              std::to_string(n - 1));
    return history;
}

#define VORQ_INSTANTIATE(T, ...) template MergeHistory<T> pointer_to_merge_history<T>(const PointerRepresentation<T>&);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
