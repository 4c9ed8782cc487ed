#include "math/scaled_add.hpp"

#include <cmath>

#include "core/cpu_features.hpp"
#include "core/simd.hpp"

namespace vorq {
namespace {

template <class T>
VORQ_TARGET_AVX_FMA void scaled_add_avx(T* acc, T w, const T* x, std::size_t d) {
    using A = simd::Avx<T>;
    const auto wv = A::broadcast(&w);
    std::size_t l = 0;
    for (; l + A::L <= d; l += A::L) A::store(acc + l, A::fmadd(wv, A::load(x + l), A::load(acc + l)));
    for (; l < d; ++l) acc[l] = std::fma(w, x[l], acc[l]);
}

}  // namespace

// Eight values a step, then four, two and one: every value is its own sum
// (the product of two floats is exact in double, so the fused add rounds
// once, as the portable body's add does), and a row of a few tens of columns
// takes a few wide steps and no loop of the compiler's own behind a count
// test.
VORQ_TARGET_AVX_FMA void scaled_add_wide_avx(double* acc, float weight, const float* x, std::size_t d) {
    const double w = weight;
    const __m256d wv = _mm256_set1_pd(w);
    std::size_t l = 0;
    for (; l + 8 <= d; l += 8) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(x + l));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(x + l + 4));
        _mm256_storeu_pd(acc + l, _mm256_fmadd_pd(wv, a, _mm256_loadu_pd(acc + l)));
        _mm256_storeu_pd(acc + l + 4, _mm256_fmadd_pd(wv, b, _mm256_loadu_pd(acc + l + 4)));
    }
    if (l + 4 <= d) {
        const __m256d xv = _mm256_cvtps_pd(_mm_loadu_ps(x + l));
        _mm256_storeu_pd(acc + l, _mm256_fmadd_pd(wv, xv, _mm256_loadu_pd(acc + l)));
        l += 4;
    }
    if (l + 2 <= d) {
        const __m128d xv = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + l))));
        _mm_storeu_pd(acc + l, _mm_fmadd_pd(_mm256_castpd256_pd128(wv), xv, _mm_loadu_pd(acc + l)));
        l += 2;
    }
    if (l < d) acc[l] = std::fma(w, static_cast<double>(x[l]), acc[l]);
}

namespace {

void scaled_add_wide_portable(double* acc, float weight, const float* x, std::size_t d) {
    const double w = weight;
    for (std::size_t l = 0; l < d; ++l) acc[l] = acc[l] + w * static_cast<double>(x[l]);
}

// The first call through the pointer: chooses the body, keeps it for every
// later call (racing first calls store the same one) and adds.
void scaled_add_wide_first(double* acc, float weight, const float* x, std::size_t d) {
    const detail::ScaledAddWide chosen = cpu_has_avx_fma() ? scaled_add_wide_avx : scaled_add_wide_portable;
    detail::g_scaled_add_wide.store(chosen, std::memory_order_relaxed);
    chosen(acc, weight, x, d);
}

}  // namespace

std::atomic<detail::ScaledAddWide> detail::g_scaled_add_wide{scaled_add_wide_first};

void scaled_add_wide(double* acc, float weight, const float* x, std::size_t d, SqBody body) {
    if (body == SqBody::automatic ? cpu_has_avx_fma() : body == SqBody::avx_fma)
        scaled_add_wide_avx(acc, weight, x, d);
    else
        scaled_add_wide_portable(acc, weight, x, d);
}

template <class T>
void scaled_add(T* acc, T w, const T* x, std::size_t d, SqBody body) {
    if (d <= 3) {
        for (std::size_t l = 0; l < d; ++l) acc[l] = acc[l] + w * x[l];
        return;
    }
    const bool vector = body == SqBody::automatic ? cpu_has_avx_fma() : body == SqBody::avx_fma;
    if (vector) {
        scaled_add_avx(acc, w, x, d);
        return;
    }
    for (std::size_t l = 0; l < d; ++l) acc[l] = std::fma(w, x[l], acc[l]);
}

template void scaled_add<float>(float*, float, const float*, std::size_t, SqBody);
template void scaled_add<double>(double*, double, const double*, std::size_t, SqBody);

}  // namespace vorq
