// The kernels of spherical k-means that Python reaches only through whole
// runs: both bodies of dot_product, the sparse kernel against the dense one,
// the row scaling, and the unit-length centre update.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cluster/kmeans/driver/centre_update.hpp"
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
            std::vector<T> got(k);
            sparse_dot_products(c32.data(), vals.data(), vals.size(), centres.data(), k, d, got.data(), body);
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
    Matrix<T> centres(k, d), sums(k, d);
    const std::vector<T> c0 = random_values<T>(k * d, 9), s0 = random_values<T>(k * d, 10);
    centres.values = c0;
    sums.values = s0;
    sums.row(1)[0] = T(0);
    for (T& x : sums.row(2)) x = T(0);  // zero sum: the zero centre, unnormalised
    const std::vector<std::uint64_t> counts{0, 4, 2};
    const Matrix<T> old = centres;
    std::vector<T> buffer;
    const T acc = update_unit_means(centres, sums, counts, true, buffer);
    for (std::size_t c = 0; c < d; ++c) EXPECT_EQ(centres.row(0)[c], old.row(0)[c]);
    for (std::size_t c = 0; c < d; ++c) EXPECT_EQ(centres.row(2)[c], T(0));
    EXPECT_NEAR(static_cast<double>(dot_product(centres.row(1).data(), centres.row(1).data(), d)), 1.0, 1e-6);
    EXPECT_EQ(std::sqrt(acc), center_shift(centres, old));
}
