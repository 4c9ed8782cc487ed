// Built search indexes: stored lists, the by-row query adapters of the
// algorithms that take an index, the point queries of the batch methods, and
// their refusals.
#include <algorithm>
#include <limits>
#include <string>

#include "core/interrupt.hpp"
#include "search/index/index_variant.hpp"
#include "test_search_support.hpp"

using namespace vorq;
using namespace vorq::testing;

namespace {

// Builds an index of the asked kind over `data` and, when `precompute` holds a count, fills its
// stored lists through `precompute_lists`. An empty optional means no lists, which differs from a
// count of 0. The linear scan builder is also told beforehand whether lists will follow; the tree
// builders are not.
template <class T>
SearchIndexData<T> build(IndexKind kind, const Matrix<T>& data, Metric metric,
                         std::optional<std::size_t> precompute) {
    SearchIndexData<T> index;
    switch (kind) {
        case IndexKind::kd_tree: index = build_kd_index(data.view(), metric); break;
        case IndexKind::vp_tree: index = build_vp_index(data.view(), metric, 7); break;
        case IndexKind::cover_tree: index = build_cover_index(data.view(), metric); break;
        case IndexKind::linear_scan:
            index = build_linear_scan_index(data.view(), metric, precompute.has_value());
            break;
    }
    if (precompute) {
        // EXPECT and not ASSERT: a failed ASSERT returns with no value, which a function with a
        // result can't do. After a failure the index still goes back to the caller, so tests check
        // `lists.size()` before they index into the lists.
        EXPECT_TRUE(precompute_lists(index, data.view(), *precompute).ok());
    }
    return index;
}

// One index kind with one metric to build it under; a kind appears once for each metric it is
// tried with.
struct KindCase {
    IndexKind kind;
    Metric metric;
};

// Shared by the brute-force and the NaN row tests, so a pair added here must hold under both. The
// linear scan stands here once; its answers under a metric other than its own are tested
// separately.
const KindCase kKinds[] = {
    {IndexKind::kd_tree, Metric::euclidean},    {IndexKind::kd_tree, Metric::manhattan},
    {IndexKind::vp_tree, Metric::euclidean},    {IndexKind::vp_tree, Metric::sqeuclidean},
    {IndexKind::vp_tree, Metric::chebyshev},    {IndexKind::cover_tree, Metric::manhattan},
    {IndexKind::cover_tree, Metric::sqeuclidean}, {IndexKind::linear_scan, Metric::euclidean},
    // Trees that prune with a map of the metric, and one that always scans.
    {IndexKind::vp_tree, Metric::cosine},       {IndexKind::cover_tree, Metric::braycurtis},
    {IndexKind::vp_tree, Metric::jensen_shannon}, {IndexKind::cover_tree, Metric::chi_squared},
    {IndexKind::vp_tree, Metric::jeffrey},
};

// Equal lists, NaN distances tied with NaN.
template <class T>
bool same_neighbors(const std::vector<Neighbor<T>>& a, const std::vector<Neighbor<T>>& b) {
    // The sizes are compared first because `std::equal` with three iterators would read past the
    // end of a shorter `b`. Plain `==` on the distances would not do, since NaN is unequal to
    // itself.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.index == y.index && distance_tied(x.distance, y.distance);
           });
}

// The k nearest of row i of `data` and their ties, from every distance.
template <class T>
std::vector<Neighbor<T>> scan_list(const Matrix<T>& data, const Distance<T>& m, std::size_t i, std::size_t k) {
    // Row i is measured against the whole matrix, itself included. The result may be longer than k
    // when rows tie with the k-th.
    std::vector<Neighbor<T>> all = all_distances(data, m, std::span<const T>(data.row(i)));
    std::sort(all.begin(), all.end(), neighbor_before<T>);
    return knn_with_ties(k, all);
}

}  // namespace

// Stored lists, by-row answers and point answers all equal brute force, on
// tie-heavy data, for every kind, with and without stored lists.
TEST(SearchIndex, AdaptersMatchBruteForce) {
    using T = double;
    const Dataset<T> s = grid_data<T>(90, 3, 3, 11);
    for (const KindCase& c : kKinds) {
        const Distance<T>& metric = distance_of<T>(c.metric);
        // Each pair runs once without stored lists and once with lists of 4, so the same queries
        // are answered both from the tree and with lists at hand.
        for (std::optional<std::size_t> pre : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
            // Without lists a linear scan panics in both adapters, as AdapterRefusals checks, so
            // this pair runs only with the count of 4.
            if (c.kind == IndexKind::linear_scan && !pre) continue;  // no adapter answers
            const SearchIndexVariant v(build(c.kind, s.data, c.metric, pre));
            // A reference into the variant, so the adapters, which take `v`, and the point
            // queries, which take `index`, work on one and the same index.
            const auto& index = std::get<SearchIndexData<T>>(v);
            if (pre) {
                ASSERT_EQ(index.lists.size(), 90u);
                for (std::size_t i = 0; i < 90; ++i)
                    ASSERT_EQ(index.lists[i], brute_knn(s.data, metric, s.data.row(i), 4)) << s.name;
            }
            // Every seventh row, 0 to 84, is queried by its row number, which keeps the many k and
            // radius checks affordable.
            for (std::size_t i = 0; i < 90; i += 7) {
                const SearchQuery<T> q{std::nullopt, s.data.view(), &metric, i};
                // Against lists of 4 these are: nothing asked, fewer than stored, exactly the
                // stored count, more than stored, and more than the 90 rows there are.
                for (std::size_t k : {0u, 1u, 4u, 9u, 200u})
                    ASSERT_EQ(search_knn(v, q, k), brute_knn(s.data, metric, s.data.row(i), k))
                        << s.name << " row " << i << " k " << k << " kind " << int(c.kind);
                for (T r : probe_radii(s.data, metric, s.data.row(i))) {
                    const auto got = search_range(v, q, r);
                    // Sorted before the comparison because the order of rows at equal distance is
                    // not part of what is tested; the loop below checks on the unsorted answer
                    // that distances never fall.
                    ASSERT_EQ(sorted_copy(got), brute_range(s.data, metric, s.data.row(i), r))
                        << s.name << " row " << i << " r " << r;
                    // Starts at 1 so that `j - 1` can't wrap; an answer of no or one row passes
                    // without a comparison.
                    for (std::size_t j = 1; j < got.size(); ++j)
                        ASSERT_LE(got[j - 1].distance, got[j].distance);
                }
            }
            // Point queries carry their own coordinates and no row number, so no stored list
            // belongs to them; data and metric are handed over with each call.
            for (const auto& p : s.queries) {
                ASSERT_EQ(index_knn_point(index, std::span<const T>(p), s.data.view(), metric, 5),
                          brute_knn(s.data, metric, std::span<const T>(p), 5));
                ASSERT_EQ(sorted_copy(index_range_point(index, std::span<const T>(p), s.data.view(),
                                                        metric, T(2.5))),
                          brute_range(s.data, metric, std::span<const T>(p), T(2.5)));
            }
        }
    }
}

// A row holding a NaN is at NaN distance from every row, so every row ties
// with its k-th: its stored list, and every answer for it, by row number or
// as a point, hold its first k rows in row order (not every row), over every
// kind; the other rows' lists stay a scan's.
TEST(SearchIndex, NanRowsListTheirFirstRows) {
    using T = double;
    Dataset<T> s = grid_data<T>(90, 3, 3, 11);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Must name the same rows as the loop below spoils: 2, 7, 12 up to 87, 18 of the 90.
    auto nan_row = [](std::size_t i) { return i % 5 == 2; };
    for (std::size_t i = 2; i < 90; i += 5) {
        // Odd rows get a single NaN, in a column that changes with the row (7 in column 1, 17 in
        // column 2, 27 in column 0); even rows such as 2 become NaN throughout. One NaN coordinate
        // has to act like a whole row of them.
        if (i % 2 == 1)
            s.data.row(i)[i % 3] = nan;
        else
            for (T& x : s.data.row(i)) x = nan;
    }
    // The expected answer for a NaN query: rows 0 to k - 1, each at NaN distance, without the ties
    // a scan would add. A k of 200 is cut to the 90 rows.
    auto first_rows = [&](std::size_t k) {
        std::vector<Neighbor<T>> out;
        for (std::size_t j = 0; j < std::min<std::size_t>(k, 90); ++j) out.push_back({nan, j});
        return out;
    };
    auto scan = [&](const Distance<T>& m, std::size_t i, std::size_t k) { return scan_list(s.data, m, i, k); };
    const T point[] = {1, nan, 2};
    for (const KindCase& c : kKinds) {
        const Distance<T>& metric = distance_of<T>(c.metric);
        // Lists are stored for every pair here, so the linear scan can answer too and needs no
        // skip.
        const SearchIndexVariant v(build(c.kind, s.data, c.metric, 4));
        const auto& index = std::get<SearchIndexData<T>>(v);
        ASSERT_EQ(index.lists.size(), 90u);
        const std::string where = "kind " + std::to_string(int(c.kind)) + " metric " +
                                  std::to_string(int(c.metric));
        for (std::size_t i = 0; i < 90; ++i) {
            ASSERT_TRUE(same_neighbors(index.lists[i], nan_row(i) ? first_rows(4) : scan(metric, i, 4)))
                << where << " row " << i;
            const SearchQuery<T> q{std::nullopt, s.data.view(), &metric, i};
            // 1, 3 and 4 lie within the stored count, 9 beyond it, so a NaN row must give its
            // first rows in both cases.
            for (std::size_t k : {1u, 3u, 4u, 9u})
                ASSERT_TRUE(same_neighbors(search_knn(v, q, k), nan_row(i) ? first_rows(k) : scan(metric, i, k)))
                    << where << " row " << i << " k " << k;
        }
        for (std::size_t k : {1u, 5u, 200u})
            ASSERT_TRUE(same_neighbors(index_knn_point(index, std::span<const T>(point), s.data.view(), metric, k),
                             first_rows(k)))
                << where << " k " << k;
    }
}

// A scan's stored lists of finite rows take the rows holding a NaN only
// where they have room, and then every one of them: where a list is short of
// finite rows, or its k-th is NaN (rows holding inf are NaN apart).
TEST(SearchIndex, ScanListsTakeRowsHoldingANanWhereTheyHaveRoom) {
    using T = double;
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    // Rows 0, 3 and 6 are finite, 5 and 8 hold inf, and 1, 2, 4 and 7 hold a NaN. From row 0 that
    // makes three finite distances, two of inf and four of NaN.
    const T values[][2] = {{1, 2}, {nan, 1}, {nan, nan}, {2, 2}, {0, nan}, {inf, 3}, {1, 1}, {nan, 0}, {inf, 1}};
    Matrix<T> x(9, 2);
    for (std::size_t i = 0; i < 9; ++i) std::copy(values[i], values[i] + 2, x.row(i).begin());
    for (Metric m : {Metric::euclidean, Metric::manhattan}) {
        const Distance<T>& metric = distance_of<T>(m);
        // For row 0, k = 3 is filled by the finite rows and k = 5 by adding the two at inf. With k
        // = 7 the seventh is NaN, so all four NaN rows tie and the list has 9 entries. Row 5 is
        // NaN apart from itself and from row 8, so its list already reaches the NaN rows at k = 5.
        for (std::size_t k : {1u, 3u, 5u, 7u}) {
            const SearchIndexData<T> index = build(IndexKind::linear_scan, x, m, k);
            for (std::size_t i = 0; i < 9; ++i) {
                // The rows holding a NaN are left out: their lists stop at the first k rows, while
                // `scan_list` would return every tie.
                if (i == 1 || i == 2 || i == 4 || i == 7) continue;
                ASSERT_TRUE(same_neighbors(index.lists[i], scan_list(x, metric, i, k)))
                    << "metric " << int(m) << " k " << k << " row " << i;
            }
        }
    }
}

// A linear scan's lists answer only under the metric they were made with;
// k beyond the stored count, or another metric, scans the query's rows.
TEST(SearchIndex, LinearScanListsAndFallback) {
    using T = float;
    const Dataset<T> s = normal_data<T>(60, 2, 3);
    const SearchIndexVariant v(build(IndexKind::linear_scan, s.data, Metric::manhattan, 3));
    const Distance<T>& manhattan = distance_of<T>(Metric::manhattan);
    const Distance<T>& euclidean = distance_of<T>(Metric::euclidean);
    for (std::size_t i = 0; i < 60; i += 5) {
        const SearchQuery<T> qm{std::nullopt, s.data.view(), &manhattan, i};
        const SearchQuery<T> qe{std::nullopt, s.data.view(), &euclidean, i};
        // k equals the stored count and the metric matches, so the answer must be the stored list
        // itself.
        EXPECT_EQ(search_knn(v, qm, 3), std::get<SearchIndexData<T>>(v).lists[i]);
        // 6 is more than the 3 stored, so the lists can't answer and the query's own rows are
        // scanned.
        EXPECT_EQ(search_knn(v, qm, 6), brute_knn(s.data, manhattan, s.data.row(i), 6));
        // k = 2 would fit the stored count, but the lists hold Manhattan distances; handing them
        // out here would give wrong distances and perhaps wrong rows.
        EXPECT_EQ(search_knn(v, qe, 2), brute_knn(s.data, euclidean, s.data.row(i), 2));
    }
}

// Covers a count of 0, a count above the number of rows, an index without rows, the discriminants
// of several kinds and value types, and an interrupted precompute.
TEST(SearchIndex, PrecomputeEdgesAndDiscriminants) {
    using T = double;
    const Dataset<T> s = grid_data<T>(10, 2, 2, 5);
    SearchIndexData<T> zero = build(IndexKind::vp_tree, s.data, Metric::euclidean, 0);
    // A count of 0 still marks the index as precomputed, though no list is stored; `precomputed`
    // can't be inferred from `lists` being non-empty.
    EXPECT_TRUE(zero.precomputed);
    EXPECT_EQ(zero.precomputed_k, 0u);
    EXPECT_TRUE(zero.lists.empty());
    EXPECT_EQ(zero.discriminant(), 7u);
    SearchIndexData<T> all = build(IndexKind::cover_tree, s.data, Metric::euclidean, 50);
    // The count asked for, 50, is cut to the 10 rows. A row counts as its own neighbour, so each
    // list can reach 10 and not just 9.
    EXPECT_EQ(all.precomputed_k, 10u);
    for (const auto& list : all.lists) EXPECT_EQ(list.size(), 10u);
    const SearchIndexVariant kd(build<float>(IndexKind::kd_tree, Matrix<float>(0, 3),
                                             Metric::euclidean, 5));
    EXPECT_EQ(discriminant(kd), 14u);
    EXPECT_TRUE(std::get<SearchIndexData<float>>(kd).lists.empty());
    // `all` is moved from here, so the checks on its lists have to come before this line.
    const IndexVariantRef ref = variant_ref(SearchIndexVariant(std::move(all)));
    EXPECT_EQ(ref.discriminant(), 11u);

    // The stop request ends a precompute with "interrupted" and no lists.
    SearchIndexData<T> index = build_linear_scan_index(s.data.view(), Metric::euclidean, true);
    // The flag is global to the process. It is cleared right after the call and before the
    // assertions, because a failing ASSERT leaves the test at once and would let the request stop
    // later tests.
    interrupt_requested.store(1);
    const Result<void> r = precompute_lists(index, s.data.view(), 3);
    interrupt_requested.store(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "interrupted");
    EXPECT_TRUE(index.lists.empty());
}

// Only the shape is passed to the check, so sizes of 2^32 rows can be tried without allocating any
// data.
TEST(SearchIndex, BuildShapeRefusals) {
    // 2^32 is the first count that no longer fits in 32 bits.
    const std::size_t big = std::size_t{1} << 32;
    struct Case {
        IndexKind kind;
        std::size_t n, d;
        // The exact refusal expected, or null where the shape is accepted. Kinds differ: a k-d
        // tree takes no rows, even of zero dimensions, but refuses two rows of zero dimensions,
        // while a VP tree refuses no rows and takes three of zero dimensions. For a cover tree
        // with neither, the dimension is reported before the missing rows.
        const char* text;
    } cases[] = {
        {IndexKind::kd_tree, 0, 3, nullptr},
        {IndexKind::kd_tree, 0, 0, nullptr},
        {IndexKind::kd_tree, 2, 0, "cannot index zero-dimensional points"},
        {IndexKind::kd_tree, big, 2, "data size exceeds kdsize capacity"},
        {IndexKind::vp_tree, 0, 2, "Data set must contain at least one point."},
        {IndexKind::vp_tree, 3, 0, nullptr},
        {IndexKind::vp_tree, big, 1, "Data set size exceeds vpsize capacity"},
        {IndexKind::cover_tree, 0, 0, "intrinsic_dim must be positive finite"},
        {IndexKind::cover_tree, 0, 2, "Data set must contain at least one point."},
        {IndexKind::linear_scan, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        const Result<void> r = check_build_shape(c.kind, c.n, c.d);
        EXPECT_EQ(r.ok(), c.text == nullptr) << int(c.kind) << " " << c.n << " " << c.d;
        // The error is read only from a failed result; an unexpected success has already been
        // reported by the line above.
        if (c.text != nullptr && !r.ok()) {
            EXPECT_EQ(r.error(), c.text);
        }
    }
}

// The adapters panic on an index they can't use, and `panic_text` gives back the message, which is
// compared word for word.
TEST(SearchIndex, AdapterRefusals) {
    const Dataset<double> s = grid_data<double>(8, 2, 3, 1);
    const Distance<double>& metric = distance_of<double>(Metric::euclidean);
    const SearchQuery<double> q{std::nullopt, s.data.view(), &metric, 0};
    const SearchIndexVariant plain(build(IndexKind::linear_scan, s.data, Metric::euclidean, std::nullopt));
    // k = 0 is no way round the refusal: a linear scan without lists panics even then, whereas the
    // k-d tree at the end of this test returns an empty answer.
    EXPECT_EQ(panic_text([&] { search_knn(plain, q, 0); }),
              "internal error: entered unreachable code: LinearScan SearchIndex cannot be used for "
              "outlier/HDBSCAN kNN; use VPTree or CoverTree");
    EXPECT_EQ(panic_text([&] { search_range(plain, q, 1.0); }),
              "internal error: entered unreachable code: LinearScan SearchIndex cannot be used for "
              "outlier/HDBSCAN range search; use VPTree or CoverTree");
    const Matrix<float> narrow(8, 2);
    // A float index is met by a double query, and further down a double index by a float one; the
    // message names the index's type first and the query's second.
    const SearchIndexVariant f32(build<float>(IndexKind::vp_tree, narrow, Metric::euclidean, std::nullopt));
    EXPECT_EQ(panic_text([&] { search_knn(f32, q, 1); }),
              "internal error: entered unreachable code: search_knn called with f32 variant on f64 impl");
    const Distance<float>& m32 = distance_of<float>(Metric::euclidean);
    const SearchQuery<float> q32{std::nullopt, narrow.view(), &m32, 0};
    const SearchIndexVariant f64(build(IndexKind::kd_tree, s.data, Metric::euclidean, std::nullopt));
    EXPECT_EQ(panic_text([&] { search_range(f64, q32, 1.0f); }),
              "internal error: entered unreachable code: search_range called with f64 variant on f32 impl");
    // k = 0 answers without touching anything.
    EXPECT_TRUE(search_knn(f64, q, 0).empty());
}
