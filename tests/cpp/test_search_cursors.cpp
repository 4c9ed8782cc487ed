// Priority cursors over vantage-point and cover trees, and their opening on
// an index.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/random.hpp"
#include "search/index/index_variant.hpp"
#include "search/tree_distance.hpp"
#include "test_search_support.hpp"

using namespace vorq;
using namespace vorq::testing;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using Hit = PriorityHit<double>;

const Distance<double>& euclid() { return distance_of<double>(Metric::euclidean); }

// Rejects a fixed set of points; records the lists it is asked about.
class SetFilter final : public ComponentFilter {
public:
    explicit SetFilter(std::set<std::size_t> rejected) : rejected_(std::move(rejected)) {}
    bool all_rejected(std::span<const std::uint32_t> points) override {
        ++list_queries;
        return std::all_of(points.begin(), points.end(),
                           [&](std::uint32_t p) { return rejected_.count(p) > 0; });
    }
    bool rejects(std::size_t point) override { return rejected_.count(point) > 0; }
    int list_queries = 0;

private:
    std::set<std::size_t> rejected_;
};

struct Step {
    double lower_bound;  // read before the call
    std::optional<Hit> hit;
};

std::vector<Step> drain(PrioritySearcher<double>& c, const SearchQuery<double>& q) {
    std::vector<Step> steps;
    for (;;) {
        const double lb = c.lower_bound();
        std::optional<Hit> h = c.next(q);
        steps.push_back({lb, h});
        if (!h) return steps;
    }
}

}  // namespace

TEST(VpCursor, WorkedExamples) {
    const std::vector<double> rows{0, 5, 1, 4, 2};
    const MatrixView<double> v = MatrixView<double>::row_major(rows.data(), 5, 1);
    Pcg32 g = pcg32_from_seed(0);
    const VPTree<double> tree = vp_tree_build(v, euclid(), g);
    const std::vector<double> three{3};
    const SearchQuery<double> q{std::span<const double>(three), v, &euclid(), 0};
    auto cursor = vp_cursor_new(tree, CursorDistance::query_metric);
    EXPECT_EQ(cursor->lower_bound(), 0.0);

    struct Case {
        double max, min;
        std::vector<Step> steps;
    } cases[] = {
        {kInf, 0, {{0, Hit{0, 3}}, {0, Hit{4, 1}}, {1, Hit{3, 1}}, {1, Hit{1, 2}}, {2, Hit{2, 2}}, {kInf, std::nullopt}}},
        {kInf, 1.5, {{0, Hit{0, 3}}, {0, Hit{1, 2}}, {2, Hit{2, 2}}, {kInf, std::nullopt}}},
        {1, 0, {{0, Hit{4, 1}}, {1, Hit{3, 1}}, {kInf, std::nullopt}}},
    };
    for (const Case& c : cases) {
        cursor->restart(c.max, c.min);
        const std::vector<Step> got = drain(*cursor, q);
        ASSERT_EQ(got.size(), c.steps.size()) << "max " << c.max << " min " << c.min;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].hit, c.steps[i].hit) << "step " << i << " max " << c.max;
            if (i + 1 < got.size()) {
                // The node bound less its rounding slack: never above it,
                // and only a few units in the last place below.
                EXPECT_LE(got[i].lower_bound, c.steps[i].lower_bound) << "step " << i;
                EXPECT_GE(got[i].lower_bound, c.steps[i].lower_bound - 1e-13) << "step " << i;
            }
        }
    }
    // A filter that rejects everything: none, after looking at the root only.
    SetFilter all({0, 1, 2, 3, 4});
    cursor->reset();
    EXPECT_EQ(cursor->next_filtered(q, all), std::nullopt);
    EXPECT_EQ(all.list_queries, 1);
    // Rejecting the root's vantage point alone still yields every other point.
    SetFilter root({0});
    cursor->reset();
    std::set<std::size_t> seen;
    while (auto h = cursor->next_filtered(q, root)) seen.insert(h->point);
    EXPECT_EQ(seen, (std::set<std::size_t>{1, 2, 3, 4}));
    // set_max below every queued bound.
    cursor->reset();
    cursor->next(q);
    cursor->set_max(-1);
    EXPECT_EQ(cursor->next(q), std::nullopt);
}

TEST(CoverCursor, WorkedExamples) {
    const std::vector<double> rows{0, 1, 2};
    const MatrixView<double> v = MatrixView<double>::row_major(rows.data(), 3, 1);
    const CoverTree<double> tree = cover_tree_new(v, euclid(), 0, 1.5);
    const std::vector<double> q175{1.75}, q1{1.0};
    const SearchQuery<double> a{std::span<const double>(q175), v, &euclid(), 0};
    const SearchQuery<double> b{std::span<const double>(q1), v, &euclid(), 0};
    auto cursor = cover_cursor_new(tree, CursorDistance::query_metric);
    EXPECT_EQ(cursor->lower_bound(), 0.0);
    struct Case {
        const SearchQuery<double>* query;
        double max, min;
        std::vector<Hit> hits;
    } cases[] = {
        {&a, kInf, 0, {{2, 0.25}, {1, 0.75}, {0, 1.75}}},
        {&a, 1.0, 0, {{2, 0.25}, {1, 0.75}}},
        {&a, kInf, 0.5, {{1, 0.75}, {0, 1.75}}},
        {&b, kInf, 0, {{1, 0.0}, {0, 1.0}, {2, 1.0}}},
        {&a, -1.0, 0, {}},
    };
    for (const Case& c : cases) {
        cursor->restart(c.max, c.min);
        std::vector<Hit> got;
        while (auto h = cursor->next(*c.query)) got.push_back(*h);
        EXPECT_EQ(got, c.hits) << "max " << c.max << " min " << c.min;
        EXPECT_EQ(cursor->lower_bound(), kInf);
    }
    SetFilter all({0, 1, 2});
    cursor->reset();
    EXPECT_EQ(cursor->next_filtered(a, all), std::nullopt);
    cursor->reset();
    cursor->next(a);
    cursor->set_max(0.1);
    EXPECT_EQ(cursor->next(a), std::nullopt);
    // One row: returned once.
    const MatrixView<double> one = MatrixView<double>::row_major(rows.data() + 2, 1, 1);
    const CoverTree<double> single = cover_tree_new(one, euclid(), 0, 1.5);
    auto c1 = cover_cursor_new(single, CursorDistance::query_metric);
    const SearchQuery<double> q1one{std::span<const double>(q1), one, &euclid(), 0};
    EXPECT_EQ(c1->next(q1one), (Hit{0, 1.0}));
    EXPECT_EQ(c1->next(q1one), std::nullopt);
}

namespace {

// Results of a drained cursor against the brute force: every qualifying,
// unrejected point exactly once; the vantage-point cursor never below the
// lower bound read before it, the cover cursor in ascending distance.
template <class T>
void check_cursor(PrioritySearcher<T>& c, bool ascending, const Matrix<T>& data,
                  const Distance<T>& metric, const SearchQuery<T>& q, T max, T min,
                  ComponentFilter* filter, const std::set<std::size_t>& rejected,
                  const std::string& where) {
    c.restart(max, min);
    const std::span<const T> p = q.query_point();
    std::set<std::size_t> expected;
    for (const auto& e : all_distances(data, metric, p))
        if (e.distance <= max && (min == T(0) || e.distance >= min) && !rejected.count(e.index))
            expected.insert(e.index);
    std::set<std::size_t> got;
    T previous = -std::numeric_limits<T>::infinity();
    for (;;) {
        const T lb = c.lower_bound();
        const std::optional<PriorityHit<T>> h = filter ? c.next_filtered(q, *filter) : c.next(q);
        if (!h) break;
        ASSERT_TRUE(got.insert(h->point).second) << where << ": point " << h->point << " twice";
        ASSERT_EQ(h->distance, metric.distance(p, data.row(h->point))) << where;
        // Callers resume from the lower bound as a lower limit: no computed
        // distance may lie below it, not even by rounding.
        ASSERT_GE(h->distance, lb) << where;
        const T tol = std::isfinite(h->distance) ? T(1e-5) * (T(1) + std::abs(h->distance)) : T(0);
        if (ascending) {
            ASSERT_GE(h->distance, previous - tol) << where;
        }
        previous = h->distance;
    }
    ASSERT_EQ(got, expected) << where;
    EXPECT_EQ(c.lower_bound(), std::numeric_limits<T>::infinity()) << where;
}

}  // namespace

template <class T>
class CursorSearch : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CursorSearch, ElementTypes);

TYPED_TEST(CursorSearch, MatchesBruteForce) {
    using T = TypeParam;
    std::vector<Dataset<T>> sets{normal_data<T>(250, 3, 21), grid_data<T>(250, 2, 4, 22),
                                 grid_data<T>(200, 3, 3, 23)};
    for (const Dataset<T>& s : sets) {
        for (Metric id : {Metric::euclidean, Metric::manhattan, Metric::chebyshev, Metric::arccosine}) {
            const Distance<T>& m = distance_of<T>(id);
            const T error = pruning_distance_error<T>(id, s.data.n_cols, T(0));
            Pcg32 g = pcg32_from_seed(3);
            const VPTree<T> vp = vp_tree_build(s.data.view(), m, g);
            const CoverTree<T> ct = cover_tree_new(s.data.view(), m, 0, cover_tree_expansion(double(s.data.n_cols)));
            auto vpc = vp_cursor_new(vp, CursorDistance::query_metric);
            auto cc = cover_cursor_new(ct, CursorDistance::query_metric);
            std::mt19937_64 rng{static_cast<unsigned>(id)};
            for (std::size_t row = 0; row < s.data.n_rows; row += 23) {
                const SearchQuery<T> q{std::nullopt, s.data.view(), &m, row, error};
                const auto dists = sorted_copy(all_distances(s.data, m, q.query_point()));
                const T inf = std::numeric_limits<T>::infinity();
                const T d10 = dists[10].distance, d40 = dists[40].distance;
                std::set<std::size_t> rejected{row};
                for (std::size_t i = 0; i < s.data.n_rows; ++i)
                    if (rng() % 3 == 0) rejected.insert(i);
                SetFilter filter(rejected);
                struct Limits {
                    T max, min;
                } limits[] = {{inf, T(0)}, {d40, T(0)}, {inf, d10}, {d40, d10}, {d10, d40}};
                for (const Limits& l : limits) {
                    const std::string where = s.name + " metric " + std::to_string(int(id)) +
                                              " row " + std::to_string(row);
                    check_cursor<T>(*vpc, false, s.data, m, q, l.max, l.min, nullptr, {}, where + " vp");
                    check_cursor<T>(*cc, true, s.data, m, q, l.max, l.min, nullptr, {}, where + " cover");
                    check_cursor<T>(*vpc, false, s.data, m, q, l.max, l.min, &filter, rejected, where + " vp filtered");
                    check_cursor<T>(*cc, true, s.data, m, q, l.max, l.min, &filter, rejected, where + " cover filtered");
                }
                // The callers' pattern: lower the limit as better candidates
                // come; the best found is the nearest other point.
                for (PrioritySearcher<T>* c : {vpc.get(), cc.get()}) {
                    SetFilter self({row});
                    c->restart(inf, T(0));
                    T best = inf;
                    while (c->lower_bound() < best) {
                        const auto h = c->next_filtered(q, self);
                        if (!h) break;
                        if (h->distance < best) {
                            best = h->distance;
                            c->set_max(best);
                        }
                    }
                    T nearest = inf;
                    for (const auto& e : dists)
                        if (e.index != row) nearest = std::min(nearest, e.distance);
                    EXPECT_EQ(best, nearest) << s.name << " row " << row;
                }
            }
        }
    }
}

// A NaN root row, infinite values and rows whose distances overflow: a
// bound made of a NaN or an infinity never prunes, so both cursors still
// hand out exactly the points within their limits.
TYPED_TEST(CursorSearch, NonFiniteRows) {
    using T = TypeParam;
    constexpr T nan = std::numeric_limits<T>::quiet_NaN();
    constexpr T inf = std::numeric_limits<T>::infinity();
    // A chain of rows far out along a line: the distance of two rows
    // overflows when they lie more than six links apart, so a far vantage
    // point can sit at an infinite distance from the query while the rows
    // between them do not.
    const T far = sizeof(T) == 4 ? T(1e19) : T(1e154);
    Dataset<T> s = normal_data<T>(80, 2, 41);
    for (T& x : s.data.row(0)) x = nan;  // the cover tree's root
    s.data.row(9)[1] = inf;
    s.data.row(17)[0] = nan;
    for (std::size_t i = 20; i < 36; ++i) {
        s.data.row(i)[0] = far * T(i - 20) / T(4);
        s.data.row(i)[1] = s.data.row(i)[0] / T(2);
    }
    for (Metric id : {Metric::euclidean, Metric::manhattan}) {
        const Distance<T>& m = distance_of<T>(id);
        Pcg32 g = pcg32_from_seed(5);
        const VPTree<T> vp = vp_tree_build(s.data.view(), m, g);
        const CoverTree<T> ct = cover_tree_new(s.data.view(), m, 0, cover_tree_expansion(2.0));
        auto vpc = vp_cursor_new(vp, CursorDistance::query_metric);
        auto cc = cover_cursor_new(ct, CursorDistance::query_metric);
        std::vector<SearchQuery<T>> queries;
        for (std::size_t row : {0u, 9u, 17u, 20u, 26u, 33u, 52u})
            queries.push_back({std::nullopt, s.data.view(), &m, row});
        for (const auto& p : s.queries) queries.push_back({std::span<const T>(p), s.data.view(), &m, 0});
        for (const SearchQuery<T>& q : queries) {
            std::vector<T> finite;
            for (const auto& e : all_distances(s.data, m, q.query_point()))
                if (std::isfinite(e.distance)) finite.push_back(e.distance);
            std::sort(finite.begin(), finite.end());
            auto nth = [&](std::size_t i) { return i < finite.size() ? finite[i] : inf; };
            const T d10 = nth(10), d40 = nth(40);
            const T top = std::numeric_limits<T>::max();
            const std::string where = "metric " + std::to_string(int(id)) + " row " +
                                      std::to_string(q.index) + (q.point ? " (point)" : "");
            for (auto [max, min] : {std::pair{inf, T(0)}, {top, T(0)}, {d40, T(0)}, {top, d10}, {inf, d40}}) {
                check_cursor<T>(*vpc, false, s.data, m, q, max, min, nullptr, {}, where + " vp");
                check_cursor<T>(*cc, true, s.data, m, q, max, min, nullptr, {}, where + " cover");
            }
        }
    }
}

// Rows so far out that their distances to every other row round the
// others' spread away: one, two and five in one column (sharing subtrees of
// both trees) and two in different columns. The cursors still hand out
// exactly what a brute force finds, and no far row blunts the bound of any
// other part of a tree, where each queued part's bound is net of its own
// rounding slack. The vantage-point cursor's lower bound never falls as a
// search goes on (nor below 0); the cover cursor's, read after a point is
// handed out, is never below that point's distance. Callers that order
// their searches by it depend on this: when the largest slack ever queued
// was taken from every bound, two far rows in one column pulled the cover
// cursor's below 0 for good, and those callers grew quadratic.
TYPED_TEST(CursorSearch, FarRows) {
    using T = TypeParam;
    const std::vector<T> magnitudes = sizeof(T) == 4 ? std::vector<T>{T(1e6), T(9.97e36)}
                                                     : std::vector<T>{T(1e20), T(1e200)};
    struct Far {
        std::vector<std::size_t> rows;
        std::vector<std::size_t> columns;  // one per row
    };
    const std::vector<Far> cases{{{7}, {1}},
                                 {{7, 201}, {1, 1}},
                                 {{7, 201, 50, 333, 120}, {1, 1, 1, 1, 1}},
                                 {{7, 201}, {1, 0}}};
    const Distance<T>& m = distance_of<T>(Metric::euclidean);
    for (const T far : magnitudes) {
        for (const Far& c : cases) {
            Dataset<T> s = normal_data<T>(400, 3, 43);
            for (std::size_t i = 0; i < c.rows.size(); ++i) s.data.row(c.rows[i])[c.columns[i]] = far;
            Pcg32 g = pcg32_from_seed(5);
            const VPTree<T> vp = vp_tree_build(s.data.view(), m, g);
            const CoverTree<T> ct = cover_tree_new(s.data.view(), m, 0, cover_tree_expansion(3.0));
            auto vpc = vp_cursor_new(vp, CursorDistance::query_metric);
            auto cc = cover_cursor_new(ct, CursorDistance::query_metric);
            for (std::size_t row : {0u, 7u, 100u, 399u}) {
                const SearchQuery<T> q{std::nullopt, s.data.view(), &m, row};
                const auto dists = sorted_copy(all_distances(s.data, m, q.query_point()));
                const T inf = std::numeric_limits<T>::infinity();
                const T d10 = dists[10].distance, d40 = dists[40].distance;
                const std::string where = std::to_string(c.rows.size()) + " far rows at " +
                                          std::to_string(double(far)) + ", columns " +
                                          std::to_string(c.columns.back()) + ", row " +
                                          std::to_string(row);
                for (auto [max, min] : {std::pair{inf, T(0)}, {d40, T(0)}, {inf, d10}, {d40, d10}}) {
                    check_cursor<T>(*vpc, false, s.data, m, q, max, min, nullptr, {}, where + " vp");
                    check_cursor<T>(*cc, true, s.data, m, q, max, min, nullptr, {}, where + " cover");
                }
                vpc->reset();
                T previous = T(0);
                for (;;) {
                    const T lb = vpc->lower_bound();
                    if (!vpc->next(q)) break;
                    ASSERT_GE(lb, previous) << where;
                    previous = lb;
                }
                cc->reset();
                while (const std::optional<PriorityHit<T>> h = cc->next(q))
                    ASSERT_GE(cc->lower_bound(), h->distance) << where << " cover, point " << h->point;
            }
        }
    }
}

// The subtree runs the filtered cover cursor skips by: each node's run
// holds exactly the rows below it (found by walking its children), every
// row lies in the root's run once, and no two runs share a first row.
TEST(CoverTree, SubtreeRunsHoldTheRowsBelowEachNode) {
    for (std::size_t n : {1u, 2u, 57u, 300u}) {
        Dataset<double> s = normal_data<double>(n, 2, 7);
        for (std::size_t i = 0; i < n; i += 5) s.data.row(i)[0] = s.data.row(0)[0];  // ties
        const CoverTree<double> t =
            cover_tree_new(s.data.view(), euclid(), 0, cover_tree_expansion(2.0));
        auto below = [&](std::size_t i) {
            std::multiset<std::size_t> rows;
            std::vector<std::size_t> stack{i};
            while (!stack.empty()) {
                const std::size_t k = stack.back();
                stack.pop_back();
                const CoverNode<double>& node = t.nodes[k];
                for (const auto& e : t.elements(node)) rows.insert(e.index);
                for (const std::uint32_t c : t.children(node)) {
                    if (t.nodes[c].routing_point != node.routing_point)
                        rows.insert(t.nodes[c].routing_point);
                    stack.push_back(c);
                }
            }
            return rows;
        };
        std::set<std::uint32_t> firsts;
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const std::span<const std::uint32_t> run = t.subtree(i);
            std::multiset<std::size_t> want = below(i);
            const bool self_child =
                std::any_of(t.nodes.begin(), t.nodes.begin() + static_cast<std::ptrdiff_t>(i),
                            [&](const CoverNode<double>& p) {
                                const auto kids = t.children(p);
                                return std::find(kids.begin(), kids.end(), i) != kids.end() &&
                                       p.routing_point == t.nodes[i].routing_point;
                            });
            if (!self_child) want.insert(t.nodes[i].routing_point);
            if (run.empty()) {
                EXPECT_TRUE(self_child && t.elements(t.nodes[i]).empty()) << "node " << i;
                continue;
            }
            EXPECT_EQ(std::multiset<std::size_t>(run.begin(), run.end()), want)
                << "n " << n << " node " << i;
            EXPECT_TRUE(firsts.insert(run[0]).second) << "n " << n << " node " << i;
        }
        ASSERT_EQ(t.subtree(0).size(), n);
    }
}

// ---- opening cursors on an index ---------------------------------------------

TEST(PriorityOpen, KindsAndElementTypes) {
    const Dataset<double> s = normal_data<double>(40, 2, 31);
    Pcg32 g = pcg32_from_seed(0);
    const VPTree<double> vp = vp_tree_build(s.data.view(), euclid(), g);
    const CoverTree<double> ct = cover_tree_new(s.data.view(), euclid(), 0, cover_tree_expansion(2));
    const KdTree<double> kd = kd_tree_build(s.data.view());
    const IndexVariantRef vp_ref{IndexKind::vp_tree, false, true, &vp};
    const IndexVariantRef vp_pre{IndexKind::vp_tree, true, true, &vp};
    const IndexVariantRef ct_ref{IndexKind::cover_tree, true, true, &ct};
    EXPECT_EQ(vp_ref.discriminant(), 5u);
    EXPECT_EQ(ct_ref.discriminant(), 11u);
    EXPECT_EQ((IndexVariantRef{IndexKind::kd_tree, false, false, {}}).discriminant(), 12u);
    EXPECT_EQ((IndexVariantRef{IndexKind::kd_tree, true, true, {}}).discriminant(), 15u);

    const Distance<double>& manhattan = distance_of<double>(Metric::manhattan);
    const SearchQuery<double> q{std::nullopt, s.data.view(), &manhattan, 3};
    for (const IndexVariantRef* ref : {&vp_ref, &vp_pre, &ct_ref}) {
        auto c = priority_searcher<double>(*ref);
        EXPECT_EQ(c->lower_bound(), 0.0);
        const auto first = c->next(q);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->distance, manhattan.distance(s.data.row(3), s.data.row(first->point)));
        // The Euclidean cursor ignores the query's metric.
        auto e = priority_searcher_euclidean<double>(*ref);
        std::size_t count = 0;
        while (auto h = e->next(q)) {
            EXPECT_EQ(h->distance, euclid().distance(s.data.row(3), s.data.row(h->point)));
            ++count;
        }
        EXPECT_EQ(count, 40u);
    }
    const IndexVariantRef kd_ref{IndexKind::kd_tree, false, true, &kd};
    const IndexVariantRef scan_ref{IndexKind::linear_scan, false, true, {}};
    const std::string kd_text =
        "KdTree does not support arbitrary distance metrics for priority search; use VPTree or CoverTree";
    EXPECT_EQ(panic_text([&] { priority_searcher<double>(kd_ref); }), kd_text);
    EXPECT_EQ(panic_text([&] { priority_searcher_euclidean<double>(kd_ref); }), kd_text);
    EXPECT_EQ(panic_text([&] { priority_searcher<double>(scan_ref); }),
              "LinearScan index does not support priority search; use VPTree or CoverTree");
    EXPECT_EQ(panic_text([&] { priority_searcher<float>(vp_ref); }),
              "internal error: entered unreachable code: priority_searcher called with f64 variant on f32 impl");
    const IndexVariantRef f32_ref{IndexKind::cover_tree, false, false, {}};
    EXPECT_EQ(panic_text([&] { priority_searcher<double>(f32_ref); }),
              "internal error: entered unreachable code: priority_searcher called with f32 variant on f64 impl");
}
