#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "cluster/kmeans/kgeometric/chunk_steps.hpp"
#include "cluster/kmeans/kgeometric/lanes.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/kmeans/kmedians/manhattan.hpp"
#include "math/kernels.hpp"

using namespace vorq;

namespace {

template <class T>
std::vector<T> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(u(gen));
    return v;
}

// The Manhattan lanes written out: four accumulators over blocks of 4W, then
// W at a time, the fixed lane sum, and the tail.
template <class T>
T manhattan_by_hand(const T* a, const T* b, std::size_t d) {
    constexpr std::size_t W = 32 / sizeof(T);
    T acc[4][W] = {};
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W)
        for (std::size_t q = 0; q < 4; ++q)
            for (std::size_t l = 0; l < W; ++l) acc[q][l] += std::fabs(a[j + q * W + l] - b[j + q * W + l]);
    T t[W];
    for (std::size_t l = 0; l < W; ++l) t[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    for (; j + W <= d; j += W)
        for (std::size_t l = 0; l < W; ++l) t[l] += std::fabs(a[j + l] - b[j + l]);
    T s;
    if constexpr (W == 4) {
        s = (t[0] + t[2]) + (t[1] + t[3]);
    } else {
        s = ((t[0] + t[4]) + (t[1] + t[5])) + ((t[2] + t[6]) + (t[3] + t[7]));
    }
    for (; j < d; ++j) s += std::fabs(a[j] - b[j]);
    return s;
}

template <class T>
void check_vector_bodies() {
    for (std::size_t d : {1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 33u, 70u}) {
        const std::vector<T> a = noise<T>(d, 1 + static_cast<unsigned>(d));
        const std::vector<T> b = noise<T>(d, 100 + static_cast<unsigned>(d));
        const T portable = manhattan_distance(a.data(), b.data(), d, SqBody::portable);
        if (d >= 4) {
            EXPECT_EQ(portable, manhattan_by_hand(a.data(), b.data(), d)) << d;
        }
        if (cpu_has_avx_fma()) {
            EXPECT_EQ(manhattan_distance(a.data(), b.data(), d, SqBody::avx_fma), portable) << d;
            std::vector<T> x = a, y = a;
            scaled_add(x.data(), T(0.3), b.data(), d, SqBody::avx_fma);
            scaled_add(y.data(), T(0.3), b.data(), d, SqBody::portable);
            EXPECT_EQ(x, y) << d;
            blend(x.data(), b.data(), T(0.25), T(0.75), d, SqBody::avx_fma);
            blend(y.data(), b.data(), T(0.25), T(0.75), d, SqBody::portable);
            EXPECT_EQ(x, y) << d;
        }
        // Float rows into double sums: the product is exact in double, so
        // every body rounds once per value, as the plain sum does.
        if constexpr (std::is_same_v<T, float>) {
            std::vector<double> by_hand(d);
            for (std::size_t l = 0; l < d; ++l) by_hand[l] = double(a[l]) + 0.3f * double(b[l]);
            for (const SqBody body : {SqBody::automatic, SqBody::avx_fma, SqBody::portable}) {
                if (body == SqBody::avx_fma && !cpu_has_avx_fma()) continue;
                std::vector<double> sums(a.begin(), a.end());
                scaled_add(sums.data(), 0.3f, b.data(), d, body);
                EXPECT_EQ(sums, by_hand) << d << " body " << static_cast<int>(body);
            }
        }
        // The d <= 3 forms round every product.
        if (d <= 3) {
            std::vector<T> x = a;
            scaled_add(x.data(), T(0.3), b.data(), d);
            for (std::size_t l = 0; l < d; ++l) EXPECT_EQ(x[l], a[l] + T(0.3) * b[l]);
        }
    }
}

}  // namespace

TEST(KMeansMedians, VectorBodiesGiveTheSameBits) {
    check_vector_bodies<float>();
    check_vector_bodies<double>();
}

// The block form against one centre at a time, bit for bit, for every body,
// d and k on both sides of the block widths, with ties and points on a centre.
template <class T>
void manhattan_blocks_match() {
    std::mt19937_64 rng(sizeof(T) * 31);
    std::uniform_int_distribution<int> small(-3, 3);
    std::normal_distribution<double> normal(0.0, 2.0);
    std::vector<SqBody> bodies = {SqBody::portable, SqBody::automatic};
    if (cpu_has_avx()) bodies.push_back(SqBody::avx_fma);
    for (std::size_t d = 1; d <= 40; ++d)
        for (std::size_t k = 1; k <= 19; ++k) {
            std::vector<T> c(k * d), x(d);
            const bool ties = (d + k) % 2 == 0;
            for (auto& v : c) v = ties ? static_cast<T>(small(rng)) : static_cast<T>(normal(rng));
            for (std::size_t l = 0; l < d; ++l) x[l] = k % 3 == 0 ? c[(k / 2) * d + l] : static_cast<T>(normal(rng));
            std::vector<T> got(k);
            for (const SqBody body : bodies) {
                manhattan_distances(x.data(), c.data(), k, d, got.data(), body);
                for (std::size_t j = 0; j < k; ++j)
                    ASSERT_EQ(got[j], manhattan_distance(c.data() + j * d, x.data(), d, body))
                        << "d=" << d << " k=" << k << " centre " << j;
            }
        }
}

TEST(KMeansMedians, ManhattanBlocksGiveTheOneCentreBits) {
    manhattan_blocks_match<float>();
    manhattan_blocks_match<double>();
}

TEST(KMeansMedians, ReassignChunkRecordsMovesAndKeepsTies) {
    // Centres on a line at 0, 2, 4, 2 (centre 3 duplicates centre 1).
    Matrix<double> centres(std::vector<double>{0, 2, 4, 2}, 4, 1);
    // Points of chunk 1 (chunk length 3): 1 (tie between 0 and 1), 2.1 and 3.9.
    std::vector<double> data{9, 9, 9, 1.0, 2.1, 3.9};
    const MatrixView<double> view = MatrixView<double>::row_major(data.data(), 6, 1);
    std::vector<std::uint64_t> labels{1, 3, 3};
    std::vector<double> dist(3, -1.0);
    const LabelChangeChunk r = kgeometric_reassign_chunk<double>(1, 3, labels, dist, view, centres);
    // 1.0 keeps centre 1 (a tie with 0); 2.1 keeps 3 (a tie with 1); 3.9 moves from 3 to 2.
    EXPECT_EQ(labels, (std::vector<std::uint64_t>{1, 3, 2}));
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(r.count_deltas, (std::vector<std::int64_t>{0, 0, 1, -1}));
    EXPECT_EQ(dist[0], 1.0);
    EXPECT_EQ(dist[2], (3.9 - 4.0) * (3.9 - 4.0));

    std::vector<std::uint64_t> counts{5, 5, 5, 5};
    std::uint64_t changed = 0;
    apply_label_changes(r, counts, changed);
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{5, 5, 6, 4}));
    EXPECT_EQ(changed, 1u);
}

TEST(KMeansMedians, HamerlyChunkUsesTheReducedBound) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    Matrix<double> centres(std::vector<double>{0, 10, 3}, 3, 1);
    std::vector<double> data{1.0, 2.0, 9.0};
    const MatrixView<double> view = MatrixView<double>::row_major(data.data(), 3, 1);
    std::vector<std::uint64_t> labels{0, 0, 1};
    // Centre 1 moved most (1.0), the others at most 0.5.
    // Point 0: own distance 1, bound 2 - 1 = 1: holds at equality, no scan.
    // Point 1: own distance 2, bound 1.5 - 1 < 2: the scan finds centre 2 at 1.
    // Point 2: its own centre moved most, so only 0.5 is taken off.
    std::vector<double> upper(3, inf), lower{2.0, 1.5, 6.5};
    const ShiftSummary<double> shifts{1, 1.0, 0.5};
    const LabelChangeChunk r = kgeometric_sh_assign_chunk<double>(0, 3, labels, upper, lower, shifts, view, centres);
    EXPECT_EQ(labels, (std::vector<std::uint64_t>{0, 2, 1}));
    EXPECT_EQ(upper, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(lower, (std::vector<double>{1.0, 2.0, 6.0}));
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(r.count_deltas, (std::vector<std::int64_t>{-1, 0, 1}));

    // k = 1: every bound is +inf and holds.
    Matrix<double> one(std::vector<double>{0}, 1, 1);
    std::vector<std::uint64_t> l1{0, 0, 0};
    std::vector<double> u1(3, inf), b1(3, inf);
    const LabelChangeChunk r1 = kgeometric_sh_assign_chunk<double>(0, 3, l1, u1, b1, {}, view, one);
    EXPECT_EQ(r1.changed, 0u);
    EXPECT_EQ(r1.count_deltas, std::vector<std::int64_t>{0});
    EXPECT_EQ(u1, (std::vector<double>{1.0, 2.0, 9.0}));
}
