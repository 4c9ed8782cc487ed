// Pair counting: ordered pairs of points kept together by each labelling.
#include <cmath>

#include "evaluation/cluster/external/measures.hpp"

namespace vorq::evaluation {

namespace {
// Ordered pairs in a set of x points; a broken set is x singletons.
std::uint64_t pairs(std::uint64_t x, bool broken, bool self_pairing) {
    // With self-pairing each point of a broken set still pairs with itself: 4 points give 4 pairs,
    // against 16 for a whole set.
    if (broken) return self_pairing ? x : 0;
    return self_pairing ? x * x : x * (x - 1);  // 0 for x = 0 (wraps to 0)
}

std::uint64_t clamped_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

double ratio_or_zero(std::uint64_t num, std::uint64_t den) {
    return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}
}  // namespace

PairCounts count_pairs(const ContingencyTable& t) {
    const bool self = t.self_pairing, breaking = t.break_noise_clusters;
    std::uint64_t s1 = 0, s2 = 0, a = 0;
    polled_for(t.k1, [&](std::size_t i) { s1 += pairs(t.row_sum(i), breaking && t.noise1[i], self); });
    polled_for(t.k2, [&](std::size_t j) { s2 += pairs(t.column_sum(j), breaking && t.noise2[j], self); });
    t.for_each_cell([&](std::size_t i, std::size_t j, std::uint64_t x) {
        // One broken side is enough to break the cell, because its points are then apart in that
        // labelling.
        a += pairs(x, breaking && (t.noise1[i] || t.noise2[j]), self);
    });
    const std::uint64_t n = t.total();
    const std::uint64_t total = self ? n * n : (n == 0 ? 0 : n * (n - 1));
    PairCounts c;
    c.in_both = a;
    // s1 and s2 each still contain the pairs kept together in both. Row sizes 2, 2 against column
    // sizes 2, 1, 1, without self-pairing, give s1 = 4, s2 = 2, a = 2, hence counts 2, 2, 0 and 8
    // out of 12.
    c.in_first = clamped_sub(s1, a);
    c.in_second = clamped_sub(s2, a);
    c.in_none = clamped_sub(total, a + c.in_first + c.in_second);
    return c;
}

double adjusted_rand_index_from_counts(const PairCounts& c) {
    const std::uint64_t a = c.in_both, b = c.in_first, cc = c.in_second, d = c.in_none;
    const std::uint64_t x = a + b + cc + d;
    if (x == 0) return 0.0;
    const double s = std::sqrt(static_cast<double>(x));
    // The expected a, through s so that (a + b)(a + c) is never formed.
    const double expected = static_cast<double>(a + cc) * (static_cast<double>(a + b) / s) / s;
    // The mean of a + b and a + cc is the largest a those sizes suggest. Counts 2, 2, 0, 8 give
    // expected 2/3 and mean 3, so the index is (4/3) / (7/3), about 0.57.
    const double mean = static_cast<double>(b + cc) * 0.5 + static_cast<double>(a);
    // Singletons on both sides without self-pairing make both terms 0; this avoids 0/0.
    if (mean - expected == 0.0) return 0.0;
    return (static_cast<double>(a) - expected) / (mean - expected);
}

PairCountingMeasures pair_counting(const ContingencyTable& t) {
    PairCountingMeasures m{};
    m.counts = count_pairs(t);
    const std::uint64_t a = m.counts.in_both, b = m.counts.in_first, c = m.counts.in_second,
                        d = m.counts.in_none;
    const double f1_den = (static_cast<double>(b) + 2.0 * static_cast<double>(a)) + static_cast<double>(c);
    m.f1 = f1_den == 0.0 ? 0.0 : (2.0 * static_cast<double>(a)) / f1_den;
    // The first labelling acts as the reference: precision divides by the pairs the second joins,
    // recall by those the first joins.
    m.precision = ratio_or_zero(a, a + c);
    m.recall = ratio_or_zero(a, a + b);
    m.fowlkes_mallows = std::sqrt(m.precision * m.recall);
    m.rand_index = ratio_or_zero(a + d, a + b + c + d);
    m.adjusted_rand_index = adjusted_rand_index_from_counts(m.counts);
    m.jaccard = ratio_or_zero(a, a + b + c);
    m.mirkin = b + c;
    return m;
}

}  // namespace vorq::evaluation
