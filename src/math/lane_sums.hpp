// The lane sums of a block of W 256-bit registers side by side, each with
// the additions of simd::lane_sum, so a kernel that keeps one register per
// row of a block can finish the whole block at once and still give every
// row the bits of its one-row kernel.
#pragma once

#include <immintrin.h>

#include "math/simd.hpp"

namespace vorq::simd {

// 32-bit: (l + l+4) pairs, then (v0 + v1) + (v2 + v3); lane c of the result
// belongs to t[c].
VORQ_TARGET_AVX inline __m256 lane_sums_in_order(const __m256* t) {
    __m256 u[4];
    for (int c = 0; c < 4; ++c) {
        // [t_c.lo | t_{c+4}.lo] + [t_c.hi | t_{c+4}.hi]: l_i + l_{i+4}.
        u[c] = _mm256_add_ps(_mm256_permute2f128_ps(t[c], t[c + 4], 0x20),
                             _mm256_permute2f128_ps(t[c], t[c + 4], 0x31));
    }
    return _mm256_hadd_ps(_mm256_hadd_ps(u[0], u[1]), _mm256_hadd_ps(u[2], u[3]));
}

// 64-bit: (l0 + l2) and (l1 + l3), then their sum.
VORQ_TARGET_AVX inline __m256d lane_sums_in_order(const __m256d* t) {
    const __m256d u02 = _mm256_add_pd(_mm256_permute2f128_pd(t[0], t[2], 0x20),
                                      _mm256_permute2f128_pd(t[0], t[2], 0x31));
    const __m256d u13 = _mm256_add_pd(_mm256_permute2f128_pd(t[1], t[3], 0x20),
                                      _mm256_permute2f128_pd(t[1], t[3], 0x31));
    return _mm256_hadd_pd(u02, u13);
}

// out[g] = the lane sum of t[g].
VORQ_TARGET_AVX inline void lane_sums_side_by_side(const __m256* t, float* out) {
    _mm256_storeu_ps(out, lane_sums_in_order(t));
}
VORQ_TARGET_AVX inline void lane_sums_side_by_side(const __m256d* t, double* out) {
    _mm256_storeu_pd(out, lane_sums_in_order(t));
}

}  // namespace vorq::simd
