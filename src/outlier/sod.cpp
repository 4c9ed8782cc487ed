// Subspace outlier degree: each point's reference set is the points that
// share most of its nearest neighbours; it is scored by its distance from
// their mean in the axis-parallel subspace where they vary little.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "core/parallel.hpp"
#include "math/scaling.hpp"
#include "outlier/angle.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

// Which points hold each id in their list (each holder once, ascending).
std::vector<std::vector<std::size_t>> holders_of(const std::vector<std::vector<std::uint64_t>>& ids) {
    std::vector<std::vector<std::size_t>> holders(ids.size());
    for (std::size_t u = 0; u < ids.size(); ++u) {
        count_work(ids[u].size() + 1);
        for (const std::uint64_t x : ids[u]) {
            std::vector<std::size_t>& h = holders[static_cast<std::size_t>(x)];
            if (h.empty() || h.back() != u) h.push_back(u);
        }
    }
    return holders;
}

// The ids of point i's list (its own entry first, every tie of the k-th
// distance kept) that it shares with other points. Where the ties past the
// k-th entry lie at one distance D > 0 while the tied rows sit within
// D 2^-(digits/2) of one another, the tie is the rounding's, not the data's
// (a row far from all others, whose distances to a whole group round to
// one value): in exact arithmetic the list would hold a few of them, which
// the rounding cannot tell apart. Such a group is left out of the list, so
// that the row does not count as sharing every point's neighbours; so is a
// group at +inf (past the overflow), which the search fills in row order.
// Ties spread as widely as their distance (a grid), and copies (a group at
// distance 0 from one another, or from the point), are exact and stay.
template <class T>
std::vector<std::uint64_t> shared_ids(const OutlierSearch<T>& search, const NeighborList<T>& list,
                                      std::size_t keff) {
    std::size_t kept = list.size();
    const T far = list.empty() ? T(0) : list.back().distance;
    std::size_t first = list.size();
    while (first > 0 && list[first - 1].distance == far) --first;
    if (far == std::numeric_limits<T>::infinity()) {
        kept = first;
    } else if (list.size() > keff && far > T(0)) {
        const T tight = times_power_of_two(far, -std::numeric_limits<T>::digits / 2);
        const std::span<const T> a = search.data.row(static_cast<std::size_t>(list[first].index));
        T spread = T(0);
        for (std::size_t j = first + 1; j < list.size() && spread <= tight; ++j)
            spread = std::max(spread, search.metric->distance(a, search.data.row(static_cast<std::size_t>(list[j].index))));
        if (spread > T(0) && spread <= tight) kept = first;
    }
    std::vector<std::uint64_t> ids(kept);
    for (std::size_t j = 0; j < kept; ++j) ids[j] = list[j].index;
    return ids;
}

struct Shared {
    std::size_t u;
    std::size_t count;
};

// The other points by shared-neighbour count, descending, ties by index.
// The counts come from the holders of i's ids rather than from comparing
// every pair of lists: the same numbers in about k^2 steps per point.
std::vector<Shared> ranked_by_shared_neighbours(const std::vector<std::vector<std::uint64_t>>& ids,
                                                const std::vector<std::vector<std::size_t>>& holders,
                                                std::size_t i, std::size_t keff) {
    const std::size_t n = ids.size();
    std::vector<std::uint32_t> count(n, 0);
    std::vector<Shared> ranked;
    for (const std::uint64_t x : ids[i])
        for (const std::size_t u : holders[static_cast<std::size_t>(x)])
            if (u != i && count[u]++ == 0) ranked.push_back({u, 0});
    for (Shared& p : ranked) p.count = count[p.u];
    std::sort(ranked.begin(), ranked.end(), [](const Shared& a, const Shared& b) {
        return a.count != b.count ? a.count > b.count : a.u < b.u;
    });
    // Points sharing nothing follow in index order, needed only when the
    // reference set reaches them.
    if (ranked.size() <= keff)
        for (std::size_t u = 0; u < n; ++u)
            if (u != i && count[u] == 0) ranked.push_back({u, 0});
    return ranked;
}

template <class T>
T sod_point_score(const MatrixView<T>& data, const std::vector<std::vector<std::uint64_t>>& ids,
                  const std::vector<std::vector<std::size_t>>& holders, std::size_t i,
                  std::size_t keff, double alpha) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    const std::vector<Shared> pairs = ranked_by_shared_neighbours(ids, holders, i, keff);
    // Every point tied with the keff-th joins the reference set.
    std::size_t r = pairs.size();
    if (n - 1 > keff) {
        const std::size_t t = pairs[keff - 1].count;
        r = keff;
        while (r < pairs.size() && pairs[r].count >= t) ++r;
    }
    if (r == 0) return T(0);
    // Each column is read in units of its own largest magnitude among the
    // reference set, a power of two: that is exact, so the means, variances
    // and the distance keep their bits wherever their squares stayed in range
    // in data units, while a column far larger than another (a far value, a
    // column in other units) cannot push the other's variance out of the
    // range. The point's own coordinate is left out of that unit, so that a
    // far point keeps its reference set's variance; its deviation gets a unit
    // of its own.
    std::vector<double> columns(3 * d, 0.0);  // one allocation per point
    const std::span<double> mean(columns.data(), d), var(columns.data() + d, d), dev(columns.data() + 2 * d, d);
    const std::span<const Shared> reference(pairs.data(), r);
    std::vector<int> exponents(2 * d, 0);
    const std::span<int> e(exponents.data(), d), f(exponents.data() + d, d);
    std::vector<PowerOfTwo<double>> unit;
    unit.reserve(d);
    for (std::size_t j = 0; j < d; ++j) {
        e[j] = largest_unit_exponent(reference, [&](const Shared& s) { return static_cast<double>(data.row(s.u)[j]); });
        unit.emplace_back(-e[j]);
    }
    for (std::size_t p = 0; p < r; ++p) {
        const std::span<const T> x = data.row(pairs[p].u);
        for (std::size_t j = 0; j < d; ++j) mean[j] += unit[j](static_cast<double>(x[j]));
    }
    const double size = static_cast<double>(r);
    for (double& m : mean) m /= size;
    for (std::size_t p = 0; p < r; ++p) {
        const std::span<const T> x = data.row(pairs[p].u);
        for (std::size_t j = 0; j < d; ++j) {
            const double delta = unit[j](static_cast<double>(x[j])) - mean[j];
            var[j] += delta * delta;
        }
    }
    // The variances are summed and compared in the unit of the largest: one
    // that falls out of the range there lies far below the threshold.
    constexpr int kNone = std::numeric_limits<int>::min();
    int v = kNone;
    for (std::size_t j = 0; j < d; ++j) {
        var[j] /= size;
        if (var[j] > 0.0) v = std::max(v, 2 * e[j] + unit_exponent(var[j]));
    }
    if (v == kNone) v = 0;
    double total = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        var[j] = times_power_of_two(var[j], 2 * e[j] - v);
        total += var[j];
    }
    const double tau = (total / static_cast<double>(d)) * alpha;
    // Each chosen deviation in the unit of the larger of its column and the
    // point's coordinate, then all of them in the unit of the largest.
    const std::span<const T> xi = data.row(i);
    int g = kNone;
    std::size_t dims = 0;
    for (std::size_t j = 0; j < d; ++j) {
        if (!(var[j] < tau)) continue;
        const double xj = static_cast<double>(xi[j]);
        f[j] = std::max(e[j], unit_exponent(std::fabs(xj)));
        dev[j] = times_power_of_two(xj, -f[j]) - times_power_of_two(mean[j], e[j] - f[j]);
        if (dev[j] != 0.0) g = std::max(g, f[j] + unit_exponent(std::fabs(dev[j])));
        ++dims;
    }
    if (dims == 0 || g == kNone) return T(0);
    double dist = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        if (!(var[j] < tau)) continue;
        const double s = times_power_of_two(dev[j], f[j] - g);
        dist += s * s;
    }
    if (!(dist > 0.0)) return T(0);
    return static_cast<T>(quotient_times_power_of_two(std::sqrt(dist), static_cast<double>(dims), g));
}

}  // namespace

template <class T>
Result<OutlierResult<T>> subspace_outlier_degree(const OutlierSearch<T>& search, std::uint64_t k,
                                                 double alpha) {
    const std::size_t n = search.n_points();
    const std::size_t keff = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    std::vector<T> scores(n, T(0));
    if (keff > 0) {
        auto table = knn_neighborhoods(search, keff, true, keff);
        if (!table) return error_text(std::move(table).error());
        std::vector<std::vector<std::uint64_t>> ids = detail::per_point_phase(
            n, [&](std::size_t i) { return shared_ids(search, table.value()[i], keff); });
        release_elements_polled(kListsPerPoll, table.value());
        auto holders = holders_of(ids);
        scores = detail::per_point_phase(n, [&](std::size_t i) {
            return sod_point_score<T>(search.data, ids, holders, i, keff, alpha);
        });
        release_elements_polled(kListsPerPoll, holders);
        release_elements_polled(kListsPerPoll, ids);
    }
    return outlier_result_new(std::move(scores), "SOD");
}

template Result<OutlierResult<float>> subspace_outlier_degree(const OutlierSearch<float>&, std::uint64_t,
                                                              double);
template Result<OutlierResult<double>> subspace_outlier_degree(const OutlierSearch<double>&,
                                                               std::uint64_t, double);

}  // namespace vorq
