// One point against a handful of centres at once, for the scans of the
// bound-keeping variants: every value has the bits of centre_sq_distance
// (the lane-accumulated fused kernel for d >= 4: four accumulators over
// groups of 4W values, single W-wide steps, the fixed horizontal sum, a fused
// scalar tail), but the point is read once per batch and the horizontal sums
// of a batch are taken together, so a scan costs no call per centre.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "cluster/kmeans/bounds/point_state.hpp"
#include "math/kernels.hpp"
#include "math/simd.hpp"

namespace vorq {

// Centres per batch: one 256-bit register of results.
template <class T>
inline constexpr std::size_t kCentreBatch = 32 / sizeof(T);

namespace detail {

// The horizontal sums of W registers, lane c holding register c's, in
// exactly lane_sum's order.
VORQ_TARGET_AVX inline __m256 lane_sums(const __m256* t) {
    __m256 u[4];
    for (int c = 0; c < 4; ++c) {
        // [t_c.lo | t_{c+4}.lo] + [t_c.hi | t_{c+4}.hi]: l_i + l_{i+4}.
        u[c] = _mm256_add_ps(_mm256_permute2f128_ps(t[c], t[c + 4], 0x20),
                             _mm256_permute2f128_ps(t[c], t[c + 4], 0x31));
    }
    // (v0 + v1), (v2 + v3), then their sum, register by register.
    const __m256 h01 = _mm256_hadd_ps(u[0], u[1]), h23 = _mm256_hadd_ps(u[2], u[3]);
    return _mm256_hadd_ps(h01, h23);
}

VORQ_TARGET_AVX inline __m256d lane_sums(const __m256d* t) {
    // [t0.lo | t2.lo] + [t0.hi | t2.hi]: (l0 + l2), (l1 + l3).
    const __m256d u02 = _mm256_add_pd(_mm256_permute2f128_pd(t[0], t[2], 0x20),
                                      _mm256_permute2f128_pd(t[0], t[2], 0x31));
    const __m256d u13 = _mm256_add_pd(_mm256_permute2f128_pd(t[1], t[3], 0x20),
                                      _mm256_permute2f128_pd(t[1], t[3], 0x31));
    return _mm256_hadd_pd(u02, u13);
}

template <class T>
VORQ_TARGET_AVX_FMA inline void centre_batch_avx(const T* x, const T* const* c, std::size_t d, T* out) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    typename A::V total[W];
    std::size_t tail = 0;
    for (std::size_t b = 0; b < W; ++b) {
        const T* y = c[b];
        auto acc0 = A::zero(), acc1 = A::zero(), acc2 = A::zero(), acc3 = A::zero();
        std::size_t j = 0;
        for (; j + 4 * W <= d; j += 4 * W) {
            const auto d0 = A::sub(A::load(x + j), A::load(y + j));
            const auto d1 = A::sub(A::load(x + j + W), A::load(y + j + W));
            const auto d2 = A::sub(A::load(x + j + 2 * W), A::load(y + j + 2 * W));
            const auto d3 = A::sub(A::load(x + j + 3 * W), A::load(y + j + 3 * W));
            acc0 = A::fmadd(d0, d0, acc0);
            acc1 = A::fmadd(d1, d1, acc1);
            acc2 = A::fmadd(d2, d2, acc2);
            acc3 = A::fmadd(d3, d3, acc3);
        }
        auto t = A::add(A::add(acc0, acc1), A::add(acc2, acc3));
        for (; j + W <= d; j += W) {
            const auto diff = A::sub(A::load(x + j), A::load(y + j));
            t = A::fmadd(diff, diff, t);
        }
        total[b] = t;
        tail = j;
    }
    A::store(out, lane_sums(total));
    for (std::size_t b = 0; b < W; ++b) {
        T s = out[b];
        for (std::size_t j = tail; j < d; ++j) {
            const T diff = x[j] - c[b][j];
            s = std::fma(diff, diff, s);
        }
        out[b] = s;
    }
}

}  // namespace detail

// Whether centre_batch may take its vector body: d >= 4 on a processor with
// AVX and FMA. Ask once per pass.
inline bool centre_batch_vector(std::size_t d) { return d > 3 && cpu_has_avx_fma(); }

// out[b] = centre_sq_distance(x, c[b], d) for b < kCentreBatch<T>; `vector`
// is centre_batch_vector(d).
template <class T>
inline void centre_batch(const T* x, const T* const* c, std::size_t d, bool vector, T* out) {
    if (vector) {
        detail::centre_batch_avx<T>(x, c, d, out);
        return;
    }
    for (std::size_t b = 0; b < kCentreBatch<T>; ++b) out[b] = centre_sq_distance(x, c[b], d);
}

}  // namespace vorq
