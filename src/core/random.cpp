/*
 * Expands 64-bit seeds into generator state and turns generator output into bounded integers,
 * samples without replacement and permutations. Seeding goes through seed_words, whose words
 * become the PCG32 state and increment or the ChaCha12 key. The sampling code draws through
 * uniform_index or uniform_below, so how many draws a step makes, and in what order, is part of
 * its result: a change there alters the output for a given seed.
 */
#include "core/random.hpp"

#include <numeric>
#include <unordered_map>
#include <utility>

#include "core/blocks.hpp"
#include "core/error.hpp"

namespace vorq {

// Steps a linear congruential generator modulo 2^64 and emits after each step. Word i does not
// depend on `count`, so for one seed the four words used by pcg32_from_seed equal the first four
// of the ChaCha12 key.
void seed_words(std::uint64_t seed, std::uint32_t* out, std::size_t count) {
    constexpr std::uint64_t kIncrement = 11634580027462260723ULL;
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < count; ++i) {
        x = x * Pcg32::kMultiplier + kIncrement;
        out[i] = Pcg32::output(x);
    }
}

Pcg32 pcg32_from_seed(std::uint64_t seed) {
    std::uint32_t w32[4];
    seed_words(seed, w32, 4);
    // Widened first, since shifting a 32-bit word by 32 is undefined.
    const std::uint64_t w[4] = {w32[0], w32[1], w32[2], w32[3]};
    Pcg32 g;
    const std::uint64_t s0 = w[0] | (w[1] << 32);
    // The increment must be odd for the generator to reach its full period of 2^64 states.
    g.increment = (w[2] | (w[3] << 32)) | 1u;
    g.state = (s0 + g.increment) * Pcg32::kMultiplier + g.increment;
    return g;
}

namespace {
// c must lie in 1..31: at 0 the right shift would be by 32, which is undefined.
inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
inline void quarter(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}
}  // namespace

// Each pass does two rounds, columns then diagonals, so an odd `rounds` is rounded up (5 runs 6).
// The mixing works on a copy because the closing sum needs the input unchanged; without that sum
// the rounds could be inverted from the output.
void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (int r = 0; r < rounds; r += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// Produces the block for the current counter and then advances it, so the next refill gives a
// different block.
void ChaCha12Rng::refill() {
    // "expand 32-byte k"
    std::uint32_t in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<std::uint32_t>(counter);
    in[13] = static_cast<std::uint32_t>(counter >> 32);
    in[14] = static_cast<std::uint32_t>(stream);
    in[15] = static_cast<std::uint32_t>(stream >> 32);
    chacha_block(in, block, 12);
    ++counter;
    index = 0;
}

ChaCha12Rng rng_from_seed(std::uint64_t seed) {
    ChaCha12Rng g;
    seed_words(seed, g.key, 8);
    return g;
}

// The high half of draw * n is the result in [0, n); the low half is the fraction left over.
template <class Rng>
std::uint64_t uniform_index(Rng& rng, std::uint64_t n) {
    if (n == 0) panic("cannot sample empty range");
    if (n <= 0xFFFFFFFFULL) return uniform_below(rng, static_cast<std::uint32_t>(n));
    using u128 = unsigned __int128;
    const u128 m = static_cast<u128>(rng.next_u64()) * n;
    std::uint64_t result = static_cast<std::uint64_t>(m >> 64);
    const auto lo = static_cast<std::uint64_t>(m);
    const std::uint64_t threshold = 0 - n;  // 2^64 - n
    // A second draw refines the fraction and may carry into the result. Its high part is at most n
    // - 1, so for lo <= 2^64 - n no carry can occur and the draw is skipped. The largest first
    // draw leaves lo exactly at the threshold, so a result of n - 1 is never raised to n.
    if (lo > threshold) {
        const auto high = static_cast<std::uint64_t>((static_cast<u128>(rng.next_u64()) * n) >> 64);
        const std::uint64_t sum = lo + high;
        if (sum < lo) result += 1;
    }
    return result;
}

std::uint64_t pcg32_uniform_index(Pcg32& rng, std::uint64_t n) { return uniform_index(rng, n); }

// Floyd's method: one draw t from [0, j] per sample. If t is already listed, its old entry becomes
// j and t is appended. With length 5, amount 3 and draws 1, 1, 0 the list goes [1], [3, 1], [3, 1,
// 0].
template <class Rng>
std::vector<std::size_t> sample_distinct_indices(Rng& rng, std::size_t length, std::size_t amount) {
    if (amount > length) panic("`amount` of samples must be less than or equal to `length`");
    std::vector<std::size_t> out;
    out.reserve(amount);
    // Small samples look values up by scanning; large ones keep a map from
    // value to its position so the method stays linear. Both give the same
    // list.
    constexpr std::size_t kScanLimit = 64;
    if (amount <= kScanLimit) {
        for (std::size_t j = length - amount; j < length; ++j) {
            const auto t = static_cast<std::size_t>(uniform_index(rng, std::uint64_t(j) + 1));
            for (std::size_t& e : out)
                if (e == t) {
                    e = j;
                    break;
                }
            out.push_back(t);
        }
        return out;
    }
    std::unordered_map<std::size_t, std::size_t> position;
    position.reserve(amount);
    for (std::size_t j = length - amount; j < length; ++j) {
        const auto t = static_cast<std::size_t>(uniform_index(rng, std::uint64_t(j) + 1));
        auto it = position.find(t);
        if (it != position.end()) {
            // j has never been drawn before: every earlier draw was below j.
            const std::size_t p = it->second;
            out[p] = j;
            // The erase must come first: t gets a new position below, and emplace would not
            // overwrite the old one.
            position.erase(it);
            position.emplace(j, p);
        }
        position.emplace(t, out.size());
        out.push_back(t);
    }
    return out;
}

template <class Rng>
std::vector<std::uint32_t> random_order(Rng& rng, std::size_t n) {
    VORQ_ASSERT(n <= 0xFFFFFFFFULL, "random_order: n must fit in 32 bits");
    std::vector<std::uint32_t> order(n);
    // Sampling n of n yields a permutation. The two branches use draws differently, so moving this
    // limit changes the orders of the sizes in between.
    if (n <= 11) {
        const std::vector<std::size_t> drawn = sample_distinct_indices(rng, n, n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(drawn[i]);
        return order;
    }
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t t = i + uniform_below(rng, static_cast<std::uint32_t>(n - i));
        std::swap(order[i], order[t]);
    }
    return order;
}

#define VORQ_RANDOM_INSTANTIATE(R)                                                               \
    template std::uint64_t uniform_index<R>(R&, std::uint64_t);                                 \
    template std::vector<std::size_t> sample_distinct_indices<R>(R&, std::size_t, std::size_t); \
    template std::vector<std::uint32_t> random_order<R>(R&, std::size_t);
// The template bodies live here, so a generator type used elsewhere needs its own line.
VORQ_RANDOM_INSTANTIATE(Pcg32)
VORQ_RANDOM_INSTANTIATE(ChaCha12Rng)
#undef VORQ_RANDOM_INSTANTIATE

void shuffle_indices(ChaCha12Rng& rng, std::vector<std::size_t>& v, void (*poll)()) {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const std::size_t m = v.size();
    // Below this size i + 1 fits in 32 bits, as the batched path needs.
    if (m >= 0xFFFFFFFFULL) {
        for_polled_blocks(m, kBlock, poll, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                std::swap(v[i], v[static_cast<std::size_t>(uniform_index(rng, std::uint64_t(i) + 1))]);
        });
        return;
    }
    // One draw serves several swaps. These variables sit outside the lambda so that a batch
    // continues across block borders and polling does not change the order.
    constexpr std::uint64_t kLimit = std::uint64_t(1) << 32;
    std::uint32_t chunk = 0;
    // Starting at 1 makes the first item swap with itself without a draw.
    std::uint32_t remaining = 1;
    for_polled_blocks(m, kBlock, poll, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto r = static_cast<std::uint32_t>(i + 1);
            if (remaining == 0) {
                std::uint64_t product = r;
                std::uint32_t count = 1;
                // Multiplies successive ranges while the product stays below 2^32. At r = 2 it
                // reaches 2 * 3 * ... * 12 = 479001600, so one draw covers 11 items; from r =
                // 65536 on, each item takes its own.
                while (product * (std::uint64_t(r) + count) < kLimit) {
                    product *= std::uint64_t(r) + count;
                    ++count;
                }
                chunk = static_cast<std::uint32_t>(uniform_index(rng, product));
                remaining = count - 1;
            } else {
                --remaining;
            }
            std::uint32_t j;
            // The last item of a batch takes what is left of chunk, already below r after the
            // earlier divisions.
            if (remaining == 0) {
                j = chunk;
            } else {
                j = chunk % r;
                chunk /= r;
            }
            std::swap(v[i], v[j]);
        }
    });
}

}  // namespace vorq
