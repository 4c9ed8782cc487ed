// Lane operations for the vector bodies: 256-bit ones (AVX, FMA) and the
// 128-bit SSE2 ones of the x86-64 baseline. Every 256-bit function carries its
// own target attribute, so the library keeps the baseline x86-64 target and
// these bodies run only where a caller has checked the processor (or, for
// the portable twins, not at all).
#pragma once

#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>
#include <type_traits>

#define VORQ_TARGET_AVX __attribute__((target("avx")))
#define VORQ_TARGET_AVX_FMA __attribute__((target("avx,fma")))

namespace vorq::simd {

template <class T>
struct Avx;

template <>
struct Avx<float> {
    using V = __m256;
    static constexpr std::size_t L = 8;
    VORQ_TARGET_AVX static V zero() { return _mm256_setzero_ps(); }
    VORQ_TARGET_AVX static V load(const float* p) { return _mm256_loadu_ps(p); }
    VORQ_TARGET_AVX static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    VORQ_TARGET_AVX static V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    VORQ_TARGET_AVX static V add(V a, V b) { return _mm256_add_ps(a, b); }
    // a < b ? a : b and a > b ? a : b lane by lane, NaN in either giving b.
    VORQ_TARGET_AVX static V min(V a, V b) { return _mm256_min_ps(a, b); }
    VORQ_TARGET_AVX static V max(V a, V b) { return _mm256_max_ps(a, b); }
    VORQ_TARGET_AVX static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    VORQ_TARGET_AVX static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    VORQ_TARGET_AVX static V div(V a, V b) { return _mm256_div_ps(a, b); }
    VORQ_TARGET_AVX static V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    // Lanes where a == 0 (ordered: NaN never equals 0) become +0.
    VORQ_TARGET_AVX static V zero_where_zero(V value, V a) {
        return _mm256_andnot_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_OQ), value);
    }
    VORQ_TARGET_AVX_FMA static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
};

template <>
struct Avx<double> {
    using V = __m256d;
    static constexpr std::size_t L = 4;
    VORQ_TARGET_AVX static V zero() { return _mm256_setzero_pd(); }
    VORQ_TARGET_AVX static V load(const double* p) { return _mm256_loadu_pd(p); }
    VORQ_TARGET_AVX static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    VORQ_TARGET_AVX static V broadcast(const double* p) { return _mm256_broadcast_sd(p); }
    VORQ_TARGET_AVX static V add(V a, V b) { return _mm256_add_pd(a, b); }
    VORQ_TARGET_AVX static V min(V a, V b) { return _mm256_min_pd(a, b); }
    VORQ_TARGET_AVX static V max(V a, V b) { return _mm256_max_pd(a, b); }
    VORQ_TARGET_AVX static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    VORQ_TARGET_AVX static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    VORQ_TARGET_AVX static V div(V a, V b) { return _mm256_div_pd(a, b); }
    VORQ_TARGET_AVX static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    VORQ_TARGET_AVX static V zero_where_zero(V value, V a) {
        return _mm256_andnot_pd(_mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ), value);
    }
    VORQ_TARGET_AVX_FMA static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
};

// Lanes added in order: ((l0 + l1) + l2) + ... + l(L-1).
template <class T>
VORQ_TARGET_AVX inline T sum_lanes_in_order(typename Avx<T>::V v) {
    alignas(32) T lanes[Avx<T>::L];
    Avx<T>::store(lanes, v);
    T s = lanes[0];
    for (std::size_t k = 1; k < Avx<T>::L; ++k) s = s + lanes[k];
    return s;
}

// The fixed horizontal sum of one 256-bit register's lanes, stored to
// memory: 32-bit ((l0+l4)+(l1+l5)) + ((l2+l6)+(l3+l7)), 64-bit
// (l0+l2) + (l1+l3). Every lane-accumulating kernel ends with it.
template <class T>
T lane_sum(const T* t) {
    if constexpr (sizeof(T) == 4) {
        const T v0 = t[0] + t[4], v1 = t[1] + t[5], v2 = t[2] + t[6], v3 = t[3] + t[7];
        return (v0 + v1) + (v2 + v3);
    } else {
        return (t[0] + t[2]) + (t[1] + t[3]);
    }
}

// SSE2 (the x86-64 baseline) lanes of float or double: the same operations
// on four floats or two doubles. min(a, b) is a < b ? a : b and max(a, b)
// a > b ? a : b lane by lane, NaN in either giving b.
template <class T>
struct SseRegister;
template <>
struct SseRegister<float> {
    using type = __m128;
};
template <>
struct SseRegister<double> {
    using type = __m128d;
};

template <class T>
struct Sse {
    static constexpr bool single = std::is_same_v<T, float>;
    using V = typename SseRegister<T>::type;
    static constexpr std::size_t L = 16 / sizeof(T);
    static V zero() {
        if constexpr (single) return _mm_setzero_ps();
        else return _mm_setzero_pd();
    }
    static V set1(T v) {
        if constexpr (single) return _mm_set1_ps(v);
        else return _mm_set1_pd(v);
    }
    static V load(const T* p) {
        if constexpr (single) return _mm_loadu_ps(p);
        else return _mm_loadu_pd(p);
    }
    static void store(T* p, V v) {
        if constexpr (single) _mm_storeu_ps(p, v);
        else _mm_storeu_pd(p, v);
    }
    static V add(V a, V b) {
        if constexpr (single) return _mm_add_ps(a, b);
        else return _mm_add_pd(a, b);
    }
    static V sub(V a, V b) {
        if constexpr (single) return _mm_sub_ps(a, b);
        else return _mm_sub_pd(a, b);
    }
    static V mul(V a, V b) {
        if constexpr (single) return _mm_mul_ps(a, b);
        else return _mm_mul_pd(a, b);
    }
    static V div(V a, V b) {
        if constexpr (single) return _mm_div_ps(a, b);
        else return _mm_div_pd(a, b);
    }
    static V min(V a, V b) {
        if constexpr (single) return _mm_min_ps(a, b);
        else return _mm_min_pd(a, b);
    }
    static V max(V a, V b) {
        if constexpr (single) return _mm_max_ps(a, b);
        else return _mm_max_pd(a, b);
    }
    // Keeps a's lanes where mask is all ones (a comparison's lanes), zeros
    // the others; lane_bits reads such a mask as one bit a lane.
    static V keep_where(V mask, V a) {
        if constexpr (single) return _mm_and_ps(mask, a);
        else return _mm_and_pd(mask, a);
    }
    static unsigned lane_bits(V mask) {
        if constexpr (single) return static_cast<unsigned>(_mm_movemask_ps(mask));
        else return static_cast<unsigned>(_mm_movemask_pd(mask));
    }
    static V abs(V a) {
        if constexpr (single) return _mm_andnot_ps(_mm_set1_ps(-0.0f), a);
        else return _mm_andnot_pd(_mm_set1_pd(-0.0), a);
    }
    // The correctly rounded root of each lane, as std::sqrt gives it.
    static V sqrt(V a) {
        if constexpr (single) return _mm_sqrt_ps(a);
        else return _mm_sqrt_pd(a);
    }
    // All ones in the lanes where a > b (false for a NaN), zero elsewhere.
    static V greater(V a, V b) {
        if constexpr (single) return _mm_cmpgt_ps(a, b);
        else return _mm_cmpgt_pd(a, b);
    }
    // a in the lanes where mask is all ones, b where it is zero: the bits of
    // either as they are.
    static V select(V mask, V a, V b) {
        if constexpr (single) return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
        else return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
    }
    static bool any_equal(V a, V b) {
        if constexpr (single) return _mm_movemask_ps(_mm_cmpeq_ps(a, b)) != 0;
        else return _mm_movemask_pd(_mm_cmpeq_pd(a, b)) != 0;
    }
};

// The correctly rounded square root, as std::sqrt gives it, without the
// library's branch for a negative argument (for callers whose argument is
// a norm or a sum of squares, never negative).
inline float root(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline double root(double x) {
    const __m128d v = _mm_set_sd(x);
    return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
}

}  // namespace vorq::simd
