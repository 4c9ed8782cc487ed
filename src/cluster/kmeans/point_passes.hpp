// The passes of the bodies whose points are measured independently and
// whose totals are added in point order afterwards (fuzzy c-means,
// k-harmonic means, trimmed k-means): the split of the work over the pool
// never changes a bit, so a small pass runs on the calling thread rather
// than waking the pool. And the centre sums of the soft-assignment bodies,
// where every point pulls every centre with its own weight.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/kmeans/util.hpp"
#include "core/blocks.hpp"
#include "core/data.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {

// Below this many coordinate operations a pass runs on the calling thread.
inline constexpr std::size_t kSmallPass = std::size_t{1} << 16;

// Points a sequential pass over all of them (a sum in point order, a fill,
// a count) visits between two polls: a few milliseconds of work, so a pass
// over hundreds of millions of points stops as promptly as the parallel ones.
inline constexpr std::size_t kPointsPerPoll = std::size_t{1} << 20;

// f(begin, end) over [0, n) in blocks of kPointsPerPoll, polling (and
// throwing Interrupted once the call is stopped) before each; a single
// block, over within milliseconds, polls not at all.
template <class F>
void for_polled_points(std::size_t n, F&& f) {
    for_polled_blocks(n, kPointsPerPoll, n > kPointsPerPoll ? &throw_if_interrupted : nullptr, f);
}

// worker(first point, labels of the chunk) -> std::uint64_t for the chunks
// of parallel_chunk_map, or once over all points when n * work_per_point is
// small; returns the sum of what the calls returned.
template <class W>
std::uint64_t for_point_chunks(std::span<std::uint64_t> labels, std::size_t work_per_point, W&& worker) {
    if (labels.size() * work_per_point < kSmallPass) return worker(std::size_t{0}, labels);
    auto records = parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> chunk) -> std::uint64_t {
        return worker(static_cast<std::size_t>(chunk.data() - labels.data()), chunk);
    });
    std::uint64_t total = 0;
    for (const std::uint64_t r : records) total += r;
    return total;
}

// Rows of the points read together: each group of centres walks the data in
// blocks of this many rows, so a block is read from memory once per group.
inline constexpr std::size_t kWeightedSumRows = 256;

// For every centre j of `sums` (k x d, overwritten): row j = the sum over the
// points i in ascending order for which weight(i, j, w) returns true of
// w * x_i (scaled_add: fused for d >= 4), and totals[j] = the sum of those w
// from +0 in the same order, both in S = row_sum_t<T> (mean_from_sum forms
// the weighted means). `rows` is row-major. The centres are split into
// one group per pool thread; each group reads the points block by block.
template <class T, class S, class Weight>
void weighted_centre_sums(const MatrixView<T>& rows, Weight&& weight, Matrix<S>& sums, std::vector<S>& totals) {
    const std::size_t n = rows.n_rows, k = sums.n_rows, d = sums.n_cols;
    std::fill(sums.values.begin(), sums.values.end(), S(0));
    totals.assign(k, S(0));
    const std::size_t groups = n * k * std::max<std::size_t>(d, 1) < kSmallPass
                                   ? 1
                                   : std::max<std::size_t>(1, std::min(k, pool_size()));
    const std::size_t per_group = (k + groups - 1) / std::max<std::size_t>(groups, 1);
    parallel_for(
        groups,
        [&](std::size_t g) {
            const std::size_t first = g * per_group, last = std::min(k, first + per_group);
            for (std::size_t b = 0; b < n; b += kWeightedSumRows) {
                throw_if_interrupted();
                const std::size_t end = std::min(n, b + kWeightedSumRows);
                for (std::size_t j = first; j < last; ++j) {
                    S* acc = sums.values.data() + j * d;
                    S total = totals[j];
                    for (std::size_t i = b; i < end; ++i) {
                        T w;
                        if (!weight(i, j, w)) continue;
                        scaled_add(acc, w, rows.ptr + static_cast<std::ptrdiff_t>(i) * rows.row_stride, d);
                        total = total + static_cast<S>(w);
                    }
                    totals[j] = total;
                }
            }
        },
        1);
}

}  // namespace vorq
