// The lane sums of a block of W 256-bit registers side by side, each with
// the additions of simd::lane_sum, so a kernel that keeps one register per
// row of a block can finish the whole block at once and still give every
// row the bits of its one-row kernel.
#pragma once

#include <immintrin.h>

#include "math/simd.hpp"

namespace vorq::simd {

// Every step below is a 128-bit addition of halves or an in-lane shuffle:
// the cross-lane permutes and horizontal additions cost several times as
// much on some processors.
//   32-bit: v = low + high gives (l0+l4, l1+l5, l2+l6, l3+l7); then
//           (v0+v1) + (v2+v3), for four rows at once by shuffles.
//   64-bit: v = low + high gives (l0+l2, l1+l3); then v0 + v1.
VORQ_TARGET_AVX inline __m128 fold_halves(__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}
VORQ_TARGET_AVX inline __m128d fold_halves(__m256d v) {
    return _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
}
// (a0+a1, a2+a3, b0+b1, b2+b3)
VORQ_TARGET_AVX inline __m128 add_pairs(__m128 a, __m128 b) {
    return _mm_add_ps(_mm_shuffle_ps(a, b, 0x88), _mm_shuffle_ps(a, b, 0xDD));
}
// (a0+a1, b0+b1)
VORQ_TARGET_AVX inline __m128d add_pairs(__m128d a, __m128d b) {
    return _mm_add_pd(_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b));
}
VORQ_TARGET_AVX inline __m256 join(__m128 lo, __m128 hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}
VORQ_TARGET_AVX inline __m256d join(__m128d lo, __m128d hi) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
}

// The lane sums of t[0..W), lane c of the result holding t[c]'s.
VORQ_TARGET_AVX inline __m256 lane_sums_in_order(const __m256* t) {
    const __m128 lo = add_pairs(add_pairs(fold_halves(t[0]), fold_halves(t[1])),
                                add_pairs(fold_halves(t[2]), fold_halves(t[3])));
    const __m128 hi = add_pairs(add_pairs(fold_halves(t[4]), fold_halves(t[5])),
                                add_pairs(fold_halves(t[6]), fold_halves(t[7])));
    return join(lo, hi);
}
VORQ_TARGET_AVX inline __m256d lane_sums_in_order(const __m256d* t) {
    return join(add_pairs(fold_halves(t[0]), fold_halves(t[1])), add_pairs(fold_halves(t[2]), fold_halves(t[3])));
}

// out[g] = the lane sum of t[g].
VORQ_TARGET_AVX inline void lane_sums_side_by_side(const __m256* t, float* out) {
    _mm256_storeu_ps(out, lane_sums_in_order(t));
}
VORQ_TARGET_AVX inline void lane_sums_side_by_side(const __m256d* t, double* out) {
    _mm256_storeu_pd(out, lane_sums_in_order(t));
}

}  // namespace vorq::simd
