// The seeded random generator of the library (PCG32, XSH-RR output over a
// 64-bit state) and the draws built on it: bounded integers and samples of
// distinct indices. Everything is deterministic for a given seed, so trees
// and initialisations are reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorq {

struct Pcg32 {
    static constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;

    std::uint64_t state = 0;
    std::uint64_t increment = 1;  // always odd

    // XSH-RR output of a state: the high bits folded by xor-shift, rotated
    // right by the top five bits.
    static std::uint32_t output(std::uint64_t s) {
        const auto t = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        const auto r = static_cast<unsigned>(s >> 59);
        return (t >> r) | (t << ((32u - r) & 31u));
    }
    // The output of the current state; the state steps afterwards.
    std::uint32_t next_u32() {
        const std::uint64_t s = state;
        state = s * kMultiplier + increment;
        return output(s);
    }
    // Two outputs, the first as the low half.
    std::uint64_t next_u64() {
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return lo | (hi << 32);
    }
    // Uniform in [0, 1): 53 bits of two outputs.
    double unit_f64() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }
    // Uniform in [0, 1): 24 bits of one output.
    float unit_f32() { return static_cast<float>(next_u32() >> 8) * 0x1p-24f; }
};

// Expands a 64-bit seed into a generator: four outputs of an LCG run from the
// seed give the state (first two) and the odd increment (last two).
Pcg32 pcg32_from_seed(std::uint64_t seed);

// A uniform integer in [0, n), n >= 1 (n = 0 panics "cannot sample empty
// range"). Multiply-high of one output by n; only when the low half of the
// product lies in the last n - 1 values of its range is a second output
// drawn, whose high product may carry one into the result. n below 2^32 uses
// 32-bit outputs and 64-bit products, larger n 64-bit outputs and 128-bit
// products.
std::uint64_t pcg32_uniform_index(Pcg32& rng, std::uint64_t n);

// `amount` distinct indices of [0, length), every subset equally likely,
// in the order drawn (amount > length panics with "`amount` of samples must
// be less than or equal to `length`").
//
// Floyd's sampling: for j = length - amount, ..., length - 1 in turn draw t
// uniformly from [0, j]; when t was already taken, the entry holding t is
// replaced by j; then t is appended. Exactly `amount` bounded draws are
// made, so the generator advances the same way whatever the values.
std::vector<std::size_t> sample_distinct_indices(Pcg32& rng, std::size_t length,
                                                 std::size_t amount);

}  // namespace vorq
