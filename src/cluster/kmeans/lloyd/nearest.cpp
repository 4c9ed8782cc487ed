#include "cluster/kmeans/lloyd/nearest.hpp"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "cluster/kmeans/util.hpp"
#include "math/kernels.hpp"
#include "math/simd.hpp"

namespace vorq {
namespace {

template <class T>
inline constexpr std::size_t kLanes = 32 / sizeof(T);

template <class T>
inline constexpr T kInfinity = std::numeric_limits<T>::infinity();

// After the lane reduction of a block, lane l holds the distance of centre
// kLaneCentre[l] of the block.
constexpr std::size_t kLaneCentreF32[8] = {0, 2, 4, 6, 1, 3, 5, 7};
constexpr std::size_t kLaneCentreF64[4] = {0, 2, 1, 3};

template <class T>
constexpr std::size_t lane_centre(std::size_t l) {
    if constexpr (sizeof(T) == 4)
        return kLaneCentreF32[l];
    else
        return kLaneCentreF64[l];
}

// The lane vectors of P pairs (P points against one centre c) before their
// horizontal sums: per pair four accumulators over blocks of 4W values, their
// sum, then single W-wide steps. The points share each load of the centre;
// every pair keeps its own accumulators, so its additions are exactly those
// of the one-pair kernel.
template <class T, std::size_t P>
VORQ_TARGET_AVX_FMA __attribute__((always_inline)) inline void pair_lanes(const T* c, const T* const* xs, std::size_t d,
                                           typename simd::Avx<T>::V* total) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    typename A::V acc[P][4];
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q)
        #pragma GCC unroll 8
        for (std::size_t a = 0; a < 4; ++a) acc[q][a] = A::zero();
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W) {
        const auto c0 = A::load(c + j), c1 = A::load(c + j + W);
        const auto c2 = A::load(c + j + 2 * W), c3 = A::load(c + j + 3 * W);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const T* x = xs[q] + j;
            const auto d0 = A::sub(c0, A::load(x));
            const auto d1 = A::sub(c1, A::load(x + W));
            const auto d2 = A::sub(c2, A::load(x + 2 * W));
            const auto d3 = A::sub(c3, A::load(x + 3 * W));
            acc[q][0] = A::fmadd(d0, d0, acc[q][0]);
            acc[q][1] = A::fmadd(d1, d1, acc[q][1]);
            acc[q][2] = A::fmadd(d2, d2, acc[q][2]);
            acc[q][3] = A::fmadd(d3, d3, acc[q][3]);
        }
    }
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q)
        total[q] = A::add(A::add(acc[q][0], acc[q][1]), A::add(acc[q][2], acc[q][3]));
    for (; j + W <= d; j += W) {
        const auto cv = A::load(c + j);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            const auto diff = A::sub(cv, A::load(xs[q] + j));
            total[q] = A::fmadd(diff, diff, total[q]);
        }
    }
}

// Horizontal sums of W pair vectors at once, each in the one-pair order:
// 32-bit ((l0+l4)+(l1+l5)) + ((l2+l6)+(l3+l7)), 64-bit (l0+l2) + (l1+l3).
VORQ_TARGET_AVX inline __m256 add_halves(__m256 a, __m256 b) {
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}
VORQ_TARGET_AVX inline __m256d add_halves(__m256d a, __m256d b) {
    return _mm256_add_pd(_mm256_permute2f128_pd(a, b, 0x20), _mm256_permute2f128_pd(a, b, 0x31));
}
VORQ_TARGET_AVX inline __m256 reduce_halves(const __m256* h) {
    return _mm256_hadd_ps(_mm256_hadd_ps(h[0], h[1]), _mm256_hadd_ps(h[2], h[3]));
}
VORQ_TARGET_AVX inline __m256d reduce_halves(const __m256d* h) { return _mm256_hadd_pd(h[0], h[1]); }

// Block numbers are kept as values of T (exact below 2^24 blocks for float,
// which the constructor ensures), so the compare masks blend them as floats.
template <class T>
inline constexpr std::size_t kMaxBlocks = std::size_t{1} << (sizeof(T) == 4 ? 24 : 52);

VORQ_TARGET_AVX inline __m256 less_than(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
VORQ_TARGET_AVX inline __m256d less_than(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
// Written with bit operations: the compiler turns a variable blend into
// per-lane code when it cannot use integer vector instructions.
VORQ_TARGET_AVX inline __m256 blend(__m256 a, __m256 b, __m256 m) {
    return _mm256_or_ps(_mm256_and_ps(m, b), _mm256_andnot_ps(m, a));
}
VORQ_TARGET_AVX inline __m256d blend(__m256d a, __m256d b, __m256d m) {
    return _mm256_or_pd(_mm256_and_pd(m, b), _mm256_andnot_pd(m, a));
}

// Nearest centre of P points among the first blocks*W centres. Each lane
// keeps the smallest value it has seen (strictly smaller replaces, so the
// earliest block wins within a lane and NaN is never taken); the lanes are
// merged at the end by value, then by centre index. That is the strict scan
// from centre 0 except when the distance to centre 0 is NaN, where the scan
// keeps centre 0 — handled apart.
template <class T, std::size_t P>
VORQ_TARGET_AVX_FMA void scan_blocks(const T* c, std::size_t blocks, std::size_t d,
                                     std::size_t tail_start, const T* tails,
                                     const T* const* xs, Nearest<T>* out) {
    using A = simd::Avx<T>;
    using V = typename A::V;
    constexpr std::size_t W = A::L;
    const std::size_t tail_len = d - tail_start;
    V best_v[P], best_b[P];
    T first[P];
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        best_v[q] = A::broadcast(&kInfinity<T>);
        best_b[q] = A::zero();
        first[q] = T(0);  // blocks >= 1: set by the first block
    }
    for (std::size_t b = 0; b < blocks; ++b, c += W * d, tails += W * tail_len) {
        V half[P][W / 2];
        #pragma GCC unroll 8
        for (std::size_t p = 0; p < W; p += 2) {
            V l0[P], l1[P];
            pair_lanes<T, P>(c + p * d, xs, d, l0);
            pair_lanes<T, P>(c + (p + 1) * d, xs, d, l1);
            #pragma GCC unroll 8
            for (std::size_t q = 0; q < P; ++q) half[q][p / 2] = add_halves(l0[q], l1[q]);
        }
        const T block_number = static_cast<T>(b);
        const V bits = A::broadcast(&block_number);
        #pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
            V s = reduce_halves(half[q]);
            const T* tb = tails;
            for (std::size_t t = tail_start; t < d; ++t, tb += W) {
                const auto diff = A::sub(A::load(tb), A::broadcast(xs[q] + t));
                s = A::fmadd(diff, diff, s);
            }
            if (b == 0) {
                alignas(32) T lanes[W];
                A::store(lanes, s);
                first[q] = lanes[0];  // lane 0 of block 0 is centre 0
            }
            const V m = less_than(s, best_v[q]);
            best_v[q] = blend(best_v[q], s, m);
            best_b[q] = blend(best_b[q], bits, m);
        }
    }
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
        Nearest<T> best{0, first[q]};
        if (!std::isnan(first[q])) {
            alignas(32) T vals[W];
            alignas(32) T ids[W];
            A::store(vals, best_v[q]);
            A::store(ids, best_b[q]);
            for (std::size_t l = 0; l < W; ++l) {
                const std::size_t idx = static_cast<std::size_t>(ids[l]) * W + lane_centre<T>(l);
                if (vals[l] < best.distance || (vals[l] == best.distance && idx < best.index))
                    best = {idx, vals[l]};
            }
        }
        out[q] = best;
    }
}

// The strict scan over the centres left after the last full block.
template <class T>
void scan_rest(const Matrix<T>& centres, std::size_t from, const T* x, Nearest<T>& best) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    const T* c = centres.values.data();
    for (std::size_t j = from; j < k; ++j) {
        const T e = row_sq_distance(c + j * d, x, d);
        if (best.distance > e) best = {j, e};
    }
}

}  // namespace

template <class T>
NearestCentre<T>::NearestCentre(const Matrix<T>& centres)
    : centres_(centres), blocked_(false), tail_start_(0) {
    constexpr std::size_t W = kLanes<T>;
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    if (d < 4 || k < W || k / W >= kMaxBlocks<T> || !cpu_has_avx_fma()) return;
    blocked_ = true;
    tail_start_ = d - d % W;
    const std::size_t tail_len = d - tail_start_;
    const std::size_t blocks = k / W;
    tails_.resize(checked_mul(blocks, W, tail_len));
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t t = 0; t < tail_len; ++t)
            for (std::size_t l = 0; l < W; ++l)
                tails_[(b * tail_len + t) * W + l] =
                    centres.values[(b * W + lane_centre<T>(l)) * d + tail_start_ + t];
}

template <class T>
Nearest<T> NearestCentre<T>::operator()(const T* x) const {
    const std::size_t k = centres_.n_rows, d = centres_.n_cols;
    const T* c = centres_.values.data();
    if (blocked_) {
        constexpr std::size_t W = kLanes<T>;
        Nearest<T> best;
        scan_blocks<T, 1>(c, k / W, d, tail_start_, tails_.data(), &x, &best);
        scan_rest(centres_, k - k % W, x, best);
        return best;
    }
    Nearest<T> best{0, row_sq_distance(c, x, d)};
    for (std::size_t j = 1; j < k; ++j) {
        const T e = row_sq_distance(c + j * d, x, d);
        if (best.distance > e) best = {j, e};
    }
    return best;
}

template <class T>
void NearestCentre<T>::operator()(const T* x0, const T* x1, Nearest<T>* out) const {
    if (!blocked_) {
        out[0] = (*this)(x0);
        out[1] = (*this)(x1);
        return;
    }
    constexpr std::size_t W = kLanes<T>;
    const std::size_t k = centres_.n_rows, d = centres_.n_cols;
    const T* xs[2] = {x0, x1};
    scan_blocks<T, 2>(centres_.values.data(), k / W, d, tail_start_, tails_.data(), xs, out);
    scan_rest(centres_, k - k % W, x0, out[0]);
    scan_rest(centres_, k - k % W, x1, out[1]);
}

template class NearestCentre<float>;
template class NearestCentre<double>;

}  // namespace vorq
