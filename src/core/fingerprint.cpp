#include "core/fingerprint.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/flat_blocks.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

// A value as one word (a float's in the low half), as `==` sees it: -0.0
// as 0.0 and every NaN, whatever its sign and payload, as the one quiet NaN,
// so that values a search cannot tell apart are not "other data". Any other
// difference in the bits, one ulp included, changes the word. Written on the
// integer bits, with ±0 cleared by a mask rather than a test, so that data
// mixing zeros and other values costs no mispredicted branch.
template <class T>
std::uint64_t word_of(T value) {
    if constexpr (sizeof(T) == 8) {
        std::uint64_t w;
        std::memcpy(&w, &value, 8);
        const std::uint64_t magnitude = w & 0x7FFF'FFFF'FFFF'FFFFULL;
        w &= std::uint64_t{0} - std::uint64_t{magnitude != 0};
        return magnitude > 0x7FF0'0000'0000'0000ULL ? 0x7FF8'0000'0000'0000ULL : w;
    } else {
        std::uint32_t w;
        std::memcpy(&w, &value, 4);
        const std::uint32_t magnitude = w & 0x7FFF'FFFFU;
        w &= std::uint32_t{0} - std::uint32_t{magnitude != 0};
        return magnitude > 0x7F80'0000U ? 0x7FC0'0000U : w;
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

// Values each thread of the hash is given at least: a thread woken for less
// would cost more than it saves (a serial pass hashes a million values in
// well under a millisecond).
constexpr std::size_t kValuesPerThread = std::size_t{1} << 20;

// The hash of flat positions [begin, end) of `v`, begin a multiple of 4:
// four lanes take the positions by their remainder modulo 4, so that four
// independent chains keep the multiplier busy, whatever the layout.
template <class T>
std::uint64_t hash_block(const MatrixView<T>& v, std::size_t begin, std::size_t end) {
    std::uint64_t lane[4] = {kMultiplier, kMultiplier + 1, kMultiplier + 2, kMultiplier + 3};
    if (v.is_row_major()) {
        const T* p = v.ptr + begin;
        const std::size_t n = end - begin;
        std::size_t f = 0;
        for (; f + 4 <= n; f += 4) {
            lane[0] = absorb(lane[0], word_of(p[f]));
            lane[1] = absorb(lane[1], word_of(p[f + 1]));
            lane[2] = absorb(lane[2], word_of(p[f + 2]));
            lane[3] = absorb(lane[3], word_of(p[f + 3]));
        }
        for (; f < n; ++f) lane[f & 3] = absorb(lane[f & 3], word_of(p[f]));
    } else {
        visit_flat(v, begin, end, [&](std::size_t f, T value) {
            lane[f & 3] = absorb(lane[f & 3], word_of(value));
            return true;
        });
    }
    std::uint64_t h = finish(lane[0]);
    for (std::size_t l = 1; l < 4; ++l) h = finish(h ^ lane[l]);
    return h;
}

}  // namespace

template <class T>
Result<std::uint64_t> value_fingerprint(const MatrixView<T>& v) {
    const std::size_t total = checked_mul(v.n_rows, v.n_cols);
    std::vector<std::uint64_t> blocks(flat_block_count(total));
    const std::size_t threads =
        std::clamp<std::size_t>(total / kValuesPerThread, 1, std::max<std::size_t>(pool_size(), 1));
    PoolStop stop;
    parallel_for_threads(blocks.size(), threads, [&](std::size_t b) {
        if (stop.poll()) return;
        const std::size_t begin = b * kFlatBlock;
        blocks[b] = hash_block(v, begin, std::min(begin + kFlatBlock, total));
    });
    if (stop.stopped()) return error_text(stop.text());
    std::uint64_t h = finish(absorb(absorb(0, v.n_rows), v.n_cols));
    for (const std::uint64_t block : blocks) h = finish(h ^ block);
    return h;
}

template Result<std::uint64_t> value_fingerprint<float>(const MatrixView<float>&);
template Result<std::uint64_t> value_fingerprint<double>(const MatrixView<double>&);

}  // namespace vorq
