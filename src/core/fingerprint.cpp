#include "core/fingerprint.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/flat_blocks.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

// The bits of a value as one word (a float's in the low half).
template <class T>
std::uint64_t word_of(T value) {
    if constexpr (sizeof(T) == 8) {
        std::uint64_t w;
        std::memcpy(&w, &value, 8);
        return w;
    } else {
        std::uint32_t w;
        std::memcpy(&w, &value, 4);
        return w;
    }
}

// One step of the streaming hash: a multiply spreads the word's low bits
// upwards, the shift folds the high bits back down for the next word.
inline std::uint64_t absorb(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * kMultiplier;
    return h ^ (h >> 32);
}

// The finaliser of a combined hash: every input bit reaches every output bit.
inline std::uint64_t finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}

}  // namespace

template <class T>
Result<std::uint64_t> value_fingerprint(const MatrixView<T>& v) {
    const std::size_t total = checked_mul(v.n_rows, v.n_cols);
    std::vector<std::uint64_t> blocks(flat_block_count(total));
    PoolStop stop;
    parallel_for(blocks.size(), [&](std::size_t b) {
        if (stop.poll()) return;
        const std::size_t begin = b * kFlatBlock;
        const std::size_t end = std::min(begin + kFlatBlock, total);
        std::uint64_t h = kMultiplier;
        visit_flat(v, begin, end, [&](std::size_t, T value) {
            h = absorb(h, word_of(value));
            return true;
        });
        blocks[b] = h;
    });
    if (stop.stopped()) return error_text(stop.text());
    std::uint64_t h = finish(absorb(absorb(0, v.n_rows), v.n_cols));
    for (const std::uint64_t block : blocks) h = finish(h ^ block);
    return h;
}

template Result<std::uint64_t> value_fingerprint<float>(const MatrixView<float>&);
template Result<std::uint64_t> value_fingerprint<double>(const MatrixView<double>&);

}  // namespace vorq
