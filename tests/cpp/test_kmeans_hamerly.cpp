#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "cluster/kmeans/bounds/centre_batch.hpp"
#include "cluster/kmeans/bounds/centre_table.hpp"
#include "cluster/kmeans/hamerly/shallot.hpp"

using namespace vorq;

namespace {
std::vector<std::uint64_t> list_of(const CentreTable<double>& t, std::size_t owner) {
    auto l = t.list(owner);
    return {l.begin(), l.end()};
}
}  // namespace

TEST(CentreTable, LayoutTiesAndFirstEntries) {
    // c0 = 0, c1 = 2, c2 = -2: cc(1,0) = 1, cc(2,0) = 1, cc(2,1) = 2.
    Matrix<double> c(std::vector<double>{0.0, 2.0, -2.0}, 3, 1);
    CentreTable<double> t(3, true);
    build_centre_table(c, t);
    sort_neighbour_lists(t);
    EXPECT_EQ(t.half, (std::vector<double>{1.0, 1.0, 2.0}));
    EXPECT_EQ(t.half_separation, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(list_of(t, 0), (std::vector<std::uint64_t>{1, 2}));  // tie: previous order kept
    EXPECT_EQ(list_of(t, 1), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(list_of(t, 2), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(t.list_half(1)[1], 2.0);
    // A later tie keeps the order of the previous sort, not index order.
    Matrix<double> moved(std::vector<double>{0.0, -2.0, -2.0}, 3, 1);
    build_centre_table(moved, t);
    sort_neighbour_lists(t);
    EXPECT_EQ(list_of(t, 0), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(list_of(t, 1), (std::vector<std::uint64_t>{2, 0}));
    EXPECT_EQ(t.half_separation[1], 0.0);

    CentreTable<double> one(1, true);
    build_centre_table(Matrix<double>(std::vector<double>{4.0}, 1, 1), one);
    EXPECT_TRUE(one.half.empty());
    EXPECT_EQ(one.half_separation[0], std::numeric_limits<double>::infinity());
}

TEST(CentreTable, NanHalfDistancesSortLastByIndex) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Long lists (stable sort) and short ones (insertion) give the order of
    // a reference stable sort with NaN after every number, NaNs by index.
    for (std::size_t k : {6u, 40u}) {
        std::mt19937_64 rng(k);
        std::vector<double> v(k * 2);
        for (double& x : v) x = static_cast<double>(rng() % 5);  // many ties
        v[2 * 3] = nan;
        v[2 * (k - 2) + 1] = nan;
        Matrix<double> c(v, k, 2);
        CentreTable<double> t(k, true);
        build_centre_table(c, t);
        sort_neighbour_lists(t);
        for (std::size_t j = 0; j < k; ++j) {
            std::vector<std::uint64_t> expect;
            for (std::size_t i = 0; i < k; ++i)
                if (i != j) expect.push_back(i);
            std::stable_sort(expect.begin(), expect.end(), [&](std::uint64_t x, std::uint64_t y) {
                const double hx = t.cc(j, x), hy = t.cc(j, y);
                if (std::isnan(hx) || std::isnan(hy)) return std::isnan(hx) && std::isnan(hy) ? x < y : !std::isnan(hx);
                return hx < hy;
            });
            EXPECT_EQ(list_of(t, j), expect) << "k=" << k << " owner=" << j;
            for (std::size_t e = 0; e < k - 1; ++e) {
                const double h = t.cc(j, expect[e]);
                EXPECT_TRUE(std::isnan(h) ? std::isnan(t.list_half(j)[e]) : t.list_half(j)[e] == h);
            }
            EXPECT_FALSE(std::isnan(t.half_separation[j]));
        }
    }
}

// The reference the lists must match: each iteration a stable sort of the
// previous order, NaN after every number and NaNs by index.
template <class T>
void reference_sort(const CentreTable<T>& t, std::size_t owner, std::vector<std::uint64_t>& list) {
    std::stable_sort(list.begin(), list.end(), [&](std::uint64_t x, std::uint64_t y) {
        const T hx = t.cc(owner, x), hy = t.cc(owner, y);
        if (std::isnan(hx) || std::isnan(hy)) return std::isnan(hx) && std::isnan(hy) ? x < y : !std::isnan(hx);
        return hx < hy;
    });
}

template <class T>
void lists_follow_the_stable_sort_over_iterations() {
    // Tie-heavy centres on a small integer grid, moved over several rounds
    // (some rows duplicated, some sent to NaN and back, some negative zeros),
    // around the insertion limit and on the pool: every list and its half
    // distances equal the reference after every round.
    for (std::size_t k : {21u, 22u, 37u, 160u}) {
        const std::size_t d = 3;
        std::mt19937_64 rng(k * 7 + sizeof(T));
        std::vector<T> v(k * d);
        auto grid = [&] { return static_cast<T>(static_cast<int>(rng() % 4) - 1); };
        for (T& x : v) x = grid();
        CentreTable<T> t(k, true);
        std::vector<std::vector<std::uint64_t>> ref(k);
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t c = 0; c < k; ++c)
                if (c != j) ref[j].push_back(c);
        for (int round = 0; round < 8; ++round) {
            for (std::size_t m = 0; m < k / 3; ++m) {
                const std::size_t r = rng() % k;
                for (std::size_t c = 0; c < d; ++c) v[r * d + c] = grid();
            }
            if (round % 3 == 1) std::copy_n(v.begin(), d, v.begin() + (k - 1) * d);
            if (round == 2 || round == 3) v[5 * d] = std::numeric_limits<T>::quiet_NaN();
            if (round == 4) v[5 * d] = -T(0);
            if (round == 5) std::fill_n(v.begin() + 7 * d, d, -T(0));
            if (round == 6) v[(k / 2) * d + 1] = std::numeric_limits<T>::infinity();
            Matrix<T> c(v, k, d);
            build_centre_table(c, t);
            sort_neighbour_lists(t);
            for (std::size_t j = 0; j < k; ++j) {
                reference_sort(t, j, ref[j]);
                auto got = t.list(j);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), ref[j].begin(), ref[j].end()))
                    << "k=" << k << " round=" << round << " owner=" << j;
                for (std::size_t e = 0; e + 1 < k; ++e) {
                    const T h = t.cc(j, ref[j][e]), w = t.list_half(j)[e];
                    ASSERT_EQ(std::memcmp(&h, &w, sizeof(T)), 0) << "k=" << k << " owner=" << j << " e=" << e;
                }
            }
        }
    }
}

TEST(CentreTable, ListsFollowTheStableSortOverIterations) {
    lists_follow_the_stable_sort_over_iterations<float>();
    lists_follow_the_stable_sort_over_iterations<double>();
}

template <class T>
void batch_matches_one_by_one() {
    // Widths around the group and lane sizes, duplicate rows (zero), mixed
    // magnitudes: every batch value has centre_sq_distance's bits, from the
    // vector body where the processor has one and from the portable path.
    constexpr std::size_t B = kCentreBatch<T>;
    std::mt19937_64 rng(11 + sizeof(T));
    std::normal_distribution<T> g;
    for (std::size_t d : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 41u, 67u}) {
        std::vector<T> x(d), c(B * d);
        for (int round = 0; round < 20; ++round) {
            for (T& v : x) v = g(rng) * static_cast<T>(round % 4 == 0 ? 1000 : 1);
            for (T& v : c) v = g(rng);
            std::copy_n(x.begin(), d, c.begin() + (round % B) * d);  // a zero distance
            const T* rows[B];
            for (std::size_t b = 0; b < B; ++b) rows[b] = c.data() + ((b * 5 + round) % B) * d;
            for (bool vector : {false, centre_batch_vector(d)}) {
                T out[B];
                centre_batch(x.data(), rows, d, vector, out);
                for (std::size_t b = 0; b < B; ++b) {
                    const T one = centre_sq_distance(x.data(), rows[b], d);
                    ASSERT_EQ(std::memcmp(&out[b], &one, sizeof(T)), 0) << "d=" << d << " b=" << b;
                }
            }
        }
    }
}

TEST(CentreBatch, MatchesOneByOne) {
    batch_matches_one_by_one<float>();
    batch_matches_one_by_one<double>();
}

TEST(CentreTable, PoolBuildMatchesSerialPass) {
    // Large enough for the pool: every entry and minimum equals the serial
    // definition.
    const std::size_t k = 300, d = 5;
    std::mt19937_64 rng(3);
    std::normal_distribution<float> g;
    std::vector<float> v(k * d);
    for (float& x : v) x = g(rng);
    Matrix<float> c(v, k, d);
    CentreTable<float> t(k, false);
    build_centre_table(c, t);
    std::vector<float> sep(k, std::numeric_limits<float>::infinity());
    for (std::size_t i = 1; i < k; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const float h = std::sqrt(row_sq_distance(c.row(i).data(), c.row(j).data(), d)) * 0.5f;
            ASSERT_EQ(t.half[condensed_index(i, j)], h);
            sep[i] = std::min(sep[i], h);
            sep[j] = std::min(sep[j], h);
        }
    EXPECT_EQ(t.half_separation, sep);
    std::vector<float> alone;
    compute_half_separation(c, alone);
    EXPECT_EQ(alone, sep);
}

TEST(ShallotStep, BoundsSettleSecondTakesOverAndScanStops) {
    // d = 1, centres 0, 10, 4; point x = 6 assigned to 0, remembering 2.
    Matrix<double> c(std::vector<double>{0.0, 10.0, 4.0}, 3, 1);
    CentreTable<double> t(3, true);
    build_centre_table(c, t);
    sort_neighbour_lists(t);
    CentreMoves<double> mv(3);
    mv.moves = {1.0, 0.0, 0.0};
    mv.max_move = 1.0;
    mv.max_move_center = 0;
    std::vector<double> xs{6.0, 1.0};
    const MatrixView<double> data = MatrixView<double>::row_major(xs.data(), 2, 1);
    const ShallotStepInput<double> in{data, c, mv, t};
    std::vector<std::uint64_t> labels{0, 0}, second{2, 1};
    std::vector<BoundPair<double>> bounds{{5.0, 5.5}, {1.0, 9.0}};
    ChunkDeltas<double> out = shallot_step_chunk<double>(in, 0, labels, bounds, second);
    // Point 0 moves to its remembered centre 2 (distance 2); runner-up 1 at 4.
    EXPECT_EQ(labels[0], 2u);
    EXPECT_EQ(bounds[0].upper, 2.0);
    EXPECT_EQ(bounds[0].lower, 4.0);
    EXPECT_EQ(second[0], 1u);
    // Point 1 is settled by its loosened bounds: (1 + 1, 9 - 0).
    EXPECT_EQ(labels[1], 0u);
    EXPECT_EQ(bounds[1].upper, 2.0);
    EXPECT_EQ(bounds[1].lower, 9.0);
    EXPECT_EQ(second[1], 1u);
    EXPECT_EQ(out.changed, 1u);
    EXPECT_EQ(out.counts, (std::vector<std::int64_t>{-1, 0, 1}));
    EXPECT_EQ(out.sums, (std::vector<double>{-6.0, 0.0, 6.0}));
}
