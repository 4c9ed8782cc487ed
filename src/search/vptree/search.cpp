#include <cmath>

#include "search/vptree/vptree.hpp"

namespace vorq {
namespace {

template <class T>
struct VpSearch {
    const VPTree<T>& tree;
    const SearchQuery<T>& query;
    std::span<const T> point;

    T dist(std::size_t row) const { return query.metric->distance(point, query.row(row)); }

    // Distance interval [lo, hi] of a child seen from a point at distance d
    // of the parent's vantage point.
    static T lower(const VpBounds<T>& b, T d) {
        if (d < b.lo) return b.lo - d;
        if (d > b.hi) return d - b.hi;
        return T(0);
    }

    T knn(KnnHeap<T>& heap, std::size_t start, std::size_t end) {
        const std::uint32_t v = tree.indices[start];
        const T d = dist(v);
        T tau = heap.insert(v, d);
        if (end - start == 1) return tau;
        const std::size_t mid = start + (end - start) / 2;
        // The test is lb <= tau (plus rounding slack): a child whose points
        // could lie exactly at the k-th distance is still searched, so the
        // ties stay complete.
        auto reachable = [&](const VpBounds<T>& b, T lb, T bound) {
            return lb <= bound + rounding_slack(std::abs(d) + std::abs(b.hi) + bound);
        };
        const VpBounds<T>& far = tree.bounds[mid];
        const T lb_far = lower(far, d);
        if (mid == start + 1) {
            if (reachable(far, lb_far, tau)) knn(heap, mid, end);
            return heap.bound();
        }
        const VpBounds<T>& near = tree.bounds[start + 1];
        const T lb_near = lower(near, d);
        if (lb_far < lb_near) {  // nearer child first; the near one on equal bounds
            if (reachable(far, lb_far, tau)) tau = knn(heap, mid, end);
            if (reachable(near, lb_near, tau)) knn(heap, start + 1, mid);
        } else {
            if (reachable(near, lb_near, tau)) tau = knn(heap, start + 1, mid);
            if (reachable(far, lb_far, tau)) knn(heap, mid, end);
        }
        return heap.bound();
    }

    void range(std::vector<Neighbor<T>>& out, std::size_t start, std::size_t end, T r) {
        for (;;) {
            const std::uint32_t v = tree.indices[start];
            const T d = dist(v);
            if (d <= r) out.push_back({d, v});
            if (end - start == 1) return;
            const std::size_t mid = start + (end - start) / 2;
            // A NaN distance to the vantage point says nothing about the
            // children: search them unpruned rather than lose their points.
            auto meets = [&](const VpBounds<T>& b) {
                const T slack = rounding_slack(std::abs(d) + std::abs(b.hi) + std::abs(r));
                return std::isnan(d) || (b.lo <= d + r + slack && b.hi >= d - r - slack);
            };
            if (start + 1 < mid && meets(tree.bounds[start + 1])) range(out, start + 1, mid, r);
            if (!meets(tree.bounds[mid])) return;
            start = mid;
        }
    }
};

}  // namespace

template <class T>
std::vector<Neighbor<T>> vp_tree_knn(const VPTree<T>& tree, const SearchQuery<T>& query,
                                     std::size_t k) {
    if (k == 0) return {};
    KnnHeap<T> heap(k, tree.size());
    vp_tree_knn_node(tree, query, 0, tree.size(), heap);
    return finish_neighbors(std::move(heap));
}

template <class T>
T vp_tree_knn_node(const VPTree<T>& tree, const SearchQuery<T>& query, std::size_t start,
                   std::size_t end, KnnHeap<T>& heap) {
    VORQ_ASSERT(start < end && end <= tree.size(), "node outside the vantage-point tree");
    query.require_contiguous_rows();
    VpSearch<T> s{tree, query, query.query_point()};
    return s.knn(heap, start, end);
}

template <class T>
void vp_tree_range_node(const VPTree<T>& tree, const SearchQuery<T>& query, std::size_t start,
                        std::size_t end, std::vector<Neighbor<T>>& out, T radius) {
    VORQ_ASSERT(start < end && end <= tree.size(), "node outside the vantage-point tree");
    query.require_contiguous_rows();
    VpSearch<T> s{tree, query, query.query_point()};
    s.range(out, start, end, radius);
}

template <class T>
std::vector<Neighbor<T>> vp_tree_row_neighbors(const VPTree<T>& tree, const MatrixView<T>& data,
                                               const Distance<T>& metric, std::size_t m,
                                               std::size_t i) {
    SearchQuery<T> q{std::nullopt, data, &metric, i};
    return vp_tree_knn(tree, q, m);
}

#define VORQ_VP_INSTANTIATE(T)                                                                  \
    template std::vector<Neighbor<T>> vp_tree_knn<T>(const VPTree<T>&, const SearchQuery<T>&,   \
                                                     std::size_t);                              \
    template T vp_tree_knn_node<T>(const VPTree<T>&, const SearchQuery<T>&, std::size_t,        \
                                   std::size_t, KnnHeap<T>&);                                   \
    template void vp_tree_range_node<T>(const VPTree<T>&, const SearchQuery<T>&, std::size_t,   \
                                        std::size_t, std::vector<Neighbor<T>>&, T);             \
    template std::vector<Neighbor<T>> vp_tree_row_neighbors<T>(                                 \
        const VPTree<T>&, const MatrixView<T>&, const Distance<T>&, std::size_t, std::size_t);
VORQ_VP_INSTANTIATE(float)
VORQ_VP_INSTANTIATE(double)
#undef VORQ_VP_INSTANTIATE

}  // namespace vorq
