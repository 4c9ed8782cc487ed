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
