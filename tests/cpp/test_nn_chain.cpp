#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/hierarchical/geometric_linkage.hpp"
#include "cluster/hierarchical/incremental_nn_chain.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/random.hpp"
#include "math/distance.hpp"
#include "math/scalar.hpp"
#include "search/vptree/vptree.hpp"

using namespace vorq;

namespace {

template <class T>
std::vector<T> mean(const std::vector<T>& a, std::uint64_t wa, const std::vector<T>& b,
                    std::uint64_t wb) {
    return weighted_mean_of_two<T>(std::span<const T>(a), wa, std::span<const T>(b), wb);
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The reference of every element: two roundings for d <= 3, one fused
// multiply-add for longer vectors, whatever the block an element falls in.
template <class T>
void expect_reference_bits(std::size_t d) {
    std::vector<T> a(d), b(d + 3);
    for (std::size_t i = 0; i < d + 3; ++i) {
        if (i < d) a[i] = static_cast<T>(std::sin(1.0 + 0.37 * i) * 1e3);
        b[i] = static_cast<T>(std::cos(2.0 + 0.91 * i) * 7.0);
    }
    const std::uint64_t wa = 3, wb = 7;
    const T total = static_cast<T>(wa) + static_cast<T>(wb);
    const T ra = static_cast<T>(wa) / total, rb = static_cast<T>(wb) / total;
    const std::vector<T> out = mean(a, wa, b, wb);
    ASSERT_EQ(out.size(), d);
    for (std::size_t i = 0; i < d; ++i) {
        const T first = a[i] * ra;
        T want;
        if (d <= 3) {
            const T second = b[i] * rb;
            want = second + first;
        } else {
            want = std::fma(b[i], rb, first);
        }
        EXPECT_TRUE(same_bits(out[i], want)) << "d=" << d << " i=" << i;
    }
}

}  // namespace

TEST(WeightedMeanOfTwo, WorkedValues) {
    EXPECT_TRUE(mean<double>({}, 1, {}, 1).empty());
    EXPECT_EQ(mean<double>({1, 2}, 1, {3, 4}, 3), (std::vector<double>{2.5, 3.5}));
    EXPECT_EQ(mean<float>({0, 4, 8, 12, 16}, 5, {2, 6, 10, 14, 18, 99}, 5),
              (std::vector<float>{1, 5, 9, 13, 17}));
}

TEST(WeightedMeanOfTwo, RoundingPerLengthIsBitExact) {
    for (std::size_t d : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 70}) {
        expect_reference_bits<float>(d);
        expect_reference_bits<double>(d);
    }
}

TEST(WeightedMeanOfTwo, ShortSecondVectorIsAnInvariantFailure) {
    try {
        mean<double>({1, 2, 3}, 1, {1, 2}, 1);
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "assertion failed: v1.len() >= d && v2.len() >= d");
    }
}

TEST(IncrementalRules, TwoPointsAtDistanceTwo) {
    using G = GeometricLinkage;
    const double a[1] = {0}, b[1] = {2};
    const auto check = [&]<G L>(double value, double height, double statistic, double factor) {
        using R = IncrementalRules<L, double>;
        const typename R::Cluster q{a, 1, 1.0, 0.0}, c{b, 1, 1.0, 0.0};
        EXPECT_EQ(R::value(q, c, 1), value);
        EXPECT_EQ(R::height(q, c, 1), height);
        if (L != G::centroid) {
            EXPECT_EQ(R::statistic(q, c, 1), statistic);
        }
        EXPECT_EQ(R::limit_factor(1), factor);
    };
    check.operator()<G::average>(4, 4, 1, 1);
    check.operator()<G::centroid>(4, 2, 0, 1);
    check.operator()<G::ward>(2, 2, 2, 8);
    check.operator()<G::minimum_sum_squares>(2, 2, 2, 2);
    check.operator()<G::minimum_variance>(1, 2, 1, 4);
    check.operator()<G::minimum_variance_increase>(1, 2, 1, 16);
}

TEST(IncrementalRules, SkipRadii) {
    using G = GeometricLinkage;
    const double a[1] = {0}, b[1] = {0};
    const double inf = std::numeric_limits<double>::infinity();
    // Ward with a single-point candidate: 2t, t = (2 / 1)·best.
    using W = IncrementalRules<G::ward, double>;
    EXPECT_EQ(W::skip_radius(3.0, {a, 1, 1.0, 0.0}, {b, 1, 1.0, 0.0}), 12.0);
    // Not above the spreads: nothing can be skipped.
    using S = IncrementalRules<G::minimum_sum_squares, double>;
    EXPECT_EQ(S::skip_radius(1.0, {a, 2, 2.0, 0.5}, {b, 2, 2.0, 0.5}), inf);
    EXPECT_TRUE(std::isnan(S::skip_radius(std::nan(""), {a, 2, 2.0, 0.5}, {b, 2, 2.0, 0.5})));
}

namespace {

std::uint64_t g_polls = 0;
std::optional<std::string> counting_poller() {
    ++g_polls;
    return std::nullopt;
}

}  // namespace

TEST(IncrementalNNChain, ScansOfWideRowsCountTheirWidth) {
    // Rows about the origin (left where they are) whose distances, in their
    // sum of squares, could pass the largest number: the index is not
    // searched, and every nearest cluster is found by a scan of the
    // clusters left. Each merge's scan reads all but two of them at 4,096
    // columns each, at least (n - 1)(n - 2) / 2 centres in all: counted by
    // width, a poll's worth of them is 63 centres, and the polls come at
    // least every two polls' worth of that work. Counted as a unit each,
    // the scans of 200 clusters would hardly poll.
    constexpr std::size_t n = 200, d = 4096;
    Pcg32 g = pcg32_from_seed(3);
    std::vector<double> x(n * d);
    for (double& v : x) v = 1.5e152 * (g.unit_f64() - 0.5);
    const MatrixView<double> rows = MatrixView<double>::row_major(x.data(), n, d);
    Pcg32 tree_rng = pcg32_from_seed(4);
    const VPTree<double> vp = vp_tree_build(rows, distance_of<double>(Metric::euclidean), tree_rng);
    const IndexVariantRef index{IndexKind::vp_tree, false, true, &vp};
    // On a thread of its own, which never polls the interpreter on its own
    // schedule: every poll the poller sees is one that counted work made.
    g_polls = 0;
    install_signal_poller(&counting_poller);
    std::optional<Result<MergeHistory<double>>> run;
    std::thread([&] { run.emplace(incremental_nn_chain<double>(index, rows, GeometricLinkage::ward)); }).join();
    install_signal_poller(nullptr);
    const Result<MergeHistory<double>>& out = *run;
    ASSERT_TRUE(out);
    EXPECT_EQ(out.value().size(), n - 1);
    const std::uint64_t scanned = (n - 1) * (n - 2) / 2;
    EXPECT_GE(g_polls, scanned * row_work_units(d) / (2 * kWorkPerPoll));
}
