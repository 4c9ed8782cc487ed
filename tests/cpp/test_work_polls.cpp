// The stop tests of the calls that take a search index come after a bounded
// amount of work, however the points fall into components: counted here as
// the distances measured between two polls of the interpreter.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster/hdbscan/index_hdbscan.hpp"
#include "cluster/hierarchical/single_link_index.hpp"
#include "core/interrupt.hpp"
#include "core/random.hpp"
#include "search/covertree/covertree.hpp"
#include "search/vptree/vptree.hpp"

using namespace vorq;

namespace {

std::uint64_t g_measured = 0;   // distances measured so far
std::uint64_t g_at_poll = 0;    // g_measured at the last poll
std::uint64_t g_widest = 0;     // the most distances between two polls
std::uint64_t g_polls = 0;
std::uint64_t g_now = 0;

// Every read of the clock is 50 ms later, so every stop test that may poll
// the interpreter does.
std::uint64_t stepping_clock() { return g_now += 50; }

std::optional<std::string> recording_poller() {
    g_widest = std::max(g_widest, g_measured - g_at_poll);
    g_at_poll = g_measured;
    ++g_polls;
    return std::nullopt;
}

class CountingEuclidean final : public Distance<double> {
public:
    double distance(std::span<const double> a, std::span<const double> b) const override {
        ++g_measured;
        return distance_of<double>(Metric::euclidean).distance(a, b);
    }
    bool is_metric() const override { return true; }
    bool is_squared() const override { return false; }
    Metric metric() const override { return Metric::euclidean; }
};

// Runs `body` on this thread with every pool loop inline (inside an active
// parallel region loops run serially), the clock stepping and the poller
// recording; returns the widest gap seen, the tail after the last poll
// included. The polls count the work of searches and scans, which measures
// at most once per unit; a few measures outside them (the candidates of a
// vantage point) add a little, so a gap is judged against twice the count.
std::uint64_t widest_gap(const std::function<void()>& body) {
    g_measured = g_at_poll = g_widest = g_polls = 0;
    install_signal_poller(&recording_poller);
    set_wall_clock_for_testing(&stepping_clock);
#pragma omp parallel num_threads(2)
    {
#pragma omp master
        {
            reset_interrupt_state();
            body();
            g_widest = std::max(g_widest, g_measured - g_at_poll);
        }
    }
    set_wall_clock_for_testing(nullptr);
    install_signal_poller(nullptr);
    reset_interrupt_state();
    return g_widest;
}

// A dense core holding nearly every point and a thin halo around it: the
// late passes search from one component that holds nearly all points, and
// each such search reads much of the tree.
std::vector<double> core_and_halo(std::size_t n, std::size_t d) {
    Pcg32 g = pcg32_from_seed(5);
    std::vector<double> x(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const double scale = i % 50 == 0 ? 8.0 : 1.0;
        for (std::size_t c = 0; c < d; ++c) x[i * d + c] = scale * (2.0 * g.unit_f64() - 1.0);
    }
    return x;
}

using Form = Result<MergeHistory<double>> (*)(const IndexSearchInput<double>&);

// Zero core distances: the weights are the distances themselves.
Result<MergeHistory<double>> hdbscan_boruvka(const IndexSearchInput<double>& in) {
    return boruvka_searchers_hdbscan<double>(in, std::vector<double>(in.rows.n_rows, 0.0));
}
Result<MergeHistory<double>> hdbscan_restarting(const IndexSearchInput<double>& in) {
    return restarting_search_hdbscan<double>(in, std::vector<double>(in.rows.n_rows, 0.0));
}

struct Case {
    const char* name;
    Form form;
};

}  // namespace

TEST(WorkBetweenPolls, SpanningTreeSearchesOverBothTrees) {
    constexpr std::size_t n = 2000, d = 8;
    const std::vector<double> x = core_and_halo(n, d);
    const MatrixView<double> v = MatrixView<double>::row_major(x.data(), n, d);
    const CountingEuclidean metric;
    Pcg32 g = pcg32_from_seed(1);
    const VPTree<double> vp = vp_tree_build(v, metric, g);
    const CoverTree<double> cover = cover_tree_new(v, metric, 0, 1.3);
    const IndexVariantRef refs[] = {
        {IndexKind::vp_tree, false, true, &vp},
        {IndexKind::cover_tree, false, true, &cover},
    };
    const Case cases[] = {
        {"boruvka_searchers_single_link", &boruvka_searchers_single_link<double>},
        {"boruvka_searchers_hdbscan", &hdbscan_boruvka},
        {"restarting_search_hdbscan", &hdbscan_restarting},
    };
    for (const IndexVariantRef& ref : refs) {
        const IndexSearchInput<double> input{ref, v, &metric, 0.0};
        for (const Case& c : cases) {
            std::optional<MergeHistory<double>> out;
            const std::uint64_t gap = widest_gap([&] { out.emplace(c.form(input).value()); });
            EXPECT_EQ(out->size(), n - 1) << c.name;
            // The run measures far more than one poll's worth in all.
            EXPECT_GT(g_measured, 8 * kWorkPerPoll) << c.name;
            EXPECT_LE(gap, 2 * kWorkPerPoll) << c.name << " over index kind "
                                         << static_cast<int>(ref.kind);
        }
    }
}

TEST(WorkBetweenPolls, TreeConstructionNearTheRoot) {
    // One node near the root measures every point: a poll per node waits for
    // all of them.
    constexpr std::size_t n = 40000, d = 2;
    const std::vector<double> x = core_and_halo(n, d);
    const MatrixView<double> v = MatrixView<double>::row_major(x.data(), n, d);
    const CountingEuclidean metric;
    const std::function<void()> builds[] = {
        [&] {
            Pcg32 g = pcg32_from_seed(2);
            vp_tree_build(v, metric, g);
        },
        [&] { cover_tree_new(v, metric, 0, 1.3); },
    };
    for (const auto& build : builds) {
        const std::uint64_t gap = widest_gap(build);
        EXPECT_GT(g_measured, 8 * kWorkPerPoll);
        EXPECT_LE(gap, 2 * kWorkPerPoll);
    }
}

namespace {

// A spanning forest of n points in a shuffled order: heights from `height(i)`
// for the edge that brings in point i, every fourth point left apart (joined
// at +inf at the end).
template <class Height>
SpanningTreeBuilder<double> shuffled_forest(std::size_t n, Height&& height) {
    Pcg32 g = pcg32_from_seed(7);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    for (std::size_t i = n - 1; i > 0; --i) std::swap(order[i], order[g.next_u32() % (i + 1)]);
    SpanningTreeBuilder<double> b(n);
    for (std::size_t i = 1; i < n; ++i)
        if (i % 4 != 0) b.add_edge(order[i], order[g.next_u32() % i], height(i));
    return b;
}

}  // namespace

TEST(WorkBetweenPolls, MergeHistoryAfterTheSearches) {
    // The sort and the joins that turn the edges into merges run on one
    // thread after the searches, and their work grows with n: they poll
    // about every kWorkPerPoll edges, whether the heights tie (one large
    // group per height, as on an integer grid) or are all distinct.
    constexpr std::size_t n = std::size_t{1} << 17;
    const std::function<double(std::size_t)> heights[] = {
        [](std::size_t i) { return static_cast<double>(i % 3); },
        [](std::size_t i) { return static_cast<double>((i * 7919) % n) * 0.25; },
    };
    for (const auto& height : heights) {
        SpanningTreeBuilder<double> b = shuffled_forest(n, height);
        std::optional<MergeHistory<double>> out;
        widest_gap([&] { out.emplace(finish_spanning_tree(std::move(b))); });
        EXPECT_EQ(out->size(), n - 1);
        EXPECT_GE(g_polls, n / kWorkPerPoll);
    }
}

TEST(WorkBetweenPolls, MergeHistoryStopsWithItsCall) {
    SpanningTreeBuilder<double> b =
        shuffled_forest(std::size_t{1} << 16, [](std::size_t i) { return static_cast<double>(i % 5); });
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    EXPECT_THROW(finish_spanning_tree(std::move(b)), Interrupted);
}
