// Dynamic-window outlier factor (DWOF).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {

template <class T>
Result<OutlierResult<T>> dwof(const OutlierSearch<T>& search, std::uint64_t k, T delta) {
    constexpr T kInf = std::numeric_limits<T>::infinity();
    const std::size_t n = search.n_points();
    auto finish = [](std::vector<T> scores) {
        OutlierResult<T> r = outlier_result_new(std::move(scores), "DWOF");
        // The score sums how much a point's cluster grew while its window
        // did: inliers join large clusters early and score high.
        r.ascending = true;
        return r;
    };
    if (n == 0) return finish({});
    const std::size_t kk = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    auto table = knn_neighborhoods(search, kk + 1, false, kk);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();

    // Initial windows: the mean pairwise distance within each list, scaled
    // so that the smallest mean becomes the smallest positive pair distance.
    // The sums are taken in units of the list's largest pair distance, and
    // the means, the products of the scaling and the windows as they grow
    // are held as a value in [1, 2) times a power of two: scaling by a power
    // of two is exact, so the windows keep their bits where nothing left the
    // range, and they do not change with the data's unit near either end of
    // it (in data units a window among the subnormal numbers loses digits,
    // and delta cannot grow the smallest ones).
    std::vector<ScaledValue<T>> radius(n, ScaledValue<T>{T(0), 0});
    std::vector<T> pair_distances;
    T smallest_pair = kInf;
    ScaledValue<T> smallest_mean{kInf, 0};
    for (std::size_t p = 0; p < n; ++p) {
        const NeighborList<T>& list = lists[p];
        if (list.size() < 2) continue;
        pair_distances.clear();
        for (std::size_t a = 0; a + 1 < list.size(); ++a)
            for (std::size_t b = a + 1; b < list.size(); ++b) {
                const std::span<const T> ra = indexed_row(search.data, static_cast<std::size_t>(list[a].index));
                const std::span<const T> rb = indexed_row(search.data, static_cast<std::size_t>(list[b].index));
                const T x = search.metric->distance(ra, rb);
                pair_distances.push_back(x);
                if (x < smallest_pair && x > T(0)) smallest_pair = x;
            }
        const int e = largest_unit_exponent(pair_distances);
        const PowerOfTwo<T> unit(-e);
        T sum = T(0);
        for (const T x : pair_distances) sum += unit(x);
        const ScaledValue<T> mean = with_unit_value(sum / static_cast<T>(pair_distances.size()), e);
        radius[p] = mean;
        if (scaled_below(mean, smallest_mean)) smallest_mean = mean;
    }
    const bool scaled = smallest_mean.value > T(0) && std::isfinite(smallest_mean.value);
    const ScaledValue<T> a_unit = with_unit_value(smallest_pair, 0);
    for (ScaledValue<T>& r : radius) {
        if (!scaled || !std::isfinite(r.value)) {
            r = {kInf, 0};
            continue;
        }
        // (r A) / M, each factor in [1, 2): the product and the quotient
        // round as in data units wherever those stay normal, and cannot
        // leave the range on the way.
        r = with_unit_value((r.value * a_unit.value) / smallest_mean.value,
                            r.exponent + a_unit.exponent - smallest_mean.exponent);
    }
    // The window in data units, rounded toward 0 where it falls among the
    // subnormal numbers: a distance there is a multiple of the smallest
    // one, so it lies within the rounded window exactly where it lies within
    // the exact one.
    const auto in_data_units = [](const ScaledValue<T>& r) {
        const T w = in_unit(r);
        if (w > T(0) && w < std::numeric_limits<T>::min() && in_unit(ScaledValue<T>{w, 0}, r.exponent) > r.value)
            return std::nextafter(w, T(0));
        return w;
    };
    std::vector<T> window(n);
    for (std::size_t p = 0; p < n; ++p) window[p] = in_data_units(radius[p]);

    // A point at a NaN distance from every other one (its nearest neighbour
    // is at NaN, and NaN sorts last) can never join a cluster: it does not
    // keep the others growing.
    std::vector<char> isolated(n, 0);
    for (std::size_t p = 0; p < n; ++p)
        isolated[p] = !lists[p].empty() && std::isnan(lists[p].front().distance);

    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::size_t> previous(n, 1), current(n);
    std::vector<T> scores(n, T(0));
    std::vector<std::uint32_t> label(n);
    std::vector<std::vector<std::uint32_t>> members;
    std::vector<std::uint32_t> queue;
    for (;;) {
        // A delta near 1 may need very many iterations: Ctrl-C ends them.
        if (interrupt_flag_set() || cancel_requested()) return error_text(kInterrupted);
        // Whether some finite window still grows: once none does (every one
        // is infinite, 0, or held at a value that delta cannot change), every
        // later iteration would repeat this one's clusters.
        bool growing = false;
        bool any_finite = false;
        for (std::size_t p = 0; p < n; ++p) {
            const T grown = radius[p].value * delta;
            growing = growing || (std::isfinite(window[p]) && grown > radius[p].value);
            // Back into [1, 2), exact.
            radius[p] = with_unit_value(grown, radius[p].exponent);
            window[p] = in_data_units(radius[p]);
            any_finite = any_finite || std::isfinite(window[p]);
        }
        std::fill(label.begin(), label.end(), kNone);
        members.clear();
        for (std::size_t seed = 0; seed < n; ++seed) {
            if (label[seed] != kNone) continue;
            const auto c = static_cast<std::uint32_t>(members.size());
            members.push_back({static_cast<std::uint32_t>(seed)});
            label[seed] = c;
            queue.assign(1, static_cast<std::uint32_t>(seed));
            for (std::size_t head = 0; head < queue.size(); ++head) {
                const std::size_t q = queue[head];
                for (const Neighbor<T>& e : search.range(q, window[q])) {
                    VORQ_ASSERT(e.index < n, "neighbour index beyond the data");
                    const auto o = static_cast<std::uint32_t>(e.index);
                    if (o == q || label[o] == c) continue;
                    if (label[o] == kNone) {
                        label[o] = c;
                        members[c].push_back(o);
                        queue.push_back(o);
                        continue;
                    }
                    const std::uint32_t c2 = label[o];
                    VORQ_ASSERT(c2 < members.size(), "cluster label out of range");
                    for (const std::uint32_t y : members[c2]) {
                        label[y] = c;
                        members[c].push_back(y);
                        queue.push_back(y);
                    }
                    members[c2].clear();
                }
            }
        }
        std::size_t unmerged = 0;
        for (std::size_t p = 0; p < n; ++p) {
            current[p] = members[label[p]].size();
            if (current[p] == 1 && !isolated[p]) ++unmerged;
        }
        for (std::size_t p = 0; p < n; ++p) {
            const double inc = current[p] == 0 ? 0.0
                                               : (static_cast<double>(previous[p]) - 1.0) /
                                                     static_cast<double>(current[p]);
            scores[p] += static_cast<T>(inc);
        }
        previous.swap(current);
        if (!any_finite || unmerged == 0 || !growing) break;
    }
    return finish(std::move(scores));
}

template Result<OutlierResult<float>> dwof<float>(const OutlierSearch<float>&, std::uint64_t, float);
template Result<OutlierResult<double>> dwof<double>(const OutlierSearch<double>&, std::uint64_t, double);

}  // namespace vorq
