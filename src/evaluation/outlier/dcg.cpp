// Discounted cumulative gain with gain 1 per outlier.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/interrupt.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/outlier/measures.hpp"

namespace vorq::evaluation {

double discount_sum(std::size_t a, std::size_t b) {
    double sum = -0.0;
    if (a > b) return sum;
    // In blocks of ranks, with a poll between blocks: the sum over all n
    // ranks of the adjusted DCG alone takes a second for 10^8 points.
    for (std::size_t r = a;;) {
        const std::size_t last = b - r >= kStepsPerPoll ? r + (kStepsPerPoll - 1) : b;
        for (;; ++r) {
            sum += 1.0 / std::log2(static_cast<double>(r) + 1.0);
            if (r == last) break;
        }
        if (last == b) break;
        ++r;
        throw_if_interrupted();
    }
    return sum;
}

double ideal_dcg(std::size_t positives) { return discount_sum(1, positives); }

double ranking_dcg(const ScoreRanking& r) {
    double dcg = 0.0;
    std::size_t o = 0;
    r.for_each_group([&](std::size_t s, std::size_t j) {
        if (j > 0)
            dcg += static_cast<double>(j) * (discount_sum(o + 1, o + s) / static_cast<double>(s));
        o += s;
    });
    return dcg;
}

double normalized_dcg(double dcg, std::size_t positives) {
    return std::min(1.0, std::max(0.0, dcg / ideal_dcg(positives)));
}

double adjusted_ndcg(double ndcg, std::size_t positives, std::size_t n) {
    double expected = 0.0;
    if (n > 0 && positives > 0) {
        const double share = static_cast<double>(positives) / static_cast<double>(n);
        expected = (share * discount_sum(1, n)) / ideal_dcg(positives);
    }
    if (expected >= 1.0) return 0.0;
    return std::min((ndcg - expected) / (1.0 - expected), 1.0);
}

}  // namespace vorq::evaluation
