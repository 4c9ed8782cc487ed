#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cluster/kmeans/lloyd/nearest.hpp"
#include "math/kernels.hpp"

#include "bits.hpp"

using namespace vorq;

namespace {

// Normal values with a few NaN and infinities, and exact copies of earlier
// rows (a share `copies` of them) so that ties between centres (and zero
// distances) occur.
template <class T>
std::vector<T> random_rows(std::mt19937_64& rng, std::size_t rows, std::size_t d, bool specials,
                           double copies = 0.15) {
    std::normal_distribution<double> normal(0.0, 2.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<T> v(rows * d);
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0 && u(rng) < copies) {
            const std::size_t src = static_cast<std::size_t>(u(rng) * static_cast<double>(i));
            for (std::size_t j = 0; j < d; ++j) v[i * d + j] = v[src * d + j];
            continue;
        }
        for (std::size_t j = 0; j < d; ++j) {
            const double r = u(rng);
            T x = static_cast<T>(normal(rng));
            if (specials && r < 0.004) x = std::numeric_limits<T>::quiet_NaN();
            else if (specials && r < 0.006) x = std::numeric_limits<T>::infinity();
            else if (specials && r < 0.008) x = -std::numeric_limits<T>::infinity();
            v[i * d + j] = x;
        }
    }
    return v;
}

// Same index and same bits, except that the sign and payload of a NaN
// distance are not compared: which NaN operand an x86 fused multiply-add
// passes on depends on the instruction form the compiler picks, and the
// portable body uses scalar arithmetic altogether.
template <class T>
void expect_same(const Nearest<T>& a, const Nearest<T>& b, const std::string& where) {
    EXPECT_EQ(a.index, b.index) << where;
    if (std::isnan(a.distance) && std::isnan(b.distance)) return;
    EXPECT_EQ(bits(a.distance), bits(b.distance)) << where << " " << a.distance << " " << b.distance;
}

template <class T>
void compare_bodies() {
    std::mt19937_64 rng(sizeof(T) * 7919);
    const bool wide = nearest_avx512_available();
    const bool avx = cpu_has_avx_fma();
    if (!avx) GTEST_SKIP() << "no AVX and FMA: only the portable body runs here";
    // Odd, and above two batches of the widest call: the last point takes
    // the one-point call.
    constexpr std::size_t points = 2 * NearestCentre<T>::kMaxBatch + 5;
    // Every k up to five blocks of the 512-bit body (8 centres), then several
    // blocks and a rest with most centres copies, so that equal distances
    // meet in one lane across blocks and across lanes.
    std::vector<std::size_t> ks;
    for (std::size_t k = 1; k <= 40; ++k) ks.push_back(k);
    for (std::size_t k : {64, 67, 133}) ks.push_back(k);
    for (std::size_t d = 1; d <= 70; ++d)
        for (std::size_t k : ks) {
            const bool specials = (d + k) % 3 != 0;
            Matrix<T> centres(random_rows<T>(rng, k, d, specials, k > 40 ? 0.6 : 0.15), k, d);
            std::vector<T> x = random_rows<T>(rng, points, d, specials);
            // Some points sit exactly on a centre.
            for (std::size_t j = 0; j < d; ++j) {
                x[3 * d + j] = centres.values[(k / 2) * d + j];
                x[20 * d + j] = centres.values[(k - 1) * d + j];
            }
            const NearestCentre<T> portable(centres, LloydBody::portable);
            const NearestCentre<T> avx2(centres, LloydBody::avx_fma);
            const NearestCentre<T> avx512(centres, wide ? LloydBody::avx512 : LloydBody::avx_fma);
            const NearestCentre<T> automatic(centres);
            std::vector<Nearest<T>> want(points);
            for (std::size_t p = 0; p < points; ++p) want[p] = portable(x.data() + p * d);
            // The batch call (the points that share each centre load, or a
            // register of points per lane group for d <= 4), from an odd
            // start as well.
            for (const NearestCentre<T>* body : {&avx2, &avx512, &automatic})
                for (std::size_t p = 0; p + body->batch() <= points; p += body->batch() + 1) {
                    const T* xs[NearestCentre<T>::kMaxBatch];
                    Nearest<T> got[NearestCentre<T>::kMaxBatch];
                    for (std::size_t q = 0; q < body->batch(); ++q) xs[q] = x.data() + (p + q) * d;
                    (*body)(xs, got);
                    for (std::size_t q = 0; q < body->batch(); ++q)
                        expect_same(got[q], want[p + q],
                                    "d=" + std::to_string(d) + " k=" + std::to_string(k) + " batch point " +
                                        std::to_string(p + q));
                }
            for (std::size_t p = 0; p < points; ++p) {
                const T* x0 = x.data() + p * d;
                const std::string where = "d=" + std::to_string(d) + " k=" + std::to_string(k) +
                                          " point " + std::to_string(p);
                expect_same(avx2(x0), want[p], where + " avx2");
                expect_same(avx512(x0), want[p], where + " avx512");
                expect_same(automatic(x0), want[p], where + " automatic");
                if (p + 1 < points) {
                    const T* x1 = x0 + d;
                    Nearest<T> two[2];
                    avx2(x0, x1, two);
                    expect_same(two[0], want[p], where + " avx2 pair");
                    expect_same(two[1], want[p + 1], where + " avx2 pair, second");
                    avx512(x0, x1, two);
                    expect_same(two[0], want[p], where + " avx512 pair");
                    expect_same(two[1], want[p + 1], where + " avx512 pair, second");
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
    if (!wide) GTEST_SKIP() << "no AVX-512: compared the AVX2 and portable bodies only";
}

}  // namespace

TEST(LloydKernel, BodiesGiveTheSameBitsF32) { compare_bodies<float>(); }
TEST(LloydKernel, BodiesGiveTheSameBitsF64) { compare_bodies<double>(); }
