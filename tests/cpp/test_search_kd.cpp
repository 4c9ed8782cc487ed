// kd-tree metrics, construction and queries; linear-scan radius search.
#include <algorithm>
#include <bit>
#include <limits>

#include "core/interrupt.hpp"
#include "search/kdtree/kdtree.hpp"
#include "search/linear_scan.hpp"
#include "test_search_support.hpp"

using namespace vorq;
using namespace vorq::testing;

// Checks the kd-tree's metric lookup, builder and searches, then the linear radius scan, against
// worked examples and a brute-force oracle. Seeded data sets go through kd_tree_build, and the
// tree is then searched together with a view of the rows, because the query carries the rows and
// the metric itself. Single searches are compared with the oracle, batches and cached lists mostly
// with single searches, so look at a failing single search first. Two tests raise the process-wide
// interrupt_requested flag and have to clear it before checking the outcome, or later batches and
// scans in the same run would stop too.
TEST(KdDistance, Registry) {
    struct Case {
        const char* name;
        std::optional<Metric> metric;
    } cases[] = {{"euclidean", Metric::euclidean}, {"l2", Metric::euclidean},
                 {"sqeuclidean", Metric::sqeuclidean}, {"squared_euclidean", Metric::sqeuclidean},
                 {"manhattan", Metric::manhattan},   {"cityblock", Metric::manhattan},
                 {"l1", Metric::manhattan},          {"cosine", std::nullopt},
                 {"chebyshev", std::nullopt},        {"linf", std::nullopt},
                 {"precomputed", std::nullopt},      {"Euclidean", std::nullopt}};
    for (const Case& c : cases) {
        auto r = parse_kd_distance<double>(c.name);
        ASSERT_EQ(r.ok(), c.metric.has_value()) << c.name;
        if (c.metric) {
            EXPECT_EQ(r.value()->metric(), *c.metric);
            EXPECT_EQ(parse_kd_distance<float>(c.name).value()->metric(), *c.metric);
        } else {
            EXPECT_EQ(r.error(), std::string("KdTree does not support distance '") + c.name +
                                     "'; supported: euclidean, sqeuclidean, manhattan");
        }
    }
}

TEST(KdDistance, Operations) {
    const auto& e = kd_distance_of<double>(Metric::euclidean);
    const auto& s = kd_distance_of<double>(Metric::sqeuclidean);
    const auto& m = kd_distance_of<double>(Metric::manhattan);
    // The reduced form adds one term per axis without a root: Euclidean squares each difference,
    // so -3 gives 9, and a radius of 3 must also become 9 before the two can be compared.
    EXPECT_EQ(e.axis_term(-3.0), 9.0);
    EXPECT_EQ(e.to_reduced(3.0), 9.0);
    EXPECT_EQ(e.from_reduced(9.0), 3.0);
    EXPECT_EQ(s.to_reduced(3.0), 3.0);
    EXPECT_EQ(m.axis_term(-3.0), 3.0);
    EXPECT_EQ(m.to_reduced(3.0), 3.0);
    EXPECT_EQ(e.replace_term(5.0, 2.0, 3.0), 6.0);
    // The old term has to be subtracted before the new one is added: 1e20 - 1e20 + 1 is 1, while
    // 1e20 + 1 rounds back to 1e20 and would leave 0.
    EXPECT_EQ(e.replace_term(1e20, 1e20, 1.0), 1.0);
    EXPECT_TRUE(e.is_metric());
    // Squaring breaks the triangle inequality: for the points 0, 1 and 2 on a line the two steps
    // cost 1 + 1 = 2, but the direct distance is 4.
    EXPECT_FALSE(s.is_metric());
    EXPECT_TRUE(s.is_squared());
    const double a[] = {0, 0}, b[] = {3, 4};
    EXPECT_EQ(e.distance(a, b), 5.0);
    EXPECT_EQ(s.distance(a, b), 25.0);
    EXPECT_EQ(m.distance(a, b), 7.0);
}

// The expected arrays are indexed by tree position, and a node covering a range of rows sits at
// the middle of it, begin + size / 2. For the rows 5, 1, 3 the root is position 1 and holds row 2
// with value 3, with row 1 to its left and row 0 to its right. Where column 1 spreads most, the
// root splits at 4 on axis 1, while the single-row nodes fall back to axis 0 and store their own
// column 0 values, 0 and 1.
TEST(KdTreeBuild, WorkedExamples) {
    struct Case {
        const char* what;
        std::size_t n, d;
        std::vector<double> values;
        std::vector<std::uint32_t> indices, dims;
        std::vector<double> splits;
    } cases[] = {
        {"empty", 0, 2, {}, {}, {}, {}},
        {"one row", 1, 2, {7, 8}, {0}, {0}, {7}},
        {"two rows: larger coordinate at the root", 2, 1, {3, 1}, {1, 0}, {0, 0}, {1, 3}},
        {"three rows 5, 1, 3", 3, 1, {5, 1, 3}, {1, 2, 0}, {0, 0, 0}, {1, 3, 5}},
        {"column 1 spreads most", 3, 2, {0, 0, 1, 9, 2, 4}, {0, 2, 1}, {0, 1, 0}, {0, 4, 1}},
        {"columns 0 and 2 tie above column 1", 3, 3, {0, 5, 2, 2, 5, 0, 1, 6, 1},
         {0, 2, 1}, {0, 0, 0}, {0, 1, 2}},
        {"constant columns: axis 0", 3, 2, {4, 4, 4, 4, 4, 4}, {}, {0, 0, 0}, {4, 4, 4}},
    };
    for (const Case& c : cases) {
        const KdTree<double> t = kd_tree_build(MatrixView<double>::row_major(c.values.data(), c.n, c.d));
        // An empty expected order is not compared: when the rows are equal in each column, any
        // order of them is a valid tree.
        if (!c.indices.empty()) {
            EXPECT_EQ(t.indices, c.indices) << c.what;
        }
        EXPECT_EQ(t.split_dims, c.dims) << c.what;
        EXPECT_EQ(t.split_values, c.splits) << c.what;
        EXPECT_EQ(t.size(), c.n);
    }
}

// The last axis, 69999, would come out as 4463 if it were stored in sixteen bits.
TEST(KdTreeBuild, AxesBeyondSixteenBitsAndStridedInput) {
    // 70,000 columns, the spread in the last one: the axis is not wrapped.
    const std::size_t d = 70000;
    Matrix<double> wide(3, d);
    for (std::size_t i = 0; i < 3; ++i) wide.row(i)[d - 1] = double(i * 10);
    const KdTree<double> t = kd_tree_build(wide.view());
    // With three rows the root is at position 3 / 2 = 1, and the median of 0, 10 and 20 is 10.
    EXPECT_EQ(t.split_dims[1], d - 1);
    EXPECT_EQ(t.split_values[1], 10.0);

    // The same data in column-major order builds the same tree.
    const Dataset<double> s = normal_data<double>(101, 3, 1);
    // Element (i, j) lies at j * 101 + i, which is what the view's row step of 1 and column step
    // of 101 describe.
    std::vector<double> fortran(101 * 3);
    for (std::size_t i = 0; i < 101; ++i)
        for (std::size_t j = 0; j < 3; ++j) fortran[j * 101 + i] = s.data.row(i)[j];
    const KdTree<double> a = kd_tree_build(s.data.view());
    const KdTree<double> b = kd_tree_build(MatrixView<double>{fortran.data(), 101, 3, 1, 101});
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.split_dims, b.split_dims);
    EXPECT_EQ(a.split_values, b.split_values);
    EXPECT_EQ(panic_text([] {
                  KdTree<double> t2;
                  t2.indices.assign(1, 0), t2.split_dims.assign(1, 0), t2.split_values.assign(1, 0);
                  std::vector<std::uint64_t> perm{0};
                  kd_tree_build_node(t2, MatrixView<double>{nullptr, 1, 0, 0, 1},
                                     std::span<std::uint64_t>(perm), 0, 1);
              }),
              "cannot split zero-dimensional data");
}

// Rows far out in every column: the root's split axis is still the column
// the other rows spread most along, at every magnitude up to the largest
// number, in a node whose every row the split looks at (from the least with
// two groups of rows) as in a sampled one, and with two such rows in a node
// of three groups. A variance let one far row decide it (its square swamps
// every column alike, and past about 1e154 the sums overflow and axis 0
// won), leaving the tree split along narrow columns and its searches slower;
// so does a plain range.
template <class T>
void far_row_decides_no_split(const std::vector<T>& magnitudes) {
    const std::size_t d = 8;
    // The scales rise from column to column, so the last one, at 1e4 against 3e3 for its
    // neighbour, is the axis the root is expected to pick.
    const T spread[d] = {T(0.1), T(1), T(2.5), T(10), T(100), T(1e3), T(3e3), T(1e4)};
    struct Case {
        std::size_t n;
        std::vector<std::size_t> far_rows;
    };
    for (const Case& c : {Case{2000, {5}}, Case{40, {5}}, Case{40, {5, 18}}, Case{8, {5}}}) {
        const Dataset<T> s = normal_data<T>(c.n, d, 11);
        Matrix<T> x(c.n, d);
        for (std::size_t i = 0; i < c.n; ++i)
            for (std::size_t j = 0; j < d; ++j) x.row(i)[j] = s.data.row(i)[j] * spread[j];
        // The root sits at position n / 2. The data without far rows is checked first, since a
        // different axis here would make the results below meaningless.
        ASSERT_EQ(kd_tree_build(x.view()).split_dims[c.n / 2], d - 1) << c.n << " rows";
        for (const T far : magnitudes) {
            Matrix<T> y = x;
            for (const std::size_t i : c.far_rows)
                for (std::size_t j = 0; j < d; ++j) y.row(i)[j] = far;
            const KdTree<T> t = kd_tree_build(y.view());
            EXPECT_EQ(t.split_dims[c.n / 2], d - 1)
                << c.n << " rows, " << c.far_rows.size() << " at " << double(far);
        }
    }
}

TEST(KdTreeBuild, FarRowDecidesNoSplit) {
    far_row_decides_no_split<double>({1e20, 1e200, std::numeric_limits<double>::max()});
    far_row_decides_no_split<float>({1e8f, 9.97e36f, std::numeric_limits<float>::max()});
}

// Subtrees built on several threads give the tree of the sequential walk,
// on continuous and on tie-heavy data.
TEST(KdTreeBuild, ThreadCountDoesNotChangeTheTree) {
    // Many grid rows share a split value, and their order must still not depend on how the work is
    // divided: 4 * 4 * 4 = 64 possible rows fill 50,000 places.
    for (const Dataset<double>& s : {normal_data<double>(60000, 3, 7), grid_data<double>(50000, 3, 4, 8)}) {
        const std::size_t n = s.data.view().n_rows;
        auto build = [&](std::size_t threads) {
            KdTree<double> t;
            t.indices.assign(n, 0), t.split_dims.assign(n, 0), t.split_values.assign(n, 0);
            std::vector<std::uint64_t> perm(n);
            for (std::size_t i = 0; i < n; ++i) perm[i] = i;
            kd_tree_build_node(t, s.data.view(), std::span<std::uint64_t>(perm), 0, n, threads);
            return t;
        };
        const KdTree<double> one = build(1), many = build(4);
        EXPECT_EQ(one.indices, many.indices);
        EXPECT_EQ(one.split_dims, many.split_dims);
        EXPECT_EQ(one.split_values, many.split_values);
    }
}

template <class T>
class KdTreeSearch : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
// GoogleTest names the typed suites KdTreeSearch/0 and KdTreeSearch/1, so the plain TESTs under
// the same name further down form a suite of their own.
TYPED_TEST_SUITE(KdTreeSearch, ElementTypes);

// kNN and range answers equal the brute force in (distance, index) order,
// for the three metrics, on continuous and on tie-heavy data.
TYPED_TEST(KdTreeSearch, MatchesBruteForce) {
    using T = TypeParam;
    std::vector<Dataset<T>> sets{normal_data<T>(400, 3, 1), normal_data<T>(300, 8, 2),
                                 grid_data<T>(400, 2, 4, 3), grid_data<T>(300, 3, 3, 4),
                                 grid_data<T>(150, 1, 5, 5)};
    for (Metric m : {Metric::euclidean, Metric::sqeuclidean, Metric::manhattan}) {
        const KdDistance<T>& metric = kd_distance_of<T>(m);
        for (const Dataset<T>& s : sets) {
            const KdTree<T> tree = kd_tree_build(s.data.view());
            std::vector<std::optional<std::vector<T>>> queries;
            for (std::size_t i = 0; i < s.data.n_rows; i += 37) queries.push_back(std::nullopt);
            for (const auto& q : s.queries) queries.push_back(q);
            std::size_t row = 0;
            for (const auto& q : queries) {
                KdSearchQuery<T> query{std::nullopt, s.data.view(), &metric, row};
                // The row number moves on by 37 with each empty entry, matching the step of the
                // loop that queued them. By the external points it has run past the data, 11 * 37
                // = 407 for 400 rows, so the search must take the point and leave the row number
                // alone.
                if (q) query.point = std::span<const T>(*q);
                else row += 37;
                const std::span<const T> p = query.query_point();
                // k = 1000 exceeds the row count of each set, so the whole set must come back in
                // order.
                for (std::size_t k : {1, 2, 7, 30, 1000}) {
                    // The flag tells the search that the rows are those the tree was built from;
                    // it may change the path taken but not the answer.
                    for (bool build_rows : {false, true}) {
                        const auto got = kd_tree_knn(tree, query, k, build_rows);
                        ASSERT_EQ(got, brute_knn(s.data, metric, p, k))
                            << s.name << " k=" << k << " metric " << int(m) << "\n" << show(got);
                    }
                }
                // Some radii equal an existing distance exactly, so a search that prunes or
                // rejects at the boundary instead of including it fails here.
                for (T r : probe_radii(s.data, metric, p))
                    ASSERT_EQ(kd_tree_range(tree, query, r), brute_range(s.data, metric, p, r))
                        << s.name << " r=" << r;
            }
        }
    }
}

// A batch answers every row exactly as a single search does: in the
// tree's order with the position-ordered copy, in leaf order with or
// without the copy, and in row order; over the build rows and over other
// rows of the same shape; for k beyond n - 1 too.
TYPED_TEST(KdTreeSearch, BatchEqualsSingleSearches) {
    using T = TypeParam;
    // The last set is large enough for a batch in leaf order without the copy.
    std::vector<Dataset<T>> sets{normal_data<T>(300, 3, 11), grid_data<T>(300, 3, 3, 12),
                                 grid_data<T>(250, 2, 4, 13), normal_data<T>(200, 5, 14),
                                 grid_data<T>(9000, 3, 5, 15)};
    for (Metric m : {Metric::euclidean, Metric::sqeuclidean, Metric::manhattan}) {
        const KdDistance<T>& metric = kd_distance_of<T>(m);
        for (const Dataset<T>& s : sets) {
            const std::size_t n = s.data.n_rows, d = s.data.n_cols;
            const KdTree<T> tree = kd_tree_build(s.data.view());
            // Other rows of the build shape: every third one moved.
            Matrix<T> moved = s.data;
            // The tree's splits still describe the unmoved rows, so pruning need not find the true
            // neighbours among the moved ones. That is why the reference below is the single
            // search over the same rows and not the brute force.
            for (std::size_t i = 0; i < n; i += 3) moved.row(i)[0] = moved.row(i)[0] + T(1);
            // 1100 query rows: data rows, duplicates and the external points.
            Matrix<T> many(1100, d);
            // Four of every five queries are data rows taken in steps of 7, the fifth is one of
            // the 12 external points. With 300 rows the steps wrap round: query 300 reads row 2100
            // % 300 = 0, the same as query 0.
            for (std::size_t i = 0; i < many.n_rows; ++i) {
                const std::span<const T> src =
                    i % 5 == 4 ? std::span<const T>(s.queries[i % s.queries.size()])
                               : s.data.row((i * 7) % n);
                std::copy(src.begin(), src.end(), many.row(i).begin());
            }
            const Matrix<T> few(std::vector<T>(many.values.begin(), many.values.begin() + 7 * d), 7, d);
            struct Batch {
                const Matrix<T>* data;
                const Matrix<T>* queries;
                std::span<const std::uint32_t> order;
            } batches[] = {{&s.data, &s.data, tree.indices}, {&moved, &s.data, {}},
                           {&s.data, &many, {}},            {&moved, &few, {}}};
            const std::vector<std::size_t> ks =
                n > 1000 ? std::vector<std::size_t>{10} : std::vector<std::size_t>{3, n + 5};
            for (const Batch& b : batches) {
                // The 9,000-row set is there for one combination of data size and query count, so
                // its other batches are skipped.
                if (n > 1000 && b.queries != &many) continue;
                for (std::size_t k : ks) {
                    if (k > n && b.queries == &many) continue;  // the long lists of few rows suffice
                    const std::size_t nq = b.queries->n_rows;
                    std::vector<std::vector<Neighbor<T>>> got(nq);
                    // Counting the calls catches a row answered twice, which the stored lists
                    // alone would hide because the second answer overwrites the first.
                    std::vector<int> seen(nq, 0);
                    // Over the build rows the batch scans small subtrees;
                    // the single search walks node by node.
                    const bool build_rows = b.data == &s.data;
                    ASSERT_TRUE(kd_tree_knn_each(tree, metric, b.data->view(), b.queries->view(), k,
                                                 b.order, build_rows,
                                                 [&](std::size_t i, std::span<const Neighbor<T>> l) {
                                                     got[i].assign(l.begin(), l.end());
                                                     ++seen[i];
                                                 }));
                    for (std::size_t i = 0; i < nq; ++i) {
                        ASSERT_EQ(seen[i], 1) << s.name << " row " << i;
                        const KdSearchQuery<T> q{b.queries->row(i), b.data->view(), &metric, 0};
                        ASSERT_EQ(got[i], kd_tree_knn(tree, q, k))
                            << s.name << " metric " << int(m) << " k=" << k << " nq=" << nq
                            << " row " << i;
                    }
                }
            }
        }
    }
}

// Rows holding a NaN follow the tree in row order: their spread would make
// every node holding one split on the first axis. Searches answer as a scan
// does (NaN rows last where a k-nearest answer has room, never within a
// radius), and a query holding a NaN gets its first k rows in row order.
TEST(KdTreeSearch, NanRowsFollowTheTree) {
    Dataset<double> s = normal_data<double>(200, 3, 31);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::uint32_t> nan_rows;
    // This gives 50 rows with a NaN, its column cycling with i % 3; the 25 rows with i % 8 == 0
    // hold two and must still be set aside once.
    for (std::size_t i = 0; i < 200; i += 4) {
        s.data.row(i)[i % 3] = nan;
        if (i % 8 == 0) s.data.row(i)[(i + 1) % 3] = nan;
        nan_rows.push_back(static_cast<std::uint32_t>(i));
    }
    const KdTree<double> tree = kd_tree_build(s.data.view());
    ASSERT_EQ(tree.aside_count, nan_rows.size());
    // The 200 - 50 = 150 rows without a NaN take the first positions, so the tail from 150 must
    // list the others in ascending row order.
    EXPECT_EQ(std::vector<std::uint32_t>(tree.indices.begin() + 150, tree.indices.end()), nan_rows);
    // NaN compares unequal to itself, so operator== would reject identical answers; the bit
    // patterns are compared instead, which also tells -0 from +0.
    auto same = [](const std::vector<Neighbor<double>>& a, const std::vector<Neighbor<double>>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                   return x.index == y.index && std::bit_cast<std::uint64_t>(x.distance) ==
                                                    std::bit_cast<std::uint64_t>(y.distance);
               });
    };
    for (Metric id : {Metric::euclidean, Metric::manhattan}) {
        const KdDistance<double>& m = kd_distance_of<double>(id);
        std::vector<std::vector<double>> points = s.queries;
        // Rows 0, 36, 72 and so on are multiples of both 9 and 4, so some of these points hold a
        // NaN themselves.
        for (std::size_t i = 0; i < 200; i += 9) points.emplace_back(s.data.row(i).begin(), s.data.row(i).end());
        for (const auto& p : points) {
            const KdSearchQuery<double> q{std::span<const double>(p), s.data.view(), &m, 0};
            std::vector<Neighbor<double>> all = all_distances<double>(s.data, m, std::span<const double>(p));
            // The order has to cope with NaN distances: the plain comparison in brute_knn treats a
            // NaN as tied with each number, which std::sort does not allow.
            std::sort(all.begin(), all.end(), neighbor_before<double>);
            const bool nan_point = std::any_of(p.begin(), p.end(), [](double x) { return std::isnan(x); });
            // 160 exceeds the 150 rows without a NaN, so the answer to an ordinary point must be
            // filled up with NaN rows.
            for (std::size_t k : {1u, 5u, 160u}) {
                // A NaN in the query makes each distance NaN, so the sorted list is in row order
                // and is cut at exactly k, with no extension for ties.
                const std::vector<Neighbor<double>> want =
                    nan_point ? std::vector<Neighbor<double>>(all.begin(), all.begin() + std::min<std::size_t>(k, all.size()))
                              : knn_with_ties(k, all);
                for (bool build_rows : {false, true})
                    EXPECT_TRUE(same(kd_tree_knn(tree, q, k, build_rows), want))
                        << "metric " << int(id) << " k=" << k << " build_rows " << build_rows;
                const Matrix<double> one(p, 1, 3);
                std::vector<Neighbor<double>> batch;
                ASSERT_TRUE(kd_tree_knn_each(tree, m, s.data.view(), one.view(), k, {}, true,
                                             [&](std::size_t, std::span<const Neighbor<double>> l) {
                                                 batch.assign(l.begin(), l.end());
                                             }));
                EXPECT_TRUE(same(batch, want)) << "batch metric " << int(id) << " k=" << k;
            }
            // Even an infinite radius leaves out the NaN rows, because NaN <= infinity is false.
            for (double r : {0.0, 0.5, 2.0, std::numeric_limits<double>::infinity()})
                EXPECT_EQ(kd_tree_range(tree, q, r), brute_range<double>(s.data, m, std::span<const double>(p), r)) << "r=" << r;
        }
    }
}

TEST(KdTreeSearch, BatchStopsWhenInterrupted) {
    const Dataset<double> s = grid_data<double>(200, 3, 4, 16);
    const KdTree<double> tree = kd_tree_build(s.data.view());
    std::size_t answered = 0;
    // The flag is raised before the call, so the batch must return false before it hands out a
    // single answer.
    interrupt_requested.store(1);
    const bool done = kd_tree_knn_each(tree, kd_distance_of<double>(Metric::euclidean), s.data.view(),
                                       s.data.view(), 3, {}, true,
                                       [&](std::size_t, std::span<const Neighbor<double>>) { ++answered; });
    interrupt_requested.store(0);
    EXPECT_FALSE(done);
    EXPECT_EQ(answered, 0u);
}

TEST(KdTreeSearch, EdgeCases) {
    const KdDistance<double>& e = kd_distance_of<double>(Metric::euclidean);
    const Dataset<double> s = grid_data<double>(50, 2, 3, 9);
    const KdTree<double> tree = kd_tree_build(s.data.view());
    const KdSearchQuery<double> q{std::nullopt, s.data.view(), &e, 4};
    EXPECT_TRUE(kd_tree_knn(tree, q, 0).empty());
    // -0.0 compares equal to 0.0, yet it has to give an empty answer while 0.0 does not, so the
    // sign bit is what counts.
    EXPECT_TRUE(kd_tree_range(tree, q, -0.0).empty());
    EXPECT_TRUE(kd_tree_range(tree, q, -1.0).empty());
    EXPECT_TRUE(kd_tree_range(tree, q, std::nan("")).empty());
    const auto zero = kd_tree_range(tree, q, 0.0);
    ASSERT_FALSE(zero.empty());
    for (const auto& z : zero) EXPECT_EQ(z.distance, 0.0);
    const KdTree<double> empty = kd_tree_build(MatrixView<double>{nullptr, 0, 2, 2, 1});
    const double pt[] = {0, 0};
    const KdSearchQuery<double> eq{std::span<const double>(pt), MatrixView<double>{nullptr, 0, 2, 2, 1}, &e, 0};
    EXPECT_TRUE(kd_tree_knn(empty, eq, 3).empty());
    EXPECT_TRUE(kd_tree_range(empty, eq, 1.0).empty());
    // A query row beyond the data.
    const KdSearchQuery<double> bad{std::nullopt, s.data.view(), &e, 50};
    EXPECT_EQ(panic_text([&] { kd_tree_knn(tree, bad, 1); }), "assertion failed: index < dim");
}

TEST(KdTreeSearch, CachedLists) {
    const KdDistance<double>& e = kd_distance_of<double>(Metric::manhattan);
    const Dataset<double> s = grid_data<double>(120, 2, 4, 6);
    const KdTree<double> tree = kd_tree_build(s.data.view());
    const std::size_t m = 6;
    std::vector<std::vector<Neighbor<double>>> cache;
    for (std::size_t i = 0; i < s.data.n_rows; ++i)
        cache.push_back(kd_tree_knn(tree, KdSearchQuery<double>{std::nullopt, s.data.view(), &e, i}, m));
    const std::span<const std::vector<Neighbor<double>>> lists(cache);
    for (std::size_t i = 0; i < s.data.n_rows; i += 5) {
        const KdSearchQuery<double> q{std::nullopt, s.data.view(), &e, i};
        // 7 and 20 ask for more than the lists were searched for, and 0 asks for nothing; the
        // result must match a fresh search on either side of m.
        for (std::size_t k : {0, 1, 3, 6, 7, 20})
            EXPECT_EQ(knn_with_cache(tree, lists, m, q, k), kd_tree_knn(tree, q, k)) << i << " " << k;
    }
}

// ---- linear scan ------------------------------------------------------------

TEST(LinearScan, MatchesBruteForceAndExcludesSelf) {
    const Dataset<double> s = grid_data<double>(200, 3, 3, 7);
    const Distance<double>& metric = distance_of<double>(Metric::chebyshev);
    const DenseMatrix<double> data(s.data);
    // Queries are the data itself, read from a column-major copy.
    std::vector<double> fortran(200 * 3);
    for (std::size_t i = 0; i < 200; ++i)
        for (std::size_t j = 0; j < 3; ++j) fortran[j * 200 + i] = s.data.row(i)[j];
    const MatrixView<double> queries{fortran.data(), 200, 3, 1, 200};
    // Coordinates are 1, 2 or 3, so Chebyshev distances are exactly 0, 1 or 2 and each finite
    // radius falls on a boundary.
    for (double r : {0.0, 1.0, 2.0, std::numeric_limits<double>::infinity()}) {
        for (bool exclude : {false, true}) {
            auto got = linear_scan_radius_search(queries, data, metric, r, exclude);
            ASSERT_TRUE(got.ok());
            ASSERT_EQ(got.value().size(), 200u);
            for (std::size_t i = 0; i < 200; ++i) {
                auto expected = brute_range(s.data, metric, s.data.row(i), r);
                // Exclusion goes by row number and not by zero distance, which works here because
                // query i and data row i are the same row.
                if (exclude)
                    std::erase_if(expected, [i](const auto& e) { return e.index == i; });
                ASSERT_EQ(got.value()[i], expected) << "r=" << r << " row " << i;
            }
        }
    }
    // Exact duplicates of a row stay when the row itself is excluded (row
    // 100 is a copy of row 0).
    auto zero = linear_scan_radius_search(s.data.view(), data, metric, 0.0, true);
    const auto& row0 = zero.value()[0];
    EXPECT_TRUE(std::any_of(row0.begin(), row0.end(), [](const auto& e) { return e.index == 100; }));
}

TEST(LinearScan, EmptyDataAndInterrupt) {
    const Distance<float>& metric = distance_of<float>(Metric::euclidean);
    Matrix<float> none(0, 2);
    Matrix<float> q(3, 2);
    auto r = linear_scan_radius_search(q.view(), DenseMatrix<float>(none), metric, 1.0f, false);
    ASSERT_TRUE(r.ok());
    for (const auto& l : r.value()) EXPECT_TRUE(l.empty());
    interrupt_requested.store(1);
    // The data is not empty here, so the scan has work to break off and must report an error in
    // place of partial lists.
    auto stopped = linear_scan_radius_search(q.view(), DenseMatrix<float>(q), metric, 1.0f, false);
    interrupt_requested.store(0);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "interrupted");
}
