// The frame of the outlier-ranking measures: scores and outlier labels of n
// points, the ranking of the points by score (descending, NaN last) seen as
// its groups of tied scores, and the chance adjustment for the share of
// outliers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/memory.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/strided.hpp"

namespace vorq::evaluation {

using ScoreValues = StridedValues<double>;
// One byte per point: 0 an inlier, any other value an outlier (a positive).
using LabelValues = StridedValues<std::uint8_t>;

// The number of outlier labels.
std::size_t count_positives(LabelValues labels);

// (x - pi) / (1 - pi) with pi = positives / n: 0 where every point is an
// outlier, NaN for no points; unclamped below.
double adjust_for_prevalence(double x, std::size_t positives, std::size_t n);

// The points ranked by score. Every measure depends only on the sizes and
// outlier counts of the groups of equal scores, in ranking order, never on
// the order inside a group: a group is one block. -0.0 and +0.0 are equal;
// all NaN scores form one last group.
class ScoreRanking {
public:
    std::size_t size() const { return positive_keys_.size() + negative_keys_.size(); }
    std::size_t positives() const { return positive_keys_.size(); }

    // Calls f(s, j) for each group in ranking order, s its size and j its
    // outliers. When f returns bool, false ends the walk. Polls for a stop
    // request about every kStepsPerPoll points, inside a large group too.
    template <class F>
    void for_each_group(F&& f) const;

private:
    friend ScoreRanking rank_by_score(ScoreValues scores, LabelValues labels);
    // Each class's scores as keys whose ascending order is the ranking.
    UninitVector<std::uint64_t> positive_keys_, negative_keys_;
};

// The ranking of equally long scores and labels (the caller compares the
// lengths); it holds its own copy of the input.
ScoreRanking rank_by_score(ScoreValues scores, LabelValues labels);

struct RunEnds {
    std::size_t i, k;
};
// The runs of `key` from pos[i] and neg[k] on, to their ends, with a poll
// first and after every kStepsPerPoll keys. Out of line: the walk's loop
// keeps its values in registers.
RunEnds finish_runs_polling(const std::uint64_t* pos, std::size_t np, const std::uint64_t* neg, std::size_t nn,
                            std::uint64_t key, std::size_t i, std::size_t k);

template <class F>
void ScoreRanking::for_each_group(F&& f) const {
    const std::uint64_t* pos = positive_keys_.data();
    const std::uint64_t* neg = negative_keys_.data();
    const std::size_t np = positive_keys_.size(), nn = negative_keys_.size();
    std::size_t i = 0, k = 0;
    // A group can hold every point: its runs stop at the bounds of the
    // points until the next poll, where a run cut short goes on. A cut run
    // has reached next_poll, the test every group makes anyway, so groups
    // cost no more than a walk without polls.
    std::size_t next_poll = 0, pos_bound = 0, neg_bound = 0;
    while (i < np || k < nn) {
        std::uint64_t key;
        if (i == np) {
            key = neg[k];
        } else if (k == nn) {
            key = pos[i];
        } else {
            key = pos[i] < neg[k] ? pos[i] : neg[k];
        }
        const std::size_t i0 = i, k0 = k;
        while (i < pos_bound && pos[i] == key) ++i;
        while (k < neg_bound && neg[k] == key) ++k;
        if (i + k >= next_poll) [[unlikely]] {
            const RunEnds ends = finish_runs_polling(pos, np, neg, nn, key, i, k);
            i = ends.i;
            k = ends.k;
            pos_bound = std::min(np, i + kStepsPerPoll);
            neg_bound = std::min(nn, k + kStepsPerPoll);
            next_poll = i + k + kStepsPerPoll;
        }
        const std::size_t j = i - i0, s = j + (k - k0);
        if constexpr (std::is_same_v<decltype(f(s, j)), bool>) {
            if (!f(s, j)) return;
        } else {
            f(s, j);
        }
    }
}

}  // namespace vorq::evaluation
