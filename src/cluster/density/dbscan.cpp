#include <algorithm>
#include <cstdint>
#include <vector>

#include "cluster/density/density.hpp"
#include "cluster/density/neighbourhood.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"

namespace vorq {

namespace {
constexpr std::int64_t kNoise = -1;
constexpr std::int64_t kUnvisited = -2;
// Unvisited and waiting in the candidate stack: the mark keeps a point from
// entering the stack twice, so the stack acts as the candidate set.
constexpr std::int64_t kQueued = -3;
// Candidates whose queries run together on the pool (bounds what a batch
// holds at once), from a frontier of this many on.
constexpr std::size_t kBatch = 8192;
constexpr std::size_t kParallelFrom = 1024;
}  // namespace

template <class T>
Result<std::vector<std::int64_t>> dbscan(const DensityInput<T>& in) {
    density::require_radius(in.eps);
    const std::size_t n = in.rows.n_rows;
    std::vector<std::int64_t> labels = filled_vector_polled<std::int64_t>(n, kUnvisited, &throw_if_interrupted);
    std::vector<std::size_t> candidates, batch;
    std::int64_t cluster = 0;

    // Noise found earlier joins the cluster at once (it is never queried
    // again); unvisited points wait for their own query. Points already in a
    // cluster, or already waiting, stay as they are.
    auto take = [&](std::size_t q) {
        if (labels[q] == kNoise) {
            labels[q] = cluster;
        } else if (labels[q] == kUnvisited) {
            labels[q] = kQueued;
            candidates.push_back(q);
        }
    };
    // The neighbours of a core candidate that `take` may still change:
    // labels only move towards "in a cluster" or "waiting", so whatever is
    // there already when the query runs can be dropped at once.
    auto open_neighbours = [&](std::size_t u) {
        std::vector<std::size_t> open;
        const std::vector<Neighbor<T>> list = density::neighbourhood(in, u);
        if (list.size() < in.min_points) return open;
        for (const Neighbor<T>& e : list) {
            const std::size_t q = density::checked_point(e.index, n);
            if (labels[q] == kNoise || labels[q] == kUnvisited) open.push_back(q);
        }
        return open;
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
        for (const Neighbor<T>& e : seed) take(density::checked_point(e.index, n));
        // The order in which candidates leave does not change the labels:
        // every candidate is queried once and labelled with this cluster.
        // So a batch of them leaves at once and the pool answers its queries
        // (no label changes meanwhile); the batch is then handled as if its
        // members had left one by one (a waiting point is left alone by the
        // others' neighbour visits, as a member of the candidate set would be).
        while (!candidates.empty()) {
            // One cluster can span the whole data: Ctrl-C must not wait for it.
            if (cancel_requested()) return error_text(kInterrupted);
            // A short frontier is cheaper to query here than to hand out.
            const std::size_t count =
                candidates.size() < kParallelFrom ? 1 : std::min(candidates.size(), kBatch);
            batch.assign(candidates.end() - static_cast<std::ptrdiff_t>(count), candidates.end());
            candidates.resize(candidates.size() - count);
            if (count == 1) {
                const std::vector<std::size_t> open = open_neighbours(batch[0]);
                labels[batch[0]] = cluster;
                for (const std::size_t q : open) take(q);
                continue;
            }
            const std::vector<std::vector<std::size_t>> opens =
                parallel_map(count, [&](std::size_t b) {
                    if (cancel_requested()) return std::vector<std::size_t>{};
                    return open_neighbours(batch[b]);
                });
            for (std::size_t b = 0; b < count; ++b) {
                labels[batch[b]] = cluster;
                for (const std::size_t q : opens[b]) take(q);
            }
        }
        ++cluster;
    }
    return labels;
}

template Result<std::vector<std::int64_t>> dbscan<float>(const DensityInput<float>&);
template Result<std::vector<std::int64_t>> dbscan<double>(const DensityInput<double>&);

}  // namespace vorq
