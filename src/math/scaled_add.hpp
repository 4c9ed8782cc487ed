// Adding a weighted row into running sums, the step every weighted mean
// takes: k-means centres, the spherical and geometric bodies, the von
// Mises-Fisher mixture's mean directions.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/chunks.hpp"
#include "core/cpu_features.hpp"
#include "core/simd.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// acc[l] = w * x[l] + acc[l]: fused for d >= 4 (a fused value is the same
// from a 256-bit lane or from std::fma, so the body changes speed only),
// a separate multiply and add for d <= 3.
template <class T>
void scaled_add(T* acc, T w, const T* x, std::size_t d, SqBody body = SqBody::automatic);

// The same with a float row and a float weight added into double sums: the
// product of two floats is exact in double, so the fused and the separate
// forms agree and only the addition rounds (once, in double), and every
// body gives the same bits. A weighted mean adds a row per point and
// component, so on a few columns a call, or a test of the processor, costs
// as much as the adding. Rows narrower than kWideRowSum are added by the
// two-lane baseline body inline in the caller's loop; longer ones by the
// body chosen on the first call (the 256-bit one where the processor has
// AVX and FMA) and called through one pointer after that. A `body` other
// than automatic names the body (scaled_add_wide).
void scaled_add_wide(double* acc, float w, const float* x, std::size_t d, SqBody body);
void scaled_add_wide_avx(double* acc, float w, const float* x, std::size_t d);
namespace detail {
using ScaledAddWide = void (*)(double*, float, const float*, std::size_t);
extern std::atomic<ScaledAddWide> g_scaled_add_wide;
}  // namespace detail
inline void scaled_add_narrow(double* acc, float w, const float* x, std::size_t d) {
    using Lanes = simd::Sse<double>;
    const Lanes::V wv = _mm_cvtps_pd(_mm_set1_ps(w));
    std::size_t l = 0;
    for (; l + 2 <= d; l += 2) {
        const __m128 pair = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + l)));
        Lanes::store(acc + l, Lanes::add(Lanes::load(acc + l), Lanes::mul(wv, _mm_cvtps_pd(pair))));
    }
    if (l < d) acc[l] = acc[l] + static_cast<double>(w) * static_cast<double>(x[l]);
}
inline void scaled_add(double* acc, float w, const float* x, std::size_t d, SqBody body = SqBody::automatic) {
    if (d < kWideRowSum)
        scaled_add_narrow(acc, w, x, d);
    else if (body == SqBody::automatic)
        detail::g_scaled_add_wide.load(std::memory_order_relaxed)(acc, w, x, d);
    else
        scaled_add_wide(acc, w, x, d, body);
}

}  // namespace vorq
