#include "math/kernels.hpp"

#include <cpuid.h>

#include <algorithm>
#include <atomic>

#include "math/metric_kernels.hpp"

namespace vorq {
namespace {

std::atomic<std::uint64_t> g_cpu_feature_word{0};

// XCR0 bits 1 and 2: the operating system saves the SSE and AVX state.
std::uint64_t read_xcr0() {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace

std::uint64_t probe_cpu_features() {
    std::uint64_t word = kCpuProbed;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        const bool osxsave = (ecx & bit_OSXSAVE) != 0;
        const bool ymm_saved = osxsave && (read_xcr0() & 0x6) == 0x6;
        if (ymm_saved && (ecx & bit_AVX) != 0) word |= kCpuAvx;
        if (ymm_saved && (ecx & bit_FMA) != 0) word |= kCpuFma;
        unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        if (ymm_saved && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & bit_AVX2) != 0)
            word |= kCpuAvx2;
    }
    g_cpu_feature_word.store(word, std::memory_order_relaxed);
    return word;
}

std::uint64_t cpu_feature_word() {
    const std::uint64_t word = g_cpu_feature_word.load(std::memory_order_relaxed);
    return word != 0 ? word : probe_cpu_features();
}

template <class T>
T squared_distance(std::span<const T> a, std::span<const T> b) {
    if (cpu_has_avx_fma()) return squared_distance_avx_fma(a, b);
    return squared_distance_baseline(a, b);
}

template <class T>
T squared_distance_avx_fma(std::span<const T> a, std::span<const T> b) {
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
    return kernels::cosine_base(a.data(), b.data(), std::min(a.size(), b.size()));
}

template <class T>
T dot_avx_fma(std::span<const T> a, std::span<const T> b) {
    return kernels::dot_avx_fma_body(a.data(), b.data(), std::min(a.size(), b.size()));
}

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
