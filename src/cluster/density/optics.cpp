#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/density/density.hpp"
#include "cluster/density/neighbourhood.hpp"
#include "cluster/density/seeds.hpp"
#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

namespace {

template <class T>
struct Seed {
    T reachability;
    std::size_t point;
};

// Heap order: smaller reachability first, then smaller point. Reachabilities
// are never NaN (they are maxima of distances within eps), so this is a
// strict weak order; no two live entries are equal.
template <class T>
struct SeedAfter {
    bool operator()(const Seed<T>& a, const Seed<T>& b) const {
        if (a.reachability != b.reachability) return a.reachability > b.reachability;
        return a.point > b.point;
    }
};

// The larger of two distances, a NaN operand ignored.
template <class T>
T max_ignoring_nan(T a, T b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

}  // namespace

// Points of the labelling pass between two stop tests: each reads four
// per-point arrays in the ordering's order, at random past the caches for
// millions of points.
constexpr std::size_t kLabelBlock = std::size_t{1} << 13;

template <class T>
Result<OpticsResult<T>> compute_optics(const DensityInput<T>& in) {
    density::require_radius(in.eps);
    density::require_min_points(in.min_points);
    const std::size_t n = in.rows.n_rows;
    constexpr T inf = std::numeric_limits<T>::infinity();

    OpticsResult<T> r;
    r.ordering.reserve(n);
    r.reachability = filled_vector_polled<T>(n, inf, &throw_if_interrupted);
    r.core_distance = filled_vector_polled<T>(n, std::numeric_limits<T>::quiet_NaN(), &throw_if_interrupted);
    r.predecessor = filled_vector_polled<std::int64_t>(n, -1, &throw_if_interrupted);
    std::vector<std::uint8_t> processed = zeroed_vector_polled<std::uint8_t>(n, &throw_if_interrupted);
    // No decrease-key: a lowered reachability pushes a new entry and the
    // stale one is dropped when it surfaces. A binary heap kept by hand
    // (push_heap / pop_heap, as a priority queue keeps one) for its growth.
    UninitVector<Seed<T>> seeds;
    const SeedAfter<T> after;

    auto expand = [&](std::size_t p) {
        const std::vector<Neighbor<T>> list = density::neighbourhood(in, p);
        processed[p] = 1;
        r.ordering.push_back(p);
        if (list.size() < in.min_points) return;
        // The list is sorted by distance, so the min_points-th smallest
        // distance is read off directly.
        const T core = list[static_cast<std::size_t>(in.min_points - 1)].distance;
        r.core_distance[p] = core;
        for (const Neighbor<T>& e : list) {
            const std::size_t o = density::checked_point(e.index, n);
            if (o == p || processed[o]) continue;
            const T reach = max_ignoring_nan(core, e.distance);
            // A neighbour at distance +inf (within an eps of +inf) is reached
            // at +inf: not lower than its undefined reachability, but it is
            // reached all the same, so the first core point to reach it
            // becomes its predecessor and it joins this part of the ordering.
            const bool first_reach = r.predecessor[o] < 0 && reach == r.reachability[o];
            if (r.reachability[o] > reach || first_reach) {
                r.reachability[o] = reach;
                r.predecessor[o] = static_cast<std::int64_t>(p);
                if (seeds.size() == seeds.capacity()) density::grow_seeds(seeds);
                seeds.push_back(Seed<T>{reach, o});
                std::push_heap(seeds.begin(), seeds.end(), after);
            }
        }
    };

    for (std::size_t a = 0; a < n; ++a) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        if (processed[a]) continue;
        expand(a);
        while (!seeds.empty()) {
            // A connected part can hold the whole data: Ctrl-C must not wait.
            if (cancel_requested()) return error_text(kInterrupted);
            std::pop_heap(seeds.begin(), seeds.end(), after);
            const Seed<T> s = seeds.back();
            seeds.pop_back();
            if (processed[s.point] || s.reachability > r.reachability[s.point]) continue;
            expand(s.point);
        }
    }

    // Labels at eps: a core root opens a cluster, a root that is not one is
    // noise, every other point joins the last cluster opened before it. A
    // root is a point without a predecessor: its reachability, +inf, is not
    // above an eps of +inf, and neither is that of a point reached at +inf.
    r.labels = filled_vector_polled<std::int64_t>(n, -1, &throw_if_interrupted);
    std::int64_t cluster = -1;
    for_polled_blocks(r.ordering.size(), kLabelBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const std::uint64_t v = r.ordering[s];
            if (r.predecessor[v] < 0 || r.reachability[v] > in.eps) {
                const T core = r.core_distance[v];
                if (!std::isnan(core) && in.eps >= core) r.labels[v] = ++cluster;
            } else if (cluster >= 0) {
                r.labels[v] = cluster;
            }
        }
    });
    return r;
}

template Result<OpticsResult<float>> compute_optics<float>(const DensityInput<float>&);
template Result<OpticsResult<double>> compute_optics<double>(const DensityInput<double>&);

}  // namespace vorq
