#include <cmath>
#include <limits>

#include "core/interrupt.hpp"

#include "search/tree_distance.hpp"
#include "search/vptree/vptree.hpp"

namespace vorq {
namespace {

template <class T, class Widen>
struct VpSearch {
    const VPTree<T>& tree;
    const SearchQuery<T>& query;
    std::span<const T> point;
    Widen widening;
    // A bound combines three distances, each off by up to the query's
    // distance error.
    T allowance = T(3) * query.distance_error;
    std::size_t row_work = row_work_units(query.data.n_cols);

    // The tree's distance of a row (the bounds' kind, widened where the
    // metric overflows; the answers take widening.measured of it). Counted:
    // in many dimensions one search may measure most of the tree.
    T dist(std::size_t row) const {
        count_work(row_work);
        const std::span<const T> r = query.row(row);
        return widening(query.metric->distance(point, r), point, r);
    }

    // Whether no point of a child with bounds b can lie within `limit`,
    // seen from a vantage point at distance d. A bound that knows nothing
    // (see vp_lower_bound) never prunes.
    bool beyond(const VpBounds<T>& b, T d, T limit) const {
        const T slack = rounding_slack(vp_bound_magnitude(b, d) + std::abs(limit)) + allowance;
        return vp_lower_bound(b, d) > limit + slack;
    }

    // Returns the search bound, capped at the widening's top (rows beyond it
    // lie at +inf and are left to fill_in_row_order).
    T knn(KnnHeap<T>& heap, std::size_t start, std::size_t end) {
        const std::uint32_t v = tree.indices[start];
        const T d = dist(v);
        T tau = widening.cap(heap.insert(v, widening.measured(d)));
        if (end - start == 1) return tau;
        const std::size_t mid = start + (end - start) / 2;
        // A child is searched unless its bound exceeds tau (plus rounding
        // slack): one whose points could lie exactly at the k-th distance
        // is still searched, so the ties stay complete.
        const VpBounds<T>& far = tree.bounds[mid];
        if (mid == start + 1) {
            if (!beyond(far, d, tau)) knn(heap, mid, end);
            return widening.cap(heap.bound());
        }
        const VpBounds<T>& near = tree.bounds[start + 1];
        // The nearer child first; the near one on equal bounds.
        if (vp_lower_bound(far, d) < vp_lower_bound(near, d)) {
            if (!beyond(far, d, tau)) tau = knn(heap, mid, end);
            if (!beyond(near, d, tau)) knn(heap, start + 1, mid);
        } else {
            if (!beyond(near, d, tau)) tau = knn(heap, start + 1, mid);
            if (!beyond(far, d, tau)) knn(heap, mid, end);
        }
        return widening.cap(heap.bound());
    }

    void range(std::vector<Neighbor<T>>& out, std::size_t start, std::size_t end, T r) {
        if (std::isnan(r)) return;  // no distance is within a NaN radius
        for (;;) {
            const std::uint32_t v = tree.indices[start];
            const T d = dist(v);
            const T measured = widening.measured(d);
            if (measured <= r) out.push_back({measured, v});
            if (end - start == 1) return;
            const std::size_t mid = start + (end - start) / 2;
            if (start + 1 < mid && !beyond(tree.bounds[start + 1], d, r))
                range(out, start + 1, mid, r);
            if (beyond(tree.bounds[mid], d, r)) return;
            start = mid;
        }
    }
};

// Calls run(search) with a search widened only where some distance of the
// query can need it.
template <class T, class Run>
decltype(auto) search(const VPTree<T>& tree, const SearchQuery<T>& query, Run&& run) {
    const std::span<const T> point = query.query_point();
    return with_widening(*query.metric, tree.reach, largest_magnitude(point), point.size(),
                         [&](auto widening) {
                             VpSearch<T, decltype(widening)> s{tree, query, point, widening};
                             return run(s);
                         });
}

}  // namespace

template <class T>
std::vector<Neighbor<T>> vp_tree_knn(const VPTree<T>& tree, const SearchQuery<T>& query,
                                     std::size_t k) {
    if (k == 0) return {};
    if (query_at_nan(query)) return nan_query_neighbors(query, tree.size(), k);
    KnnHeap<T> heap(k, tree.size());
    if (!query_at_no_number(query)) vp_tree_knn_node(tree, query, 0, tree.aside_begin(), heap);
    fill_in_row_order(heap, query, tree.size());
    return finish_neighbors(std::move(heap));
}

template <class T>
T vp_tree_knn_node(const VPTree<T>& tree, const SearchQuery<T>& query, std::size_t start,
                   std::size_t end, KnnHeap<T>& heap) {
    VORQ_ASSERT(start < end && end <= tree.aside_begin(), "node outside the vantage-point tree");
    query.require_contiguous_rows();
    return search(tree, query, [&](auto& s) { return s.knn(heap, start, end); });
}

template <class T>
void vp_tree_range_node(const VPTree<T>& tree, const SearchQuery<T>& query, std::size_t start,
                        std::size_t end, std::vector<Neighbor<T>>& out, T radius) {
    VORQ_ASSERT(start < end && end <= tree.aside_begin(), "node outside the vantage-point tree");
    query.require_contiguous_rows();
    // A query at NaN from every row is within no radius; one at +inf or NaN
    // only within +inf.
    if (query_at_nan(query)) return;
    if (radius < std::numeric_limits<T>::infinity() && query_at_no_number(query)) return;
    search(tree, query, [&](auto& s) { s.range(out, start, end, radius); });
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
