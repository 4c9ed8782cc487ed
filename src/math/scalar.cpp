/*
 * Blends two vectors by weight: the weights become two fractions once, then length and processor
 * pick one of three loops. The AVX and scalar fused loops must both round v1's product first and
 * fuse v2's, or results would differ between machines.
 */
#include "math/scalar.hpp"

#include <cmath>

#include "core/error.hpp"
#include "core/simd.hpp"
#include "math/kernels.hpp"

namespace vorq {
namespace {

// out[i] = fma(v2[i], b, v1[i]·a) over whole vectors, the rest by the
// scalar body; every element is rounded exactly as there.
template <class T>
VORQ_TARGET_AVX_FMA void fused_avx(T* out, const T* v1, const T* v2, std::size_t d, T a, T b) {
    using A = simd::Avx<T>;
    constexpr std::size_t L = A::L;
    const typename A::V va = A::broadcast(&a), vb = A::broadcast(&b);
    std::size_t i = 0;
    // With L = 8 and d = 10, one step covers 0 to 7 and the scalar loop takes 8 and 9.
    for (; i + L <= d; i += L)
        A::store(out + i, A::fmadd(A::load(v2 + i), vb, A::mul(A::load(v1 + i), va)));
    for (; i < d; ++i) out[i] = std::fma(v2[i], b, v1[i] * a);
}

}  // namespace

template <class T>
std::vector<T> weighted_mean_of_two(std::span<const T> v1, std::uint64_t w1, std::span<const T> v2,
                                    std::uint64_t w2) {
    const std::size_t d = v1.size();
    if (d == 0) return {};
    // Converting before adding keeps the sum from wrapping at 2^64. Weights 1 and 3 give a = 0.25,
    // b = 0.75; two zero weights give 0 / 0, so every element is NaN.
    const T s1 = static_cast<T>(w1), s2 = static_cast<T>(w2);
    const T total = s1 + s2;
    const T a = s1 / total, b = s2 / total;
    std::vector<T> out(d);
    VORQ_ASSERT(v2.size() >= d, "assertion failed: v1.len() >= d && v2.len() >= d");
    if (d <= 3) {
        for (std::size_t i = 0; i < d; ++i) {
            const T first = v1[i] * a;
            const T second = v2[i] * b;
            out[i] = second + first;
        }
    } else if (cpu_has_avx_fma()) {
        fused_avx(out.data(), v1.data(), v2.data(), d, a, b);
    } else {
        for (std::size_t i = 0; i < d; ++i) out[i] = std::fma(v2[i], b, v1[i] * a);
    }
    return out;
}

// The template's body is visible only here, so another element type needs its own instantiation.
template std::vector<float> weighted_mean_of_two<float>(std::span<const float>, std::uint64_t,
                                                        std::span<const float>, std::uint64_t);
template std::vector<double> weighted_mean_of_two<double>(std::span<const double>, std::uint64_t,
                                                          std::span<const double>, std::uint64_t);

}  // namespace vorq
