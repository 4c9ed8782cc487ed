// Vantage-point and cover trees: construction and exhaustive queries.
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "core/interrupt.hpp"
#include "core/random.hpp"
#include "search/covertree/covertree.hpp"
#include "search/kdtree/kdtree.hpp"
#include "search/tree_distance.hpp"
#include "search/vptree/vptree.hpp"
#include "test_search_support.hpp"

using namespace vorq;
using namespace vorq::testing;

namespace {

// Callers take this object's address and store it in queries, so it is handed out by reference; a
// copy returned by value would leave those pointers dangling.
const Distance<double>& euclid() { return distance_of<double>(Metric::euclidean); }

// Rows 0, 5, 1, 4, 2 on one axis.
const std::vector<double> kLine{0, 5, 1, 4, 2};
// The pointer, 5 and 1 describe five rows of one column laid over kLine's own storage, so the
// vector must stay unchanged while a view or a tree query uses it.
MatrixView<double> line_view() { return MatrixView<double>::row_major(kLine.data(), 5, 1); }

// Makes a query that brings its own coordinates instead of naming a row, which leaves the trailing
// index of 0 as a filler. The span and the metric pointer refer to the caller's p and m, so both
// must outlive the query.
SearchQuery<double> point_query(const MatrixView<double>& data, const std::vector<double>& p,
                                const Distance<double>& m = euclid()) {
    return SearchQuery<double>{std::span<const double>(p), data, &m, 0};
}

}  // namespace

// ---- vantage-point tree -----------------------------------------------------

TEST(VpTreeBuild, WorkedExamples) {
    // A node covers positions [start, end): its vantage point sits at start, its near child at
    // [start + 1, mid) and its far child at [mid, end), with mid = (start + end) / 2. For rows 0 5
    // 1 4 2, mid is 2: row 2 (value 1) is the near child with bounds {1, 1}, and values 2, 4, 5
    // form the far child with {2, 5}. From value 2, the rest lie at 2 and 3; from value 4, value 5
    // lies at 1.
    struct Case {
        const char* what;
        std::vector<double> values;
        std::vector<std::uint32_t> indices;
        std::vector<std::pair<double, double>> bounds;  // from position 1 on
    } cases[] = {
        {"one row", {3}, {0}, {}},
        {"two rows", {3, 7}, {0, 1}, {{4, 4}}},
        {"three rows: near child empty", {0, 9, 2}, {0, 2, 1}, {{2, 9}, {7, 7}}},
        {"rows 0 5 1 4 2", kLine, {0, 2, 4, 3, 1}, {{1, 1}, {2, 5}, {2, 3}, {1, 1}}},
    };
    for (const Case& c : cases) {
        Pcg32 rng = pcg32_from_seed(42);
        // A copy of the generator before the build, so that the check after it can show the state
        // did not move.
        const Pcg32 before = rng;
        const VPTree<double> t =
            vp_tree_build(MatrixView<double>::row_major(c.values.data(), c.values.size(), 1), euclid(), rng);
        EXPECT_EQ(t.indices, c.indices) << c.what;
        // Position 0 starts the root, which has no parent vantage point to be measured from, so
        // its pair is NaN. EXPECT_EQ could not test this, since NaN never equals itself.
        EXPECT_TRUE(std::isnan(t.bounds[0].lo) && std::isnan(t.bounds[0].hi));
        // Each pair is stored at the first position of the child it bounds. These trees are so
        // small that every position from 1 on starts some child, which is why one expected pair
        // per position is enough.
        for (std::size_t p = 1; p < t.size(); ++p) {
            EXPECT_EQ(t.bounds[p].lo, c.bounds[p - 1].first) << c.what << " position " << p;
            EXPECT_EQ(t.bounds[p].hi, c.bounds[p - 1].second) << c.what << " position " << p;
        }
        EXPECT_EQ(rng.state, before.state) << "at most five points never draw";
    }
    // A view with zero rows must stop the build with this exact message, before the null data
    // pointer is of any use.
    EXPECT_EQ(panic_text([] {
                  Pcg32 g = pcg32_from_seed(0);
                  vp_tree_build(MatrixView<double>{nullptr, 0, 3, 3, 1}, euclid(), g);
              }),
              "Data set must contain at least one point.");
}

// Rows holding a NaN follow the tree in row order; the tree over the others
// is the one built without them. Every row holding one: a tree over all.
TEST(VpTreeBuild, NanRowsFollowTheTree) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Dropping rows 1 and 3 from values leaves 0, 9, 2, which is exactly finite. Its tree order
    // {0, 2, 1} maps back through rows {0, 2, 4} to {0, 4, 2}, and the NaN rows 1 and 3 then
    // follow, giving the five indices expected below.
    const std::vector<double> values{0, nan, 9, nan, 2}, finite{0, 9, 2}, none{nan, nan};
    Pcg32 g1 = pcg32_from_seed(42), g2 = pcg32_from_seed(42), g3 = pcg32_from_seed(42);
    const VPTree<double> t = vp_tree_build(MatrixView<double>::row_major(values.data(), 5, 1), euclid(), g1);
    const VPTree<double> f = vp_tree_build(MatrixView<double>::row_major(finite.data(), 3, 1), euclid(), g2);
    EXPECT_EQ(t.indices, (std::vector<std::uint32_t>{0, 4, 2, 1, 3}));
    EXPECT_EQ(f.indices, (std::vector<std::uint32_t>{0, 2, 1}));
    ASSERT_EQ(t.aside_count, 2u);
    // Only positions 1 and 2 are compared: position 0 holds the root's NaN pair, and positions 3
    // and 4 belong to the rows set aside, which are outside the tree.
    for (std::size_t p = 1; p < 3; ++p) {
        EXPECT_EQ(t.bounds[p].lo, f.bounds[p].lo);
        EXPECT_EQ(t.bounds[p].hi, f.bounds[p].hi);
    }
    // With no row left to build from, nothing is set aside: both NaN rows become tree points and
    // aside_count stays 0, so a caller cannot assume that tree positions hold only NaN-free rows.
    const VPTree<double> a = vp_tree_build(MatrixView<double>::row_major(none.data(), 2, 1), euclid(), g3);
    EXPECT_EQ(a.aside_count, 0u);
    EXPECT_EQ(a.indices, (std::vector<std::uint32_t>{0, 1}));
}

// With 300 points the build does draw from the generator, unlike the five-point examples: equal
// seeds must repeat the same order, and seeds 1 and 2 must give different ones. The explicit stack
// then walks the ranges from [0, 300) down and measures every point against the vantage point of
// each range above it.
TEST(VpTreeBuild, SeededAndWellFormed) {
    const Dataset<double> s = grid_data<double>(300, 2, 4, 8);
    auto build = [&](std::uint64_t seed) {
        Pcg32 g = pcg32_from_seed(seed);
        return vp_tree_build(s.data.view(), euclid(), g);
    };
    const VPTree<double> a = build(1), b = build(1), c = build(2);
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_NE(a.indices, c.indices);
    // A permutation, and every child's points within its bound pair as
    // measured from the parent's vantage point.
    EXPECT_EQ(std::set<std::uint32_t>(a.indices.begin(), a.indices.end()).size(), 300u);
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 300}};
    while (!stack.empty()) {
        auto [start, end] = stack.back();
        stack.pop_back();
        // A range of one point is a leaf: it has a vantage point but no children, and so no bounds
        // to check.
        if (end - start < 2) continue;
        const std::size_t mid = (start + end) / 2;
        const auto v = s.data.row(a.indices[start]);
        // Checks one child range [b0, e0) against the pair stored at its first position, then
        // queues it as a parent in its own right. Both bounds are inclusive, since the nearest and
        // farthest points attain them.
        auto check = [&](std::size_t b0, std::size_t e0) {
            for (std::size_t p = b0; p < e0; ++p) {
                const double d = euclid().distance(v, s.data.row(a.indices[p]));
                EXPECT_LE(a.bounds[b0].lo, d);
                EXPECT_GE(a.bounds[b0].hi, d);
            }
            stack.push_back({b0, e0});
        };
        // The near child is empty when the range holds two or three points: for [0, 3), mid is 1
        // and [1, 1) has nothing in it. Position start + 1 then begins the far child, so reading
        // it as the near child's bounds would be wrong. The far child has at least one point
        // whenever the range has two.
        if (start + 1 < mid) {
            check(start + 1, mid);
            // The split is by distance from the vantage point: no near point lies farther than any
            // far point, though the two may tie at the boundary.
            EXPECT_LE(a.bounds[start + 1].hi, a.bounds[mid].lo);
        }
        check(mid, end);
    }
}

TEST(VpTreeSearch, WorkedExamples) {
    Pcg32 g = pcg32_from_seed(0);
    const VPTree<double> t = vp_tree_build(line_view(), euclid(), g);
    const std::vector<double> three{3};
    const SearchQuery<double> q = point_query(line_view(), three);
    using N = Neighbor<double>;
    // From 3 the rows 0 5 1 4 2 lie at 3, 2, 2, 1, 1. Asking for one neighbour returns both rows
    // at distance 1, because every row tied with the k-th distance is kept; asking for three
    // returns four, as rows 1 and 2 tie at 2. Ties are ordered by row index.
    EXPECT_EQ(vp_tree_knn(t, q, 1), (std::vector<N>{{1, 3}, {1, 4}}));
    EXPECT_EQ(vp_tree_knn(t, q, 3), (std::vector<N>{{1, 3}, {1, 4}, {2, 1}, {2, 2}}));
    EXPECT_TRUE(vp_tree_knn(t, q, 0).empty());
    std::vector<N> out;
    // Positions 0 to 5 are the whole tree. Hits come out in tree order {0, 2, 4, 3, 1} and not by
    // distance, so row 2 at distance 2 precedes row 4 at distance 1. The radius is inclusive, and
    // since out is appended to, it is cleared between calls.
    vp_tree_range_node(t, q, 0, 5, out, 2.0);
    EXPECT_EQ(out, (std::vector<N>{{2, 2}, {1, 4}, {1, 3}, {2, 1}}));
    out.clear();
    vp_tree_range_node(t, q, 0, 5, out, 1.0);
    EXPECT_EQ(out, (std::vector<N>{{1, 4}, {1, 3}}));
    out.clear();
    vp_tree_range_node(t, q, 0, 5, out, -1.0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(vp_tree_row_neighbors(t, line_view(), euclid(), 5, 1).size(), 5u);
}

// ---- cover tree -------------------------------------------------------------

namespace {

// The expected form of one cover tree node: children are node numbers, while routing_point and
// each element's index are row numbers. Elements are written as {distance, row}.
struct NodeShape {
    std::uint64_t routing_point;
    double radius, parent_distance;
    std::vector<std::uint32_t> children;
    std::vector<Neighbor<double>> elements;
};

// Compares a tree with its expected nodes one by one, in numbering order. The size check is fatal
// because the loop indexes t.nodes by the expected count; it ends only this helper, not the
// calling test.
void expect_shape(const CoverTree<double>& t, const std::vector<NodeShape>& nodes, const char* what) {
    ASSERT_EQ(t.nodes.size(), nodes.size()) << what;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const CoverNode<double>& n = t.nodes[i];
        EXPECT_EQ(n.routing_point, nodes[i].routing_point) << what << " node " << i;
        EXPECT_EQ(n.radius, nodes[i].radius) << what << " node " << i;
        EXPECT_EQ(n.parent_distance, nodes[i].parent_distance) << what << " node " << i;
        const auto ch = t.children(n);
        EXPECT_EQ(std::vector<std::uint32_t>(ch.begin(), ch.end()), nodes[i].children) << what << " node " << i;
        const auto el = t.elements(n);
        EXPECT_EQ(std::vector<Neighbor<double>>(el.begin(), el.end()), nodes[i].elements)
            << what << " node " << i;
    }
}

}  // namespace

TEST(CoverTreeBuild, WorkedExamples) {
    // The three values fit 1.5^(1 / sqrt(d)): 1.5 for 1, its square root for 4 and its tenth root
    // for 100.
    EXPECT_EQ(cover_tree_expansion(1), 1.5);
    EXPECT_DOUBLE_EQ(cover_tree_expansion(4), 1.2247448713915890);
    EXPECT_DOUBLE_EQ(cover_tree_expansion(100), 1.0413797439924106);
    EXPECT_EQ(panic_text([] { cover_tree_expansion(0); }), "intrinsic_dim must be positive finite");
    // The smallest subnormal double is positive and finite, yet 1 / sqrt of it is around 4.5e161,
    // and 1.5 raised to that overflows to infinity. It is therefore rejected just as 0 is.
    EXPECT_EQ(panic_text([] { cover_tree_expansion(std::numeric_limits<double>::denorm_min()); }),
              "intrinsic_dim must be positive finite");

    struct Case {
        const char* what;
        std::size_t d;
        std::vector<double> values;
        std::int32_t scale_limit;
        std::vector<NodeShape> nodes;
    };
    const double s29 = std::sqrt(29.0), s37 = std::sqrt(37.0), s41 = std::sqrt(41.0), s5 = std::sqrt(5.0);
    // A node with children repeats its routing point in a first child at parent distance 0. For
    // rows 0 4 5.5 7, the root reaches out to 7; node 1 is again row 0 and holds row 1 at 4, while
    // node 2 is row 3, at 7 from the root, and holds row 2 at 1.5. In the last case row 2 is
    // sqrt(34) from row 0 but sqrt(5) from row 1, so it ends up under row 1.
    const Case cases[] = {
        {"one row", 1, {4}, -1747, {{0, 0, 0, {}, {}}}},
        {"four identical rows", 1, {2, 2, 2, 2}, -1747, {{0, 0, 0, {}, {{0, 1}, {0, 2}, {0, 3}}}}},
        {"rows 0 1 2", 1, {0, 1, 2}, -1747, {{0, 2, 0, {1}, {{2, 2}}}, {0, 1, 0, {}, {{1, 1}}}}},
        {"rows 0 4 5.5 7", 1, {0, 4, 5.5, 7}, -1747,
         {{0, 7, 0, {1, 2}, {}}, {0, 4, 0, {}, {{4, 1}}}, {3, 1.5, 7, {}, {{1.5, 2}}}}},
        {"reassignment to the nearer routing point", 2, {6, 4, 2, 9, 1, 7, 0, 3, 8, 9}, 0,
         {{0, s41, 0, {1, 2}, {{s37, 3}}}, {0, s29, 0, {}, {{s29, 4}}}, {1, s5, s41, {}, {{s5, 2}}}}},
    };
    for (const Case& c : cases) {
        const MatrixView<double> v = MatrixView<double>::row_major(c.values.data(), c.values.size() / c.d, c.d);
        const CoverTree<double> t = cover_tree_new(v, euclid(), 0, cover_tree_expansion(double(c.d)));
        // A scale_limit of 0 in the table marks a case whose limit is not checked; the limits that
        // are checked are negative.
        if (c.scale_limit != 0) {
            EXPECT_EQ(t.scale_limit, c.scale_limit) << c.what;
        }
        expect_shape(t, c.nodes, c.what);
    }
    // The limit follows from the expansion. The logarithm of the smallest normal double is about
    // -708.4; divided by ln 1.5, about 0.4055, it gives -1747.1, hence the -1747 above. An
    // expansion of sqrt(1.5) halves the divisor and gives -3494.2, hence -3494.
    EXPECT_EQ(cover_tree_new(MatrixView<double>::row_major(kLine.data(), 5, 1), euclid(), 0,
                             cover_tree_expansion(4))
                  .scale_limit,
              -3494);
    const std::vector<double> two{1, 2};
    const MatrixView<double> v2 = MatrixView<double>::row_major(two.data(), 2, 1);
    EXPECT_EQ(panic_text([&] { cover_tree_new(MatrixView<double>{nullptr, 0, 1, 1, 1}, euclid(), 0, 1.5); }),
              "Data set must contain at least one point.");
    // An expansion of exactly 1 is refused, since its powers would all be 1 and successive scales
    // would never shrink.
    EXPECT_EQ(panic_text([&] { cover_tree_new(v2, euclid(), 0, 1.0); }), "Expansion must be > 1");
    EXPECT_EQ(panic_text([&] { cover_tree_new(v2, euclid(), 2, 1.5); }), "root_idx must be in [0, size)");
}

// Every row exactly once as the root, a non-self routing point or an element;
// child numbers above their parent's; everything below a node within its
// radius.
template <class T>
void expect_cover_invariants(const CoverTree<T>& t, const Matrix<T>& data, const Distance<T>& m,
                             bool check_radius = true) {
    // Counts how often each row turns up. The root's routing point is entered here because the
    // loop over the nodes counts routing points only through their parents.
    std::vector<int> seen(data.n_rows, 0);
    ++seen[t.nodes[0].routing_point];
    // Rows at no number from every row (holding a NaN, or an infinity under
    // the Minkowski metrics) are set aside, in row order, unless every row is.
    // Two runs, each in row order: those that may lie at +inf, then those
    // at NaN from every row.
    ASSERT_LE(t.aside_at_infinity, t.aside_rows.size());
    // Splits aside_rows at aside_at_infinity into its two runs. The assertion before it keeps this
    // iterator within the vector.
    const auto nan_run = t.aside_rows.begin() + static_cast<std::ptrdiff_t>(t.aside_at_infinity);
    EXPECT_TRUE(std::is_sorted(t.aside_rows.begin(), nan_run));
    EXPECT_TRUE(std::is_sorted(nan_run, t.aside_rows.end()));
    for (auto r = t.aside_rows.begin(); r != t.aside_rows.end(); ++r)
        EXPECT_EQ(at_nan(m.metric(), data.row(*r)), r >= nan_run) << "row " << *r;
    // Strictly fewer, because the root's routing point is always in the tree. When every row is at
    // no number, the equality below is skipped, as the tree must then hold such rows itself.
    EXPECT_LT(t.aside_rows.size(), data.n_rows);
    std::size_t at_no_number_rows = 0;
    for (std::size_t r = 0; r < data.n_rows; ++r) at_no_number_rows += at_no_number(m.metric(), data.row(r));
    if (at_no_number_rows < data.n_rows) {
        EXPECT_EQ(t.aside_rows.size(), at_no_number_rows);
    }
    for (const std::uint32_t r : t.aside_rows) {
        ++seen[r];
        EXPECT_TRUE(at_no_number(m.metric(), data.row(r))) << "row " << r;
    }
    EXPECT_FALSE(at_no_number(m.metric(), data.row(t.nodes[0].routing_point)) && t.aside_rows.size() > 0);
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const CoverNode<T>& n = t.nodes[i];
        for (const Neighbor<T>& e : t.elements(n)) ++seen[e.index];
        for (std::uint32_t c : t.children(n)) {
            // Numbering children above their parent lets one forward pass over the nodes see each
            // parent first; the depth count in DeepNestingOnSmallStack depends on it.
            EXPECT_GT(c, i);
            // A child that repeats its parent's routing point stands for the same row, already
            // counted higher up. Counting it again would put that row at 2 and fail the
            // exactly-once check.
            if (t.nodes[c].routing_point != n.routing_point) ++seen[t.nodes[c].routing_point];
        }
    }
    for (std::size_t r = 0; r < data.n_rows; ++r) ASSERT_EQ(seen[r], 1) << "row " << r;
    // Radius check through a walk of each subtree (small trees only).
    if (data.n_rows > 400 || !check_radius) return;
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const CoverNode<T>& n = t.nodes[i];
        std::vector<std::uint32_t> stack{static_cast<std::uint32_t>(i)};
        while (!stack.empty()) {
            const CoverNode<T>& b = t.nodes[stack.back()];
            stack.pop_back();
            std::vector<std::uint64_t> pts{b.routing_point};
            for (const auto& e : t.elements(b)) pts.push_back(e.index);
            for (std::uint64_t p : pts) {
                // Inside this loop b is a row and hides the node b of the enclosing loop; the
                // children pushed after the loop are again those of the node.
                const auto a = data.row(n.routing_point), b = data.row(p);
                const T d = widening_of(m)(m.distance(a, b), a, b);  // the tree's distance
                // The small relative slack absorbs rounding, in float above all, between the
                // radius kept by the tree and the distance measured afresh here. A NaN distance
                // would fail this check.
                EXPECT_LE(d, n.radius * (1 + 1e-5)) << "node " << i;
            }
            for (std::uint32_t c : t.children(b)) stack.push_back(c);
        }
    }
}

// GoogleTest registers the typed tests as TreeSearch/0 for float and TreeSearch/1 for double, so
// they stay apart from the plain TEST(TreeSearch, ...) cases further down.
template <class T>
class TreeSearch : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeSearch, ElementTypes);

// kNN lists equal the brute force in (distance, index) order; range lists
// equal it as sets (vantage-point: pre-order; cover: ascending distance).
TYPED_TEST(TreeSearch, MatchesBruteForce) {
    using T = TypeParam;
    struct Setup {
        Dataset<T> set;
        std::vector<Metric> metrics;
    };
    const std::vector<Metric> all{Metric::euclidean, Metric::manhattan, Metric::chebyshev,
                                  Metric::canberra, Metric::clark, Metric::arccosine};
    const std::vector<Metric> exact{Metric::euclidean, Metric::manhattan, Metric::chebyshev,
                                    Metric::canberra, Metric::clark};
    std::vector<Setup> setups{{normal_data<T>(300, 3, 11), all},
                              {normal_data<T>(200, 10, 12), all},
                              {grid_data<T>(300, 2, 4, 13), exact},
                              {grid_data<T>(250, 3, 3, 14), exact},
                              {grid_data<T>(120, 1, 6, 15), exact}};
    for (const Setup& su : setups) {
        const Dataset<T>& s = su.set;
        for (Metric metric_id : su.metrics) {
            const Distance<T>& m = distance_of<T>(metric_id);
            // Both trees prune by the triangle inequality, which holds only for a metric; with
            // anything else a mismatch with the brute force would prove nothing.
            ASSERT_TRUE(m.is_metric());
            Pcg32 g = pcg32_from_seed(7);
            const VPTree<T> vp = vp_tree_build(s.data.view(), m, g);
            const CoverTree<T> ct =
                cover_tree_new(s.data.view(), m, 0, cover_tree_expansion(double(s.data.n_cols)));
            expect_cover_invariants(ct, s.data, m);
            std::vector<SearchQuery<T>> queries;
            // Every 29th row is asked for by its index, with no point given, and the separate
            // query points follow. Both forms resolve through query_point(), so the brute force
            // sees the same coordinates as the trees.
            for (std::size_t i = 0; i < s.data.n_rows; i += 29)
                queries.push_back({std::nullopt, s.data.view(), &m, i});
            for (const auto& q : s.queries)
                queries.push_back({std::span<const T>(q), s.data.view(), &m, 0});
            const std::string where = s.name + " metric " + std::to_string(int(metric_id));
            for (const SearchQuery<T>& q : queries) {
                const std::span<const T> p = q.query_point();
                // 1000 exceeds the row count of every setup, so the last round asks for more
                // neighbours than exist and must return all there are.
                for (std::size_t k : {1, 2, 5, 17, 1000}) {
                    const auto expected = brute_knn(s.data, m, p, k);
                    ASSERT_EQ(vp_tree_knn(vp, q, k), expected) << where << " vp k=" << k;
                    ASSERT_EQ(cover_tree_knn(ct, q, k), expected) << where << " cover k=" << k;
                }
                for (T r : probe_radii(s.data, m, p)) {
                    const auto expected = brute_range(s.data, m, p, r);
                    std::vector<Neighbor<T>> vp_out;
                    // The range ends at aside_begin(), not at size(), because positions from there
                    // on hold rows set aside and are not part of any node.
                    vp_tree_range_node(vp, q, 0, vp.aside_begin(), vp_out, r);
                    ASSERT_EQ(sorted_copy(vp_out), expected) << where << " vp r=" << r;
                    // The list starts with an entry whose index is no row. It must still be in
                    // front after the search, which shows that hits are appended, and it is
                    // removed before the order and the contents are compared.
                    std::vector<Neighbor<T>> ct_out{{T(-1), 999999}};  // appended to
                    cover_tree_range(ct, q, r, ct_out);
                    ASSERT_EQ(ct_out.front().index, 999999u);
                    ct_out.erase(ct_out.begin());
                    for (std::size_t i = 1; i < ct_out.size(); ++i)
                        ASSERT_LE(ct_out[i - 1].distance, ct_out[i].distance);
                    ASSERT_EQ(sorted_copy(ct_out), expected) << where << " cover r=" << r;
                }
            }
            for (std::size_t i = 0; i < s.data.n_rows; i += 41)
                EXPECT_EQ(cover_tree_row_neighbors(i, ct, s.data.view(), m, 4),
                          brute_knn(s.data, m, s.data.row(i), 4));
        }
    }
}

namespace {

// The distance along the first axis, undefined (NaN) between two rows that
// both carry a mark in the second: a metric wherever it is defined, whose
// NaN distances between indexed rows say nothing about a query's distances.
class MarkedLine final : public Distance<double> {
public:
    double distance(std::span<const double> a, std::span<const double> b) const override {
        // Two marked rows at 10 and 20 are at NaN from each other, yet a query at 17 without a
        // mark lies 7 and 3 from them. A tree that turned the NaN into a bound could drop either
        // one.
        if (a[1] != 0 && b[1] != 0) return std::numeric_limits<double>::quiet_NaN();
        return std::abs(a[0] - b[0]);
    }
    bool is_metric() const override { return true; }
    bool is_squared() const override { return false; }
    Metric metric() const override { return Metric::manhattan; }
};

}  // namespace

// Bounds made of a NaN distance never prune: points at NaN distance from a
// vantage or routing point are still found from an unmarked query.
TEST(TreeSearch, NanDistancesBoundNothing) {
    const MarkedLine m;
    // Marks are ordinary finite numbers, so no row is set aside and the NaN distances arise inside
    // the trees. Flooring leaves whole coordinates from 0 to 99, so 120 rows must contain
    // duplicates and therefore ties.
    Matrix<double> data(120, 2);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    for (std::size_t i = 0; i < 120; ++i) {
        data.row(i)[0] = std::floor(u(rng));
        data.row(i)[1] = i % 3 == 0 ? 1.0 : 0.0;
    }
    Pcg32 g = pcg32_from_seed(3);
    const VPTree<double> vp = vp_tree_build(data.view(), m, g);
    // Row 0 is marked and row 1 is not, so the cover tree is built both with a root at NaN
    // distance from the other 39 marked rows and with one that has a number for every row.
    for (std::size_t root : {0u, 1u}) {
        const CoverTree<double> ct = cover_tree_new(data.view(), m, root, cover_tree_expansion(2));
        for (double x : {-5.0, 0.5, 17.0, 50.0, 98.5, 130.0}) {
            // The second coordinate is 0, so every distance from the query is a number. The first
            // and last x lie outside the data, where all rows are on one side.
            const std::vector<double> p{x, 0.0};
            const SearchQuery<double> q{std::span<const double>(p), data.view(), &m, 0};
            const std::string where = "root " + std::to_string(root) + " query " + std::to_string(x);
            for (std::size_t k : {1u, 4u, 15u}) {
                const auto expected = brute_knn(data, m, std::span<const double>(p), k);
                EXPECT_EQ(vp_tree_knn(vp, q, k), expected) << where << " vp k=" << k;
                EXPECT_EQ(cover_tree_knn(ct, q, k), expected) << where << " cover k=" << k;
            }
            for (double r : {0.0, 3.0, 10.0, 40.0}) {
                const auto expected = brute_range(data, m, std::span<const double>(p), r);
                std::vector<Neighbor<double>> vp_out, ct_out;
                vp_tree_range_node(vp, q, 0, vp.aside_begin(), vp_out, r);
                cover_tree_range(ct, q, r, ct_out);
                EXPECT_EQ(sorted_copy(vp_out), expected) << where << " vp r=" << r;
                EXPECT_EQ(sorted_copy(ct_out), expected) << where << " cover r=" << r;
            }
        }
    }
}

namespace {

// The Euclidean distance, counting the measures of rows that hold a NaN
// (and all measures).
class NanCounting final : public Distance<double> {
public:
    // Only the second argument is examined for a NaN; a NaN in the first adds to all but not to
    // nan_rows. The counters are mutable because distance() is const.
    double distance(std::span<const double> a, std::span<const double> b) const override {
        ++all;
        if (std::any_of(b.begin(), b.end(), [](double x) { return std::isnan(x); })) ++nan_rows;
        return euclid().distance(a, b);
    }
    bool is_metric() const override { return true; }
    bool is_squared() const override { return false; }
    Metric metric() const override { return Metric::euclidean; }
    mutable std::size_t all = 0, nan_rows = 0;
};

// Equal lists, distances compared by their bits (NaN included).
bool same_list(const std::vector<Neighbor<double>>& a, const std::vector<Neighbor<double>>& b) {
    // Lengths are compared first, since this form of std::equal would read past the end of a
    // shorter b. Bits are used because a NaN distance is unequal to itself under ==, which would
    // reject identical lists.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.index == y.index &&
                      std::bit_cast<std::uint64_t>(x.distance) == std::bit_cast<std::uint64_t>(y.distance);
           });
}

// The k nearest with ties; a query holding a NaN, tied with every row at
// NaN, takes its first k rows.
std::vector<Neighbor<double>> ordered_knn(const Matrix<double>& data, std::span<const double> q,
                                          std::size_t k) {
    std::vector<Neighbor<double>> all = all_distances(data, euclid(), q);
    std::sort(all.begin(), all.end(), neighbor_before<double>);
    // Without this cut the ties at NaN would count as equally near, and the answer could grow to
    // every row instead of k.
    if (std::any_of(q.begin(), q.end(), [](double x) { return std::isnan(x); }))
        all.resize(std::min(k, all.size()));
    return knn_with_ties(k, all);
}

}  // namespace

// Rows holding a NaN (the cover tree's root among them) are set aside when
// the trees are built: no search from a query without a NaN measures them,
// but a k-nearest answer with room takes them last, in row order; a query
// holding a NaN finds nothing within a radius or through a cursor without
// measuring anything, and its first k rows in row order as its k nearest,
// measuring those alone.
TEST(TreeSearch, NanRowsAreNeverSearched) {
    Dataset<double> s = normal_data<double>(150, 3, 23);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::size_t> nan_rows;
    // Marks 50 of the 150 rows. Even ones lose all their coordinates; odd ones lose only column 1,
    // since i is a multiple of 3 and i % 3 + 1 is 1. That leaves 100 rows in the trees.
    for (std::size_t i = 0; i < 150; i += 3) {
        if (i % 2 == 0)
            for (double& x : s.data.row(i)) x = nan;
        else
            s.data.row(i)[i % 3 + 1] = nan;
        nan_rows.push_back(i);
    }
    const NanCounting m;
    Pcg32 g = pcg32_from_seed(8);
    const VPTree<double> vp = vp_tree_build(s.data.view(), m, g);
    const CoverTree<double> ct = cover_tree_new(s.data.view(), m, 0, cover_tree_expansion(3));
    EXPECT_EQ(std::vector<std::size_t>(vp.aside_rows().begin(), vp.aside_rows().end()), nan_rows);
    EXPECT_EQ(std::vector<std::size_t>(ct.aside_rows.begin(), ct.aside_rows.end()), nan_rows);
    std::vector<SearchQuery<double>> queries;
    // Some of these row queries are themselves NaN rows, such as 15 and 36, so both branches at
    // the end of the loop are exercised.
    for (std::size_t i = 1; i < 150; i += 7) queries.push_back({std::nullopt, s.data.view(), &m, i});
    for (const auto& p : s.queries) queries.push_back({std::span<const double>(p), s.data.view(), &m, 0});
    for (const SearchQuery<double>& q : queries) {
        const std::span<const double> p = q.query_point();
        const bool nan_query = std::any_of(p.begin(), p.end(), [](double x) { return std::isnan(x); });
        const std::string where = "row " + std::to_string(q.index) + (q.point ? " (point)" : "");
        // The counters start afresh for each query. The expected lists are computed with euclid()
        // and not m, so that only measures made by the trees are counted.
        m.all = m.nan_rows = 0;
        for (std::size_t k : {1u, 5u}) {
            EXPECT_TRUE(same_list(vp_tree_knn(vp, q, k), ordered_knn(s.data, p, k))) << where << " vp k=" << k;
            EXPECT_TRUE(same_list(cover_tree_knn(ct, q, k), ordered_knn(s.data, p, k)))
                << where << " cover k=" << k;
        }
        for (double r : probe_radii(s.data, euclid(), p)) {
            std::vector<Neighbor<double>> vp_out, ct_out;
            vp_tree_range_node(vp, q, 0, vp.aside_begin(), vp_out, r);
            cover_tree_range(ct, q, r, ct_out);
            EXPECT_EQ(sorted_copy(vp_out), brute_range(s.data, euclid(), p, r)) << where << " vp r=" << r;
            // Compared without sorting, unlike the vantage-point list: the cover tree gives its
            // range hits in ascending distance already.
            EXPECT_EQ(ct_out, brute_range(s.data, euclid(), p, r)) << where << " cover r=" << r;
        }
        const std::size_t before_cursors = m.all;
        for (const auto& cursor : {vp_cursor_new(vp, CursorDistance::query_metric),
                                   cover_cursor_new(ct, CursorDistance::query_metric)}) {
            std::set<std::size_t> seen;
            while (const auto hit = cursor->next(q)) seen.insert(hit->point);
            // A cursor yields the 100 rows in the tree and never those set aside. Once it runs dry
            // its lower bound is +inf, as no further row can come.
            EXPECT_EQ(seen.size(), nan_query ? 0u : 100u) << where;
            EXPECT_EQ(cursor->lower_bound(), std::numeric_limits<double>::infinity()) << where;
        }
        if (nan_query) {
            // Two trees, each asked for k = 1 and then k = 5, make 2 * (1 + 5) = 12 measures. The
            // total leaves no room for any by the range searches, and the next check rules out the
            // cursors.
            EXPECT_EQ(m.all, 2 * (1 + 5u)) << where << ": only the k-nearest answers measure, k rows";
            EXPECT_EQ(m.all, before_cursors) << where;
        } else {
            EXPECT_EQ(m.nan_rows, 0u) << where;
        }
        m.all = m.nan_rows = 0;
        const std::vector<Neighbor<double>> every = ordered_knn(s.data, p, 150);
        EXPECT_TRUE(same_list(vp_tree_knn(vp, q, 150), every)) << where << " vp: NaN rows last";
        EXPECT_TRUE(same_list(cover_tree_knn(ct, q, 150), every)) << where << " cover: NaN rows last";
        if (!nan_query) {
            // With k = 150 the 100 ordinary rows are not enough, so each tree must measure its 50
            // set-aside rows once: 100 in all.
            EXPECT_EQ(m.nan_rows, 2 * nan_rows.size()) << where;
        }
    }
}

TEST(CoverTreeSearch, WorkedExamples) {
    const std::vector<double> rows{0, 1, 2};
    const MatrixView<double> v = MatrixView<double>::row_major(rows.data(), 3, 1);
    const CoverTree<double> t = cover_tree_new(v, euclid(), 0, 1.5);
    using N = Neighbor<double>;
    const std::vector<double> q175{1.75}, q1{1.0};
    // Rows 0, 1, 2 lie at 1.75, 0.75 and 0.25 from this query, all exact in binary, so the
    // distances can be compared with ==. From 1.0, asking for two returns three rows, since rows 0
    // and 2 tie at 1.
    EXPECT_EQ(cover_tree_knn(t, point_query(v, q175), 1), (std::vector<N>{{0.25, 2}}));
    EXPECT_EQ(cover_tree_knn(t, point_query(v, q175), 2), (std::vector<N>{{0.25, 2}, {0.75, 1}}));
    EXPECT_EQ(cover_tree_knn(t, point_query(v, q1), 1), (std::vector<N>{{0, 1}}));
    EXPECT_EQ(cover_tree_knn(t, point_query(v, q1), 2), (std::vector<N>{{0, 1}, {1, 0}, {1, 2}}));
    EXPECT_TRUE(cover_tree_knn(t, point_query(v, q1), 0).empty());
    std::vector<N> out;
    cover_tree_range(t, point_query(v, q175), 0.75, out);
    EXPECT_EQ(out, (std::vector<N>{{0.25, 2}, {0.75, 1}}));
    out.clear();
    cover_tree_range(t, point_query(v, q175), 1.75, out);
    EXPECT_EQ(out, (std::vector<N>{{0.25, 2}, {0.75, 1}, {1.75, 0}}));
    out.clear();
    // No distance compares as within a NaN radius, so the result is empty.
    cover_tree_range(t, point_query(v, q175), std::nan(""), out);
    EXPECT_TRUE(out.empty());
}

// Infinite coordinates sit at no finite scale: construction places them at
// once rather than walking every scale from 2^31 down.
TEST(CoverTreeBuild, InfiniteAndNanRowsBuild) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> rows{0, 0, 1, 1, inf, 0, 2, std::nan(""), 3, 3, 0, inf};
    const Matrix<double> m(rows, 6, 2);
    // Row 2 holds an infinity and row 3 a NaN, so two of the three requested roots cannot serve:
    // the invariants demand a root with usable distances as soon as any row is set aside. The
    // radius check is off because differences of infinite coordinates can be NaN.
    for (std::size_t root : {0u, 2u, 3u}) {
        const CoverTree<double> t = cover_tree_new(m.view(), euclid(), root, cover_tree_expansion(2));
        expect_cover_invariants(t, m, euclid(), false);
    }
}

// Row 0 at the origin and row i at 0.94^i on one axis: one scale per point,
// thousands of levels deep. Built on a thread with a 2 MiB stack.
TEST(CoverTreeBuild, DeepNestingOnSmallStack) {
    const std::size_t n = 10000, d = 64;
    Matrix<double> data(n, d);
    // The expansion for 64 dimensions is 1.5^(1/8), about 1.052, while neighbouring rows differ by
    // a factor of 1 / 0.94, about 1.064. Each step inwards therefore passes at least one scale.
    for (std::size_t i = 1; i < n; ++i) data.row(i)[0] = std::pow(0.94, double(i));
    struct Job {
        const Matrix<double>* data;
        std::optional<CoverTree<double>> tree;
        std::string error;
    } job{&data, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Set through pthreads, as std::thread has no way to choose a stack size. A build that
    // recursed once per level would need thousands of frames within these 2 MiB.
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create wants,
    // so everything goes through the Job pointer. Exceptions are caught here because one leaving
    // the thread function would end the program; the text is reported after the join.
    auto body = [](void* p) -> void* {
        Job& j = *static_cast<Job*>(p);
        try {
            j.tree = cover_tree_new(j.data->view(), euclid(), 0, cover_tree_expansion(64));
        } catch (const std::exception& e) {
            j.error = e.what();
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    // The tree and the error may be read only after the join, and job, which lives on this stack,
    // must not go away before it.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(job.tree.has_value()) << job.error;
    const CoverTree<double>& t = *job.tree;
    // Children are numbered after their parents: depths in one pass.
    std::vector<std::size_t> depth(t.nodes.size(), 0);
    std::size_t deepest = 0;
    // Since each child's number is above its parent's, depth[i] is final by the time node i is
    // reached.
    for (std::size_t i = 0; i < t.nodes.size(); ++i)
        for (std::uint32_t c : t.children(t.nodes[i])) {
            depth[c] = depth[i] + 1;
            deepest = std::max(deepest, depth[c]);
        }
    EXPECT_GT(deepest, 5000u) << "the data must nest deeply";
    expect_cover_invariants(t, data, euclid());
    const std::vector<double> q(d, 0.0);
    const SearchQuery<double> query{std::span<const double>(q), data.view(), &euclid(), 0};
    const auto got = cover_tree_knn(t, query, 3);
    EXPECT_EQ(got, brute_knn(data, euclid(), std::span<const double>(q), 3));
}

namespace {

std::uint64_t g_work_polls = 0;
std::uint64_t g_work_clock = 0;
// Hooks are installed as plain function addresses, so the count lives in a global. The empty
// optional reports nothing to stop for, and the measured work runs on.
std::optional<std::string> counting_poller() {
    ++g_work_polls;
    return std::nullopt;
}
std::uint64_t stepping_work_clock() { return g_work_clock += 50; }

// The work `body` reports (rows measured, nodes visited), counted through
// the polls it makes: every read of the clock is 50 ms later, so each poll
// reaches the poller.
std::uint64_t work_of(const std::function<void()>& body) {
    g_work_polls = 0;
    install_signal_poller(&counting_poller);
    set_wall_clock_for_testing(&stepping_work_clock);
    // Work left over from earlier code on this thread would otherwise be added to the body's
    // count.
    detail::t_work_since_poll = 0;
    body();
    // Full batches are counted by polls and the unfinished one by its remainder: 2 polls and 30
    // left over make 2 * kWorkPerPoll + 30. It must be read before the hooks are taken out below.
    const std::uint64_t work = g_work_polls * kWorkPerPoll + detail::t_work_since_poll;
    set_wall_clock_for_testing(nullptr);
    install_signal_poller(nullptr);
    return work;
}

}  // namespace

// A query at +inf from every row (far out, so that its Euclidean distances
// overflow, or holding an infinity) costs about k rows over any tree, not a
// pass: the trees bound far rows in the unit of their own distances, and
// the rows at +inf come in row order. So does a far row's own search over a
// tree holding many such rows, and every answer is the brute force's.
TYPED_TEST(TreeSearch, QueriesAtInfinityCostAboutK) {
    using T = TypeParam;
    const bool wide = std::is_same_v<T, double>;
    // The squares overflow in either type: 1e200 squared passes the double range, and 1e30 squared
    // passes the float range of about 3.4e38. The coordinates themselves stay finite, even when
    // tripled for a query.
    const T far_scale = wide ? T(1e200) : T(1e30);
    const std::size_t n = 20000, k = 10;
    Dataset<T> s = normal_data<T>(n, 2, 31);
    for (std::size_t i = n / 2; i < n; i += 2)  // a quarter of the rows far out
        for (T& x : s.data.row(i)) x *= far_scale;
    const Distance<T>& e = distance_of<T>(Metric::euclidean);
    const KdDistance<T>& ke = kd_distance_of<T>(Metric::euclidean);
    Pcg32 g = pcg32_from_seed(3);
    const VPTree<T> vp = vp_tree_build(s.data.view(), e, g);
    const CoverTree<T> ct = cover_tree_new(s.data.view(), e, 0, cover_tree_expansion(2));
    const KdTree<T> kd = kd_tree_build(s.data.view());
    std::vector<std::vector<T>> queries{{T(3) * far_scale, T(-2) * far_scale},
                                        {std::numeric_limits<T>::infinity(), T(0)},
                                        {T(0), -std::numeric_limits<T>::infinity()}};
    // Twenty of the scaled rows also serve as queries; each is at distance 0 from itself, so its
    // answer mixes finite and infinite distances.
    for (std::size_t i = n / 2; i < n / 2 + 40; i += 2) {
        const auto row = s.data.row(i);
        queries.emplace_back(row.begin(), row.end());
    }
    for (const std::vector<T>& p : queries) {
        const std::span<const T> point(p);
        std::vector<Neighbor<T>> all = all_distances(s.data, e, point);
        std::sort(all.begin(), all.end(), neighbor_before<T>);
        const std::vector<Neighbor<T>> want = knn_with_ties(k, all);
        const SearchQuery<T> q{point, s.data.view(), &e, 0};
        const KdSearchQuery<T> kq{point, s.data.view(), &ke, 0};
        std::vector<Neighbor<T>> got;
        // The limit is 400 units of work against 20000 rows, so a search that fell back to a full
        // pass would exceed it fifty times over.
        EXPECT_LT(work_of([&] { got = vp_tree_knn(vp, q, k); }), 40 * k) << "vp " << p[0];
        EXPECT_EQ(got, want) << "vp " << p[0];
        EXPECT_LT(work_of([&] { got = cover_tree_knn(ct, q, k); }), 40 * k) << "cover " << p[0];
        EXPECT_EQ(got, want) << "cover " << p[0];
        // The flag must change neither the answer nor the bound on the work.
        for (bool build_rows : {false, true}) {
            EXPECT_LT(work_of([&] { got = kd_tree_knn(kd, kq, k, build_rows); }), 40 * k) << "kd " << p[0];
            EXPECT_EQ(got, want) << "kd " << p[0];
        }
    }
}
