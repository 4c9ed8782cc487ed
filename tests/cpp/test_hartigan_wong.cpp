#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cluster/kmeans/hartigan_wong/lookahead.hpp"
#include "cluster/kmeans/hartigan_wong/scan.hpp"
#include "cluster/kmeans/macqueen/online.hpp"

#include "bits.hpp"

using namespace vorq;

namespace {

// Centres move between the batch's measuring and the visit of a point (as
// the moves of earlier points do), and again while a point is visited (as a
// transfer of the point itself does); every row handed out must still hold
// the distances to the centres as they stand, bit for bit.
template <class T>
void rows_follow_the_moves(std::size_t d, std::size_t k) {
    std::mt19937_64 rng(d * 131 + k);
    std::normal_distribution<double> normal(0.0, 2.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::size_t n = 300;
    std::vector<T> values(n * d);
    for (auto& v : values) v = static_cast<T>(normal(rng));
    const MatrixView<T> data = MatrixView<T>::row_major(values.data(), n, d);
    Matrix<T> centres(k, d);
    for (auto& v : centres.values) v = static_cast<T>(normal(rng));
    auto move_some = [&](hartigan_wong::Lookahead<T>& ahead) {
        for (int m = 0; m < 2; ++m) {
            const std::size_t j = static_cast<std::size_t>(u(rng) * static_cast<double>(k));
            for (std::size_t t = 0; t < d; ++t) centres.values[j * d + t] += static_cast<T>(0.25);
            ahead.moved(j);
        }
        ahead.count_move();
    };
    auto expect_current = [&](const T* row, const T* x, std::size_t i) {
        for (std::size_t j = 0; j < k; ++j)
            ASSERT_EQ(bits(row[j]), bits(online::distance_to(centres, j, x)))
                << "d=" << d << " k=" << k << " point " << i << " centre " << j;
    };
    for (const double rate : {0.02, 0.4}) {
        hartigan_wong::Lookahead<T> ahead(data, k, false);
        for (std::size_t first = 0; first < n;) {
            const std::size_t size = ahead.start(first, n - first, centres);
            ASSERT_GE(size, 1u);
            for (std::size_t p = 0; p < size; ++p) {
                const std::size_t i = first + p;
                const T* x = values.data() + i * d;
                if (u(rng) < rate) move_some(ahead);
                expect_current(ahead.row(p, x, centres), x, i);
                if (u(rng) < rate) {
                    move_some(ahead);
                    expect_current(ahead.row(p, x, centres), x, i);
                }
            }
            ahead.finish();
            first += size;
        }
    }
}

// The lane form of the candidate search against the scalar scan: ties,
// signed zeros, NaN and infinite costs, skipped clusters anywhere (also
// both the same, and past k), k on both sides of the lane width.
template <class T>
void least_cost_matches_the_scan() {
    if (!cpu_has_avx()) GTEST_SKIP() << "no AVX: only the scalar scan runs here";
    std::mt19937_64 rng(sizeof(T));
    std::uniform_int_distribution<int> pick(0, 9);
    const T specials[] = {T(0), -T(0), std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                          T(1), T(2), T(0.5)};
    for (std::size_t k = 1; k <= 37; ++k)
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<T> dist(k), factor(k);
            for (std::size_t j = 0; j < k; ++j) {
                const int a = pick(rng), b = pick(rng);
                dist[j] = a < 7 ? specials[a] : static_cast<T>(a);
                factor[j] = b < 7 ? specials[b] : static_cast<T>(b) / T(3);
            }
            const std::size_t skip1 = static_cast<std::size_t>(pick(rng)) * k / 9;
            const std::size_t skip2 = trial % 3 == 0 ? skip1 : static_cast<std::size_t>(pick(rng)) * k / 7;
            const auto want = hartigan_wong::least_cost_scalar(dist.data(), factor.data(), k, skip1, skip2);
            const auto got = hartigan_wong::least_cost_avx(dist.data(), factor.data(), k, skip1, skip2);
            ASSERT_EQ(got.index, want.index) << "k=" << k << " trial " << trial;
            ASSERT_EQ(bits(got.value), bits(want.value)) << "k=" << k << " trial " << trial;
        }
}

}  // namespace

TEST(HartiganLeastCost, LanesMatchTheScanF32) { least_cost_matches_the_scan<float>(); }
TEST(HartiganLeastCost, LanesMatchTheScanF64) { least_cost_matches_the_scan<double>(); }

// Rows of at least 1024 coordinate operations go to the pool.
TEST(HartiganLookahead, RowsFollowTheMovesF32) {
    for (std::size_t d : {3, 19, 32}) rows_follow_the_moves<float>(d, 347);
}
TEST(HartiganLookahead, RowsFollowTheMovesF64) {
    for (std::size_t d : {3, 19, 32}) rows_follow_the_moves<double>(d, 341);
}
