#include "cluster/kmeans/kgeometric/kgeometric.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/kgeometric/chunk_steps.hpp"
#include "cluster/kmeans/kgeometric/rows.hpp"
#include "cluster/kmeans/kgeometric/weiszfeld.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

// Every point against every centre, centre 0 first and a strictly smaller
// distance winning: the labels of the result and the sum of the Euclidean
// distances to them.
template <class T>
T final_pass(const MatrixView<T>& data, const Matrix<T>& centres, std::vector<std::uint64_t>& labels) {
    const std::size_t k = centres.n_rows, d = data.n_cols;
    RowReader<T> rows(data);
    T cost = T(0);
    for (std::size_t i = 0; i < data.n_rows; ++i) {
        const T* x = rows(i);
        T best = row_sq_distance(x, centres.row(0).data(), d);
        std::size_t label = 0;
        for (std::size_t j = 1; j < k; ++j) {
            const T dj = row_sq_distance(x, centres.row(j).data(), d);
            if (best > dj) {
                best = dj;
                label = j;
            }
        }
        labels[i] = label;
        cost += std::sqrt(best);
    }
    return cost;
}

bool seeds_with_distances(InitKind kind) {
    return kind == InitKind::KMeansPlusPlus || kind == InitKind::KGeometricPlusPlus;
}

}  // namespace

template <class T>
Result<KMeansResult<T>> kgeometric(KMeansWorkerInput<T>& input, std::uint64_t steps) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows, d = data.n_cols, k = input.k;
    VORQ_ASSERT(k >= 1, "no centre to assign to");
    Matrix<T> centres(k, d);
    std::vector<std::uint64_t> labels(n, 0), counts(k, 0);
    init_centers(input.init, data, centres, k);
    std::optional<std::vector<T>> assigned_sq_dist;
    if (seeds_with_distances(input.init.kind)) assigned_sq_dist.emplace(n, T(0));

    {
        RowReader<T> rows(data);
        for (std::size_t i = 0; i < n; ++i) {
            const T* x = rows(i);
            T best = row_sq_distance(x, centres.row(0).data(), d);
            std::size_t label = 0;
            for (std::size_t j = 1; j < k; ++j) {
                const T dj = row_sq_distance(x, centres.row(j).data(), d);
                if (best > dj) {
                    best = dj;
                    label = j;
                }
            }
            counts[label] += 1;
            labels[i] = label;
            if (assigned_sq_dist) (*assigned_sq_dist)[i] = best;
        }
    }
    std::uint64_t n_iter = 1;

    if (input.max_iter >= 2) {
        for (;;) {
            const T old_norm = input.tol > T(0) ? frobenius_norm(centres) : T(0);
            Matrix<T> next = centres;
            KnownDistances<T> known;
            if (assigned_sq_dist) known = {std::span<const T>(*assigned_sq_dist), true};
            weiszfeld_centres(data, std::span<const std::uint64_t>(labels),
                              std::span<const std::uint64_t>(counts), next, steps, known);
            n_iter += 1;
            if (input.tol > T(0) && converged(center_shift(centres, next), old_norm, input.tol)) {
                centres = std::move(next);
                break;
            }
            centres = std::move(next);

            std::uint64_t changed = 0;
            if (n < kGeometricParallelFrom) {
                std::vector<T> fresh(n, T(0));
                const LabelChangeChunk record = kgeometric_reassign_chunk(
                    0, n, std::span<std::uint64_t>(labels), std::span<T>(fresh), data, centres);
                apply_label_changes(record, counts, changed);
                if (assigned_sq_dist) *assigned_sq_dist = std::move(fresh);
            } else {
                std::vector<T> fresh(n, T(0));
                const ChunkPlan plan = chunk_plan(n, pool_size());
                const std::vector<LabelChangeChunk> records = parallel_chunk_map_zip(
                    std::span<std::uint64_t>(labels), std::span<T>(fresh), 1,
                    [&](std::size_t c, std::span<std::uint64_t> l, std::span<T> s) {
                        return kgeometric_reassign_chunk(c, plan.chunk, l, s, data, centres);
                    });
                for (const LabelChangeChunk& r : records) apply_label_changes(r, counts, changed);
                assigned_sq_dist = std::move(fresh);
            }
            if (changed == 0 || n_iter == input.max_iter) break;
        }
    }

    KMeansResult<T> result;
    result.labels.assign(n, 0);
    result.value_a = final_pass(data, centres, result.labels);
    result.centers = std::move(centres);
    result.n_iter = n_iter;
    return result;
}

template <class T>
Result<KMeansResult<T>> kgeometric_sh(KMeansWorkerInput<T>& input, std::uint64_t steps) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows, d = data.n_cols, k = input.k;
    VORQ_ASSERT(k >= 1, "no centre to assign to");
    constexpr T inf = std::numeric_limits<T>::infinity();
    Matrix<T> centres(k, d);
    std::vector<std::uint64_t> labels(n, 0), counts(k, 0);
    std::vector<T> upper(n, inf), lower(n, inf);

    if (seeds_with_distances(input.init.kind)) {
        // The seeding measures every point against each new centre; keeping
        // the two smallest of those gives the first assignment for free.
        std::vector<T> pairs(checked_mul(n, std::size_t{2}), inf);
        std::vector<std::uint64_t> second(n, 0);
        init_centers_with_two_nearest(input.init, data, centres, k,
                                      TwoNearestState<T>{pairs, labels, second});
        for (std::size_t i = 0; i < n; ++i) {
            upper[i] = std::sqrt(pairs[2 * i]);
            lower[i] = std::sqrt(pairs[2 * i + 1]);
            counts[labels[i]] += 1;
        }
    } else {
        init_centers(input.init, data, centres, k);
        RowReader<T> rows(data);
        for (std::size_t i = 0; i < n; ++i) {
            const T* x = rows(i);
            // A point whose distances all overflow to +inf stays with centre 0.
            std::size_t best = 0;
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
            lower[i] = std::sqrt(second);
            upper[i] = std::sqrt(best_dist);
        }
    }
    std::uint64_t n_iter = 1;

    if (input.max_iter >= 2) {
        Matrix<T> next(k, d);
        for (;;) {
            const T frob = input.tol > T(0) ? frobenius_norm(centres) : T(0);
            ShiftSummary<T> shifts;
            T sum_sq_shift = T(0);
            next.values = centres.values;
            weiszfeld_centres(data, std::span<const std::uint64_t>(labels),
                              std::span<const std::uint64_t>(counts), next, steps,
                              KnownDistances<T>{std::span<const T>(upper), false});
            for (std::size_t c = 0; c < k; ++c) {
                if (counts[c] == 0) continue;
                const T shift = std::sqrt(row_sq_distance(next.row(c).data(), centres.row(c).data(), d));
                std::copy(next.row(c).begin(), next.row(c).end(), centres.row(c).begin());
                if (input.tol > T(0)) sum_sq_shift += shift * shift;
                if (shift > shifts.max_shift) {
                    shifts.second_max_shift = shifts.max_shift;
                    shifts.max_shift = shift;
                    shifts.max_shift_center = c;
                } else if (shift > shifts.second_max_shift) {
                    shifts.second_max_shift = shift;
                }
            }
            n_iter += 1;
            if (input.tol > T(0) && converged(std::sqrt(sum_sq_shift), frob, input.tol)) break;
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
                        const std::size_t first = c * plan.chunk;
                        return kgeometric_sh_assign_chunk(
                            c, plan.chunk, l, std::span<T>(upper).subspan(first, l.size()),
                            std::span<T>(lower).subspan(first, l.size()), shifts, data, centres);
                    });
                for (const LabelChangeChunk& r : records) apply_label_changes(r, counts, changed);
            }
            if (changed == 0 || n_iter == input.max_iter) break;
        }
    }

    KMeansResult<T> result;
    result.labels.assign(n, 0);
    result.value_a = final_pass(data, centres, result.labels);
    result.centers = std::move(centres);
    result.n_iter = n_iter;
    return result;
}

template Result<KMeansResult<float>> kgeometric<float>(KMeansWorkerInput<float>&, std::uint64_t);
template Result<KMeansResult<double>> kgeometric<double>(KMeansWorkerInput<double>&, std::uint64_t);
template Result<KMeansResult<float>> kgeometric_sh<float>(KMeansWorkerInput<float>&, std::uint64_t);
template Result<KMeansResult<double>> kgeometric_sh<double>(KMeansWorkerInput<double>&, std::uint64_t);

}  // namespace vorq
