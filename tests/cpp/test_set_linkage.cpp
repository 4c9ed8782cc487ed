// The set-linkage kernels on the worked examples that no whole run reaches
// directly: a source is any `d(a, b)`, here a small table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "cluster/hierarchical/linkage/set_kernels.hpp"
#include "cluster/hierarchical/set_agnes.hpp"
#include "cluster/hierarchical/set_anderberg.hpp"
#include "cluster/hierarchical/set_common.hpp"
#include "cluster/hierarchical/set_nn_chain.hpp"

using namespace vorq;
using namespace vorq::set_kernels;

namespace {

constexpr double kInfD = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// scan() from d(), as every source defines it, and a distance's work.
template <class Self>
struct Scans {
    template <class F>
    void scan(std::uint32_t a, std::span<const std::uint32_t> b, F&& f) const {
        for (std::size_t k = 0; k < b.size(); ++k) f(k, static_cast<const Self&>(*this).d(a, b[k]));
    }
    std::size_t distance_work() const { return 1; }
};

// A symmetric table over `n` points, 0 on the diagonal unless set.
struct Table : Scans<Table> {
    std::size_t n;
    std::vector<double> v;
    explicit Table(std::size_t n_) : n(n_), v(n_ * n_, 0.0) {}
    void set(std::uint32_t a, std::uint32_t b, double x) { v[a * n + b] = v[b * n + a] = x; }
    double d(std::uint32_t a, std::uint32_t b) const { return v[a * n + b]; }
    bool squared() const { return false; }
};

// Points on a line, |a - b|.
struct Line : Scans<Line> {
    std::vector<double> x;
    double d(std::uint32_t a, std::uint32_t b) const { return std::fabs(x[a] - x[b]); }
};

using L = std::vector<std::uint32_t>;

}  // namespace

TEST(SetKernels, CompleteKeepsTheFirstPairReachingTheMaximum) {
    Table t(8);
    t.set(5, 0, 3);
    t.set(5, 7, 4);
    t.set(2, 0, 4);
    t.set(2, 7, 1);
    const L a{5, 2}, b{0, 7};
    const auto [p, v] = complete_linkage_of_sets<double>(t, a, b);
    EXPECT_EQ(p, 7u);
    EXPECT_EQ(v, 4.0);
    // Nothing above 0 (zero, negative, NaN): the first member of A.
    Table z(2);
    z.set(0, 1, -1);
    EXPECT_EQ(complete_linkage_of_sets<double>(z, L{1}, L{0}), (std::pair<std::uint32_t, double>{1, 0.0}));
    z.set(0, 1, kNaN);
    EXPECT_EQ(complete_linkage_of_sets<double>(z, L{1}, L{0}).second, 0.0);
    EXPECT_EQ(complete_linkage_of_sets<double>(z, L{1}, L{}).first, 1u);
}

TEST(SetKernels, EmptyAndNaNConventions) {
    Table t(2);
    t.set(0, 1, kNaN);
    EXPECT_EQ(single_of_sets<double>(t, L{0}, L{1}), kInfD);
    EXPECT_TRUE(std::isnan(group_average_of_sets<double>(t, L{0}, L{})));
    EXPECT_EQ(hausdorff_linkage_of_sets<double>(t, L{0}, L{1}), kInfD);
    EXPECT_EQ(hausdorff_linkage_of_sets<double>(t, L{0}, L{}), kInfD);
    EXPECT_EQ(hausdorff_linkage_of_sets<double>(t, L{}, L{}), 0.0);
    // minimax ignores NaN; an infinite pair keeps A[0].
    EXPECT_EQ(minimax_of_union<double>(t, L{1}, L{0}), (std::pair<std::uint32_t, double>{1, 0.0}));
    t.set(0, 1, kInfD);
    EXPECT_EQ(minimax_of_union<double>(t, L{1}, L{0}), (std::pair<std::uint32_t, double>{1, kInfD}));
    // Negative stored value: hausdorff 0.
    t.set(0, 1, -2);
    EXPECT_EQ(hausdorff_linkage_of_sets<double>(t, L{1}, L{0}), 0.0);
}

TEST(SetKernels, HausdorffOnALine) {
    Line line;
    line.x = {0, 1, 5};
    EXPECT_EQ(hausdorff_linkage_of_sets<double>(line, L{0, 1}, L{2}), 5.0);
    EXPECT_EQ(hausdorff_linkage_of_sets<double>(line, L{2}, L{0, 1}), 5.0);
}

TEST(SetKernels, EqualSumsKeepTheFirstCandidate) {
    Table t(3);
    t.set(0, 1, 1);
    t.set(0, 2, 1);
    t.set(1, 2, 1);
    const auto [medoid, sum] = minimum_sum_of_union<double>(t, L{2}, L{0, 1});
    EXPECT_EQ(medoid, 2u);
    EXPECT_EQ(vorq::in_unit(sum), 2.0);
    EXPECT_EQ(medoid_of_set<double>(t, L{2}, L{0, 1}), 2u);
    EXPECT_EQ(minimax_of_union<double>(t, L{2}, L{0, 1}).first, 2u);
    // Two singletons: the first set's point, at their distance.
    const auto [pair_medoid, pair_sum] = minimum_sum_of_union<double>(t, L{1}, L{0});
    EXPECT_EQ(pair_medoid, 1u);
    EXPECT_EQ(vorq::in_unit(pair_sum), 1.0);
}

TEST(SetKernels, MedoidSumsPassingTheLargestNumberKeepTheMedoid) {
    // Points 0, 1, 2, 3, 7: the sums 13, 10, 9, 10, 22 pick point 2. Times
    // 2^1021 every sum passes the largest number and no distance does.
    for (const int e : {0, 1021}) {
        Line line;
        for (const double p : {0.0, 1.0, 2.0, 3.0, 7.0}) line.x.push_back(std::ldexp(p, e));
        EXPECT_EQ(medoid_of_set<double>(line, L{0, 1}, L{2, 3, 4}), 2u) << e;
        const auto [medoid, sum] = minimum_sum_of_union<double>(line, L{0, 1}, L{2, 3, 4});
        EXPECT_EQ(medoid, 2u) << e;
        EXPECT_EQ(compare_scaled(sum, ScaledValue<double>{9.0, e}), 0) << e;
    }
}

TEST(SetKernels, WardOfANonEuclideanTableIsNegative) {
    // A = [a, b] with term 100 (SSE 50), B = [c] with terms 1: C = 2, S = 34.
    Table t(3);
    t.set(0, 1, 10);
    t.set(0, 2, 1);
    t.set(1, 2, 1);
    const L a{0, 1}, b{2};
    const double sse_a = within_sum_of_squares<double>(t, a, false) / 2;
    EXPECT_EQ(sse_a, 50.0);
    const double cross = cross_sum_of_squares<double>(t, a, b, false);
    EXPECT_EQ(cross, 2.0);
    const double s = merged_sse(sse_a, 2, 0.0, 1, cross);
    EXPECT_EQ(s, 34.0);
    EXPECT_EQ((s - sse_a) - 0.0, -16.0);
}

TEST(SetKernels, ClosestActivePairSkipsInactiveSlotsAndFallsBackToInfinity) {
    SetLinkageState<double> st;
    st.ids = {0, 1, 2, 3};
    //                (1,0) (2,0) (2,1) (3,0) (3,1) (3,2)
    st.distances = {kNaN, kInfD, 2.0, kInfD, 2.0, 1.0};
    EXPECT_EQ(closest_active_pair(st, 4), (std::pair<std::size_t, std::size_t>{3, 2}));
    // A removed slot's values are NaN (the merge step sets them).
    st.ids[2] = kInactiveSlot;
    st.distances[1] = st.distances[2] = st.distances[5] = kNaN;
    EXPECT_EQ(closest_active_pair(st, 4), (std::pair<std::size_t, std::size_t>{3, 1}));
    st.ids[3] = kInactiveSlot;
    st.distances[3] = st.distances[4] = kNaN;
    EXPECT_FALSE(closest_active_pair(st, 4).has_value());  // only NaN left
    st.ids = {0, 1, 2, kInactiveSlot};
    st.distances = {kNaN, kInfD, kInfD, 0, 0, 0};
    EXPECT_EQ(closest_active_pair(st, 3), (std::pair<std::size_t, std::size_t>{2, 0}));
}

TEST(SetRowMinimum, TakeStepRescanAndInfinity) {
    // Four slots; row 3 holds (3,0) (3,1) (3,2).
    AnderbergState<double> st(UninitVector<double>{5, 5, 5, 2, 2, 7}, 4);
    // Initial minima take the larger column on ties.
    EXPECT_EQ(st.row_minima[3].partner, 1u);
    // Equal value in column 2: the take step moves the partner to 2.
    EXPECT_TRUE(set_update_row_minimum(st, 2.0, 9, 2, 3));
    EXPECT_EQ(st.row_minima[3].partner, 2u);
    // Partner neither removed nor col, value not smaller: unchanged.
    st.value(3, 0) = 8;
    EXPECT_FALSE(set_update_row_minimum(st, 8.0, 9, 0, 3));
    // Partner is col and the value grew: a strict rescan keeps the smaller
    // column among equals.
    st.value(3, 2) = 9;
    EXPECT_TRUE(set_update_row_minimum(st, 9.0, 1, 2, 3));
    EXPECT_EQ(st.row_minima[3].partner, 1u);
    EXPECT_EQ(st.row_minima[3].value, 2.0);
    // Only +inf and NaN left: the first column at +inf stays a partner.
    st.value(3, 0) = kNaN;
    st.value(3, 1) = kInfD;
    st.value(3, 2) = kInfD;
    EXPECT_TRUE(set_update_row_minimum(st, kInfD, 9, 1, 3));  // take step: inf <= 2 is false
    EXPECT_EQ(st.row_minima[3].partner, 1u);
    EXPECT_EQ(st.row_minima[3].value, kInfD);
}

TEST(SetRowMinimum, RescansCountAsWork) {
    // A merge can leave most rows to rescan (a point nearest to all others):
    // in a stopped call, rescans of a long row reach a stop test.
    const std::size_t n = 1000, row = n - 1;
    AnderbergState<double> st(UninitVector<double>(condensed_length(n), 1.0), n);
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    EXPECT_THROW(
        for (int k = 0; k < 1000; ++k) set_update_row_minimum(st, 2.0, st.row_minima[row].partner, 0, row),
        Interrupted);
}

TEST(SetLinkageValue, PairsOfTwoLargeClustersCountAsWork) {
    // Two clusters of 100 points: the value of the pair reads more pairs
    // than a poll's worth, and in a stopped call it reaches a stop test for
    // every linkage whose kernel reads each pair.
    const std::uint32_t half = 100;
    Table t(2 * half);
    SetLinkageState<double> st;
    st.members.resize(2);
    for (std::uint32_t k = 0; k < half; ++k) {
        st.members[0].push_back(k);
        st.members[1].push_back(half + k);
    }
    st.sse.assign(2, 0.0);
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    const auto stops = [&]<SetLinkage L>() {
        EXPECT_THROW((counted_set_linkage_value<L, true>(t, st, 1, 0)), Interrupted) << static_cast<int>(L);
    };
    stops.template operator()<SetLinkage::single>();
    stops.template operator()<SetLinkage::complete>();
    stops.template operator()<SetLinkage::group_average>();
    stops.template operator()<SetLinkage::ward>();
    stops.template operator()<SetLinkage::hausdorff>();
}

TEST(SetLinkageValue, MedoidsOfLargeClustersCountTheirOneRead) {
    // The value of two large clusters under medoid linkage reads their
    // prototypes' one pair, here of rows so wide that the read is a poll's
    // worth: in a stopped call it reaches a stop test, as the pair counts
    // would have it for every other linkage.
    struct WideTable : Scans<WideTable> {
        Table t{200};
        std::size_t distance_work() const { return kWorkPerPoll; }
        double d(std::uint32_t a, std::uint32_t b) const { return t.d(a, b); }
        bool squared() const { return false; }
    };
    const WideTable wide;
    SetLinkageState<double> st;
    st.members.resize(2);
    for (std::uint32_t k = 0; k < 100; ++k) {
        st.members[0].push_back(k);
        st.members[1].push_back(100 + k);
    }
    st.proto = {0, 100};
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    EXPECT_THROW((counted_set_linkage_value<SetLinkage::medoid, true>(wide, st, 1, 0)), Interrupted);
}

TEST(SetLinkageInit, ALongRowOfWideValuesStopsWithinAPollsWorth) {
    // Points on a line read as rows of a poll's worth / 8 work each; the
    // call is stopped at its first read of point 50 (row 50's first value).
    // The fill stops within a poll's worth of reads (8 here, and the
    // value read at the stop), long before the row's 50 values are done,
    // whatever the linkage reads per value.
    struct WideLine : Scans<WideLine> {
        CancelToken* token = nullptr;
        mutable std::size_t reads = 0, stopped_at = 0;
        std::size_t n() const { return 60; }
        bool squared() const { return false; }
        std::size_t distance_work() const { return kWorkPerPoll / 8; }
        double d(std::uint32_t a, std::uint32_t b) const {
            ++reads;
            if (std::max(a, b) == 50 && stopped_at == 0) {
                stopped_at = reads;
                token->request();
            }
            return std::fabs(double(a) - double(b));
        }
    };
    const auto stops = [&]<SetLinkage L>() {
        CancelToken token;
        CancelScope scope(&token);
        WideLine line;
        line.token = &token;
        EXPECT_THROW((start_set_linkage<L, double>(line)), Interrupted) << static_cast<int>(L);
        EXPECT_GT(line.stopped_at, 0u);
        EXPECT_LE(line.reads - line.stopped_at, 8u + 4u) << static_cast<int>(L);
    };
    stops.template operator()<SetLinkage::single>();
    stops.template operator()<SetLinkage::hausdorff>();
    stops.template operator()<SetLinkage::minimax>();
}

TEST(SetKernels, WideRowsStopWithinAPollsWorthOfReads) {
    // Two clusters of 40 points on a line whose distances are each an
    // eighth of a poll's worth, as over rows tens of thousands of columns
    // wide: a candidate of the union kernels, or a row of the scan kernels,
    // reads 40 to 80 of them. The call is stopped at its fifth read; it
    // must stop within a poll's worth of reads (8) and a piece more, not at
    // the end of the candidate or the row.
    struct WideLine : Scans<WideLine> {
        CancelToken* token = nullptr;
        mutable std::size_t reads = 0;
        std::size_t distance_work() const { return kWorkPerPoll / 8; }
        bool squared() const { return false; }
        double d(std::uint32_t a, std::uint32_t b) const {
            if (++reads == 5) token->request();
            return std::fabs(double(a) - double(b));
        }
    };
    L a, b;
    for (std::uint32_t k = 0; k < 40; ++k) {
        a.push_back(k);
        b.push_back(40 + k);
    }
    using Kernel = std::function<void(const WideLine&)>;
    const std::pair<const char*, Kernel> kernels[] = {
        {"minimax", [&](const WideLine& s) { minimax_of_union<double>(s, a, b); }},
        {"medoid", [&](const WideLine& s) { medoid_of_set<double>(s, a, b); }},
        {"minimum sum", [&](const WideLine& s) { minimum_sum_of_union<double>(s, a, b); }},
        {"single", [&](const WideLine& s) { single_of_sets<double, true>(s, a, b); }},
        {"complete", [&](const WideLine& s) { complete_linkage_of_sets<double, true>(s, a, b); }},
        {"cross sum", [&](const WideLine& s) { cross_sum_of_squares<double, true>(s, a, b, false); }},
        {"group average", [&](const WideLine& s) { group_average_of_sets<double, true, true>(s, a, b); }},
        {"hausdorff", [&](const WideLine& s) { hausdorff_linkage_of_sets<double, true>(s, a, b); }},
    };
    for (const auto& [name, kernel] : kernels) {
        CancelToken token;
        CancelScope scope(&token);
        WideLine line;
        line.token = &token;
        EXPECT_THROW(kernel(line), Interrupted) << name;
        EXPECT_GE(line.reads, 5u) << name;
        EXPECT_LE(line.reads - 5, 2u * 8u) << name;
    }
}

TEST(SetLinkageMerge, PassOverTheClustersLeftStopsWithinSixtyFourValues) {
    // 1,000 points on a line, the first two nearest: the first merge's pass
    // recomputes 998 values of two reads each (single linkage), too few
    // pairs to count as work. The call is stopped 100 reads into that pass;
    // every form stops within 64 values of it, long before the pass ends.
    constexpr std::size_t n = 1000;
    struct StoppingLine final : public Distance<double> {
        CancelToken* token = nullptr;
        std::size_t stop_at = 0;
        mutable std::size_t reads = 0;
        double distance(std::span<const double> x, std::span<const double> y) const override {
            if (++reads == stop_at) token->request();
            return std::fabs(x[0] - y[0]);
        }
        bool is_metric() const override { return true; }
        bool is_squared() const override { return false; }
        Metric metric() const override { return Metric::euclidean; }
    };
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = double(i) * double(i);
    using Form = Result<MergeHistory<double>> (*)(const MetricData<double>&, SetLinkage);
    const std::pair<const char*, Form> forms[] = {
        {"set_anderberg", &set_anderberg<double>},
        {"set_muellner", &set_muellner<double>},
        {"set_nn_chain", &set_nn_chain<double>},
        {"set_agnes", &set_agnes<double>},
    };
    const std::size_t table = n * (n - 1) / 2;
    for (const auto& [name, form] : forms) {
        CancelToken token;
        CancelScope scope(&token);
        StoppingLine line;
        line.token = &token;
        line.stop_at = table + 100;
        const MetricData<double> data{MatrixView<double>::row_major(x.data(), n, 1), &line};
        bool stopped = false;
        try {
            stopped = !form(data, SetLinkage::single);
        } catch (const Interrupted&) {
            stopped = true;
        }
        EXPECT_TRUE(stopped) << name;
        EXPECT_GE(line.reads, line.stop_at) << name;
        EXPECT_LE(line.reads - line.stop_at, 2u * 64u + 2u) << name;
    }
}

TEST(SetKernels, ClosestActivePairStopsInAStoppedCall) {
    // The table's scan once a merge: 200 rows, a stop test every 64.
    constexpr std::size_t n = 200;
    SetLinkageState<double> st;
    st.ids.resize(n);
    for (std::size_t k = 0; k < n; ++k) st.ids[k] = static_cast<std::uint32_t>(k);
    st.distances.assign(n * (n - 1) / 2, 1.0);
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    EXPECT_THROW(closest_active_pair(st, n), Interrupted);
}
