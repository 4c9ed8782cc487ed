// The processor-feature word that chooses between the 256-bit bodies of
// the kernels, fingerprints and k-means steps and their baseline bodies.
// It lives below every folder that has such bodies, so none of them needs
// another's headers to ask the processor.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorq {

// Bits of the processor-feature word. The word is 0 until probed; the probe
// always sets kCpuProbed. AVX and FMA count only when the operating system
// saves the 256-bit register state.
inline constexpr std::uint64_t kCpuAvx = std::uint64_t{1} << 14;
inline constexpr std::uint64_t kCpuAvx2 = std::uint64_t{1} << 15;
inline constexpr std::uint64_t kCpuFma = std::uint64_t{1} << 56;
inline constexpr std::uint64_t kCpuProbed = std::uint64_t{1} << 63;

// Queries the processor, stores the word and returns it.
std::uint64_t probe_cpu_features();

namespace detail {
extern std::atomic<std::uint64_t> g_cpu_feature_word;
}

// The cached word, probed on first use (racing probes store equal values).
// Inline: a distance asks for it on every call, so a call to ask would cost
// as much as the distance itself on few columns.
inline std::uint64_t cpu_feature_word() {
    const std::uint64_t word = detail::g_cpu_feature_word.load(std::memory_order_relaxed);
    return word != 0 ? word : probe_cpu_features();
}

inline bool cpu_has_avx() { return (cpu_feature_word() & kCpuAvx) != 0; }
inline bool cpu_has_avx2() { return cpu_has_avx() && (cpu_feature_word() & kCpuAvx2) != 0; }
inline bool cpu_has_avx_fma() {
    return cpu_has_avx() && (cpu_feature_word() & kCpuFma) != 0;
}

}  // namespace vorq
