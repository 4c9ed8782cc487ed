// Dynamic-window outlier factor (DWOF).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/union_find.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {

namespace {
// The points of a pass between two stop tests: a millisecond or so where a
// point costs a find in the clusters or a walk over its list, tens of
// nanoseconds. An iteration makes several such passes, and the set-up a
// few, none of them counted as search work.
constexpr std::size_t kPointsPerPoll = std::size_t{1} << 14;

// f(begin, end) over [0, n) in blocks of kPointsPerPoll points, a stop test
// before each (none for a single block).
template <class F>
void for_point_blocks(std::size_t n, F&& f) {
    for_polled_blocks(n, kPointsPerPoll, n > kPointsPerPoll ? &throw_if_interrupted : nullptr, f);
}
}  // namespace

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
    // The per-point buffers are made with stop tests between blocks, or by a
    // polled pass that writes every item.
    std::vector<ScaledValue<T>> radius = filled_vector_polled(n, ScaledValue<T>{T(0), 0}, &throw_if_interrupted);
    std::vector<T> pair_distances;
    T smallest_pair = kInf;
    ScaledValue<T> smallest_mean{kInf, 0};
    for (std::size_t p = 0; p < n; ++p) {
        const NeighborList<T>& list = lists[p];
        // A distance per pair of the list, on this thread.
        count_work(1 + list.size() * list.size() / 2);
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
    for_point_blocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            ScaledValue<T>& r = radius[p];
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
    });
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
    std::vector<T> window =
        vector_polled<T>(n, &throw_if_interrupted, [&](std::size_t p) { return in_data_units(radius[p]); });

    // A point at a NaN distance from every other one (its nearest neighbour
    // is at NaN, and NaN sorts last) can never join a cluster: it does not
    // keep the others growing.
    std::vector<char> isolated = vector_polled<char>(n, &throw_if_interrupted, [&](std::size_t p) -> char {
        return !lists[p].empty() && std::isnan(lists[p].front().distance);
    });

    // Each point's cluster size after the last merge.
    std::vector<std::size_t> previous = filled_vector_polled<std::size_t>(n, 1, &throw_if_interrupted);
    // Up to kBytesPerPoll a fill is one block, which the helpers write without a
    // stop test: a test between two such fills keeps them from adding up.
    throw_if_interrupted();
    std::vector<T> scores = zeroed_vector_polled<T>(n, &throw_if_interrupted);

    // The clusters, every point alone before the first iteration: those of
    // the points' window graph (p linked to every point within p's window),
    // taken as undirected. Windows only grow, so clusters only merge, and
    // an iteration's clusters are the last one's joined by the links of its
    // windows that reach out of their own cluster. reach[p] is a distance
    // from p below which no point outside p's cluster lies (a lower bound
    // stays one as clusters merge, since the points outside only become
    // fewer): only a point whose window is not below its reach is searched.
    // An iteration in which none is merges nothing, and costs a pass over
    // the windows and the scores; with one far row that is most of them, as
    // the windows grow by delta from the ordinary distances to the far
    // row's.
    //
    // A point's reach comes from its list (the nearest point of another
    // cluster there, else at least the list's last distance), and where
    // that is too short for its window, from the distances to every point
    // outside its cluster: that pass is taken only where it costs no more
    // than the searches since the last merge, so it never doubles the
    // work. `version` counts the iterations that merged; a reach marked with
    // the current one is exact.
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    UnionFind32 sets(n);
    std::vector<std::uint32_t> label =
        vector_polled<std::uint32_t>(n, &throw_if_interrupted, [](std::size_t p) { return static_cast<std::uint32_t>(p); });
    std::vector<T> reach = zeroed_vector_polled<T>(n, &throw_if_interrupted);
    throw_if_interrupted();
    std::vector<std::uint64_t> listed = filled_vector_polled(n, kNever, &throw_if_interrupted);
    throw_if_interrupted();
    std::vector<std::uint64_t> exact = filled_vector_polled(n, kNever, &throw_if_interrupted);
    std::uint64_t version = 0;
    // Search answers found since the last merge, and what a distance
    // pass may cost per answer (a search visits several points per answer).
    std::size_t version_work = 0;
    constexpr std::size_t kDistancesPerAnswer = 32;
    std::vector<std::uint32_t> blocked;
    // The points grouped by cluster, for the distance passes of a version.
    std::vector<std::uint32_t> grouped;
    std::vector<std::size_t> group_begin;
    std::uint64_t grouped_version = kNever;
    const auto cluster_size = [&](std::size_t p) { return static_cast<std::size_t>(sets.set_size(label[p])); };
    const auto reach_from_list = [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        // A NaN sorts after every number: from a NaN entry on, no point of
        // the list or beyond it is ever within a window.
        for (const Neighbor<T>& e : list)
            if (label[static_cast<std::size_t>(e.index)] != label[p]) {
                reach[p] = std::isnan(e.distance) ? kInf : e.distance;
                exact[p] = version;
                return;
            }
        if (list.size() + 1 >= n) {
            reach[p] = kInf;
            exact[p] = version;
        } else if (!list.empty()) {
            const T last = list.back().distance;
            reach[p] = std::isnan(last) ? kInf : std::max(reach[p], last);
        }
    };
    const auto reach_by_scan = [&](std::size_t p) {
        if (grouped_version != version) {
            // Counting sort by cluster root.
            group_begin = zeroed_vector_polled<std::size_t>(n + 1, &throw_if_interrupted);
            for_point_blocks(n, [&](std::size_t begin, std::size_t end) {
                for (std::size_t q = begin; q < end; ++q) ++group_begin[label[q] + 1];
            });
            for_point_blocks(n, [&](std::size_t begin, std::size_t end) {
                for (std::size_t c = begin; c < end; ++c) group_begin[c + 1] += group_begin[c];
            });
            if (grouped.empty()) grouped = zeroed_vector_polled<std::uint32_t>(n, &throw_if_interrupted);
            std::vector<std::size_t> next =
                vector_polled<std::size_t>(n, &throw_if_interrupted, [&](std::size_t c) { return group_begin[c]; });
            for_point_blocks(n, [&](std::size_t begin, std::size_t end) {
                for (std::size_t q = begin; q < end; ++q) grouped[next[label[q]]++] = static_cast<std::uint32_t>(q);
            });
            grouped_version = version;
        }
        const std::span<const T> row = indexed_row(search.data, p);
        T nearest = kInf;
        const auto scan = [&](std::size_t first, std::size_t last) {
            for (std::size_t j = first; j < last; ++j) {
                const T d = search.metric->distance(row, indexed_row(search.data, grouped[j]));
                if (d < nearest) nearest = d;
            }
            count_work(last - first);
        };
        scan(0, group_begin[label[p]]);
        scan(group_begin[label[p] + 1], n);
        reach[p] = nearest;
        exact[p] = version;
    };

    // What an iteration adds to each score while the clusters stay as they
    // are: (size - 1) / size, the definition's term with the size before
    // and after equal.
    throw_if_interrupted();
    std::vector<T> step = zeroed_vector_polled<T>(n, &throw_if_interrupted);
    auto unmerged = static_cast<std::size_t>(std::count(isolated.begin(), isolated.end(), 0));
    for (;;) {
        // A delta near 1 may need very many iterations: Ctrl-C ends them.
        if (interrupt_flag_set() || cancel_requested()) return error_text(kInterrupted);
        count_work(n);
        // Whether some finite window still grows: once none does (every one
        // is infinite, 0, or held at a value that delta cannot change), every
        // later iteration would repeat this one's clusters.
        bool growing = false;
        bool any_finite = false;
        for_point_blocks(n, [&](std::size_t begin, std::size_t end) {
            bool block_growing = false;
            bool block_finite = false;
            for (std::size_t p = begin; p < end; ++p) {
                const T grown = radius[p].value * delta;
                block_growing = block_growing || (std::isfinite(window[p]) && grown > radius[p].value);
                // Back into [1, 2), exact; a value still below 2 (0 included)
                // is in that form already.
                if (grown < T(2))
                    radius[p].value = grown;
                else
                    radius[p] = with_unit_value(grown, radius[p].exponent);
                window[p] = in_data_units(radius[p]);
                block_finite = block_finite || std::isfinite(window[p]);
            }
            growing = growing || block_growing;
            any_finite = any_finite || block_finite;
        });
        blocked.clear();
        for_point_blocks(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                if (window[p] < reach[p]) continue;
                if (listed[p] != version) {
                    listed[p] = version;
                    reach_from_list(p);
                }
                if (!(window[p] < reach[p])) blocked.push_back(static_cast<std::uint32_t>(p));
            }
        });
        if (!blocked.empty()) {
            // A point whose exact reach lies within its window merges now;
            // the others may only lack a reach as long as their window.
            std::size_t cost = 0;
            bool merges = false;
            for_point_blocks(blocked.size(), [&](std::size_t begin, std::size_t end) {
                for (std::size_t b = begin; b < end; ++b) {
                    const std::uint32_t p = blocked[b];
                    merges = merges || exact[p] == version;
                    cost += n - cluster_size(p);
                }
            });
            if (!merges && cost / kDistancesPerAnswer <= version_work) {
                for (const std::uint32_t p : blocked) reach_by_scan(p);
                std::erase_if(blocked, [&](std::uint32_t p) { return window[p] < reach[p]; });
            }
        }
        bool merged = false;
        if (!blocked.empty()) {
            std::size_t work = 0;
            // label[o] stays a member of o's cluster as they merge (a hint
            // to the root, exact again after the iteration), so most of the
            // points found are settled without a search of the sets.
            for (const std::uint32_t q : blocked) {
                const std::vector<Neighbor<T>> found = search.range(q, window[q]);
                count_work(found.size() + 1);
                work += found.size();
                std::uint32_t root = sets.find(q);
                for (const Neighbor<T>& e : found) {
                    VORQ_ASSERT(e.index < n, "neighbour index beyond the data");
                    const auto o = static_cast<std::size_t>(e.index);
                    if (label[o] == root) continue;
                    const std::uint32_t other = sets.find(static_cast<std::uint32_t>(o));
                    if (other != root) {
                        root = sets.unite(root, other).root;
                        merged = true;
                    }
                    label[o] = root;
                }
            }
            version_work = merged ? work : version_work + work;
        }
        if (!merged) {
            for_point_blocks(n, [&](std::size_t begin, std::size_t end) {
                for (std::size_t p = begin; p < end; ++p) scores[p] += step[p];
            });
            if (!any_finite || unmerged == 0 || !growing) break;
            continue;
        }
        ++version;
        unmerged = 0;
        for_point_blocks(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                label[p] = sets.find(static_cast<std::uint32_t>(p));
                const std::size_t now = cluster_size(p);
                if (now == 1 && !isolated[p]) ++unmerged;
                const auto size = static_cast<double>(now);
                scores[p] += static_cast<T>((static_cast<double>(previous[p]) - 1.0) / size);
                step[p] = static_cast<T>((size - 1.0) / size);
                previous[p] = now;
            }
        });
        if (!any_finite || unmerged == 0 || !growing) break;
    }
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores));
}

template Result<OutlierResult<float>> dwof<float>(const OutlierSearch<float>&, std::uint64_t, float);
template Result<OutlierResult<double>> dwof<double>(const OutlierSearch<double>&, std::uint64_t, double);

}  // namespace vorq
