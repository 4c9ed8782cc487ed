#include "cluster/kmeans/lloyd/lloyd.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "cluster/kmeans/lloyd/initial.hpp"
#include "cluster/kmeans/lloyd/nearest.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

// Moves every point of the chunk to its nearest centre; records the moves.
// Points are measured two at a time; the moves are recorded in point order.
template <class T>
ChunkDelta<T> reassign_chunk(const MatrixView<T>& data, const Matrix<T>& centres,
                             const NearestCentre<T>& nearest,
                             std::size_t first, std::span<std::uint64_t> labels) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    ChunkDelta<T> delta{std::vector<T>(checked_mul(k, d), T(0)), 0, T(0),
                        std::vector<std::uint64_t>(k, 0)};
    std::vector<T> scratch(checked_mul(d, 2));
    const bool in_place = data.is_row_contiguous();
    auto point = [&](std::size_t p, std::size_t slot) -> const T* {
        const std::size_t i = first + p;
        if (in_place) return data.ptr + static_cast<std::ptrdiff_t>(i) * data.row_stride;
        const std::span<T> row(scratch.data() + slot * d, d);
        detail::copy_view_row(data, i, row);
        return row.data();
    };
    auto record = [&](std::size_t p, const T* x, const Nearest<T>& best) {
        const std::size_t old = static_cast<std::size_t>(labels[p]);
        if (best.index != old) {
            labels[p] = best.index;
            delta.counts_delta[old] -= 1;
            delta.counts_delta[best.index] += 1;
            T* from = delta.sums_delta.data() + old * d;
            T* to = delta.sums_delta.data() + best.index * d;
            for (std::size_t t = 0; t < d; ++t) from[t] = from[t] - x[t];
            for (std::size_t t = 0; t < d; ++t) to[t] = to[t] + x[t];
            delta.changed += 1;
        }
        delta.cost = delta.cost + best.distance;
    };
    const std::size_t m = labels.size();
    std::size_t p = 0;
    for (; p + 2 <= m; p += 2) {
        const T* x0 = point(p, 0);
        const T* x1 = point(p + 1, 1);
        Nearest<T> best[2];
        nearest(x0, x1, best);
        record(p, x0, best[0]);
        record(p + 1, x1, best[1]);
    }
    if (p < m) {
        const T* x = point(p, 0);
        record(p, x, nearest(x));
    }
    return delta;
}

}  // namespace

template <class T>
Result<KMeansResult<T>> lloyd_kmeans(KMeansWorkerInput<T>& input) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows, d = data.n_cols, k = input.k;
    const T tol = input.tol;
    const bool test_shift = tol > T(0);

    Matrix<T> centres(k, d);
    std::vector<std::uint64_t> labels(n, 0);
    std::vector<std::uint64_t> counts(k, 0);
    Matrix<T> sums(k, d);
    std::vector<T> row(d, T(0));

    T cost = lloyd_initial_assignment(input.init, data, centres, std::span<std::uint64_t>(labels),
                                      std::span<std::uint64_t>(counts), sums);
    if (auto text = check_python_signals()) return error_text(std::move(*text));

    std::uint64_t iter = 1;
    const std::uint64_t* base = labels.data();
    while (input.max_iter >= 2) {
        const T norm = test_shift ? frobenius_norm(centres) : T(0);
        T shift_sq = T(0);
        for (std::size_t j = 0; j < k; ++j) {
            if (counts[j] == 0) continue;  // an empty cluster keeps its centre
            const T inv = T(1) / static_cast<T>(counts[j]);
            const std::span<const T> s = matrix_row(sums, j);
            for (std::size_t t = 0; t < d; ++t) row[t] = s[t] * inv;
            const std::span<T> c = matrix_row_mut(centres, j);
            if (test_shift) shift_sq = shift_sq + row_sq_distance(c.data(), row.data(), d);
            std::copy(row.begin(), row.end(), c.begin());
        }
        iter += 1;
        if (converged(std::sqrt(shift_sq), norm, tol)) break;

        const NearestCentre<T> nearest(centres);
        auto records = parallel_chunk_map(
            std::span<std::uint64_t>(labels), [&](std::size_t, std::span<std::uint64_t> chunk) {
                return reassign_chunk(data, centres, nearest, static_cast<std::size_t>(chunk.data() - base), chunk);
            });
        if (auto text = check_python_signals()) return error_text(std::move(*text));

        cost = T(0);
        std::uint64_t changed = 0;
        for (ChunkDelta<T>& r : records) {
            cost = cost + r.cost;
            changed += r.changed;
            for (std::size_t e = 0; e < sums.values.size(); ++e)
                sums.values[e] = sums.values[e] + r.sums_delta[e];
            for (std::size_t j = 0; j < k; ++j) counts[j] += r.counts_delta[j];
            r = ChunkDelta<T>{};
        }
        if (changed == 0 || iter == input.max_iter) break;
    }

    KMeansResult<T> result;
    result.centers = std::move(centres);
    result.labels = std::move(labels);
    result.n_iter = iter;
    result.value_a = cost;
    return result;
}

template Result<KMeansResult<float>> lloyd_kmeans<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> lloyd_kmeans<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
