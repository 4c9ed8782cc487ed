#include "core/random.hpp"

#include <unordered_map>

#include "core/error.hpp"

namespace vorq {

Pcg32 pcg32_from_seed(std::uint64_t seed) {
    constexpr std::uint64_t kIncrement = 11634580027462260723ULL;
    std::uint64_t x = seed;
    std::uint64_t w[4];
    for (std::uint64_t& wi : w) {
        x = x * Pcg32::kMultiplier + kIncrement;
        wi = Pcg32::output(x);
    }
    Pcg32 g;
    const std::uint64_t s0 = w[0] | (w[1] << 32);
    g.increment = (w[2] | (w[3] << 32)) | 1u;
    g.state = (s0 + g.increment) * Pcg32::kMultiplier + g.increment;
    return g;
}

std::uint64_t pcg32_uniform_index(Pcg32& rng, std::uint64_t n) {
    if (n == 0) panic("cannot sample empty range");
    if (n <= 0xFFFFFFFFULL) {
        const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * n;
        std::uint64_t result = m >> 32;
        const auto lo = static_cast<std::uint32_t>(m);
        // 2^32 - n, in 32 bits (n >= 1 here, so this never wraps below 0).
        const auto threshold = static_cast<std::uint32_t>(0x100000000ULL - n);
        if (lo > threshold) {
            const auto high = static_cast<std::uint32_t>(
                (static_cast<std::uint64_t>(rng.next_u32()) * n) >> 32);
            const std::uint32_t sum = lo + high;  // 32-bit wrap gives the carry
            if (sum < lo) result += 1;
        }
        return result;
    }
    using u128 = unsigned __int128;
    const u128 m = static_cast<u128>(rng.next_u64()) * n;
    std::uint64_t result = static_cast<std::uint64_t>(m >> 64);
    const auto lo = static_cast<std::uint64_t>(m);
    const std::uint64_t threshold = 0 - n;  // 2^64 - n
    if (lo > threshold) {
        const auto high = static_cast<std::uint64_t>((static_cast<u128>(rng.next_u64()) * n) >> 64);
        const std::uint64_t sum = lo + high;
        if (sum < lo) result += 1;
    }
    return result;
}

std::vector<std::size_t> sample_distinct_indices(Pcg32& rng, std::size_t length,
                                                 std::size_t amount) {
    if (amount > length) panic("`amount` of samples must be less than or equal to `length`");
    std::vector<std::size_t> out;
    out.reserve(amount);
    // Small samples look values up by scanning; large ones keep a map from
    // value to its position so the method stays linear. Both give the same
    // list.
    constexpr std::size_t kScanLimit = 64;
    if (amount <= kScanLimit) {
        for (std::size_t j = length - amount; j < length; ++j) {
            const auto t = static_cast<std::size_t>(pcg32_uniform_index(rng, std::uint64_t(j) + 1));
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
        const auto t = static_cast<std::size_t>(pcg32_uniform_index(rng, std::uint64_t(j) + 1));
        auto it = position.find(t);
        if (it != position.end()) {
            // j has never been drawn before: every earlier draw was below j.
            const std::size_t p = it->second;
            out[p] = j;
            position.erase(it);
            position.emplace(j, p);
        }
        position.emplace(t, out.size());
        out.push_back(t);
    }
    return out;
}

}  // namespace vorq
