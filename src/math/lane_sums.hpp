// The lane sums of a block of W 256-bit registers side by side, each with
// the additions of simd::lane_sum, so a kernel that keeps one register per
// row of a block can finish the whole block at once and still give every
// row the bits of its one-row kernel.
#pragma once

#include <immintrin.h>

#include "math/simd.hpp"

namespace vorq::simd {

// 32-bit: (l + l+4) pairs, then (v0 + v1) + (v2 + v3); 64-bit: (l0 + l2)
// and (l1 + l3), then their sum. out[g] belongs to t[g].
VORQ_TARGET_AVX inline void lane_sums_side_by_side(const __m256* t, float* out) {
    __m256 u[4];
    for (int p = 0; p < 4; ++p)
        u[p] = _mm256_add_ps(_mm256_permute2f128_ps(t[2 * p], t[2 * p + 1], 0x20),
                             _mm256_permute2f128_ps(t[2 * p], t[2 * p + 1], 0x31));
    const __m256 r = _mm256_hadd_ps(_mm256_hadd_ps(u[0], u[1]), _mm256_hadd_ps(u[2], u[3]));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, r);  // centres 0, 2, 4, 6, 1, 3, 5, 7
    constexpr int from[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    for (int g = 0; g < 8; ++g) out[g] = lanes[from[g]];
}
VORQ_TARGET_AVX inline void lane_sums_side_by_side(const __m256d* t, double* out) {
    const __m256d x01 = _mm256_add_pd(_mm256_permute2f128_pd(t[0], t[1], 0x20), _mm256_permute2f128_pd(t[0], t[1], 0x31));
    const __m256d x23 = _mm256_add_pd(_mm256_permute2f128_pd(t[2], t[3], 0x20), _mm256_permute2f128_pd(t[2], t[3], 0x31));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_hadd_pd(x01, x23));  // centres 0, 2, 1, 3
    out[0] = lanes[0];
    out[1] = lanes[2];
    out[2] = lanes[1];
    out[3] = lanes[3];
}

}  // namespace vorq::simd
