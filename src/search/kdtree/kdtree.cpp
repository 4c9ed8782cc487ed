#include "search/kdtree/kdtree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vorq {

template <class T>
KdTree<T> kd_tree_build(const MatrixView<T>& data) {
    const std::size_t n = data.n_rows;
    if (n > std::numeric_limits<std::uint32_t>::max()) panic("data size exceeds kdsize capacity");
    VORQ_ASSERT(data.n_cols <= std::numeric_limits<std::uint32_t>::max(),
                "data has too many columns for a kd-tree");
    KdTree<T> tree;
    tree.indices.assign(n, 0);
    tree.split_dims.assign(n, 0);
    tree.split_values.assign(n, T(0));
    if (n == 0) return tree;
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    std::vector<std::uint64_t> permutation(n);
    std::iota(permutation.begin(), permutation.end(), std::uint64_t{0});
    kd_tree_build_node(tree, rows.view(), std::span<std::uint64_t>(permutation), 0, n);
    return tree;
}

namespace {

template <class T>
struct KdBuilder {
    KdTree<T>& tree;
    const MatrixView<T>& data;
    std::span<std::uint64_t> perm;
    std::vector<double> sum, sumsq;  // reused by every node

    std::size_t split_axis(std::size_t start, std::size_t end) {
        const std::size_t d = data.n_cols;
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(sumsq.begin(), sumsq.end(), 0.0);
        for (std::size_t p = start; p < end; ++p) {
            const std::span<const T> row = indexed_row(data, perm[p]);
            for (std::size_t j = 0; j < d; ++j) {
                const double x = static_cast<double>(row[j]);
                sum[j] += x;
                sumsq[j] += x * x;
            }
        }
        if (d == 1) return 0;
        const double m = static_cast<double>(end - start);
        auto variance = [&](std::size_t j) {
            const double mean = sum[j] / m;
            return sumsq[j] / m - mean * mean;
        };
        std::size_t best = 0;
        double best_var = variance(0);
        for (std::size_t j = 1; j < d; ++j) {
            const double v = variance(j);
            if (v > best_var) {  // ties keep the lower axis; NaN never wins
                best = j;
                best_var = v;
            }
        }
        return best;
    }

    void node(std::size_t start, std::size_t end) {
        if (start >= end) return;
        if (data.n_cols == 0) panic("cannot split zero-dimensional data");
        const std::size_t axis = split_axis(start, end);
        const std::size_t mid = start + (end - start) / 2;
        const MatrixView<T>& v = data;
        std::nth_element(perm.begin() + static_cast<std::ptrdiff_t>(start),
                         perm.begin() + static_cast<std::ptrdiff_t>(mid),
                         perm.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::uint64_t a, std::uint64_t b) {
                             return distance_before(v.at(a, axis), v.at(b, axis));
                         });
        const std::uint64_t p = perm[mid];
        tree.indices[mid] = static_cast<std::uint32_t>(p);
        tree.split_dims[mid] = static_cast<std::uint32_t>(axis);
        tree.split_values[mid] = data.at(p, axis);
        node(start, mid);
        node(mid + 1, end);
    }
};

// The searches of one query, with the metric's axis operations resolved at
// compile time.
template <class T, class Axis>
struct KdSearch {
    const KdTree<T>& tree;
    const KdSearchQuery<T>& query;
    const Distance<T>& metric;
    std::span<const T> point;
    std::vector<T> offsets;
    T slack_scale;  // the cell sum and the distance round in different orders

    KdSearch(const KdTree<T>& t, const KdSearchQuery<T>& q, std::size_t d)
        : tree(t), query(q), metric(distance_of<T>(Axis::metric)), point(q.query_point()),
          offsets(d, T(0)), slack_scale(static_cast<T>(d + 1)) {}

    // The reduced bound a cell must exceed to be pruned.
    T reach(T reduced) const { return reduced + rounding_slack(reduced * slack_scale); }

    T coordinate(std::uint32_t axis) const {
        VORQ_ASSERT(axis < point.size(), "split axis beyond the query point");
        return point[axis];
    }

    T knn_node(KnnHeap<T>& heap, std::size_t start, std::size_t end, T rd) {
        T b = heap.bound();
        if (start >= end) return b;
        if (rd > reach(Axis::to_reduced(b))) return b;
        const std::size_t mid = start + (end - start) / 2;
        const std::uint32_t p = tree.indices[mid];
        b = heap.insert(p, metric.distance(point, query.row(p)));
        T rb = Axis::to_reduced(b);
        const std::uint32_t a = tree.split_dims[mid];
        const T diff = coordinate(a) - tree.split_values[mid];
        const T term = Axis::axis_term(diff);
        std::size_t near_lo = start, near_hi = mid, far_lo = mid + 1, far_hi = end;
        if (!(diff <= T(0))) std::swap(near_lo, far_lo), std::swap(near_hi, far_hi);
        if (near_lo < near_hi) {
            b = knn_node(heap, near_lo, near_hi, rd);
            rb = Axis::to_reduced(b);
        }
        if (far_lo < far_hi) {
            const T old = offsets[a];
            const T wider = term > old ? term : old;
            offsets[a] = wider;
            const T rd_far = (rd - old) + wider;
            if (reach(rb) >= rd_far) b = knn_node(heap, far_lo, far_hi, rd_far);
            offsets[a] = old;
        }
        return b;
    }

    void range_node(std::vector<Neighbor<T>>& out, std::size_t start, std::size_t end, T radius,
                    T reduced_radius) {
        if (start >= end) return;
        T rd = T(0);
        for (const T o : offsets) rd = (rd - T(0)) + o;
        if (rd > reach(reduced_radius)) return;
        const std::size_t mid = start + (end - start) / 2;
        const std::uint32_t p = tree.indices[mid];
        const T dist = metric.distance(point, query.row(p));
        if (dist <= radius) out.push_back({dist, p});
        const std::uint32_t a = tree.split_dims[mid];
        const T diff = coordinate(a) - tree.split_values[mid];
        const T term = Axis::axis_term(diff);
        std::size_t near_lo = start, near_hi = mid, far_lo = mid + 1, far_hi = end;
        if (!(diff <= T(0))) std::swap(near_lo, far_lo), std::swap(near_hi, far_hi);
        if (near_lo < near_hi) range_node(out, near_lo, near_hi, radius, reduced_radius);
        if (far_lo < far_hi) {
            const T old = offsets[a];
            const T wider = term > old ? term : old;
            offsets[a] = wider;
            const T rd_far = (rd - old) + wider;
            if (reach(reduced_radius) >= rd_far) range_node(out, far_lo, far_hi, radius, reduced_radius);
            offsets[a] = old;
        }
    }
};

template <class T, class F>
auto with_kd_axis(const KdDistance<T>& metric, F&& f) {
    switch (metric.metric()) {
        case Metric::euclidean: return f(KdEuclidean{});
        case Metric::sqeuclidean: return f(KdSqEuclidean{});
        case Metric::manhattan: return f(KdManhattan{});
        default: panic("KdTree does not support this metric");
    }
}

}  // namespace

template <class T>
void kd_tree_build_node(KdTree<T>& tree, const MatrixView<T>& data,
                        std::span<std::uint64_t> permutation, std::size_t start, std::size_t end) {
    if (start >= end) return;
    VORQ_ASSERT(data.is_row_contiguous(), "kd-tree rows must be contiguous");
    KdBuilder<T> b{tree, data, permutation, std::vector<double>(data.n_cols),
                   std::vector<double>(data.n_cols)};
    b.node(start, end);
}

template <class T>
std::vector<Neighbor<T>> kd_tree_knn(const KdTree<T>& tree, const KdSearchQuery<T>& query,
                                     std::size_t k) {
    if (k == 0 || tree.size() == 0) return {};
    query.require_contiguous_rows();
    return with_kd_axis(*query.metric, [&]<class Axis>(Axis) {
        KdSearch<T, Axis> s(tree, query, query.data.n_cols);
        KnnHeap<T> heap(k, tree.size());
        s.knn_node(heap, 0, tree.size(), T(0));
        return finish_neighbors(std::move(heap));
    });
}

template <class T>
std::vector<Neighbor<T>> kd_tree_range(const KdTree<T>& tree, const KdSearchQuery<T>& query,
                                       T radius) {
    if (tree.size() == 0 || std::signbit(radius)) return {};
    query.require_contiguous_rows();
    return with_kd_axis(*query.metric, [&]<class Axis>(Axis) {
        KdSearch<T, Axis> s(tree, query, query.data.n_cols);
        std::vector<Neighbor<T>> out;
        s.range_node(out, 0, tree.size(), radius, Axis::to_reduced(radius));
        std::stable_sort(out.begin(), out.end(), neighbor_before<T>);
        return out;
    });
}

template <class T>
std::vector<Neighbor<T>> knn_with_cache(const KdTree<T>& tree,
                                        std::span<const std::vector<Neighbor<T>>> cache,
                                        std::size_t m, const KdSearchQuery<T>& query,
                                        std::size_t k) {
    if (k == 0) return {};
    if (k > m || cache.empty() || query.index >= cache.size()) return kd_tree_knn(tree, query, k);
    const std::vector<Neighbor<T>>& list = cache[static_cast<std::size_t>(query.index)];
    if (list.empty()) return {};
    return knn_with_ties(k, list);
}

#define VORQ_KD_INSTANTIATE(T)                                                                  \
    template KdTree<T> kd_tree_build<T>(const MatrixView<T>&);                                  \
    template void kd_tree_build_node<T>(KdTree<T>&, const MatrixView<T>&,                       \
                                        std::span<std::uint64_t>, std::size_t, std::size_t);    \
    template std::vector<Neighbor<T>> kd_tree_knn<T>(const KdTree<T>&, const KdSearchQuery<T>&, \
                                                     std::size_t);                              \
    template std::vector<Neighbor<T>> kd_tree_range<T>(const KdTree<T>&,                        \
                                                       const KdSearchQuery<T>&, T);             \
    template std::vector<Neighbor<T>> knn_with_cache<T>(                                        \
        const KdTree<T>&, std::span<const std::vector<Neighbor<T>>>, std::size_t,               \
        const KdSearchQuery<T>&, std::size_t);
VORQ_KD_INSTANTIATE(float)
VORQ_KD_INSTANTIATE(double)
#undef VORQ_KD_INSTANTIATE

}  // namespace vorq
