#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "math/centre_distances.hpp"
#include "math/kernels.hpp"
#include "math/sqdist.hpp"

#include "bits.hpp"

using namespace vorq;

namespace {

// Small integers and halves (many exact ties) mixed with wide normal values,
// and copies of earlier rows, so equal distances and zero distances occur.
template <class T>
std::vector<T> rows_with_ties(std::mt19937_64& rng, std::size_t rows, std::size_t d) {
    std::normal_distribution<double> normal(0.0, 3.0);
    std::uniform_int_distribution<int> small(-3, 3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<T> v(rows * d);
    const bool integers = u(rng) < 0.5;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0 && u(rng) < 0.2) {
            const std::size_t src = static_cast<std::size_t>(u(rng) * static_cast<double>(i));
            for (std::size_t j = 0; j < d; ++j) v[i * d + j] = v[src * d + j];
            continue;
        }
        for (std::size_t j = 0; j < d; ++j)
            v[i * d + j] = integers ? static_cast<T>(small(rng)) / T(2) : static_cast<T>(normal(rng));
    }
    return v;
}

// The one-pair kernel the transfer passes used per centre.
template <class T>
T one_pair(const T* c, const T* x, std::size_t d, SqBody body) {
    if (d <= 3) return sq_distance_small(std::span<const T>(c, d), std::span<const T>(x, d), d);
    return sq_distance_avx(c, x, d, body);
}

// Every body of the blocked kernel against the one-pair kernel of the same
// body, bit for bit, for d and k on both sides of the block widths (W, 4W)
// and for points on a centre.
template <class T>
void compare_with_one_pair() {
    std::mt19937_64 rng(sizeof(T) * 104729);
    const bool avx = cpu_has_avx_fma();
    std::vector<SqBody> bodies = {SqBody::portable, SqBody::automatic};
    if (avx) bodies.push_back(SqBody::avx_fma);
    for (std::size_t d = 0; d <= 70; d += (d < 40 ? 1 : 3))
        for (std::size_t k = 1; k <= 37; ++k) {
            const std::vector<T> centres = rows_with_ties<T>(rng, k, d);
            std::vector<T> points = rows_with_ties<T>(rng, 4, d);
            for (std::size_t j = 0; j < d; ++j) points[j] = centres[(k / 2) * d + j];
            std::vector<T> got(k);
            for (const SqBody body : bodies) {
                const SqBody pair_body = body == SqBody::portable ? SqBody::portable
                                         : avx                    ? SqBody::avx_fma
                                                                  : SqBody::portable;
                for (std::size_t p = 0; p < 4; ++p) {
                    const T* x = points.data() + p * d;
                    sq_distances_to_centres(x, centres.data(), k, d, got.data(), body);
                    for (std::size_t j = 0; j < k; ++j)
                        ASSERT_EQ(bits(got[j]), bits(one_pair(centres.data() + j * d, x, d, pair_body)))
                            << "d=" << d << " k=" << k << " point " << p << " centre " << j << " body "
                            << static_cast<int>(body);
                }
            }
        }
}

}  // namespace

TEST(CentreDistances, SameBitsAsOnePairF32) { compare_with_one_pair<float>(); }
TEST(CentreDistances, SameBitsAsOnePairF64) { compare_with_one_pair<double>(); }
