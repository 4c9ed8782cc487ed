#include "evaluation/outlier/ranking.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/radix_sort.hpp"
#include "evaluation/blocks.hpp"

namespace vorq::evaluation {

namespace {
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// A key whose ascending order is the ranking: larger scores first, +inf
// first of all, -inf after every finite score, every NaN last and equal to
// each other. Equal scores (-0.0 and +0.0 included) get equal keys. No score
// other than NaN reaches the largest key.
inline std::uint64_t ranking_key(double score) {
    if (std::isnan(score)) return std::numeric_limits<std::uint64_t>::max();
    if (score == 0.0) score = 0.0;
    const auto bits = std::bit_cast<std::uint64_t>(score);
    const std::uint64_t ascending = (bits & kSignBit) != 0 ? ~bits : (bits | kSignBit);
    return ~ascending;
}
}  // namespace

std::size_t count_positives(LabelValues labels) {
    std::size_t count = 0;
    for_blocks(labels.n, [&](std::size_t begin, std::size_t end) {
        if (labels.stride == 1) {
            for (std::size_t i = begin; i < end; ++i) count += labels.ptr[i] != 0;
        } else {
            for (std::size_t i = begin; i < end; ++i) count += labels[i] != 0;
        }
    });
    return count;
}

double adjust_for_prevalence(double x, std::size_t positives, std::size_t n) {
    const double pi = static_cast<double>(positives) / static_cast<double>(n);
    if (pi >= 1.0) return 0.0;
    return (x - pi) / (1.0 - pi);
}

RunEnds finish_runs_polling(const std::uint64_t* pos, std::size_t np, const std::uint64_t* neg, std::size_t nn,
                            std::uint64_t key, std::size_t i, std::size_t k) {
    for (;;) {
        throw_if_interrupted();
        const std::size_t pos_bound = std::min(np, i + kStepsPerPoll), neg_bound = std::min(nn, k + kStepsPerPoll);
        while (i < pos_bound && pos[i] == key) ++i;
        while (k < neg_bound && neg[k] == key) ++k;
        if (i < pos_bound && k < neg_bound) return {i, k};
        if ((i == np || pos[i] != key) && (k == nn || neg[k] != key)) return {i, k};
    }
}

ScoreRanking rank_by_score(ScoreValues scores, LabelValues labels) {
    VORQ_ASSERT(scores.size() == labels.size(), "scores and labels mismatch");
    const std::size_t n = scores.size();
    const std::size_t positives = count_positives(labels);
    ScoreRanking ranking;
    // Unset: the keyed pass writes every key, and zeroing hundreds of
    // millions of them first would be an unpolled walk over the whole range.
    ranking.positive_keys_ = large_uninit_vector<std::uint64_t>(positives);
    ranking.negative_keys_ = large_uninit_vector<std::uint64_t>(n - positives);
    std::uint64_t* pos = ranking.positive_keys_.data();
    std::uint64_t* neg = ranking.negative_keys_.data();
    for_blocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint64_t key = ranking_key(scores[i]);
            if (labels[i] != 0) {
                *pos++ = key;
            } else {
                *neg++ = key;
            }
        }
    });
    radix_sort(ranking.positive_keys_, &throw_if_interrupted);
    radix_sort(ranking.negative_keys_, &throw_if_interrupted);
    return ranking;
}

}  // namespace vorq::evaluation
