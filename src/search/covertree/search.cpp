#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "search/covertree/covertree.hpp"
#include "search/tree_distance.hpp"

namespace vorq {

namespace {

// The tree's part of a k-nearest search: candidates and bounds hold the
// tree's distances (widened where the metric overflows, see Widening); the
// collector gets the metric's, and rows beyond the widening's top (at +inf)
// are left to fill_in_row_order while the answer is not full of numbers.
template <class T, class Widen>
void cover_tree_knn_search(const CoverTree<T>& tree, const SearchQuery<T>& query,
                           KnnHeap<T>& heap, Widen widening) {
    const std::span<const T> point = query.query_point();
    const Distance<T>& metric = *query.metric;
    const std::size_t row_work = row_work_units(query.data.n_cols);
    auto dist = [&](std::uint64_t row) {
        count_work(row_work);  // one search may measure most of the tree
        const std::span<const T> r = query.row(row);
        return widening(metric.distance(point, r), point, r);
    };
    auto bound = [&] { return widening.cap(heap.bound()); };

    CoverCandidateQueue<T> queue;
    // A bound combines up to four distances, each off by up to the query's
    // distance error.
    const T allowance = T(4) * query.distance_error;
    const CoverNode<T>& root = tree.nodes[0];
    const T a0 = dist(root.routing_point);
    queue.offer({cover_candidate_bound(a0, root, allowance), a0, 0, true}, bound());
    // Every test prunes only when a bound provably exceeds the limit, so a
    // bound that knows nothing (see bound_gap) never prunes, and the offers
    // leave NaN distances to the collector, which ranks them last. The walk
    // ends once nothing queued can come within the search bound.
    for (;;) {
        const T w = bound();
        const std::optional<CoverCandidate<T>> cand = queue.take(w);
        if (!cand) break;
        const T a = cand->distance;
        const CoverNode<T>& node = tree.nodes[cand->node];
        if (cand->report) heap.insert(node.routing_point, widening.measured(a));
        // One bound for the whole element list, even as offers lower it.
        for (const Neighbor<T>& e : tree.elements(node)) {
            const T slack = rounding_slack(std::abs(a) + std::abs(e.distance)) + allowance;
            if (!(bound_separation(a, e.distance) > w + slack))
                heap.insert(e.index, widening.measured(dist(e.index)));
        }
        const T c = bound();
        for (const std::uint32_t child : tree.children(node)) {
            const CoverNode<T>& cn = tree.nodes[child];
            const T free_lower = bound_gap(bound_separation(a, cn.parent_distance), cn.radius);
            const T free_slack =
                rounding_slack(std::abs(a) + std::abs(cn.parent_distance) + cn.radius) + allowance;
            if (free_lower - free_slack > c) continue;
            const T b = dist(cn.routing_point);
            queue.offer({cover_candidate_bound(b, cn, allowance), b, child,
                         cn.routing_point != node.routing_point},
                        c);
        }
    }
}

// Calls run(widening) with the query's widening where some of its distances
// can need it, else with none.
template <class T, class Run>
void with_query_widening(const CoverTree<T>& tree, const SearchQuery<T>& query, Run&& run) {
    const std::span<const T> point = query.query_point();
    with_widening(*query.metric, tree.reach, largest_magnitude(point), point.size(), run);
}

template <class T, class Widen>
void cover_tree_range_search(const CoverTree<T>& tree, const SearchQuery<T>& query, T radius,
                             std::vector<Neighbor<T>>& found, Widen widening) {
    const std::span<const T> point = query.query_point();
    const Distance<T>& metric = *query.metric;
    // Bounds in the tree's distances, answers in the metric's (as in the
    // k-nearest search).
    const std::size_t row_work = row_work_units(query.data.n_cols);
    auto dist = [&](std::uint64_t row) {
        count_work(row_work);  // one search may measure most of the tree
        const std::span<const T> r = query.row(row);
        return widening(metric.distance(point, r), point, r);
    };
    const T allowance = T(4) * query.distance_error;  // as in the k-nearest search
    std::vector<std::pair<std::uint32_t, bool>> stack{{0, true}};
    // As in the k-nearest search, only a bound that provably exceeds the
    // radius prunes.
    while (!stack.empty()) {
        const auto [id, report] = stack.back();
        stack.pop_back();
        const CoverNode<T>& node = tree.nodes[id];
        const T m = dist(node.routing_point);
        const T node_slack = rounding_slack(std::abs(m) + node.radius) + allowance;
        if (bound_gap(m, node.radius) - node_slack > radius) continue;
        if (report && radius >= widening.measured(m))
            found.push_back({widening.measured(m), node.routing_point});
        for (const std::uint32_t child : tree.children(node)) {
            const CoverNode<T>& cn = tree.nodes[child];
            const T slack =
                rounding_slack(std::abs(m) + std::abs(cn.parent_distance) + cn.radius) + allowance;
            if (!(bound_gap(bound_separation(m, cn.parent_distance), cn.radius) > radius + slack))
                stack.push_back({child, cn.routing_point != node.routing_point});
        }
        for (const Neighbor<T>& e : tree.elements(node)) {
            const T slack = rounding_slack(std::abs(m) + std::abs(e.distance)) + allowance;
            if (!(bound_separation(m, e.distance) > radius + slack)) {
                const T g = widening.measured(dist(e.index));
                if (radius >= g) found.push_back({g, e.index});
            }
        }
    }
}

}  // namespace

template <class T>
std::vector<Neighbor<T>> cover_tree_knn(const CoverTree<T>& tree, const SearchQuery<T>& query,
                                        std::size_t k) {
    if (k == 0) return {};
    VORQ_ASSERT(!tree.nodes.empty(), "cover tree without a root");
    query.require_contiguous_rows();
    if (query_at_nan(query)) return nan_query_neighbors(query, query.data.n_rows, k);
    KnnHeap<T> heap(k, query.data.n_rows);
    if (!query_at_no_number(query))
        with_query_widening(tree, query, [&](auto widening) {
            cover_tree_knn_search(tree, query, heap, widening);
        });
    fill_in_row_order(heap, query, query.data.n_rows);
    return finish_neighbors(std::move(heap));
}

template <class T>
void cover_tree_range(const CoverTree<T>& tree, const SearchQuery<T>& query, T radius,
                      std::vector<Neighbor<T>>& out) {
    VORQ_ASSERT(!tree.nodes.empty(), "cover tree without a root");
    query.require_contiguous_rows();
    // No distance is within a NaN radius; a query at no number from any row
    // is within a radius only where it is +inf, and one at NaN within none.
    if (std::isnan(radius) || query_at_nan(query)) return;
    if (radius < std::numeric_limits<T>::infinity() && query_at_no_number(query)) return;
    std::vector<Neighbor<T>> found;
    with_query_widening(tree, query, [&](auto widening) {
        cover_tree_range_search(tree, query, radius, found, widening);
    });
    offer_aside_rows_within(found, query, tree.aside_rows_at_infinity(), radius);
    // Equal distances by row, as in every neighbour list: the order the
    // tree found them in follows its levels, which move with the unit.
    sort_neighbors(found);
    out.insert(out.end(), found.begin(), found.end());
}

template <class T>
std::vector<Neighbor<T>> cover_tree_row_neighbors(std::size_t i, const CoverTree<T>& tree,
                                                  const MatrixView<T>& data,
                                                  const Distance<T>& metric, std::size_t k) {
    const SearchQuery<T> q{std::nullopt, data, &metric, i};
    return cover_tree_knn(tree, q, k);
}

#define VORQ_COVER_INSTANTIATE(T)                                                               \
    template std::vector<Neighbor<T>> cover_tree_knn<T>(const CoverTree<T>&,                    \
                                                        const SearchQuery<T>&, std::size_t);    \
    template void cover_tree_range<T>(const CoverTree<T>&, const SearchQuery<T>&, T,            \
                                      std::vector<Neighbor<T>>&);                               \
    template std::vector<Neighbor<T>> cover_tree_row_neighbors<T>(                              \
        std::size_t, const CoverTree<T>&, const MatrixView<T>&, const Distance<T>&, std::size_t);
VORQ_COVER_INSTANTIATE(float)
VORQ_COVER_INSTANTIATE(double)
#undef VORQ_COVER_INSTANTIATE

}  // namespace vorq
