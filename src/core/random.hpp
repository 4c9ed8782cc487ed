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

// The first `count` 32-bit words of the seed expansion: an LCG run from the
// seed, each state folded by xor-shift and rotated like a PCG output. Both
// generators below are keyed from these words.
void seed_words(std::uint64_t seed, std::uint32_t* out, std::size_t count);

// The ChaCha block function: `rounds` rounds (even) over a 16-word input,
// the input added back at the end.
void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds);

// ChaCha with 12 rounds as a stream of 32-bit words: the 256-bit key, a
// 64-bit block counter (words 12 and 13) and a 64-bit stream number (words 14
// and 15); the keystream words in order.
struct ChaCha12Rng {
    std::uint32_t key[8] = {};
    std::uint64_t counter = 0;
    std::uint64_t stream = 0;
    std::uint32_t block[16] = {};
    unsigned index = 16;  // next unread word of `block`; 16: none left

    std::uint32_t next_u32() {
        if (index == 16) refill();
        return block[index++];
    }
    // Two words, the first as the low half.
    std::uint64_t next_u64() {
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return lo | (hi << 32);
    }
    void refill();
};

// The seeded generator of the k-medoids family, isolation forests and the
// random baselines: the eight seed words as key, counter 0, stream 0.
ChaCha12Rng rng_from_seed(std::uint64_t seed);

// A uniform integer in [0, range), 1 <= range <= 2^32 - 1: the high half of
// range times one output; only when the low half lies in the last range - 1
// values of its span is a second output drawn, whose high product may carry
// one into the result.
template <class Rng>
std::uint32_t uniform_below(Rng& rng, std::uint32_t range) {
    const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * range;
    auto result = static_cast<std::uint32_t>(m >> 32);
    const auto lo = static_cast<std::uint32_t>(m);
    const auto threshold = static_cast<std::uint32_t>(0x100000000ULL - range);
    if (lo > threshold) {
        const auto high = static_cast<std::uint32_t>((static_cast<std::uint64_t>(rng.next_u32()) * range) >> 32);
        const std::uint32_t sum = lo + high;  // 32-bit wrap gives the carry
        if (sum < lo) result += 1;
    }
    return result;
}

// A uniform integer in [0, n), n >= 1 (n = 0 panics "cannot sample empty
// range"). n below 2^32 is `uniform_below`; larger n use 64-bit outputs and
// 128-bit products the same way.
template <class Rng>
std::uint64_t uniform_index(Rng& rng, std::uint64_t n);

// The same for the PCG32 generator (kept under its own name for its callers).
std::uint64_t pcg32_uniform_index(Pcg32& rng, std::uint64_t n);

// `amount` distinct indices of [0, length), every subset equally likely,
// in the order drawn (amount > length panics with "`amount` of samples must
// be less than or equal to `length`").
//
// Floyd's sampling: for j = length - amount, ..., length - 1 in turn draw t
// uniformly from [0, j]; when t was already taken, the entry holding t is
// replaced by j; then t is appended. Exactly `amount` bounded draws are
// made, so the generator advances the same way whatever the values.
template <class Rng>
std::vector<std::size_t> sample_distinct_indices(Rng& rng, std::size_t length, std::size_t amount);

// A random permutation of 0..n-1 (n <= 2^32 - 1): Floyd's sampling of all n
// indices for n <= 11, else a forward Fisher-Yates pass that swaps entry i
// with i + uniform_below(n - i) for every i, the last (range 1) included.
template <class Rng>
std::vector<std::uint32_t> random_order(Rng& rng, std::size_t n);

// A forward Fisher-Yates pass (position i swapped with a uniform j <= i)
// whose positions come in chunks: one bounded draw below the product of the
// next run of ranges i + 1, i + 2, ... that stays under 2^32 serves the whole
// run, its mixed-radix digits giving the positions. Lists of 2^32 - 1 or
// more entries draw once per position. `poll`, when given, runs before each
// block of 2^16 positions (a pass over 10^7 entries takes seconds) and may
// throw to stop the pass; it changes no draw.
void shuffle_indices(ChaCha12Rng& rng, std::vector<std::size_t>& v, void (*poll)() = nullptr);

}  // namespace vorq
