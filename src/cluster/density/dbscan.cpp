#include <cstdint>
#include <vector>

#include "cluster/density/density.hpp"
#include "cluster/density/neighbourhood.hpp"
#include "core/interrupt.hpp"

namespace vorq {

namespace {
constexpr std::int64_t kNoise = -1;
constexpr std::int64_t kUnvisited = -2;
// Unvisited and waiting in the candidate stack: the mark keeps a point from
// entering the stack twice, so the stack acts as the candidate set.
constexpr std::int64_t kQueued = -3;
}  // namespace

template <class T>
Result<std::vector<std::int64_t>> dbscan(const DensityInput<T>& in) {
    density::require_radius(in.eps);
    const std::size_t n = in.rows.n_rows;
    std::vector<std::int64_t> labels(n, kUnvisited);
    std::vector<std::size_t> candidates;
    std::int64_t cluster = 0;

    // Noise found earlier joins the cluster at once (it is never queried
    // again); unvisited points wait for their own query. Points already in a
    // cluster stay where they are.
    auto take_neighbours = [&](const std::vector<Neighbor<T>>& list) {
        for (const Neighbor<T>& e : list) {
            const std::size_t q = density::checked_point(e.index, n);
            if (labels[q] == kNoise) {
                labels[q] = cluster;
            } else if (labels[q] == kUnvisited) {
                labels[q] = kQueued;
                candidates.push_back(q);
            }
        }
    };

    for (std::size_t i = 0; i < n; ++i) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        if (labels[i] != kUnvisited) continue;
        const std::vector<Neighbor<T>> seed = density::neighbourhood(in, i);
        if (seed.size() < in.min_points) {
            labels[i] = kNoise;
            continue;
        }
        labels[i] = cluster;
        candidates.clear();
        take_neighbours(seed);
        // The order in which candidates leave does not change the labels:
        // every candidate is queried once and labelled with this cluster.
        while (!candidates.empty()) {
            // One cluster can span the whole data: Ctrl-C must not wait for it.
            if (cancel_requested()) return error_text(kInterrupted);
            const std::size_t u = candidates.back();
            candidates.pop_back();
            labels[u] = cluster;
            const std::vector<Neighbor<T>> list = density::neighbourhood(in, u);
            if (list.size() >= in.min_points) take_neighbours(list);
        }
        ++cluster;
    }
    return labels;
}

template Result<std::vector<std::int64_t>> dbscan<float>(const DensityInput<float>&);
template Result<std::vector<std::int64_t>> dbscan<double>(const DensityInput<double>&);

}  // namespace vorq
