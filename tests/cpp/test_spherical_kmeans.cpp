// The kernels of spherical k-means that Python reaches only through whole
// runs: both bodies of dot_product, the sparse kernel against the dense one,
// the row scaling, the unit-length centre update, and the CSR rows' passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "cluster/kmeans/driver/centre_update.hpp"
#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "cluster/kmeans/spherical/bounds.hpp"
#include "cluster/kmeans/spherical/rows.hpp"
#include "core/csr.hpp"
#include "core/interrupt.hpp"
#include "cluster/kmeans/util.hpp"
#include "math/kernels.hpp"
#include "math/sqdist.hpp"

using namespace vorq;

namespace {

template <class T>
std::vector<T> random_values(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> u(0.0, 1.5);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(u(gen));
    return v;
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Sparse row of d values: every third column empty, a few stored zeros.
template <class T, class I>
void sparse_row(std::size_t d, unsigned seed, std::vector<I>& cols, std::vector<T>& vals, std::vector<T>& dense) {
    const std::vector<T> v = random_values<T>(d, seed);
    dense.assign(d, T(0));
    cols.clear();
    vals.clear();
    for (std::size_t c = 0; c < d; ++c) {
        if ((c + seed) % 3 == 0) continue;
        const T x = (c + seed) % 7 == 0 ? T(0) : v[c];
        cols.push_back(static_cast<I>(c));
        vals.push_back(x);
        dense[c] = x;
    }
}

}  // namespace

template <class T>
class SphericalKernels : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SphericalKernels, ElementTypes);

TYPED_TEST(SphericalKernels, BothDotBodiesGiveTheSameBits) {
    using T = TypeParam;
    if (!cpu_has_avx_fma()) GTEST_SKIP() << "no AVX and FMA";
    for (std::size_t d = 4; d <= 140; ++d) {
        const std::vector<T> a = random_values<T>(d, 1 + static_cast<unsigned>(d));
        const std::vector<T> b = random_values<T>(d, 1000 + static_cast<unsigned>(d));
        const T fast = dot_product(a.data(), b.data(), d, SqBody::avx_fma);
        const T slow = dot_product(a.data(), b.data(), d, SqBody::portable);
        ASSERT_TRUE(same_bits(fast, slow)) << "d = " << d;
        // The lanes follow the squared distance's phases: a - 0 is a, so
        // a . a through the distance kernel is the same sum.
        const std::vector<T> zeros(d, T(0));
        ASSERT_TRUE(same_bits(dot_product(a.data(), a.data(), d, SqBody::portable),
                              sq_distance_avx(a.data(), zeros.data(), d, SqBody::portable)));
    }
}

TYPED_TEST(SphericalKernels, BatchedDotsMatchOneAtATime) {
    using T = TypeParam;
    for (SqBody body : {SqBody::portable, SqBody::avx_fma}) {
        if (body == SqBody::avx_fma && !cpu_has_avx_fma()) continue;
        for (std::size_t d : {0u, 2u, 3u, 4u, 7u, 16u, 33u, 64u, 77u}) {
            for (std::size_t k : {1u, 3u, 4u, 8u, 9u, 21u}) {
                const std::vector<T> x = random_values<T>(d, 3 + static_cast<unsigned>(d));
                const std::vector<T> c = random_values<T>(k * d, 50 + static_cast<unsigned>(k * d));
                std::vector<T> got(k);
                dot_products(x.data(), c.data(), k, d, got.data(), body);
                for (std::size_t j = 0; j < k; ++j)
                    ASSERT_TRUE(same_bits(got[j], dot_product(x.data(), c.data() + j * d, d, SqBody::portable)))
                        << "d = " << d << ", k = " << k << ", centre " << j;
            }
        }
    }
}

TYPED_TEST(SphericalKernels, SmallDimensionsAddUnfusedProductsFromMinusZero) {
    using T = TypeParam;
    const T a[3] = {T(0.1), T(-0.7), T(3.3)}, b[3] = {T(1.9), T(0.3), T(-0.2)};
    EXPECT_TRUE(same_bits(dot_product(a, b, 0), T(-0.0)));
    EXPECT_EQ(dot_product(a, b, 1), a[0] * b[0]);
    const T two = a[0] * b[0] + a[1] * b[1];
    EXPECT_EQ(dot_product(a, b, 3), two + a[2] * b[2]);
}

TYPED_TEST(SphericalKernels, SparseKernelReproducesTheDenseBits) {
    using T = TypeParam;
    for (SqBody body : {SqBody::portable, SqBody::avx_fma}) {
        if (body == SqBody::avx_fma && !cpu_has_avx_fma()) continue;
        for (std::size_t d : {4u, 5u, 7u, 8u, 13u, 16u, 31u, 32u, 33u, 40u, 64u, 77u, 129u}) {
            std::vector<std::int32_t> c32;
            std::vector<std::int64_t> c64;
            std::vector<T> vals, dense;
            sparse_row<T>(d, static_cast<unsigned>(d), c32, vals, dense);
            sparse_row<T>(d, static_cast<unsigned>(d), c64, vals, dense);
            const std::size_t k = 3;
            const std::vector<T> centres = random_values<T>(k * d, 77 + static_cast<unsigned>(d));
            std::vector<T> by_column(k * d), got(k), work(sparse_dot_work_size<T>(k));
            for (std::size_t j = 0; j < k; ++j)
                for (std::size_t c = 0; c < d; ++c) by_column[c * k + j] = centres[j * d + c];
            sparse_dot_products(c32.data(), vals.data(), vals.size(), by_column.data(), k, d, got.data(),
                                std::span<T>(work), body);
            for (std::size_t j = 0; j < k; ++j) {
                const T want = dot_product(dense.data(), centres.data() + j * d, d, body);
                ASSERT_TRUE(same_bits(got[j], want)) << "d = " << d << ", centre " << j;
                ASSERT_TRUE(same_bits(sparse_dot_product(c64.data(), vals.data(), vals.size(),
                                                         centres.data() + j * d, d, body),
                                      want));
            }
            // An empty row: +0, as the dense kernel gives for a zero row.
            const T empty = sparse_dot_product(c32.data(), vals.data(), 0, centres.data(), d, body);
            ASSERT_TRUE(same_bits(empty, dot_product(std::vector<T>(d, T(0)).data(), centres.data(), d, body)));
        }
    }
}

TYPED_TEST(SphericalKernels, ScalingRoundsEachProductOnce) {
    using T = TypeParam;
    for (std::size_t d : {0u, 3u, 9u, 37u}) {
        std::vector<T> v = random_values<T>(d, 5), out(d);
        const T s = T(1) / T(3);
        scaled_copy(v.data(), s, out.data(), d);
        scale_in_place(v.data(), s, d);
        const std::vector<T> orig = random_values<T>(d, 5);
        for (std::size_t j = 0; j < d; ++j) {
            ASSERT_EQ(out[j], orig[j] * s);
            ASSERT_EQ(v[j], orig[j] * s);
        }
    }
}

TYPED_TEST(SphericalKernels, UnitMeansKeepEmptyCentresAndMeasureTheShift) {
    using T = TypeParam;
    const std::size_t k = 3, d = 5;
    Matrix<T> centres(k, d);
    Matrix<row_sum_t<T>> sums(k, d);
    const std::vector<T> c0 = random_values<T>(k * d, 9), s0 = random_values<T>(k * d, 10);
    centres.values = c0;
    sums.values.assign(s0.begin(), s0.end());
    sums.row(1)[0] = 0;
    for (auto& x : sums.row(2)) x = 0;  // zero sum: the zero centre, unnormalised
    const std::vector<std::uint64_t> counts{0, 4, 2};
    const Matrix<T> old = centres;
    std::vector<T> buffer;
    const T acc = update_unit_means(centres, sums, counts, true, buffer);
    for (std::size_t c = 0; c < d; ++c) EXPECT_EQ(centres.row(0)[c], old.row(0)[c]);
    for (std::size_t c = 0; c < d; ++c) EXPECT_EQ(centres.row(2)[c], T(0));
    EXPECT_NEAR(static_cast<double>(dot_product(centres.row(1).data(), centres.row(1).data(), d)), 1.0, 1e-6);
    EXPECT_EQ(std::sqrt(acc), center_shift(centres, old));
}

// For unit x, c and c' (rounded to T) and a bound on the safe side of the
// computed x . c, the moved bound is on the safe side of the computed x . c',
// exactly: also when c moves farther than the bound's angle, and for moves
// of 1e-6 radians near similarity 1, where a move read from its cosine is 0.
TYPED_TEST(SphericalKernels, MovedBoundsStayOnTheirSafeSide) {
    using T = TypeParam;
    std::mt19937_64 gen(17);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto unit = [&](std::vector<T> v) {
        scale_to_unit_length(v.data(), v.size());
        return v;
    };
    auto random = [&](std::size_t d) {
        std::vector<T> v(d);
        for (T& e : v) e = static_cast<T>(g(gen));
        return unit(v);
    };
    for (int trial = 0; trial < 20000; ++trial) {
        const std::size_t d = 2 + trial % 15;
        const SimilaritySlack<T> slack = similarity_slack<T>(d, d);
        const double step = trial % 2 ? 1.0 : std::pow(10.0, -6.0 + 5.0 * u(gen));
        const auto c = random(d);
        std::vector<T> moved(c);
        for (T& e : moved) e = static_cast<T>(static_cast<double>(e) + step * g(gen));
        const auto c2 = unit(moved);
        // x near c, so that its similarity is near 1, or anywhere.
        std::vector<T> near(c);
        for (T& e : near) e = static_cast<T>(static_cast<double>(e) + (trial % 3 ? 1e-2 : 1.0) * g(gen));
        const auto x = unit(near);
        const CentreMove<T> m = centre_move(c.data(), c2.data(), d);
        const T now = dot_product(x.data(), c.data(), d), later = dot_product(x.data(), c2.data(), d);
        if (!m.moved) {
            ASSERT_EQ(now, later);
            continue;
        }
        const T lower = static_cast<T>(now - u(gen) * u(gen) * (now + 1.0));  // at most x . c
        const T upper = static_cast<T>(now + u(gen) * u(gen) * (1.0 - now));  // at least x . c
        ASSERT_LE(moved_lower_bound(std::min(lower, now), m, slack), later) << trial;
        ASSERT_LE(moved_lower_bound(now, m, slack), later) << trial;
        ASSERT_GE(moved_upper_bound(std::max(upper, now), m, slack), later) << trial;
        ASSERT_GE(moved_upper_bound(now, m, slack), later) << trial;
    }
}

// A run of bound rows carried at once gives, bit for bit, the one-bound
// rules of each entry: the own centre's lower bound, every other centre's
// upper bound, and the bits as they were for a centre that kept its bits;
// for every k (whole registers of centres and the ones past them), every
// own centre, and bounds past either end of a branch of the rules.
TYPED_TEST(SphericalKernels, RowCarryGivesTheOneBoundRulesBits) {
    using T = TypeParam;
    std::mt19937_64 gen(29);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const SimilaritySlack<T> slack = similarity_slack<T>(5, 5);
    for (std::size_t k : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<CentreMove<T>> moves(k);
            for (std::size_t j = 0; j < k; ++j) {
                const double r = u(gen);
                if (r < 0.25) continue;  // kept its bits
                if (r < 0.35) {
                    moves[j] = CentreMove<T>{T(-1), T(0), true};  // no angle known
                } else {
                    const double phi = r < 0.7 ? 1e-6 * u(gen) : 3.14 * u(gen);
                    moves[j] = CentreMove<T>{static_cast<T>(std::cos(phi)), static_cast<T>(std::sin(phi)), true};
                }
            }
            const std::size_t rows = 1 + static_cast<std::size_t>(trial % 6);
            std::vector<std::uint64_t> labels(rows);
            std::vector<T> bounds(rows * k);
            for (std::size_t i = 0; i < rows; ++i) {
                labels[i] = (static_cast<std::size_t>(trial) + 3 * i) % k;
                for (std::size_t j = 0; j < k; ++j) {
                    const double r = u(gen);
                    // Near 1, near -1 (each side of a move's cosine), anywhere.
                    const double v = r < 0.3 ? 1.0 - 1e-6 * u(gen) : (r < 0.4 ? -1.0 + 1e-6 * u(gen) : 2.0 * u(gen) - 1.0);
                    bounds[i * k + j] = static_cast<T>(v);
                }
            }
            std::vector<T> want(bounds);
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t j = 0; j < k; ++j) {
                    T& w = want[i * k + j];
                    if (!moves[j].moved) continue;
                    w = j == labels[i] ? moved_lower_bound(w, moves[j], slack) : moved_upper_bound(w, moves[j], slack);
                }
            BoundCarry<T>(moves, slack).carry(bounds.data(), labels.data(), rows);
            for (std::size_t e = 0; e < rows * k; ++e)
                ASSERT_TRUE(same_bits(bounds[e], want[e]))
                    << "k = " << k << ", trial " << trial << ", row " << e / k << ", centre " << e % k << ": "
                    << bounds[e] << " for " << want[e];
        }
    }
}

TYPED_TEST(SphericalKernels, CentreMovesAndTheirLimits) {
    using T = TypeParam;
    const SimilaritySlack<T> slack = similarity_slack<T>(2, 2);
    const T a[2] = {T(1), T(0)}, b[2] = {T(0), T(1)}, zero[2] = {T(0), T(0)};
    EXPECT_FALSE(centre_move(a, a, 2).moved);  // kept its bits: no carry
    const CentreMove<T> quarter = centre_move(a, b, 2);
    EXPECT_TRUE(quarter.moved);
    EXPECT_LE(quarter.cos, T(0));
    EXPECT_GE(quarter.sin, T(1) - std::numeric_limits<T>::epsilon());
    // From a zero centre: no angle known, the bounds open to their ends.
    const CentreMove<T> first = centre_move(zero, a, 2);
    EXPECT_TRUE(first.moved);
    EXPECT_EQ(first.cos, T(-1));
    EXPECT_LE(moved_lower_bound(T(0.9), first, slack), T(-1) - slack.delta);
    EXPECT_GE(moved_upper_bound(T(-0.9), first, slack), T(1) + slack.delta);
    // A lower bound of 0.8 and a move of cosine 0.6 (53 degrees): about 0.
    const CentreMove<T> m{T(0.6), T(0.8), true};
    EXPECT_NEAR(moved_lower_bound(T(0.8) + slack.delta, m, slack), T(0), 64 * std::numeric_limits<T>::epsilon());
    EXPECT_GE(moved_upper_bound(T(0.8), m, slack), T(1));  // the centre may have moved onto the point
    // An upper bound of 0.6 (53 degrees) and a move of 37 degrees: cos(16).
    const CentreMove<T> m2{T(0.8), T(0.6), true};
    EXPECT_NEAR(moved_upper_bound(T(0.6) - slack.delta, m2, slack), T(0.96), 64 * std::numeric_limits<T>::epsilon());
    EXPECT_LE(moved_lower_bound(T(-0.7), CentreMove<T>{T(0.5), std::sqrt(T(0.75)), true}, slack), T(-1));
}

TYPED_TEST(SphericalKernels, HalfAngleTable) {
    using T = TypeParam;
    Matrix<T> c(3, 2);
    c.values = {T(1), T(0), T(0), T(1), T(-1), T(0)};
    HalfAngleTable<T> h;
    const SimilaritySlack<T> slack = similarity_slack<T>(2, 2);
    h.rebuild(c, slack);
    // Each half-angle cosine widened by twice the slack and a few units.
    const T widen = T(2) * slack.delta, units = T(16) * std::numeric_limits<T>::epsilon();
    EXPECT_EQ(h.pair(0, 0), T(1));
    EXPECT_GE(h.pair(0, 1), std::sqrt(T(0.5)) + widen);
    EXPECT_LE(h.pair(0, 1), std::sqrt(T(0.5)) + widen + units);
    EXPECT_EQ(h.pair(1, 0), h.pair(0, 1));
    EXPECT_GE(h.pair(0, 2), widen);
    EXPECT_LE(h.pair(0, 2), std::sqrt(slack.centres_delta) + widen + units);
    EXPECT_EQ(h.nearest[0], h.pair(0, 1));
    EXPECT_EQ(h.nearest[1], h.pair(0, 1));
}

TEST(SphericalCsrRows, WidestRowTestsForAStop) {
    // Rows without values, one more than a poll's worth: the widest row is
    // read off the offsets alone, a pass after the matrix's checks that, in
    // a stopped call, reaches a stop test of its own.
    const std::size_t n = kPointsPerPoll + 1;
    std::vector<std::int32_t> offsets(n + 1, 0);
    offsets[n] = 3;
    const std::vector<std::int32_t> columns = {0, 1, 2};
    const std::vector<double> values = {1.0, 0.0, 0.0};
    CsrMatrixView<double> csr;
    csr.indices = CsrIndexArray{false, columns.data(), columns.size()};
    csr.indptr = CsrIndexArray{false, offsets.data(), offsets.size()};
    csr.data = values.data();
    csr.n_rows = n;
    csr.n_cols = 4;
    const CsrRows<double> rows(csr, 1.0);
    EXPECT_EQ(rows.widest_row(), 3u);
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    EXPECT_THROW(rows.widest_row(), Interrupted);
}

// Centres of a CSR matrix's width: two rows of 2^20 columns, some 250 polls'
// worth of work each by their width. In a stopped call every pass over them
// reaches a stop test of its own, the first at most a poll's worth in.
TEST(SphericalWideCentres, EveryPassOverTheCentresTestsForAStop) {
    constexpr std::size_t k = 2, d = std::size_t{1} << 20;
    const std::vector<std::int32_t> columns = {0, static_cast<std::int32_t>(d - 1)};
    const std::vector<std::int32_t> offsets = {0, 1, 2};
    const std::vector<double> values = {1.0, 1.0};
    CsrMatrixView<double> csr;
    csr.indices = CsrIndexArray{false, columns.data(), columns.size()};
    csr.indptr = CsrIndexArray{false, offsets.data(), offsets.size()};
    csr.data = values.data();
    csr.n_rows = k;
    csr.n_cols = d;
    const CsrRows<double> rows(csr, 1.0);
    Matrix<double> centres(k, d), moved(k, d);
    std::fill(centres.values.begin(), centres.values.end(), 0.5);
    std::fill(moved.values.begin(), moved.values.end(), 0.25);
    moved.values[0] = 1.0;
    const Matrix<double> sums = moved;
    const std::vector<std::uint64_t> counts = {1, 1};
    std::vector<double> buffer(d);
    std::vector<CentreMove<double>> moves;
    KMeansInit<double> first;
    first.kind = InitKind::First;
    HalfAngleTable<double> table;
    const SimilaritySlack<double> slack = similarity_slack<double>(d, 1);
    std::vector<ChunkDeltas<double>> deltas;
    deltas.emplace_back(k, d);
    std::vector<ChunkSums<double, double>> opening;
    opening.emplace_back(k, d);
    KMeansState<double> state(1, k, d);

    const std::vector<std::pair<const char*, std::function<void()>>> passes = {
        {"the centres' zeros", [&] { allocate_centres<double>("the centres", k, d); }},
        {"a chunk's sums", [&] { ChunkDeltas<double>(k, d); }},
        {"an opening record's sums", [&] { ChunkSums<double, double>(k, d); }},
        {"CSR rows into the centres", [&] { init_centers(first, csr, centres, k); }},
        {"a centre scaled to unit length", [&] { scale_to_unit_length(centres.values.data(), d); }},
        {"the unit means", [&] { update_unit_means(centres, sums, counts, true, buffer); }},
        {"the unit means and their moves",
         [&] { update_unit_means_with_moves(centres, sums, counts, true, buffer, moves); }},
        {"a centre's move", [&] { centre_move(centres.values.data(), moved.values.data(), d); }},
        {"the half-angle table", [&] { table.rebuild(moved, slack); }},
        {"the centres copied by columns", [&] { rows.reader(moved); }},
        {"the chunks' moves added", [&] { add_chunk_deltas(deltas, state, false); }},
        {"the opening sums added", [&] { add_chunk_sums(opening, state); }},
        {"the centres' norm, a shift's scale", [&] { frobenius_norm(centres); }},
        {"the centres' spread about their mean", [&] { centre_spread(centres); }},
    };
    CancelToken token;
    token.request();
    CancelScope scope(&token);
    for (const auto& [name, pass] : passes) {
        // Each starts with no work counted since the last poll.
        detail::t_work_since_poll = 0;
        EXPECT_THROW(pass(), Interrupted) << name;
    }
}
