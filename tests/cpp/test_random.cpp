// The seeded generator and the draws made from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "core/error.hpp"
#include "core/random.hpp"

using namespace vorq;

TEST(Pcg32, SeedZeroVector) {
    Pcg32 g = pcg32_from_seed(0);
    EXPECT_EQ(g.state, 0xfc470875cce5f8beULL);
    EXPECT_EQ(g.increment, 0xad6cad067346f087ULL);
    EXPECT_EQ(g.next_u32(), 0x11cdd903u);
    EXPECT_EQ(g.next_u32(), 0xfc843fd7u);
    Pcg32 h = pcg32_from_seed(0);
    const std::uint64_t lo = h.next_u32(), hi = h.next_u32();
    EXPECT_EQ(pcg32_from_seed(0).next_u64(), lo | (hi << 32));
    EXPECT_NE(pcg32_from_seed(1).state, pcg32_from_seed(0).state);
    EXPECT_EQ(pcg32_from_seed(12345).increment & 1u, 1u);
    EXPECT_DOUBLE_EQ(pcg32_from_seed(0).unit_f64(), 0.986392965323652);
    Pcg32 u = pcg32_from_seed(0);
    EXPECT_EQ(u.unit_f32(), static_cast<float>(0x11cdd903u >> 8) * 0x1p-24f);
}

// An independent statement of the bounded draw: with one output x the
// result is floor(x * n / 2^32); when the second output y is drawn it is
// floor((x * 2^32 + y) * n / 2^64). The second draw happens exactly when the
// low half of x * n exceeds 2^32 - n.
TEST(Pcg32, UniformIndexMatchesWideProduct) {
    using u128 = unsigned __int128;
    const std::uint64_t ns[] = {1, 2, 3, 5, 6, 7, 100, 1000003, 0x80000001ULL, 0xFFFFFFFFULL};
    Pcg32 g = pcg32_from_seed(7);
    int second_draws = 0;
    for (std::uint64_t n : ns) {
        for (int rep = 0; rep < 2000; ++rep) {
            Pcg32 copy = g;
            const std::uint64_t x = copy.next_u32();
            const std::uint64_t m = x * n;
            std::uint64_t expected = m >> 32;
            if (static_cast<std::uint32_t>(m) > 0x100000000ULL - n) {
                const std::uint64_t y = copy.next_u32();
                expected = static_cast<std::uint64_t>((((u128(x) << 32) | y) * n) >> 64);
                ++second_draws;
            }
            EXPECT_EQ(pcg32_uniform_index(g, n), expected);
            ASSERT_EQ(g.state, copy.state) << "outputs consumed differ for n=" << n;
            ASSERT_LT(expected, n);
        }
    }
    EXPECT_GT(second_draws, 0);
}

TEST(Pcg32, UniformIndexWideRange) {
    using u128 = unsigned __int128;
    const std::uint64_t ns[] = {0x100000000ULL, 0x123456789ABULL, ~0ULL, (~0ULL / 3) * 2};
    Pcg32 g = pcg32_from_seed(99);
    for (std::uint64_t n : ns) {
        for (int rep = 0; rep < 500; ++rep) {
            Pcg32 copy = g;
            const std::uint64_t x = copy.next_u64();
            const u128 m = u128(x) * n;
            std::uint64_t expected = static_cast<std::uint64_t>(m >> 64);
            if (static_cast<std::uint64_t>(m) > 0 - n) {
                const std::uint64_t y = copy.next_u64();
                const std::uint64_t low = static_cast<std::uint64_t>(m);
                const std::uint64_t add = static_cast<std::uint64_t>((u128(y) * n) >> 64);
                expected += (low + add < low) ? 1 : 0;
            }
            EXPECT_EQ(pcg32_uniform_index(g, n), expected);
            ASSERT_EQ(g.state, copy.state);
        }
    }
    try {
        pcg32_uniform_index(g, 0);
        ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "cannot sample empty range");
    }
}

TEST(Pcg32, UniformIndexIsUniform) {
    Pcg32 g = pcg32_from_seed(3);
    int counts[6] = {};
    const int draws = 60000;
    for (int i = 0; i < draws; ++i) ++counts[pcg32_uniform_index(g, 6)];
    for (int c : counts) EXPECT_NEAR(c, draws / 6, 400);
}

// Floyd's method as stated: for j = length - amount .. length - 1, draw t in
// [0, j]; a repeated t turns the entry holding it into j; then t is
// appended.
static std::vector<std::size_t> floyd_reference(Pcg32& g, std::size_t length, std::size_t amount) {
    std::vector<std::size_t> out;
    for (std::size_t j = length - amount; j < length; ++j) {
        const std::size_t t = pcg32_uniform_index(g, j + 1);
        auto it = std::find(out.begin(), out.end(), t);
        if (it != out.end()) *it = j;
        out.push_back(t);
    }
    return out;
}

TEST(DistinctIndices, FloydOrderAndDistinctness) {
    struct Case {
        std::size_t length, amount;
    } cases[] = {{5, 5}, {6, 5}, {10, 5}, {1000, 5}, {100, 64}, {100, 65}, {300, 300}, {5000, 700}, {7, 0}};
    for (const Case& c : cases) {
        Pcg32 a = pcg32_from_seed(c.length), b = a;
        const std::vector<std::size_t> got = sample_distinct_indices(a, c.length, c.amount);
        EXPECT_EQ(got, floyd_reference(b, c.length, c.amount)) << c.length << " " << c.amount;
        EXPECT_EQ(a.state, b.state);
        const std::set<std::size_t> distinct(got.begin(), got.end());
        EXPECT_EQ(distinct.size(), c.amount);
        if (!got.empty()) {
            EXPECT_LT(*distinct.rbegin(), c.length);
        }
    }
    Pcg32 g = pcg32_from_seed(0);
    try {
        sample_distinct_indices(g, 3, 4);
        ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "`amount` of samples must be less than or equal to `length`");
    }
}

TEST(DistinctIndices, EverySubsetAndOrderReachable) {
    // 3 of 4: 24 ordered outcomes, each about equally often.
    Pcg32 g = pcg32_from_seed(11);
    std::map<std::vector<std::size_t>, int> seen;
    const int draws = 24000;
    for (int i = 0; i < draws; ++i) ++seen[sample_distinct_indices(g, 4, 3)];
    EXPECT_EQ(seen.size(), 24u);
    for (const auto& [k, v] : seen) EXPECT_NEAR(v, draws / 24, 200);
}

// ChaCha20 with an all-zero key, counter and stream: the published first
// keystream block of the cipher.
TEST(ChaCha, ZeroKeyTwentyRounds) {
    std::uint32_t in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    std::uint32_t out[16];
    chacha_block(in, out, 20);
    EXPECT_EQ(out[0], 0xade0b876u);
    EXPECT_EQ(out[1], 0x903df1a0u);
    EXPECT_EQ(out[2], 0xe56a5d40u);
    EXPECT_EQ(out[3], 0x28bd8653u);
}

// Golden keystreams of the seeded generator (checked against an independent
// ChaCha with 12 rounds under the same key), across block boundaries.
TEST(ChaCha, SeededGoldenSequences) {
    std::uint32_t words[8];
    seed_words(0, words, 8);
    EXPECT_EQ(words[0], 0xf973f2ecu);
    EXPECT_EQ(words[7], 0xfe7d8ad7u);
    // The PCG32 increment is built from the same words.
    EXPECT_EQ(pcg32_from_seed(0).increment, (std::uint64_t(words[3]) << 32 | words[2]) | 1u);

    struct Case {
        std::uint64_t seed;
        std::uint32_t first[20];
    } cases[] = {
        {0, {0xcd2c6f7fu, 0xbb2a3fb2u, 0x8e27697bu, 0xc6017c94u, 0xcf310a16u, 0x069dc102u, 0xabe5f6d0u,
             0x958b761du, 0xdee17b11u, 0x431d9d54u, 0x1f71c422u, 0xc5a0ef11u, 0x12037913u, 0x37fc854fu,
             0xc9ff61c7u, 0xcb30ce1au, 0x9e0d7facu, 0xbfd4a4aeu, 0x87b83854u, 0xf80c4de3u}},
        {42, {0x222724a2u, 0x86cc7763u, 0x3fad517du, 0x8af00a13u, 0xde5134d1u, 0xa2ef6071u, 0xfd7630b2u,
              0x67e92d78u, 0xf8119feau, 0x08cab0dfu, 0x9e0f81a8u, 0x6a3a9ca3u, 0x590878fbu, 0xbcc7d8e8u,
              0x2f8eb737u, 0xd9688d9bu, 0xa11c835eu, 0x219b7e47u, 0x7aba3a1eu, 0x00d5211fu}},
        {~0ULL, {0x2e3d5fb8u, 0x0fa79848u, 0x4112469eu, 0x0a3370b4u, 0x65c61658u, 0x12a43d6fu, 0x4e51203bu,
                 0x5d082f91u, 0xd0541fa7u, 0x311444d2u, 0xd3db9540u, 0x8f0ab386u, 0x483c6499u, 0xd293f428u,
                 0x68fa6506u, 0x24e1c7c7u, 0x8be6847cu, 0x5ca54de6u, 0x66b475bdu, 0x24dbbd50u}},
    };
    for (const Case& c : cases) {
        ChaCha12Rng g = rng_from_seed(c.seed);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(g.next_u32(), c.first[i]) << c.seed << " word " << i;
    }
    ChaCha12Rng g = rng_from_seed(7);
    for (int i = 0; i < 30; ++i) g.next_u32();
    const std::uint32_t later[] = {0xc9871ee9u, 0xe1bd252du, 0x63aaf0bdu, 0xe3a03a3bu, 0xed5b5580u,
                                   0x915bda36u, 0xe35f2d82u, 0x805a88b5u, 0x1599f66du, 0xa4c11c8eu};
    for (std::uint32_t w : later) EXPECT_EQ(g.next_u32(), w);
    ChaCha12Rng a = rng_from_seed(7), b = rng_from_seed(7);
    for (int i = 0; i < 15; ++i) a.next_u32(), b.next_u32();
    const std::uint64_t lo = b.next_u32(), hi = b.next_u32();
    EXPECT_EQ(a.next_u64(), lo | (hi << 32));  // a pair may straddle two blocks
}

TEST(ChaCha, UniformBelowAndRandomOrderGolden) {
    ChaCha12Rng g = rng_from_seed(5);
    const std::uint32_t ranges[] = {1, 2, 3, 10, 1000, 0x80000001u, 0xFFFFFFFFu, 7};
    const std::uint32_t expected[] = {0, 0, 0, 0, 523, 976094897u, 2804452858u, 5};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(uniform_below(g, ranges[i]), expected[i]);
    ChaCha12Rng h = rng_from_seed(5);
    for (int i = 0; i < 10; ++i) h.next_u32();  // two of the draws took a second output
    EXPECT_EQ(g.next_u32(), h.next_u32());

    struct Case {
        std::uint64_t seed;
        std::vector<std::uint32_t> order;
    } cases[] = {
        {0, {0, 2, 1, 3, 4}},
        {3, {7, 6, 9, 8, 0, 10, 4, 3, 5, 2, 1}},
        {3, {7, 2, 11, 6, 5, 3, 10, 9, 4, 0, 8, 1}},
        {99, {29, 19, 23, 21, 14, 10, 25, 26, 5, 0, 24, 13, 4, 18, 1, 7, 15, 17, 28, 22, 11, 27, 9, 20, 12, 6, 8, 16, 2, 3}},
        {1, {}},
    };
    for (const Case& c : cases) {
        ChaCha12Rng r = rng_from_seed(c.seed);
        EXPECT_EQ(random_order(r, c.order.size()), c.order) << c.order.size();
        ChaCha12Rng s = rng_from_seed(c.seed);
        for (std::size_t i = 0; i < c.order.size(); ++i) s.next_u32();  // one output per draw here
        EXPECT_EQ(r.next_u32(), s.next_u32());
    }
}

// The chunked shuffle: one bounded draw per run of ranges whose product
// stays below 2^32 (2..12, then 13..19 for a list of 19), digits taken
// least significant first, the last digit of a run the rest of the chunk.
TEST(ChaCha, ChunkedShuffleDrawsOncePerRun) {
    std::vector<std::size_t> v(19);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
    ChaCha12Rng g = rng_from_seed(3);
    shuffle_indices(g, v);

    ChaCha12Rng h = rng_from_seed(3);
    std::uint64_t first = 1, second = 1;
    for (std::uint64_t r = 2; r <= 12; ++r) first *= r;
    for (std::uint64_t r = 13; r <= 19; ++r) second *= r;
    ASSERT_LT(second, std::uint64_t(1) << 32);
    ASSERT_GE(second * 20, std::uint64_t(1) << 32);
    std::vector<std::size_t> w(19);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = i;
    std::uint64_t chunk = uniform_index(h, first);
    for (std::size_t i = 1; i <= 11; ++i) {
        const std::size_t r = i + 1;
        const std::size_t j = i == 11 ? chunk : chunk % r;
        chunk /= r;
        std::swap(w[i], w[j]);
    }
    chunk = uniform_index(h, second);
    for (std::size_t i = 12; i < 19; ++i) {
        const std::size_t r = i + 1;
        const std::size_t j = i == 18 ? chunk : chunk % r;
        chunk /= r;
        std::swap(w[i], w[j]);
    }
    EXPECT_EQ(v, w);
    EXPECT_EQ(g.next_u32(), h.next_u32());
    std::sort(v.begin(), v.end());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], i);
}

namespace {
int g_shuffle_polls = 0;
void count_shuffle_poll() { ++g_shuffle_polls; }
}  // namespace

// A poll runs once per block of 2^16 positions and changes no draw; across
// a block boundary a run of ranges continues where it left off.
TEST(ChaCha, PolledShuffleDrawsTheSame) {
    std::vector<std::size_t> v(200000), w;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
    w = v;
    ChaCha12Rng g = rng_from_seed(5), h = rng_from_seed(5);
    shuffle_indices(g, v);
    g_shuffle_polls = 0;
    shuffle_indices(h, w, &count_shuffle_poll);
    EXPECT_EQ(v, w);
    EXPECT_EQ(g_shuffle_polls, 4);
    EXPECT_EQ(g.next_u32(), h.next_u32());
}
