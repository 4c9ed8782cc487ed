#include "search/index/index_variant.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "core/parallel.hpp"
#include "core/random.hpp"
#include "math/distance_rows.hpp"
#include "search/tree_distance.hpp"

namespace vorq {
namespace {

template <class T>
std::unique_ptr<PrioritySearcher<T>> open_cursor(const IndexVariantRef& index, CursorDistance kind) {
    constexpr bool wide = std::is_same_v<T, double>;
    if (index.is_f64 != wide)
        panic(wide ? "internal error: entered unreachable code: priority_searcher called with f32 "
                     "variant on f64 impl"
                   : "internal error: entered unreachable code: priority_searcher called with f64 "
                     "variant on f32 impl");
    switch (index.kind) {
        case IndexKind::vp_tree: {
            const auto* tree = std::get_if<const VPTree<T>*>(&index.tree);
            VORQ_ASSERT(tree && *tree, "vantage-point index without its tree");
            return vp_cursor_new(**tree, kind);
        }
        case IndexKind::cover_tree: {
            const auto* tree = std::get_if<const CoverTree<T>*>(&index.tree);
            VORQ_ASSERT(tree && *tree, "cover-tree index without its tree");
            return cover_cursor_new(**tree, kind);
        }
        case IndexKind::kd_tree:
            panic("KdTree does not support arbitrary distance metrics for priority search; use "
                  "VPTree or CoverTree");
        case IndexKind::linear_scan:
            panic("LinearScan index does not support priority search; use VPTree or CoverTree");
    }
    panic("unknown search index kind");
}

}  // namespace

template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher(const IndexVariantRef& index) {
    return open_cursor<T>(index, CursorDistance::query_metric);
}

template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_euclidean(const IndexVariantRef& index) {
    return open_cursor<T>(index, CursorDistance::euclidean);
}

namespace {

// The inner cursor measures e = sqrt(s), s being exactly what the
// "sqeuclidean" metric gives (both take the same squared kernel), and a
// correctly rounded square root is monotone: limits map through it exactly,
// and each hit reports s itself, never the rounded square of e, which may
// lie an ulp above s (the metric, SLINK and k-NN give 2 where e * e is
// 2.0000000000000004). Ties in e may hide an order in s, so a hit outside
// the limits in s is passed over.
template <class T>
class SquaredEuclideanCursor final : public PrioritySearcher<T> {
public:
    explicit SquaredEuclideanCursor(std::unique_ptr<PrioritySearcher<T>> inner)
        : inner_(std::move(inner)) {}
    void reset() override {
        inner_->reset();
        max_ = std::numeric_limits<T>::infinity();
        min_ = T(0);
    }
    void restart(T max, T min) override {
        inner_->restart(upper(max), lower(min));
        max_ = max;
        min_ = min;
    }
    std::optional<PriorityHit<T>> next(const SearchQuery<T>& query) override {
        for (;;) {
            std::optional<PriorityHit<T>> hit = inner_->next(query);
            if (!hit || remeasure(query, *hit)) return hit;
        }
    }
    std::optional<PriorityHit<T>> next_filtered(const SearchQuery<T>& query,
                                                ComponentFilter& filter) override {
        for (;;) {
            std::optional<PriorityHit<T>> hit = inner_->next_filtered(query, filter);
            if (!hit || remeasure(query, *hit)) return hit;
        }
    }
    T lower_bound() const override {
        // Every e still to come is >= b, so its s is at least the square of
        // b's predecessor (below the midpoint under which sqrt would round
        // to less than b), and rounding that square cannot pass s. The inner
        // bound may lie below 0 by its rounding slack.
        const T b = inner_->lower_bound();
        if (!(b > T(0))) return b == b ? T(0) : b;
        const T c = std::nextafter(b, T(0));
        return c * c;
    }
    void set_max(T max) override {
        inner_->set_max(upper(max));
        max_ = max;
    }

private:
    static T upper(T max) {
        if (!(max < std::numeric_limits<T>::infinity())) return max;
        return std::sqrt(max < T(0) ? T(0) : max);
    }
    static T lower(T min) {
        if (!(min > T(0))) return T(0);
        return std::sqrt(min);
    }
    // Replaces e by s; whether s lies within the limits.
    bool remeasure(const SearchQuery<T>& query, PriorityHit<T>& hit) const {
        hit.distance = distance_of<T>(Metric::sqeuclidean)
                           .distance(query.query_point(), query.row(hit.point));
        return hit.distance <= max_ && (min_ == T(0) || hit.distance >= min_);
    }
    std::unique_ptr<PrioritySearcher<T>> inner_;
    T max_ = std::numeric_limits<T>::infinity();
    T min_ = T(0);
};

}  // namespace

template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_squared_euclidean(
    const IndexVariantRef& index) {
    return std::make_unique<SquaredEuclideanCursor<T>>(priority_searcher_euclidean<T>(index));
}

template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_for(const IndexVariantRef& index,
                                                           Metric metric) {
    if (metric == Metric::sqeuclidean) return priority_searcher_squared_euclidean<T>(index);
    return priority_searcher<T>(index);
}

template std::unique_ptr<PrioritySearcher<float>> priority_searcher_squared_euclidean<float>(
    const IndexVariantRef&);
template std::unique_ptr<PrioritySearcher<double>> priority_searcher_squared_euclidean<double>(
    const IndexVariantRef&);
template std::unique_ptr<PrioritySearcher<float>> priority_searcher_for<float>(
    const IndexVariantRef&, Metric);
template std::unique_ptr<PrioritySearcher<double>> priority_searcher_for<double>(
    const IndexVariantRef&, Metric);
template std::unique_ptr<PrioritySearcher<float>> priority_searcher<float>(const IndexVariantRef&);
template std::unique_ptr<PrioritySearcher<double>> priority_searcher<double>(const IndexVariantRef&);
template std::unique_ptr<PrioritySearcher<float>> priority_searcher_euclidean<float>(
    const IndexVariantRef&);
template std::unique_ptr<PrioritySearcher<double>> priority_searcher_euclidean<double>(
    const IndexVariantRef&);


IndexVariantRef variant_ref(const SearchIndexVariant& v) {
    return std::visit(
        [](const auto& index) {
            using T = typename std::remove_cvref_t<decltype(index)>::value_type;
            IndexVariantRef ref{index.kind, index.precomputed, std::is_same_v<T, double>, {}};
            if (const auto* t = std::get_if<VPTree<T>>(&index.tree)) ref.tree = t;
            if (const auto* t = std::get_if<CoverTree<T>>(&index.tree)) ref.tree = t;
            if (const auto* t = std::get_if<KdTree<T>>(&index.tree)) ref.tree = t;
            return ref;
        },
        v);
}

Result<void> check_build_shape(IndexKind kind, std::size_t n, std::size_t d) {
    constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max();
    switch (kind) {
        case IndexKind::kd_tree:
            if (n > kMaxRows) return error_text("data size exceeds kdsize capacity");
            if (n >= 1 && d == 0) return error_text("cannot index zero-dimensional points");
            return {};
        case IndexKind::vp_tree:
            if (n == 0) return error_text("Data set must contain at least one point.");
            if (n > kMaxRows) return error_text("Data set size exceeds vpsize capacity");
            return {};
        case IndexKind::cover_tree:
            // The column count is the tree's intrinsic dimension, tested first.
            if (d == 0) return error_text("intrinsic_dim must be positive finite");
            if (n == 0) return error_text("Data set must contain at least one point.");
            if (n > kMaxRows) return error_text("Data set size exceeds covertree capacity");
            return {};
        case IndexKind::linear_scan:
            return {};
    }
    return {};
}

namespace {

template <class T>
using List = std::vector<Neighbor<T>>;

// Hands visit(j, distance) the distance from `point` to each of rows
// [0, n) of `rows` (row-contiguous), in row order. The distances come a
// block at a time, with the metric's body chosen once per scan rather than
// per row: on few columns that choice and the call cost more than the
// distance.
template <class T, class Visit>
void scan_rows(std::span<const T> point, const MatrixView<T>& rows, std::size_t n,
               const Distance<T>& metric, Visit&& visit) {
    VORQ_ASSERT(n <= rows.n_rows, "assertion failed: index < dim");
    if (n == 0) return;  // no rows (a view of none need not be laid out as runs)
    const RowDistances<T> distances(rows, metric);
    constexpr std::size_t kBlock = 256;
    T block[kBlock];
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t end = std::min(first + kBlock, n);
        distances.from_point(point, first, end, block);
        count_work(end - first);
        for (std::size_t j = first; j < end; ++j) visit(j, block[j - first]);
    }
}

// The `k` nearest of rows [0, n) of `rows` plus ties; room for min(k, n).
// A point at NaN from every row (holding a NaN, say) takes the first k rows
// without a pass, and one at +inf or NaN from every row the first k at
// +inf (fill_in_row_order).
template <class T>
List<T> scan_knn(std::span<const T> point, const MatrixView<T>& rows, std::size_t n,
                 const Distance<T>& metric, std::size_t k) {
    if (k == 0 || n == 0) return {};
    const std::span<const T> values = point.first(std::min(point.size(), rows.n_cols));
    if (at_nan(metric.metric(), values)) return nan_point_neighbors(point, rows, n, metric, k);
    KnnHeap<T> heap(k, n);
    if (at_no_number(metric.metric(), values))
        fill_in_row_order(heap, n, [&](std::size_t i) { return metric.distance(point, indexed_row(rows, i)); });
    else
        scan_rows(point, rows, n, metric, [&](std::size_t j, T d) { heap.insert_in_row_order(j, d); });
    return finish_neighbors(std::move(heap));
}

// Rows [0, n) of `rows` within `radius` (a NaN distance never is), in the
// neighbour order. A point at NaN from every row finds nothing without a
// pass, as over the trees, and so does one at +inf or NaN from every row
// unless the radius is +inf.
template <class T>
List<T> scan_range(std::span<const T> point, const MatrixView<T>& rows, std::size_t n,
                   const Distance<T>& metric, T radius) {
    const std::span<const T> values = point.first(std::min(point.size(), rows.n_cols));
    if (at_nan(metric.metric(), values)) return {};
    if (radius < std::numeric_limits<T>::infinity() && at_no_number(metric.metric(), values)) return {};
    List<T> out;
    scan_rows(point, rows, n, metric, [&](std::size_t j, T d) {
        if (d <= radius) out.push_back({d, j});
    });
    sort_neighbors(out);
    return out;
}

// A vantage-point range answer in the neighbour order.
template <class T>
List<T> vp_range(const VPTree<T>& tree, const SearchQuery<T>& query, T radius) {
    List<T> out;
    vp_tree_range_node(tree, query, 0, tree.aside_begin(), out, radius);
    offer_aside_rows_within(out, query, tree.aside_rows_at_infinity(), radius);
    sort_neighbors(out);
    return out;
}

template <class T>
List<T> cover_range(const CoverTree<T>& tree, const SearchQuery<T>& query, T radius) {
    List<T> out;
    cover_tree_range(tree, query, radius, out);
    return out;
}

template <class T>
List<T> tree_knn_raw(const SearchIndexData<T>& index, const SearchQuery<T>& query, std::size_t k) {
    if (index.kind == IndexKind::vp_tree) return vp_tree_knn(std::get<VPTree<T>>(index.tree), query, k);
    return cover_tree_knn(std::get<CoverTree<T>>(index.tree), query, k);
}

template <class T>
List<T> tree_range_raw(const SearchIndexData<T>& index, const SearchQuery<T>& query, T radius) {
    if (index.kind == IndexKind::vp_tree) return vp_range(std::get<VPTree<T>>(index.tree), query, radius);
    return cover_range(std::get<CoverTree<T>>(index.tree), query, radius);
}

// The query as a vantage-point or cover tree searches it: with the tree's
// pruning distance and the allowance for its errors. Nothing when a scan
// must answer: the build data or the query row breaks the condition under
// which the pruning distance is a metric, or the call measures with another
// metric than the tree was built for.
template <class T>
std::optional<SearchQuery<T>> pruning_query(const SearchIndexData<T>& index,
                                            const SearchQuery<T>& query) {
    const Metric m = index.metric;
    if (!index.tree_answers || query.metric->metric() != m) return std::nullopt;
    const RowCheck<T> row = check_row(m, query.query_point());
    if (!row.meets) return std::nullopt;
    SearchQuery<T> pruned = query;
    pruned.metric = &pruning_distance<T>(m);
    const T scale = row.scale > index.row_scale ? row.scale : index.row_scale;
    pruned.distance_error = pruning_distance_error(m, index.n_cols, scale);
    return pruned;
}

// The tree's answers measured and ordered with the caller's distance.
template <class T>
void remeasure(List<T>& found, const SearchQuery<T>& query) {
    const std::span<const T> point = query.query_point();
    for (Neighbor<T>& e : found) e.distance = query.metric->distance(point, query.row(e.index));
}

// The k nearest with ties from a vantage-point or cover-tree index. The
// pruning distance is a non-decreasing function of the caller's, so its k
// nearest with ties hold the caller's k nearest with ties.
template <class T>
List<T> tree_knn(const SearchIndexData<T>& index, const SearchQuery<T>& query, std::size_t k) {
    if (k == 0) return {};
    if (query_at_nan(query)) return nan_query_neighbors(query, index.n_rows, k);
    const std::optional<SearchQuery<T>> pruned = pruning_query(index, query);
    if (!pruned) return scan_knn(query.query_point(), query.data, index.n_rows, *query.metric, k);
    List<T> found = tree_knn_raw(index, *pruned, k);
    if (pruned->metric == query.metric) return found;
    remeasure(found, query);
    sort_neighbors(found);
    return knn_with_ties(k, found);
}

// Every point within `radius` from a vantage-point or cover-tree index: the
// pruning distance's ball of the mapped radius holds the caller's ball.
template <class T>
List<T> tree_range(const SearchIndexData<T>& index, const SearchQuery<T>& query, T radius) {
    const std::optional<SearchQuery<T>> pruned = pruning_query(index, query);
    if (!pruned)
        return scan_range(query.query_point(), query.data, index.n_rows, *query.metric, radius);
    if (pruned->metric == query.metric) return tree_range_raw(index, *pruned, radius);
    List<T> found =
        tree_range_raw(index, *pruned, apply_prune_map(prune_map_of(index.metric), radius));
    remeasure(found, query);
    std::erase_if(found, [radius](const Neighbor<T>& e) { return !(e.distance <= radius); });
    sort_neighbors(found);
    return found;
}

template <class T>
KdSearchQuery<T> kd_query(std::optional<std::span<const T>> point, const MatrixView<T>& data,
                          Metric metric, std::uint64_t index) {
    return KdSearchQuery<T>{point, data, &kd_distance_of<T>(metric), index};
}

template <class T>
const SearchIndexData<T>& typed_index(const SearchIndexVariant& v, const char* operation) {
    if (const auto* index = std::get_if<SearchIndexData<T>>(&v)) return *index;
    panic(std::string("internal error: entered unreachable code: ") + operation +
          (std::is_same_v<T, double> ? " called with f32 variant on f64 impl"
                                     : " called with f64 variant on f32 impl"));
}

}  // namespace

template <class T>
SearchIndexData<T> build_kd_index(const MatrixView<T>& data, Metric metric) {
    SearchIndexData<T> index;
    index.kind = IndexKind::kd_tree;
    index.metric = metric;
    index.n_rows = data.n_rows;
    index.n_cols = data.n_cols;
    index.data = detail::owned_copy(data);
    index.tree = kd_tree_build(index.data.view());
    return index;
}

template <class T>
SearchIndexData<T> build_vp_index(const MatrixView<T>& data, Metric metric, std::uint64_t seed) {
    SearchIndexData<T> index;
    index.kind = IndexKind::vp_tree;
    index.metric = metric;
    index.n_rows = data.n_rows;
    index.n_cols = data.n_cols;
    const RowCheck<T> rows = check_rows(metric, data);
    index.tree_answers = rows.meets;
    index.row_scale = rows.scale;
    Pcg32 rng = pcg32_from_seed(seed);
    index.tree = vp_tree_build(data, pruning_distance<T>(metric), rng);
    return index;
}

template <class T>
SearchIndexData<T> build_cover_index(const MatrixView<T>& data, Metric metric) {
    SearchIndexData<T> index;
    index.kind = IndexKind::cover_tree;
    index.metric = metric;
    index.n_rows = data.n_rows;
    index.n_cols = data.n_cols;
    const RowCheck<T> rows = check_rows(metric, data);
    index.tree_answers = rows.meets;
    index.row_scale = rows.scale;
    const double expansion = cover_tree_expansion(static_cast<double>(data.n_cols));
    index.tree = cover_tree_new(data, pruning_distance<T>(metric), 0, expansion);
    return index;
}

template <class T>
SearchIndexData<T> build_linear_scan_index(const MatrixView<T>& data, Metric metric,
                                           bool precomputed) {
    SearchIndexData<T> index;
    index.kind = IndexKind::linear_scan;
    index.metric = metric;
    if (!precomputed) return index;
    index.precomputed = true;
    index.n_rows = data.n_rows;
    index.n_cols = data.n_cols;
    index.data = detail::owned_copy(data);
    return index;
}

template <class T>
Result<void> precompute_lists(SearchIndexData<T>& index, const MatrixView<T>& rows,
                              std::size_t m) {
    index.precomputed = true;
    index.lists.clear();
    index.precomputed_k = 0;
    const std::size_t n = index.n_rows;
    const std::size_t k = std::min(n, m);
    if (k == 0) return {};
    const Distance<T>& metric = distance_of<T>(index.metric);
    // A scan's lists measure the rows at no number from every row (holding a
    // NaN, say) only where a list has room for them, as a tree's do: from
    // any row they are +inf or NaN away, behind every number, so the lists
    // cost the other rows.
    RowSplit<std::size_t> split;
    Matrix<T> kept_rows;
    if (index.kind == IndexKind::linear_scan) {
        const MatrixView<T> own = index.data.view();
        split = split_rows<std::size_t>(n, own.n_cols, [&](std::size_t i) { return at_no_number(index.metric, indexed_row(own, i)); });
        if (split.any_aside() && split.kept > 0) kept_rows = detail::owned_copy_of_rows(own, split.kept_rows());
    }
    auto row_list = [&](std::size_t i) -> Result<List<T>> {
        switch (index.kind) {
            case IndexKind::kd_tree:
                return kd_tree_knn(std::get<KdTree<T>>(index.tree),
                                   kd_query<T>(std::nullopt, index.data.view(), index.metric, i), k,
                                   true);
            case IndexKind::vp_tree:
            case IndexKind::cover_tree:
                return tree_knn(index, SearchQuery<T>{std::nullopt, rows, &metric, i}, k);
            case IndexKind::linear_scan: {
                const MatrixView<T> own = index.data.view();
                const std::span<const T> point = indexed_row(own, i);
                if (kept_rows.n_rows == 0 || at_no_number(index.metric, point))
                    return scan_knn(point, own, n, metric, k);
                KnnHeap<T> heap(k, n);
                const std::span<const std::size_t> kept = split.kept_rows();
                scan_rows(point, kept_rows.view(), kept.size(), metric,
                          [&](std::size_t j, T d) { heap.insert_in_row_order(kept[j], d); });
                fill_in_row_order(heap, SearchQuery<T>{std::nullopt, own, &metric, i}, n);
                return finish_neighbors(std::move(heap));
            }
        }
        panic("unknown search index kind");
    };
    if (index.kind == IndexKind::vp_tree || index.kind == IndexKind::cover_tree)
        VORQ_ASSERT(rows.n_rows == n && rows.n_cols == index.n_cols && rows.is_row_contiguous(),
                    "precompute needs the build data with contiguous rows");
    Result<std::vector<List<T>>> lists = try_parallel_map<List<T>>(n, row_list);
    if (!lists) return error_text(std::move(lists).error());
    index.lists = std::move(lists).value();
    index.precomputed_k = k;
    return {};
}

template <class T>
std::vector<Neighbor<T>> index_knn_point(const SearchIndexData<T>& index, std::span<const T> point,
                                         const MatrixView<T>& data, const Distance<T>& metric,
                                         std::size_t count) {
    switch (index.kind) {
        case IndexKind::linear_scan:
            return scan_knn(point, data, data.n_rows, metric, count);
        case IndexKind::vp_tree:
        case IndexKind::cover_tree:
            return tree_knn(index, SearchQuery<T>{point, data, &metric, 0}, count);
        case IndexKind::kd_tree:
            return kd_tree_knn(std::get<KdTree<T>>(index.tree),
                               kd_query<T>(point, data, metric.metric(), 0), count);
    }
    panic("unknown search index kind");
}

template <class T>
std::vector<Neighbor<T>> index_range_point(const SearchIndexData<T>& index,
                                           std::span<const T> point, const MatrixView<T>& data,
                                           const Distance<T>& metric, T radius) {
    switch (index.kind) {
        case IndexKind::linear_scan:
            return scan_range(point, data, data.n_rows, metric, radius);
        case IndexKind::vp_tree:
        case IndexKind::cover_tree:
            return tree_range(index, SearchQuery<T>{point, data, &metric, 0}, radius);
        case IndexKind::kd_tree:
            return kd_tree_range(std::get<KdTree<T>>(index.tree),
                                 kd_query<T>(point, data, metric.metric(), 0), radius);
    }
    panic("unknown search index kind");
}

template <class T>
std::vector<Neighbor<T>> search_knn(const SearchIndexVariant& v, const SearchQuery<T>& query,
                                    std::size_t k) {
    const SearchIndexData<T>& index = typed_index<T>(v, "search_knn");
    if (index.kind == IndexKind::linear_scan && !index.precomputed)
        panic("internal error: entered unreachable code: LinearScan SearchIndex cannot be used for "
              "outlier/HDBSCAN kNN; use VPTree or CoverTree");
    if (k == 0) return {};
    // A stored list is the answer of its own row under the build metric
    // alone, whatever the kind.
    const bool same_metric = query.metric->metric() == index.metric;
    if (!query.point && index.precomputed && k <= index.precomputed_k && same_metric &&
        query.index < index.lists.size())
        return knn_with_ties(k, index.lists[static_cast<std::size_t>(query.index)]);
    switch (index.kind) {
        case IndexKind::linear_scan:
            return scan_knn(query.query_point(), query.data, index.n_rows, *query.metric, k);
        case IndexKind::vp_tree:
        case IndexKind::cover_tree:
            return tree_knn(index, query, k);
        case IndexKind::kd_tree:
            return kd_tree_knn(std::get<KdTree<T>>(index.tree),
                               kd_query<T>(query.point, index.data.view(),
                                           query.metric->metric(), query.index),
                               k, true);
    }
    panic("unknown search index kind");
}

template <class T>
std::vector<Neighbor<T>> search_range(const SearchIndexVariant& v, const SearchQuery<T>& query,
                                      T radius) {
    const SearchIndexData<T>& index = typed_index<T>(v, "search_range");
    switch (index.kind) {
        case IndexKind::linear_scan:
            if (!index.precomputed)
                panic("internal error: entered unreachable code: LinearScan SearchIndex cannot be "
                      "used for outlier/HDBSCAN range search; use VPTree or CoverTree");
            return scan_range(query.query_point(), query.data, index.n_rows, *query.metric, radius);
        case IndexKind::vp_tree:
        case IndexKind::cover_tree:
            return tree_range(index, query, radius);
        case IndexKind::kd_tree:
            return kd_tree_range(std::get<KdTree<T>>(index.tree),
                                 kd_query<T>(query.point, index.data.view(),
                                             query.metric->metric(), query.index),
                                 radius);
    }
    panic("unknown search index kind");
}

#define VORQ_INDEX_INSTANTIATE(T)                                                               \
    template SearchIndexData<T> build_kd_index<T>(const MatrixView<T>&, Metric);                \
    template SearchIndexData<T> build_vp_index<T>(const MatrixView<T>&, Metric, std::uint64_t); \
    template SearchIndexData<T> build_cover_index<T>(const MatrixView<T>&, Metric);             \
    template SearchIndexData<T> build_linear_scan_index<T>(const MatrixView<T>&, Metric, bool); \
    template Result<void> precompute_lists<T>(SearchIndexData<T>&, const MatrixView<T>&,        \
                                              std::size_t);                                     \
    template std::vector<Neighbor<T>> index_knn_point<T>(const SearchIndexData<T>&,             \
                                                         std::span<const T>,                    \
                                                         const MatrixView<T>&,                  \
                                                         const Distance<T>&, std::size_t);      \
    template std::vector<Neighbor<T>> index_range_point<T>(const SearchIndexData<T>&,           \
                                                           std::span<const T>,                  \
                                                           const MatrixView<T>&,                \
                                                           const Distance<T>&, T);              \
    template std::vector<Neighbor<T>> search_knn<T>(const SearchIndexVariant&,                  \
                                                    const SearchQuery<T>&, std::size_t);        \
    template std::vector<Neighbor<T>> search_range<T>(const SearchIndexVariant&,                \
                                                      const SearchQuery<T>&, T);
VORQ_INDEX_INSTANTIATE(float)
VORQ_INDEX_INSTANTIATE(double)
#undef VORQ_INDEX_INSTANTIATE

}  // namespace vorq
