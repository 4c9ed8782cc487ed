// Influenced outlierness (INFLO).
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/parallel.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {

template <class T>
Result<OutlierResult<T>> inflo(const OutlierSearch<T>& search, std::uint64_t k, double m) {
    const std::size_t n = search.n_points();
    auto finish = [](std::vector<T> scores) {
        OutlierResult<T> r = outlier_result_new(std::move(scores), "INFLO");
        r.baseline = T(1);
        return r;
    };
    if (n == 0) return finish({});
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();

    // The reverse lists and the pruning run on this thread, a stop test
    // every few thousand entries: a tenth of a second a hundred thousand points.
    std::vector<std::vector<std::uint64_t>> reverse(n);
    for (std::size_t p = 0; p < n; ++p) {
        count_work(lists[p].size() + 1);
        for (const Neighbor<T>& e : lists[p])
            if (e.index < n) reverse[static_cast<std::size_t>(e.index)].push_back(p);
    }
    std::vector<T> kdist(n, T(0));
    for (std::size_t p = 0; p < n; ++p) {
        count_work(1);
        if (!lists[p].empty()) kdist[p] = lists[p].back().distance;
    }

    const double threshold = m * static_cast<double>(keff + 1);
    std::vector<char> pruned(n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        count_work(lists[p].size() + reverse[p].size() + 1);
        if (lists[p].empty()) continue;
        std::unordered_set<std::uint64_t> a;
        for (const Neighbor<T>& e : lists[p]) a.insert(e.index);
        std::unordered_set<std::uint64_t> b(reverse[p].begin(), reverse[p].end());
        std::size_t common = 0;
        for (const std::uint64_t q : b) common += a.count(q);
        if (static_cast<double>(common + 1) >= threshold) pruned[p] = 1;
    }

    // The influence space is summed in a fixed order (neighbour list, then
    // reverse list, first occurrences), so results repeat bit for bit.
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        if (pruned[p]) return T(1);
        std::vector<std::uint64_t> space;
        space.reserve(lists[p].size() + reverse[p].size());
        std::unordered_set<std::uint64_t> seen;
        auto add = [&](std::uint64_t o) {
            if (o != p && seen.insert(o).second) space.push_back(o);
        };
        for (const Neighbor<T>& e : lists[p]) add(e.index);
        for (const std::uint64_t o : reverse[p]) add(o);
        constexpr double kInf = std::numeric_limits<double>::infinity();
        constexpr double kLeast = std::numeric_limits<double>::min();  // smallest normal
        constexpr double kMost = std::numeric_limits<double>::max();
        const double dp_data = kdist[p];
        if (!(dp_data > 0.0)) return T(1);
        if (dp_data == kInf) {
            // A k-distance past the overflow (a row far from every other):
            // its ratio to any finite k-distance of the space is +inf, and
            // ratios of +inf to +inf, which the definition leaves open,
            // score as alike.
            const bool finite = std::any_of(space.begin(), space.end(), [&](std::uint64_t o) {
                return kdist[static_cast<std::size_t>(o)] < kInf;
            });
            return finite ? std::numeric_limits<T>::infinity() : T(1);
        }
        // The k-distances in the unit of p's own: the score, a mean of
        // ratios of k-distances, does not depend on it, and the reciprocals
        // of subnormal k-distances would overflow. The reciprocal of a
        // k-distance in that unit is the one in data units times the power
        // of two, exactly, so the sum and the product keep the bits of 1x.
        const PowerOfTwo<double> in_own_unit(-unit_exponent(dp_data));
        const double dp = in_own_unit(dp_data);
        double sum = 0.0;
        bool all_positive = true;  // every k-distance of the space above 0
        bool out_of_range = false;  // some reciprocal beyond the normal range
        for (const std::uint64_t o : space) {
            VORQ_ASSERT(o < n, "neighbour index beyond the data");
            const double d = kdist[static_cast<std::size_t>(o)];
            // A member's k-distance of +inf (a far row that lists p) adds
            // its reciprocal, 0, to the sum and one to the count.
            if (d == kInf) continue;
            if (d > 0.0) {
                const double inverse = 1.0 / in_own_unit(d);
                out_of_range = out_of_range || !(inverse >= kLeast && inverse <= kMost);
                sum = sum + inverse;
            } else {
                all_positive = false;
                sum = kInf;
            }
        }
        const double prod = sum * dp;
        const double count = static_cast<double>(space.size());
        if (all_positive && !space.empty() && (out_of_range || !(prod >= kLeast && prod <= kMost))) {
            // A k-distance far below p's overflows its reciprocal (and one
            // far above underflows it), although the score, a mean of
            // ratios of k-distances, may be an ordinary number: sum the
            // ratios instead.
            double ratios = 0.0;
            for (const std::uint64_t o : space)
                ratios = ratios + dp_data / static_cast<double>(kdist[static_cast<std::size_t>(o)]);
            return narrow_score<T>(ratios / count);
        }
        if (prod == 0.0 || std::isnan(prod)) return T(1);
        return narrow_score<T>(prod / count);
    });
    release_elements_polled(kListsPerPoll, reverse);
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores));
}

template Result<OutlierResult<float>> inflo<float>(const OutlierSearch<float>&, std::uint64_t, double);
template Result<OutlierResult<double>> inflo<double>(const OutlierSearch<double>&, std::uint64_t, double);

}  // namespace vorq
