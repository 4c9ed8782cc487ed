/*
 * Blends one vector into another in place, picking the loop by length and processor; both fused
 * loops round alike, so that choice leaves the result unchanged.
 */
#include "cluster/kmeans/kgeometric/lanes.hpp"

#include <cmath>

#include "core/simd.hpp"
#include "math/kernels.hpp"

namespace vorq {
namespace {

// Forcing the avx_fma body skips the processor check, so the caller must know that the
// instructions exist.
bool use_avx_fma(SqBody body) {
    if (body == SqBody::automatic) return cpu_has_avx_fma();
    return body == SqBody::avx_fma;
}

template <class T>
VORQ_TARGET_AVX_FMA void blend_avx(T* y, const T* m, T g, T h, std::size_t d) {
    using A = simd::Avx<T>;
    const auto gv = A::broadcast(&g);
    const auto hv = A::broadcast(&h);
    std::size_t l = 0;
    for (; l + A::L <= d; l += A::L)
        A::store(y + l, A::fmadd(gv, A::load(y + l), A::mul(hv, A::load(m + l))));
    // Finishes what does not fill a lane: with 8 floats per lane, d = 10 leaves 2.
    for (; l < d; ++l) y[l] = std::fma(g, y[l], h * m[l]);
}

}  // namespace

template <class T>
void blend(T* y, const T* m, T g, T h, std::size_t d, SqBody body) {
    if (d <= 3) {
        for (std::size_t l = 0; l < d; ++l) y[l] = h * m[l] + g * y[l];
        return;
    }
    if (use_avx_fma(body)) {
        blend_avx(y, m, g, h, d);
        return;
    }
    for (std::size_t l = 0; l < d; ++l) y[l] = std::fma(g, y[l], h * m[l]);
}

template void blend<float>(float*, const float*, float, float, std::size_t, SqBody);
template void blend<double>(double*, const double*, double, double, std::size_t, SqBody);

}  // namespace vorq
