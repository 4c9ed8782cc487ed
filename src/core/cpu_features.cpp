/*
 * Asks CPUID for AVX, FMA and AVX2, keeps those whose registers the operating system saves, and
 * caches them in one atomic word.
 */
#include "core/cpu_features.hpp"

#include <cpuid.h>

#include <atomic>

namespace vorq {
namespace detail {
std::atomic<std::uint64_t> g_cpu_feature_word{0};
}  // namespace detail

namespace {

// XCR0 bits 1 and 2: the operating system saves the SSE and AVX state.
std::uint64_t read_xcr0() {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace

std::uint64_t probe_cpu_features() {
    // Nonzero even when no feature is found, so later reads skip the probe.
    std::uint64_t word = kCpuProbed;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        const bool osxsave = (ecx & bit_OSXSAVE) != 0;
        // XGETBV raises an invalid-opcode fault unless OSXSAVE is set, so that bit must be tested
        // first.
        const bool ymm_saved = osxsave && (read_xcr0() & 0x6) == 0x6;
        if (ymm_saved && (ecx & bit_AVX) != 0) word |= kCpuAvx;
        if (ymm_saved && (ecx & bit_FMA) != 0) word |= kCpuFma;
        unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        if (ymm_saved && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & bit_AVX2) != 0)
            word |= kCpuAvx2;
    }
    // Relaxed order suffices: no other data is published through this word.
    detail::g_cpu_feature_word.store(word, std::memory_order_relaxed);
    return word;
}

}  // namespace vorq
