// The lane sums of a block of W 256-bit registers side by side, each with
// the additions of simd::lane_sum, so a kernel that keeps one register per
// row of a block can finish the whole block at once and still give every
// row the bits of its one-row kernel.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "core/simd.hpp"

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

// The per-value steps of the two-row kernel below, each as its one-row
// kernel forms it: x.c, (c - x)^2 and |c - x| added to the accumulator.
template <class T>
struct DotStep {
    using V = typename Avx<T>::V;
    VORQ_TARGET_AVX_FMA V operator()(V acc, V x, V c) const { return Avx<T>::fmadd(x, c, acc); }
};
template <class T>
struct SquareStep {
    using V = typename Avx<T>::V;
    VORQ_TARGET_AVX_FMA V operator()(V acc, V x, V c) const {
        const V diff = Avx<T>::sub(c, x);
        return Avx<T>::fmadd(diff, diff, acc);
    }
};
template <class T>
struct AbsStep {
    using V = typename Avx<T>::V;
    VORQ_TARGET_AVX_FMA V operator()(V acc, V x, V c) const { return Avx<T>::add(acc, Avx<T>::abs(Avx<T>::sub(c, x))); }
};

// Two rows against one point up to their lane sums: each row keeps the four
// accumulators over groups of 4W values, their sum (0+1)+(2+3) and the
// W-wide steps of its one-row kernel, whose per-value step is
// `acc = step(acc, point values, row values)`; the point is loaded once for
// both rows. The rows' lane sums then go through lane_sums_side_by_side.
template <class T, class Step>
VORQ_TARGET_AVX_FMA inline void two_rows_to_lanes(const T* x, const T* c0, const T* c1, std::size_t d,
                                                  typename Avx<T>::V* out, Step step) {
    using A = Avx<T>;
    constexpr std::size_t W = A::L;
    auto p0 = A::zero(), p1 = A::zero(), p2 = A::zero(), p3 = A::zero();
    auto q0 = A::zero(), q1 = A::zero(), q2 = A::zero(), q3 = A::zero();
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W) {
        const auto x0 = A::load(x + j), x1 = A::load(x + j + W);
        const auto x2 = A::load(x + j + 2 * W), x3 = A::load(x + j + 3 * W);
        p0 = step(p0, x0, A::load(c0 + j));
        q0 = step(q0, x0, A::load(c1 + j));
        p1 = step(p1, x1, A::load(c0 + j + W));
        q1 = step(q1, x1, A::load(c1 + j + W));
        p2 = step(p2, x2, A::load(c0 + j + 2 * W));
        q2 = step(q2, x2, A::load(c1 + j + 2 * W));
        p3 = step(p3, x3, A::load(c0 + j + 3 * W));
        q3 = step(q3, x3, A::load(c1 + j + 3 * W));
    }
    auto t0 = A::add(A::add(p0, p1), A::add(p2, p3));
    auto t1 = A::add(A::add(q0, q1), A::add(q2, q3));
    for (; j + W <= d; j += W) {
        const auto xv = A::load(x + j);
        t0 = step(t0, xv, A::load(c0 + j));
        t1 = step(t1, xv, A::load(c1 + j));
    }
    out[0] = t0;
    out[1] = t1;
}

}  // namespace vorq::simd
