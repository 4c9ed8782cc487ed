#include "point_scores/outlier_result.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

#include "core/blocks.hpp"
#include "core/interrupt.hpp"

namespace vorq {

namespace {
// A few milliseconds of comparisons.
constexpr std::size_t kScoresPerPoll = std::size_t{1} << 20;
}  // namespace

template <class T>
ScoreRange<T> observed_score_range(const std::vector<T>& scores) {
    T lo = std::numeric_limits<T>::infinity();
    T hi = -std::numeric_limits<T>::infinity();
    // Polled by blocks: every detector's result passes here, on the call's
    // thread, after its last polled loop; hundreds of millions of scores
    // take a good part of a second.
    for_polled_blocks(scores.size(), kScoresPerPoll, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const T x = scores[i];
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
    });
    if (std::isinf(lo) && std::isinf(hi)) return {T(0), T(0)};
    return {lo, hi};
}

template <class T>
OutlierResult<T> outlier_result_new(std::vector<T> scores, std::string label) {
    OutlierResult<T> r;
    const ScoreRange<T> range = observed_score_range(scores);
    r.scores = std::move(scores);
    r.label = std::move(label);
    r.minimum = range.minimum;
    r.maximum = range.maximum;
    return r;
}

template <class T>
T narrow_score(double x) {
    if constexpr (std::is_same_v<T, double>) {
        return x;
    } else {
        constexpr double top = std::numeric_limits<float>::max();
        if (x > top) {
            // Half a unit in the last place above the largest float rounds up.
            const double half_ulp =
                (top - static_cast<double>(std::nextafter(std::numeric_limits<float>::max(), 0.0f))) / 2;
            return x >= top + half_ulp ? std::numeric_limits<float>::infinity()
                                       : std::numeric_limits<float>::max();
        }
        return static_cast<float>(x);
    }
}

#define VORQ_INSTANTIATE(T)                                                          \
    template ScoreRange<T> observed_score_range<T>(const std::vector<T>&);          \
    template OutlierResult<T> outlier_result_new<T>(std::vector<T>, std::string);   \
    template T narrow_score<T>(double);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
