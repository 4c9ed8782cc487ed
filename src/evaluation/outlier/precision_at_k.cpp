// Measures of the ranking cut after a position: precision at k, maximum F1
// and average precision.
#include <cstddef>

#include "core/blocks.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "evaluation/outlier/measures.hpp"

namespace vorq::evaluation {

double ranking_precision_at_k(const ScoreRanking& r, std::size_t k) {
    // The lower bound keeps the division by k defined; the upper one ensures that some group
    // reaches position k and sets the result.
    VORQ_ASSERT(k >= 1 && k <= r.size(), "k out of bounds");
    std::size_t c = 0;
    double sum = 0.0, result = 0.0;
    r.for_each_group([&](std::size_t s, std::size_t j) {
        if (c + s >= k) {
            // Only k - c of the group's s places are left: with k = 4, c = 2, s = 4, j = 2 and sum
            // = 1 the share is 2 * 2 / 4 = 1, so the result is (1 + 1) / 4 = 0.5.
            const double share =
                (static_cast<double>(k - c) * static_cast<double>(j)) / static_cast<double>(s);
            result = (sum + share) / static_cast<double>(k);
            return false;
        }
        sum += static_cast<double>(j);
        c += s;
        return true;
    });
    return result;
}

// Takes F1 only after a whole group has been added, so tied scores are never split by a cut-off.
double ranking_maximum_f1(const ScoreRanking& r) {
    const std::size_t P = r.positives();
    if (P == 0) return 0.0;
    const auto positives = static_cast<double>(P);
    double best = 0.0;
    std::size_t c = 0, p = 0;
    r.for_each_group([&](std::size_t s, std::size_t j) {
        c += s;
        p += j;
        const double precision = static_cast<double>(p) / static_cast<double>(c);
        const double recall = static_cast<double>(p) / positives;
        // Until the first outlier is met, precision and recall are both 0 and the formula would be
        // 0 / 0.
        if (precision > 0.0 && recall > 0.0) {
            const double f1 = ((precision + precision) * recall) / (recall + precision);
            if (f1 > best) best = f1;
        }
    });
    return best;
}

// Sums, over the positions of each group, the expected precision there times the chance of an
// outlier, divided by P.
double ranking_average_precision(const ScoreRanking& r) {
    const std::size_t P = r.positives();
    if (P == 0) return 0.0;
    const double inv = 1.0 / static_cast<double>(P);
    double ap = 0.0;
    std::size_t c = 0, p = 0;
    r.for_each_group([&](std::size_t s, std::size_t j) {
        if (j > 0) {
            const double h = (static_cast<double>(j) / static_cast<double>(s)) * inv;
            const auto above = static_cast<double>(p + 1);
            if (s == 1) {
                // A lone point has no ties to average over, and s - 1 would be a zero divisor in
                // the other branch.
                ap += (above / static_cast<double>(c + 1)) * h;
            } else {
                // Position r of the group holds an outlier with chance j/s;
                // then (r-1)(j-1)/(s-1) of the group's outliers are expected
                // above it.
                const auto others = static_cast<double>(j - 1);
                const auto rest = static_cast<double>(s - 1);
                // A group of millions of tied scores polls between blocks.
                for_polled_blocks(s, kStepsPerPoll, s > kStepsPerPoll ? &throw_if_interrupted : nullptr,
                                  [&](std::size_t begin, std::size_t end) {
                                      for (std::size_t pos = begin + 1; pos <= end; ++pos) {
                                          const double expected = static_cast<double>(pos - 1) * others / rest;
                                          // For a first group with s = 2, j = 1 and P = 1, h is
                                          // 0.5 and the positions add 1/1 * 0.5 and 1/2 * 0.5,
                                          // giving 0.75, the mean over both orders.
                                          ap += ((expected + above) / static_cast<double>(c + pos)) * h;
                                      }
                                  });
            }
        }
        // Advanced only now, because the terms above need p and c to cover just the groups ranked
        // higher.
        p += j;
        c += s;
    });
    return ap;
}

}  // namespace vorq::evaluation
