// LOCI, the local correlation integral: counts are read off per-point lists
// of critical radii (each distance, and each distance over alpha), so an
// alpha-count is one binary search.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

struct CriticalRadius {
    double radius;
    std::uint64_t count;
};

// The radii at which the point's count can change, ascending, each with the
// number of list entries within it. An alpha-radius takes the count of the
// radius before it.
template <class T>
std::vector<CriticalRadius> critical_radii(const NeighborList<T>& list, T rmax, T alpha) {
    struct Entry {
        double radius;
        std::uint64_t count;
        bool pending;
    };
    std::vector<Entry> entries;
    const std::size_t m = list.size();
    const double a = static_cast<double>(alpha);
    const bool alpha_radii = std::abs(a - 1.0) > 2.220446049250313e-16;
    for (std::size_t j = 1; j <= m; ++j) {
        const T dj = list[j - 1].distance;
        if (dj > rmax) break;
        if (j < m && list[j].distance == dj) continue;  // only the last of a run of ties
        entries.push_back({static_cast<double>(dj), j, false});
        if (alpha_radii) {
            const double r = static_cast<double>(dj) / a;
            if (static_cast<double>(rmax) >= r) entries.push_back({r, 0, true});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& x, const Entry& y) { return x.radius < y.radius; });
    std::vector<CriticalRadius> out;
    out.reserve(entries.size());
    std::uint64_t prev = 0;
    for (const Entry& e : entries) {
        const std::uint64_t count = e.pending ? prev : e.count;
        out.push_back({e.radius, count});
        prev = count;
    }
    return out;
}

std::uint64_t count_within(const std::vector<CriticalRadius>& c, double x) {
    if (c.empty() || c.front().radius > x) return 0;
    const auto at = std::partition_point(c.begin(), c.end(),
                                         [x](const CriticalRadius& e) { return !(e.radius > x); });
    return std::prev(at)->count;
}

}  // namespace

template <class T>
Result<OutlierResult<T>> loci(const OutlierSearch<T>& search, T rmax, std::uint64_t nmin, T alpha) {
    const std::size_t n = search.n_points();
    if (n == 0) return outlier_result_new(std::vector<T>{}, "LOCI");
    auto table = range_neighborhoods(search, rmax, true);
    if (!table) return error_text(std::move(table).error());
    NeighborhoodTable<T> lists = std::move(table).value();
    std::vector<std::vector<CriticalRadius>> critical(n);
    for (std::size_t p = 0; p < n; ++p) {
        // One sort of up to n entries per point, on this thread alone.
        if (cancel_requested()) return error_text(kInterrupted);
        std::stable_sort(lists[p].begin(), lists[p].end(),
                         [](const Neighbor<T>& x, const Neighbor<T>& y) { return x.distance < y.distance; });
        critical[p] = critical_radii(lists[p], rmax, alpha);
    }
    const double a = static_cast<double>(alpha);
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        (void)check_interrupt();
        const std::vector<CriticalRadius>& c = critical[p];
        const std::uint64_t total = c.empty() ? 0 : c.back().count;
        if (total < nmin) return std::numeric_limits<T>::infinity();
        double best = 0.0;
        std::vector<double> counts;
        for (const CriticalRadius& e : c) {
            // A point within rmax of thousands of others makes thousands of
            // counts here per radius, and seconds of work over its radii.
            if (cancel_requested()) return T(0);
            if (e.count < nmin) continue;
            const double x = a * e.radius;
            const double own = static_cast<double>(count_within(c, x));
            counts.clear();
            for (const Neighbor<T>& q : lists[p]) {
                if (!(static_cast<double>(q.distance) <= e.radius)) break;
                VORQ_ASSERT(q.index < n, "neighbour index beyond the data");
                counts.push_back(static_cast<double>(count_within(critical[static_cast<std::size_t>(q.index)], x)));
            }
            if (counts.empty()) continue;
            const double k = static_cast<double>(counts.size());
            double sum = 0.0;
            for (const double v : counts) sum += v;
            const double mean = sum / k;
            double ss = 0.0;
            for (const double v : counts) ss += (v - mean) * (v - mean);
            double deviation = (mean - own) / std::sqrt(ss / k);
            if (std::isnan(deviation)) deviation = 0.0;
            if (deviation > best) best = deviation;
        }
        return static_cast<T>(best);
    });
    if (cancel_requested()) return error_text(kInterrupted);
    release_elements_polled(kListsPerPoll, lists);
    return outlier_result_new(std::move(scores), "LOCI");
}

template Result<OutlierResult<float>> loci<float>(const OutlierSearch<float>&, float, std::uint64_t, float);
template Result<OutlierResult<double>> loci<double>(const OutlierSearch<double>&, double, std::uint64_t,
                                                    double);

}  // namespace vorq
