#include "core/fingerprint.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/flat_blocks.hpp"
#include "core/parallel.hpp"
#include "core/value_words.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorq {
namespace {

// Values each thread of the hash is given at least: a thread woken for less
// would cost more than it saves (a serial pass hashes a million values in
// well under a millisecond).
constexpr std::size_t kValuesPerThread = std::size_t{1} << 20;

// The hash of a block reads its values as a stream of 64-bit words (a
// double a word; two floats a word, the earlier in the low half, and a last
// float alone with a zero high half), four words a stripe. Word l of stripe
// s, w, is mixed with a key that depends on l and s, x = w ^ key; lane l
// sums the products of x's halves, and apart the words themselves, which
// join lane l ^ 1 at the end. Additions modulo 2^64, so their order does not
// matter and a 256-bit body gives the bits of the portable one. The products
// make the position of every word count (rows swapped are other data); the
// plain sums make any change of one word change the hash. The reads run at
// the speed of memory.
constexpr std::uint64_t kLaneKeys[4] = {0xBE4BA423396CFEB8ULL, 0x1CAD21F72C81017CULL,
                                        0xDB979083E96DD4DEULL, 0x1F67B3B7A4A44072ULL};
constexpr std::uint64_t kStripeStep = 0x9E3779B97F4A7C15ULL;

struct StripeState {
    std::uint64_t products[4] = {0, 0, 0, 0};
    std::uint64_t words[4] = {0, 0, 0, 0};
    std::uint64_t key[4] = {kLaneKeys[0], kLaneKeys[1], kLaneKeys[2], kLaneKeys[3]};

    // The words of one stripe, or of the last part of one (count < 4).
    void absorb_words(const std::uint64_t* w, std::size_t count) {
        for (std::size_t l = 0; l < count; ++l) {
            const std::uint64_t x = w[l] ^ key[l];
            products[l] += (x & 0xFFFF'FFFFULL) * (x >> 32);
            words[l] += w[l];
            key[l] += kStripeStep;
        }
    }
    std::uint64_t digest() const {
        std::uint64_t h = hash_finish(products[0] + words[1]);
        for (std::size_t l = 1; l < 4; ++l) h = hash_finish(h ^ (products[l] + words[l ^ 1]));
        return h;
    }
};

// Values per stripe.
template <class T>
constexpr std::size_t kStripeValues = 32 / sizeof(T);

// The portable body: `count` values from p, a multiple of a stripe except
// in the last call of a block.
template <class T>
void hash_values_portable(StripeState& s, const T* p, std::size_t count) {
    std::uint64_t w[4];
    while (count > 0) {
        const std::size_t take = std::min(count, kStripeValues<T>);
        std::size_t words = 0;
        if constexpr (sizeof(T) == 8) {
            for (std::size_t i = 0; i < take; ++i) w[i] = value_word(p[i]);
            words = take;
        } else {
            for (std::size_t i = 0; i < take; i += 2) {
                const std::uint64_t hi = i + 1 < take ? value_word(p[i + 1]) : 0;
                w[i / 2] = value_word(p[i]) | (hi << 32);
            }
            words = (take + 1) / 2;
        }
        s.absorb_words(w, words);
        p += take;
        count -= take;
    }
}

#if defined(__x86_64__)
#define VORQ_TARGET_AVX2 __attribute__((target("avx2")))

// The values of 32 bytes as `==` sees them (see value_word), in 64-bit words:
// a negative zero's sign cleared, a NaN made all ones.
template <class T>
VORQ_TARGET_AVX2 inline __m256i canonical_words(__m256i v) {
    if constexpr (sizeof(T) == 8) {
        const __m256d x = _mm256_castsi256_pd(v);
        const __m256i nan = _mm256_castpd_si256(_mm256_cmp_pd(x, x, _CMP_UNORD_Q));
        const __m256i negative_zero = _mm256_cmpeq_epi64(v, _mm256_set1_epi64x(INT64_MIN));
        return _mm256_or_si256(_mm256_andnot_si256(negative_zero, v), nan);
    } else {
        const __m256 x = _mm256_castsi256_ps(v);
        const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        const __m256i negative_zero = _mm256_cmpeq_epi32(v, _mm256_set1_epi32(INT32_MIN));
        return _mm256_or_si256(_mm256_andnot_si256(negative_zero, v), nan);
    }
}

// How far ahead the 256-bit body asks for its data: the mixing between the
// loads would otherwise keep too few reads in flight to reach the speed of
// memory.
constexpr std::size_t kPrefetchBytes = 4096;

VORQ_TARGET_AVX2 inline __m256i load_words(const void* q) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(q));
}
VORQ_TARGET_AVX2 inline void store_words(std::uint64_t* q, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), v);
}

// One stripe of words into the four lanes of sums (StripeState::absorb_words).
VORQ_TARGET_AVX2 inline void mix(__m256i& products, __m256i& words, __m256i w, __m256i key) {
    const __m256i x = _mm256_xor_si256(w, key);
    products = _mm256_add_epi64(products, _mm256_mul_epu32(x, _mm256_srli_epi64(x, 32)));
    words = _mm256_add_epi64(words, w);
}

// The 256-bit body of the whole stripes; the rest goes to the portable one.
// Two stripes a turn, in two sets of sums added at the end.
template <class T>
VORQ_TARGET_AVX2 void hash_values_avx2(StripeState& s, const T* p, std::size_t count) {
    constexpr std::size_t L = kStripeValues<T>;
    const std::size_t stripes = count / L;
    __m256i products_a = load_words(s.products), words_a = load_words(s.words);
    __m256i products_b = _mm256_setzero_si256(), words_b = _mm256_setzero_si256();
    __m256i key_a = load_words(s.key);
    const __m256i step = _mm256_set1_epi64x(static_cast<long long>(kStripeStep));
    const __m256i step2 = _mm256_add_epi64(step, step);
    __m256i key_b = _mm256_add_epi64(key_a, step);
    std::size_t i = 0;
    for (; i + 2 <= stripes; i += 2) {
        _mm_prefetch(reinterpret_cast<const char*>(p + i * L) + kPrefetchBytes, _MM_HINT_T0);
        mix(products_a, words_a, canonical_words<T>(load_words(p + i * L)), key_a);
        mix(products_b, words_b, canonical_words<T>(load_words(p + i * L + L)), key_b);
        key_a = _mm256_add_epi64(key_a, step2);
        key_b = _mm256_add_epi64(key_b, step2);
    }
    if (i < stripes) {
        mix(products_a, words_a, canonical_words<T>(load_words(p + i * L)), key_a);
        key_a = _mm256_add_epi64(key_a, step);
        ++i;
    }
    store_words(s.products, _mm256_add_epi64(products_a, products_b));
    store_words(s.words, _mm256_add_epi64(words_a, words_b));
    store_words(s.key, key_a);
    // The upper halves clean before the tail and the return: the caller's
    // SSE code (the kernels' short paths among it) would otherwise pay a
    // state transition on every instruction until some body cleans them.
    _mm256_zeroupper();
    hash_values_portable(s, p + i * L, count - i * L);
}
#endif

template <class T>
void hash_values(StripeState& s, const T* p, std::size_t count, bool wide) {
#if defined(__x86_64__)
    if (wide) return hash_values_avx2(s, p, count);
#endif
    (void)wide;
    hash_values_portable(s, p, count);
}

// Values gathered at a time from a layout that is not row-major: a whole
// number of stripes, so the stripes fall as in a row-major run.
constexpr std::size_t kGather = std::size_t{1} << 10;

// The hash of flat positions [begin, end) of `v`, begin a multiple of a
// stripe.
template <class T>
std::uint64_t hash_block(const MatrixView<T>& v, std::size_t begin, std::size_t end, bool wide) {
    StripeState s;
    if (v.is_row_major()) {
        hash_values(s, v.ptr + begin, end - begin, wide);
    } else {
        T buffer[kGather];
        std::size_t filled = 0;
        visit_flat(v, begin, end, [&](std::size_t, T value) {
            buffer[filled++] = value;
            if (filled == kGather) {
                hash_values(s, buffer, filled, wide);
                filled = 0;
            }
            return true;
        });
        hash_values(s, buffer, filled, wide);
    }
    return s.digest();
}

}  // namespace

template <class T>
Result<std::uint64_t> value_fingerprint_with(const MatrixView<T>& v, bool wide) {
    wide = wide && cpu_has_avx2();  // never the vector body without the check
    const std::size_t total = checked_mul(v.n_rows, v.n_cols);
    std::vector<std::uint64_t> blocks(flat_block_count(total));
    const std::size_t threads =
        std::clamp<std::size_t>(total / kValuesPerThread, 1, std::max<std::size_t>(pool_size(), 1));
    PoolStop stop;
    parallel_for_threads(blocks.size(), threads, [&](std::size_t b) {
        if (stop.poll()) return;
        const std::size_t begin = b * kFlatBlock;
        blocks[b] = hash_block(v, begin, std::min(begin + kFlatBlock, total), wide);
    });
    if (stop.stopped()) return error_text(stop.text());
    std::uint64_t h = hash_finish(hash_absorb(hash_absorb(0, v.n_rows), v.n_cols));
    for (const std::uint64_t block : blocks) h = hash_finish(h ^ block);
    return h;
}

template <class T>
Result<std::uint64_t> value_fingerprint(const MatrixView<T>& v) {
    return value_fingerprint_with(v, cpu_has_avx2());
}

template Result<std::uint64_t> value_fingerprint<float>(const MatrixView<float>&);
template Result<std::uint64_t> value_fingerprint<double>(const MatrixView<double>&);
template Result<std::uint64_t> value_fingerprint_with<float>(const MatrixView<float>&, bool);
template Result<std::uint64_t> value_fingerprint_with<double>(const MatrixView<double>&, bool);

}  // namespace vorq
