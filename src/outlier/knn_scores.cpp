// Distance scores read straight off the kNN lists: ODIN, LIC, LDOF, kNN,
// weighted kNN and the kNN distance deviation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

// Turns each point's nearest-neighbour distances into one outlier score per point, along two
// paths. Scores that need a single list and no other lookup go through reduce_each_list, which
// drops each list once it is reduced. LIC and LDOF go through score_each_list, which builds the
// whole table first and then scores it point by point. ODIN and the distance deviation build the
// table themselves, because a point's score there depends on other points' lists. A failed or
// interrupted search comes back as error text in place of scores.
template <class T>
OutlierResult<T> finish(std::vector<T> scores, const char* label) {
    return outlier_result_new(std::move(scores), label);
}

// A point has at most n - 1 neighbours other than itself: k = 10 with n = 4 gives 3. The test for
// n = 0 keeps n - 1 from wrapping to the largest value.
std::size_t clamped_k(std::uint64_t k, std::size_t n) {
    return n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
}

// One query per point, reduced to its score at once: the point's own
// entries removed, the list cut to keff. No table of all lists is kept.
template <class T, class Reduce>
Result<OutlierResult<T>> reduce_each_list(const OutlierSearch<T>& search, std::uint64_t k,
                                          const char* label, Reduce&& reduce) {
    VORQ_ASSERT(k != 0, "k must be greater than 0");
    const std::size_t keff = clamped_k(k, search.n_points());
    auto scores = map_points<T>(search, [&](std::size_t i) -> Result<T> {
        // One entry more than keff is requested because the point itself can take a place in its
        // own result; without it a list could end up one neighbour short.
        NeighborList<T> list = knn_list(search, i, keff + 1, false, keff);
        if (std::optional<std::string> stop = check_interrupt()) return error_text(std::move(*stop));
        return reduce(list);
    });
    if (!scores) return error_text(std::move(scores).error());
    return finish(std::move(scores).value(), label);
}

// The neighbourhoods of all points first (the point's own entries removed,
// cut to min(k, n - 1)), then score(list) per point; a point without
// neighbours (k = 0 among them) scores `alone`.
template <class T, class Score>
Result<OutlierResult<T>> score_each_list(const OutlierSearch<T>& search, std::uint64_t k,
                                         const char* label, T alone, Score&& score) {
    const std::size_t n = search.n_points();
    const std::size_t keff = clamped_k(k, n);
    // Covers k = 0, a single point and no points at all, where the result is an empty vector.
    // Unlike reduce_each_list, k = 0 is accepted here.
    if (keff == 0) return finish(std::vector<T>(n, alone), label);
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    // A reference into the table, not a copy, so the table must stay filled until the scoring
    // phase below has ended.
    const NeighborhoodTable<T>& lists = table.value();
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        (void)check_interrupt();
        const NeighborList<T>& list = lists[p];
        return list.empty() ? alone : score(list);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores), label);
}

}  // namespace

// Counts how many lists name each point and divides by keff. With keff = 3, a point named in two
// lists scores 2/3, and one that no list names scores 0. Few mentions mark an outlier, hence the
// ascending flag.
template <class T>
Result<OutlierResult<T>> odin(const OutlierSearch<T>& search, std::uint64_t k) {
    VORQ_ASSERT(k != 0, "k must be greater than 0");
    const std::size_t n = search.n_points();
    auto done = [](std::vector<T> scores) {
        OutlierResult<T> r = finish(std::move(scores), "ODIN");
        r.ascending = true;
        return r;
    };
    // Must come before the reciprocal below: with one point keff is 0 and the division would give
    // infinity.
    if (n <= 1) return done(std::vector<T>(n, T(0)));
    const std::size_t keff = clamped_k(k, n);
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    NeighborhoodTable<T> lists = std::move(table).value();
    std::vector<std::uint64_t> count(n, 0);
    for (NeighborList<T>& list : lists) {
        // The extra 1 makes an empty list count as work too.
        count_work(list.size() + 1);
        for (const Neighbor<T>& e : list)
            if (e.index < n) ++count[static_cast<std::size_t>(e.index)];
        // Swapping with an empty list gives the storage back as the count proceeds; clear() would
        // keep the capacity.
        NeighborList<T>().swap(list);
    }
    // One reciprocal, then a product per point: the scores of equal counts
    // are equal bit for bit.
    const double r = 1.0 / static_cast<double>(keff);
    std::vector<T> scores(n);
    for (std::size_t q = 0; q < n; ++q) {
        count_work(1);
        scores[q] = static_cast<T>(static_cast<double>(count[q]) * r);
    }
    return done(std::move(scores));
}

// Distance to the last neighbour plus the mean distance to all of them: distances 1, 2 and 3 give
// 3 + 6/3 = 5. The division and back() rely on score_each_list never passing an empty list.
template <class T>
Result<OutlierResult<T>> local_isolation_coefficient(const OutlierSearch<T>& search, std::uint64_t k) {
    return score_each_list(search, k, "LIC", T(0), [](const NeighborList<T>& list) {
        // Negative zero is the exact identity of floating-point addition, so the start value
        // leaves even the sign of a zero sum unchanged.
        T sum = T(-0.0);
        for (const Neighbor<T>& o : list) sum += o.distance;
        return list.back().distance + sum / static_cast<T>(static_cast<std::int64_t>(list.size()));
    });
}

// Mean distance from the point to its neighbours over the mean distance among those neighbours.
// Two neighbours at distance 4 that lie 2 apart give 4/2 = 2. A list of m neighbours costs up to
// m(m - 1)/2 further metric calls, so the work grows with the square of k.
template <class T>
Result<OutlierResult<T>> ldof(const OutlierSearch<T>& search, std::uint64_t k) {
    const std::size_t n = search.n_points();
    return score_each_list(search, k, "LDOF", T(1), [&](const NeighborList<T>& list) {
        const std::size_t m = list.size();
        // Every distance in the unit of the list's largest: the ratio of the
        // two means does not depend on it, and where the distances are
        // subnormal numbers their means would round among them.
        const PowerOfTwo<double> in_unit_of_list(
            -largest_unit_exponent(list, [](const Neighbor<T>& o) { return static_cast<double>(o.distance); }));
        double s = -0.0;
        for (const Neighbor<T>& o : list) s += in_unit_of_list(static_cast<double>(o.distance));
        const double knn_mean = s / static_cast<double>(static_cast<std::int64_t>(m));
        // Every unordered pair once, the smaller row first; the count is 64
        // bits wide, so long lists cannot wrap it.
        double acc = 0.0;
        std::uint64_t count = 0;
        for (const Neighbor<T>& a : list)
            for (const Neighbor<T>& b : list) {
                // Also skips a neighbour paired with itself. Since a.index is the smaller, the
                // assertion on b.index below bounds both row lookups.
                if (!(a.index < b.index)) continue;
                VORQ_ASSERT(b.index < n, "neighbour index beyond the data");
                acc += in_unit_of_list(static_cast<double>(search.metric->distance(
                    search.data.row(static_cast<std::size_t>(a.index)),
                    search.data.row(static_cast<std::size_t>(b.index)))));
                ++count;
            }
        const double inner_mean = count > 0 ? acc / static_cast<double>(count) : 0.0;
        // A single neighbour forms no pair, and coincident neighbours have mean 0; both score the
        // neutral 1 instead of dividing by zero.
        double ratio = inner_mean > 0.0 ? knn_mean / inner_mean : 1.0;
        if (!std::isfinite(ratio)) ratio = 1.0;
        return static_cast<T>(ratio);
    });
}

// The score is the last distance kept, so 1, 2 and 5 with k = 3 give 5. A lone point has an empty
// list and scores 0.
template <class T>
Result<OutlierResult<T>> k_nearest_neighbors_outlier(const OutlierSearch<T>& search, std::uint64_t k) {
    return reduce_each_list(search, k, "kNN Outlier Score", [](const NeighborList<T>& list) {
        return list.empty() ? T(0) : list.back().distance;
    });
}

// Sums the kept distances, so 1, 2 and 5 give 8. An empty list returns the start value, a negative
// zero that compares equal to 0.
template <class T>
Result<OutlierResult<T>> weighted_knn(const OutlierSearch<T>& search, std::uint64_t k) {
    return reduce_each_list(search, k, "WeightedKNN", [](const NeighborList<T>& list) {
        T sum = T(-0.0);
        for (const Neighbor<T>& o : list) sum += o.distance;
        return sum;
    });
}

// Divides a point's distance to its last neighbour by that neighbour's own such distance: 6
// against 2 gives 3, while similar surroundings give about 1.
template <class T>
Result<OutlierResult<T>> k_nearest_neighbors_distance_deviation(const OutlierSearch<T>& search,
                                                                std::uint64_t k) {
    const std::size_t n = search.n_points();
    const std::size_t keff = clamped_k(k, n);
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();
    // Filled for every point before scoring starts, because each score reads another point's
    // entry. Points with empty lists keep 0.
    std::vector<T> kdist(n, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        count_work(1);
        if (!lists[i].empty()) kdist[i] = lists[i].back().distance;
    }
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t i) {
        (void)check_interrupt();
        const NeighborList<T>& list = lists[i];
        if (!list.empty()) {
            VORQ_ASSERT(list.back().index < n, "neighbour index beyond the data");
            const T ko = kdist[static_cast<std::size_t>(list.back().index)];
            if (ko > T(0)) {
                if constexpr (std::is_same_v<T, float>)
                    return static_cast<float>(static_cast<double>(kdist[i]) / static_cast<double>(ko));
                else
                    return kdist[i] / ko;
            }
        }
        // Reached when the list is empty or the neighbour's distance is not positive, as among
        // duplicates. An own distance of 3 against 0 gives infinity; 0 against 0 gives 1 rather
        // than NaN.
        return kdist[i] > T(0) ? std::numeric_limits<T>::infinity() : T(1);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores), "kNNDensityDiff");
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new detector needs its own entry in this list.
#define VORQ_INSTANTIATE(T)                                                                         \
    template Result<OutlierResult<T>> odin<T>(const OutlierSearch<T>&, std::uint64_t);              \
    template Result<OutlierResult<T>> local_isolation_coefficient<T>(const OutlierSearch<T>&,       \
                                                                     std::uint64_t);                \
    template Result<OutlierResult<T>> ldof<T>(const OutlierSearch<T>&, std::uint64_t);              \
    template Result<OutlierResult<T>> k_nearest_neighbors_outlier<T>(const OutlierSearch<T>&,       \
                                                                     std::uint64_t);                \
    template Result<OutlierResult<T>> weighted_knn<T>(const OutlierSearch<T>&, std::uint64_t);      \
    template Result<OutlierResult<T>> k_nearest_neighbors_distance_deviation<T>(                    \
        const OutlierSearch<T>&, std::uint64_t);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
