#include "cluster/kmeans/lloyd/nearest.hpp"

#include <immintrin.h>

#include "cluster/kmeans/util.hpp"
#include "math/kernels.hpp"
#include "math/simd.hpp"

namespace vorq {
namespace {

template <class T>
inline constexpr std::size_t kLanes = 32 / sizeof(T);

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

// The lane vector of one pair before its horizontal sum: four accumulators
// over blocks of 4W values, their sum, then single W-wide steps.
template <class T>
VORQ_TARGET_AVX_FMA inline typename simd::Avx<T>::V pair_lanes(const T* c, const T* x,
                                                               std::size_t d) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    auto acc0 = A::zero(), acc1 = A::zero(), acc2 = A::zero(), acc3 = A::zero();
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W) {
        const auto d0 = A::sub(A::load(c + j), A::load(x + j));
        const auto d1 = A::sub(A::load(c + j + W), A::load(x + j + W));
        const auto d2 = A::sub(A::load(c + j + 2 * W), A::load(x + j + 2 * W));
        const auto d3 = A::sub(A::load(c + j + 3 * W), A::load(x + j + 3 * W));
        acc0 = A::fmadd(d0, d0, acc0);
        acc1 = A::fmadd(d1, d1, acc1);
        acc2 = A::fmadd(d2, d2, acc2);
        acc3 = A::fmadd(d3, d3, acc3);
    }
    auto total = A::add(A::add(acc0, acc1), A::add(acc2, acc3));
    for (; j + W <= d; j += W) {
        const auto diff = A::sub(A::load(c + j), A::load(x + j));
        total = A::fmadd(diff, diff, total);
    }
    return total;
}

// Horizontal sums of W pair vectors at once, each in the one-pair order:
// 32-bit ((l0+l4)+(l1+l5)) + ((l2+l6)+(l3+l7)), 64-bit (l0+l2) + (l1+l3).
VORQ_TARGET_AVX inline __m256 add_halves(__m256 a, __m256 b) {
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}
VORQ_TARGET_AVX inline __m256d add_halves(__m256d a, __m256d b) {
    return _mm256_add_pd(_mm256_permute2f128_pd(a, b, 0x20), _mm256_permute2f128_pd(a, b, 0x31));
}
VORQ_TARGET_AVX inline __m256 reduce_block(const __m256* v) {
    const __m256 y0 = _mm256_hadd_ps(add_halves(v[0], v[1]), add_halves(v[2], v[3]));
    const __m256 y1 = _mm256_hadd_ps(add_halves(v[4], v[5]), add_halves(v[6], v[7]));
    return _mm256_hadd_ps(y0, y1);
}
VORQ_TARGET_AVX inline __m256d reduce_block(const __m256d* v) {
    return _mm256_hadd_pd(add_halves(v[0], v[1]), add_halves(v[2], v[3]));
}

// Distances of x to the W centres starting at c (lane order of lane_centre);
// `tails` holds their coordinates from tail_start on, W per coordinate.
template <class T>
VORQ_TARGET_AVX_FMA void block_distances(const T* c, const T* x, std::size_t d,
                                         std::size_t tail_start, const T* tails, T* out) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    typename A::V lanes[W];
    for (std::size_t p = 0; p < W; ++p) lanes[p] = pair_lanes(c + p * d, x, d);
    auto s = reduce_block(lanes);
    for (std::size_t t = tail_start; t < d; ++t, tails += W) {
        const auto diff = A::sub(A::load(tails), A::broadcast(x + t));
        s = A::fmadd(diff, diff, s);
    }
    A::store(out, s);
}

template <class T>
Nearest<T> scan_blocked(const Matrix<T>& centres, const T* x, std::size_t tail_start,
                        const T* tails) {
    constexpr std::size_t W = kLanes<T>;
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    const T* c = centres.values.data();
    const std::size_t tail_len = d - tail_start;
    Nearest<T> best{0, T(0)};
    bool first = true;
    std::size_t j = 0;
    alignas(32) T out[W];
    for (; j + W <= k; j += W, tails += W * tail_len) {
        block_distances(c + j * d, x, d, tail_start, tails, out);
        T dist[W];
        for (std::size_t l = 0; l < W; ++l) dist[lane_centre<T>(l)] = out[l];
        std::size_t p = 0;
        if (first) {
            best = {0, dist[0]};
            first = false;
            p = 1;
        }
        for (; p < W; ++p)
            if (best.distance > dist[p]) best = {j + p, dist[p]};
    }
    for (; j < k; ++j) {
        const T e = row_sq_distance(c + j * d, x, d);
        if (first) {
            best = {j, e};
            first = false;
        } else if (best.distance > e) {
            best = {j, e};
        }
    }
    return best;
}

}  // namespace

template <class T>
NearestCentre<T>::NearestCentre(const Matrix<T>& centres)
    : centres_(centres), blocked_(false), tail_start_(0) {
    constexpr std::size_t W = kLanes<T>;
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    if (d < 4 || k < W || !cpu_has_avx_fma()) return;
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
    if (blocked_) return scan_blocked(centres_, x, tail_start_, tails_.data());
    const std::size_t k = centres_.n_rows, d = centres_.n_cols;
    const T* c = centres_.values.data();
    Nearest<T> best{0, row_sq_distance(c, x, d)};
    for (std::size_t j = 1; j < k; ++j) {
        const T e = row_sq_distance(c + j * d, x, d);
        if (best.distance > e) best = {j, e};
    }
    return best;
}

template class NearestCentre<float>;
template class NearestCentre<double>;

}  // namespace vorq
