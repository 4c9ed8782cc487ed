#include <algorithm>
#include <cstdint>
#include <vector>

#include "cluster/density/density.hpp"
#include "cluster/density/neighbourhood.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {

namespace {
constexpr std::int64_t kNoise = -1;
constexpr std::int64_t kUnvisited = -2;
// Unvisited and waiting in the candidate stack: the mark keeps a point from
// entering the stack twice, so the stack acts as the candidate set.
constexpr std::int64_t kQueued = -3;
// Candidates whose queries run together on the pool: bounds the neighbour
// lists held at once.
constexpr std::size_t kBatch = 8192;
constexpr std::size_t kParallelFrom = 1024;
}  // namespace

template <class T>
Result<std::vector<std::int64_t>> dbscan(const DensityInput<T>& in) {
    density::require_radius(in.eps);
    const std::size_t n = in.rows.n_rows;
    std::vector<std::int64_t> labels(n, kUnvisited);
    std::vector<std::size_t> candidates, batch;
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
        // So a batch of them leaves at once and the pool answers its queries;
        // the batch is then handled as if its members had left one by one
        // (a queued point is left alone by the others' neighbour visits,
        // as a member of the candidate set would be).
        while (!candidates.empty()) {
            // One cluster can span the whole data: Ctrl-C must not wait for it.
            if (cancel_requested()) return error_text(kInterrupted);
            // A short frontier is cheaper to query here than to hand out.
            const std::size_t take =
                candidates.size() < kParallelFrom ? 1 : std::min(candidates.size(), kBatch);
            batch.assign(candidates.end() - static_cast<std::ptrdiff_t>(take), candidates.end());
            candidates.resize(candidates.size() - take);
            const std::vector<std::vector<Neighbor<T>>> lists =
                take == 1 ? std::vector<std::vector<Neighbor<T>>>{density::neighbourhood(in, batch[0])}
                          : parallel_map(take, [&](std::size_t b) {
                                if (cancel_requested()) return std::vector<Neighbor<T>>{};
                                return density::neighbourhood(in, batch[b]);
                            });
            for (std::size_t b = 0; b < take; ++b) {
                labels[batch[b]] = cluster;
                if (lists[b].size() >= in.min_points) take_neighbours(lists[b]);
            }
        }
        ++cluster;
    }
    return labels;
}

template Result<std::vector<std::int64_t>> dbscan<float>(const DensityInput<float>&);
template Result<std::vector<std::int64_t>> dbscan<double>(const DensityInput<double>&);

}  // namespace vorq
