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
    for (; l < d; ++l) acc[l] = std::fma(w, static_cast<double>(x[l]), acc[l]);
}

void scaled_add_wide(double* acc, float weight, const float* x, std::size_t d, SqBody body) {
    const bool vector = body == SqBody::automatic ? cpu_has_avx_fma() : body == SqBody::avx_fma;
    if (vector) {
        scaled_add_wide_avx(acc, weight, x, d);
        return;
    }
    const double w = weight;
    for (std::size_t l = 0; l < d; ++l) acc[l] = acc[l] + w * static_cast<double>(x[l]);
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
