/*
 * Adapts spans to the pointer-and-length bodies in vorq::kernels, cutting both runs to the shorter
 * length. Squared distance and cosine test the processor on every call and then take the fused
 * 256-bit body or the baseline one; the dot product goes straight to its 256-bit body.
 */
#include "math/kernels.hpp"

#include <algorithm>

#include "math/metric_kernels.hpp"

namespace vorq {

template <class T>
T squared_distance(std::span<const T> a, std::span<const T> b) {
    if (cpu_has_avx_fma()) return squared_distance_avx_fma(a, b);
    return squared_distance_baseline(a, b);
}

template <class T>
T squared_distance_avx_fma(std::span<const T> a, std::span<const T> b) {
    // Spans of 5 and 3 elements give n = 3, so the surplus two are never read; an empty span gives
    // 0.
    return kernels::sqdist_avx_fma(a.data(), b.data(), std::min(a.size(), b.size()));
}

template <class T>
T squared_distance_baseline(std::span<const T> a, std::span<const T> b) {
    return kernels::sqdist_base(a.data(), b.data(), std::min(a.size(), b.size()));
}

template <class T>
T cosine_similarity(std::span<const T> a, std::span<const T> b) {
    if (cpu_has_avx_fma()) return cosine_similarity_avx_fma(a, b);
    return cosine_similarity_baseline(a, b);
}

template <class T>
T cosine_similarity_avx_fma(std::span<const T> a, std::span<const T> b) {
    return kernels::cosine_avx_fma(a.data(), b.data(), std::min(a.size(), b.size()));
}

template <class T>
T cosine_similarity_baseline(std::span<const T> a, std::span<const T> b) {
    // With an empty span both norm sums stay 0, and cosine_from_parts answers 1 instead of
    // dividing by zero.
    return kernels::cosine_base(a.data(), b.data(), std::min(a.size(), b.size()));
}

template <class T>
T dot_avx_fma(std::span<const T> a, std::span<const T> b) {
    return kernels::dot_avx_fma_body(a.data(), b.data(), std::min(a.size(), b.size()));
}

// The template bodies are visible only here, so other translation units link against these
// instantiations; a kernel left off the list would fail at link time.
#define VORQ_INSTANTIATE(T)                                                        \
    template T squared_distance<T>(std::span<const T>, std::span<const T>);          \
    template T squared_distance_avx_fma<T>(std::span<const T>, std::span<const T>);  \
    template T squared_distance_baseline<T>(std::span<const T>, std::span<const T>); \
    template T cosine_similarity<T>(std::span<const T>, std::span<const T>);         \
    template T cosine_similarity_avx_fma<T>(std::span<const T>, std::span<const T>); \
    template T cosine_similarity_baseline<T>(std::span<const T>, std::span<const T>); \
    template T dot_avx_fma<T>(std::span<const T>, std::span<const T>);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
