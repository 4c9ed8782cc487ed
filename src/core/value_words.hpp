// Values as `==` sees them, one 64-bit word each, and the mixing steps of
// the hashes built from such words (the data fingerprint, the grouping of
// repeated rows).
#pragma once

#include <cstdint>
#include <cstring>

namespace vorq {

// A value as one word (a float's in the low half), as `==` sees it: -0.0
// as 0.0 and every NaN, whatever its sign and payload, as the word of all
// ones (itself a NaN's bits, so no number shares it), so that values a
// search cannot tell apart are not "other data". Any other difference in the
// bits, one ulp included, changes the word. Written on the integer bits,
// with masks rather than tests, so that data mixing zeros, NaNs and other
// values cost no mispredicted branch.
template <class T>
std::uint64_t value_word(T value) {
    if constexpr (sizeof(T) == 8) {
        std::uint64_t w;
        std::memcpy(&w, &value, 8);
        w &= std::uint64_t{0} - std::uint64_t{w != 0x8000'0000'0000'0000ULL};
        return w | (std::uint64_t{0} - std::uint64_t{(w & 0x7FFF'FFFF'FFFF'FFFFULL) >
                                                     0x7FF0'0000'0000'0000ULL});
    } else {
        std::uint32_t w;
        std::memcpy(&w, &value, 4);
        w &= std::uint32_t{0} - std::uint32_t{w != 0x8000'0000U};
        return w | (std::uint32_t{0} - std::uint32_t{(w & 0x7FFF'FFFFU) > 0x7F80'0000U});
    }
}

inline constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;

// The finaliser of a combined hash: every input bit reaches every output bit.
inline std::uint64_t hash_finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}

// Folds one word into a running hash.
inline std::uint64_t hash_absorb(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * kHashMultiplier;
    return h ^ (h >> 32);
}

}  // namespace vorq
