/*
 * Clusters points around geometric medians, alternating between moving the centres with
 * weiszfeld_centres and reassigning the points, and ends with a full pass that sets the returned
 * labels and cost. One form compares centres for every point and hands the squared distances it
 * found to the next update; the other keeps a distance and a lower bound per point so that many
 * comparisons can be skipped. Labels, counts and distances must describe the same centres when an
 * update starts, so each reassignment brings them all up to date together. StopRules decides when
 * either loop ends.
 */
#include "cluster/kmeans/kgeometric/kgeometric.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "cluster/kmeans/driver/stop_rules.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/kgeometric/chunk_steps.hpp"
#include "cluster/kmeans/kgeometric/rows.hpp"
#include "cluster/kmeans/kgeometric/weiszfeld.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

// Centre 0 first, a strictly smaller squared distance winning; `best`
// receives the squared distance to the centre returned.
template <class T>
std::size_t nearest_centre(const T* x, const Matrix<T>& centres, T& best) {
    const std::size_t d = centres.n_cols;
    best = row_sq_distance(x, centres.row(0).data(), d);
    std::size_t label = 0;
    for (std::size_t j = 1; j < centres.n_rows; ++j) {
        const T dj = row_sq_distance(x, centres.row(j).data(), d);
        // A tie keeps the lower index: squared distances 4, 1, 1 give label 1. A NaN distance
        // loses this comparison, and a NaN at centre 0 stays in `best`, so such a point keeps
        // label 0.
        if (best > dj) {
            best = dj;
            label = j;
        }
    }
    return label;
}

// Every point's nearest centre and its squared distance, found on the pool
// in blocks of points (each point alone decides its own answer).
template <class T>
void nearest_centres(const MatrixView<T>& data, const Matrix<T>& centres,
                     std::span<std::uint64_t> labels, std::span<T> best) {
    // The blocks share these rows across threads; a RowReader could not be shared, because its
    // single scratch row is overwritten by the next read.
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    const std::size_t n = data.n_rows;
    constexpr std::size_t kBlock = 1024;
    // The block count rounds up: 2500 points make 3 blocks, the last covering points 2048 to 2499,
    // and no points make none.
    parallel_for(
        (n + kBlock - 1) / kBlock,
        [&](std::size_t block) {
            stop_if_cancelled(0);
            const std::size_t end = std::min(n, (block + 1) * kBlock);
            for (std::size_t i = block * kBlock; i < end; ++i)
                labels[i] = nearest_centre(rows.row(i).data(), centres, best[i]);
        },
        1);
}

// Every point against every centre: the labels of the result and the sum of
// the Euclidean distances to them, added in point order.
template <class T>
T final_pass(const MatrixView<T>& data, const Matrix<T>& centres, std::vector<std::uint64_t>& labels) {
    std::vector<T> best = zeroed_vector_polled<T>(data.n_rows, &throw_if_interrupted);
    nearest_centres(data, centres, std::span<std::uint64_t>(labels), std::span<T>(best));
    T cost = T(0);
    for_polled_points(data.n_rows, [&](std::size_t begin, std::size_t end) {
        // The passes work on squared distances, so the root is taken here, once per point.
        for (std::size_t i = begin; i < end; ++i) cost += std::sqrt(best[i]);
    });
    return cost;
}

// The result of both forms: the final centres with the labels and cost of a
// last full pass against them.
template <class T>
KMeansResult<T> final_result(const MatrixView<T>& data, Matrix<T> centres, std::uint64_t n_iter) {
    std::vector<std::uint64_t> labels = zeroed_vector_polled<std::uint64_t>(data.n_rows, &throw_if_interrupted);
    // The centres may have moved since the labels were last assigned, because a loop can stop
    // right after an update. Labels and cost are therefore both measured against the centres being
    // returned.
    const T cost = final_pass(data, centres, labels);
    return kmeans_result(std::move(centres), std::move(labels), n_iter, std::optional<T>(cost));
}

// Picks the seedings after which the first centre update can start from distances already
// measured: kgeometric then keeps those of its first assignment, and kgeometric_sh collects the
// two nearest during the seeding itself.
bool seeds_with_distances(InitKind kind) {
    return kind == InitKind::KMeansPlusPlus || kind == InitKind::KGeometricPlusPlus;
}

}  // namespace

template <class T>
Result<KMeansResult<T>> kgeometric(KMeansWorkerInput<T>& input, std::uint64_t steps) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows, d = data.n_cols, k = input.k;
    // nearest_centre reads row 0 without a check, so at least one centre must exist.
    VORQ_ASSERT(k >= 1, "no centre to assign to");
    Matrix<T> centres(k, d);
    std::vector<std::uint64_t> labels = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted), counts(k, 0);
    init_centers(input.init, data, centres, k);
    // When engaged, holds each point's squared distance to its own centre for the centres as they
    // stand; when disengaged, the update measures its first step itself.
    std::optional<std::vector<T>> assigned_sq_dist;
    // Empty until the first assignment's distances are moved in.
    if (seeds_with_distances(input.init.kind)) assigned_sq_dist.emplace();

    {
        std::vector<T> best = zeroed_vector_polled<T>(n, &throw_if_interrupted);
        nearest_centres(data, centres, std::span<std::uint64_t>(labels), std::span<T>(best));
        for_polled_points(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) counts[labels[i]] += 1;
        });
        if (assigned_sq_dist) *assigned_sq_dist = std::move(best);
    }
    const StopRules<T> stop(input);
    // The first assignment counts as iteration 1 and every centre update adds one, so a run
    // without updates reports 1.
    std::uint64_t n_iter = 1;

    if (stop.iterates()) {
        for (;;) {
            if (auto text = check_python_signals()) return error_text(std::move(*text));
            const T old_spread = stop.spread_before(centres);
            // The update starts from the rows it is given and leaves those of empty clusters
            // alone, so it needs a full copy. The old centres must survive until replace_centres
            // compares the two.
            Matrix<T> next = centres;
            KnownDistances<T> known;
            if (assigned_sq_dist) known = {std::span<const T>(*assigned_sq_dist), true};
            weiszfeld_centres(data, std::span<const std::uint64_t>(labels),
                              std::span<const std::uint64_t>(counts), next, steps, known);
            n_iter += 1;
            // Leaving here skips the reassignment; the outdated labels do no harm because
            // final_result computes new ones.
            if (stop.replace_centres(centres, std::move(next), old_spread)) break;

            std::uint64_t changed = 0;
            if (n < kGeometricParallelFrom) {
                std::vector<T> fresh = zeroed_vector_polled<T>(n, &throw_if_interrupted);
                // A single chunk with index 0 and length n covers points 0 to n - 1.
                const LabelChangeChunk record = kgeometric_reassign_chunk(
                    0, n, std::span<std::uint64_t>(labels), std::span<T>(fresh), data, centres);
                apply_label_changes(record, counts, changed);
                if (assigned_sq_dist) *assigned_sq_dist = std::move(fresh);
            } else {
                std::vector<T> fresh = zeroed_vector_polled<T>(n, &throw_if_interrupted);
                // Chunk c reads its data rows from c * plan.chunk onwards, so this plan must match
                // the way the map cuts the labels.
                const ChunkPlan plan = chunk_plan(n, pool_size());
                const std::vector<LabelChangeChunk> records = parallel_chunk_map_zip(
                    std::span<std::uint64_t>(labels), std::span<T>(fresh), 1,
                    [&](std::size_t c, std::span<std::uint64_t> l, std::span<T> s) {
                        return kgeometric_reassign_chunk(c, plan.chunk, l, s, data, centres);
                    });
                // The chunks leave `counts` alone and it is adjusted here afterwards. A point
                // moving from cluster 0 to 1 turns sizes 5 and 2 into 4 and 3.
                for (const LabelChangeChunk& r : records) apply_label_changes(r, counts, changed);
                // Unlike the small case this always engages the optional, so later updates reuse
                // the distances whatever the seeding was.
                assigned_sq_dist = std::move(fresh);
            }
            if (stop.settled(changed, n_iter)) break;
        }
    }

    return final_result(data, std::move(centres), n_iter);
}

template <class T>
Result<KMeansResult<T>> kgeometric_sh(KMeansWorkerInput<T>& input, std::uint64_t steps) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows, d = data.n_cols, k = input.k;
    VORQ_ASSERT(k >= 1, "no centre to assign to");
    constexpr T inf = std::numeric_limits<T>::infinity();
    Matrix<T> centres(k, d);
    std::vector<std::uint64_t> labels = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted), counts(k, 0);
    std::vector<T> upper = filled_vector_polled<T>(n, inf, &throw_if_interrupted);
    std::vector<T> lower = filled_vector_polled<T>(n, inf, &throw_if_interrupted);

    if (seeds_with_distances(input.init.kind)) {
        // The seeding measures every point against each new centre; keeping
        // the two smallest of those gives the first assignment for free.
        std::vector<T> pairs = filled_vector_polled<T>(checked_mul(n, std::size_t{2}), inf, &throw_if_interrupted);
        std::vector<std::uint64_t> second = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted);
        init_centers_with_two_nearest(input.init, data, centres, k,
                                      TwoNearestState<T>{pairs, labels, second});
        for_polled_points(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                // Each point owns two neighbouring entries, nearest first. With a single centre
                // the second stays infinite, and so does the lower bound.
                upper[i] = std::sqrt(pairs[2 * i]);
                lower[i] = std::sqrt(pairs[2 * i + 1]);
                counts[labels[i]] += 1;
            }
        });
    } else {
        init_centers(input.init, data, centres, k);
        RowReader<T> rows(data);
        // A pass of k distances a point: polled by blocks of points and by
        // the centres' number, so a large k shortens the block.
        const std::size_t block = std::max<std::size_t>(1, kPointsPerPoll / (k * (d + 1)));
        // The d + 1 keeps the divisor above zero for points without columns, and the maximum keeps
        // at least one point in a block.
        for_polled_blocks(n, block, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const T* x = rows(i);
            // A point whose distances all overflow to +inf stays with centre 0.
            std::size_t best = 0;
            // Squared distances 25, 4, 9 leave best_dist 4 at centre 1 and second 9, hence upper 2
            // and lower 3. A later centre that ties with the best lands in `second`, making both
            // bounds equal.
            T best_dist = inf, second = inf;
            for (std::size_t j = 0; j < k; ++j) {
                const T s = row_sq_distance(x, centres.row(j).data(), d);
                if (s < best_dist) {
                    second = best_dist;
                    best_dist = s;
                    best = j;
                } else if (s < second) {
                    second = s;
                }
            }
            counts[best] += 1;
            labels[i] = best;
            // Bounds are kept as plain distances because centre movements are subtracted from
            // them, which the triangle inequality allows only without squares.
            lower[i] = std::sqrt(second);
            upper[i] = std::sqrt(best_dist);
        }
        });
    }
    const StopRules<T> stop(input);
    std::uint64_t n_iter = 1;

    if (stop.iterates()) {
        Matrix<T> next(k, d);
        for (;;) {
            if (auto text = check_python_signals()) return error_text(std::move(*text));
            const T spread = stop.spread_before(centres);
            // Starts from zero each round, since the bounds must be lowered by the movement of
            // this update alone.
            ShiftSummary<T> shifts;
            T sum_sq_shift = T(0);
            next.values = centres.values;
            // `upper` can serve as the known distances because every reassignment measures it
            // exactly; false marks the values as not squared.
            weiszfeld_centres(data, std::span<const std::uint64_t>(labels),
                              std::span<const std::uint64_t>(counts), next, steps,
                              KnownDistances<T>{std::span<const T>(upper), false});
            for (std::size_t c = 0; c < k; ++c) {
                if (counts[c] == 0) continue;
                // The movement must be measured before the next line overwrites the old centre.
                const T shift = std::sqrt(row_sq_distance(next.row(c).data(), centres.row(c).data(), d));
                std::copy(next.row(c).begin(), next.row(c).end(), centres.row(c).begin());
                if (stop.tests_shift()) sum_sq_shift += shift * shift;
                // Two maxima are kept because a point held by the fastest centre needs only the
                // largest movement among the others. Movements 3, 5, 4 give maximum 5 at centre 1
                // and second 4; two equal maxima fill both fields.
                if (shift > shifts.max_shift) {
                    shifts.second_max_shift = shifts.max_shift;
                    shifts.max_shift = shift;
                    shifts.max_shift_center = c;
                } else if (shift > shifts.second_max_shift) {
                    shifts.second_max_shift = shift;
                }
            }
            n_iter += 1;
            // The root of the summed squares is the length of the whole movement: shifts 3 and 4
            // give 5.
            if (stop.shift_converged(std::sqrt(sum_sq_shift), spread)) break;
            if (n == 0) break;

            std::uint64_t changed = 0;
            if (n < kGeometricParallelFrom) {
                const LabelChangeChunk record = kgeometric_sh_assign_chunk(
                    0, n, std::span<std::uint64_t>(labels), std::span<T>(upper), std::span<T>(lower),
                    shifts, data, centres);
                apply_label_changes(record, counts, changed);
            } else {
                // Both bounds are cut at the points where the labels are.
                const ChunkPlan plan = chunk_plan(n, pool_size());
                const std::vector<LabelChangeChunk> records = parallel_chunk_map(
                    std::span<std::uint64_t>(labels),
                    [&](std::size_t c, std::span<std::uint64_t> l) {
                        // The map cuts only the labels, so the bounds are sliced by hand. The
                        // length comes from `l` because the last chunk may be shorter: 2500 points
                        // in chunks of 1000 give chunk 2 an offset of 2000 and 500 entries.
                        const std::size_t first = c * plan.chunk;
                        return kgeometric_sh_assign_chunk(
                            c, plan.chunk, l, std::span<T>(upper).subspan(first, l.size()),
                            std::span<T>(lower).subspan(first, l.size()), shifts, data, centres);
                    });
                for (const LabelChangeChunk& r : records) apply_label_changes(r, counts, changed);
            }
            if (stop.settled(changed, n_iter)) break;
        }
    }

    return final_result(data, std::move(centres), n_iter);
}

// The header only declares the templates, so other sources can link just these element types.
template Result<KMeansResult<float>> kgeometric<float>(KMeansWorkerInput<float>&, std::uint64_t);
template Result<KMeansResult<double>> kgeometric<double>(KMeansWorkerInput<double>&, std::uint64_t);
template Result<KMeansResult<float>> kgeometric_sh<float>(KMeansWorkerInput<float>&, std::uint64_t);
template Result<KMeansResult<double>> kgeometric_sh<double>(KMeansWorkerInput<double>&, std::uint64_t);

}  // namespace vorq
