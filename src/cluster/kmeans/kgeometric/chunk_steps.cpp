/*
 * Assigns a chunk of points to their nearest centres, either by a full scan or by one that
 * distance bounds can skip. Each step writes only the label, distance or bound slices it is given
 * and logs its moves in a record of its own, leaving the cluster counts alone. apply_label_changes
 * then adds a record to the counts, which therefore lag behind the labels until every record is
 * applied.
 */
#include "cluster/kmeans/kgeometric/chunk_steps.hpp"

#include <cmath>
#include <limits>

#include "cluster/kmeans/kgeometric/rows.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"

namespace vorq {

void apply_label_changes(const LabelChangeChunk& record, std::span<std::uint64_t> counts,
                         std::uint64_t& changed) {
    VORQ_ASSERT(record.count_deltas.size() == counts.size(), "one count delta per centre expected");
    // A negative delta wraps modulo 2^64 in the cast and the sum wraps back: 5 with a delta of -2
    // gives 3.
    for (std::size_t j = 0; j < counts.size(); ++j)
        counts[j] += static_cast<std::uint64_t>(record.count_deltas[j]);
    changed += record.changed;
}

template <class T>
LabelChangeChunk kgeometric_reassign_chunk(std::size_t c, std::size_t chunk,
                                           std::span<std::uint64_t> labels, std::span<T> sq_dist,
                                           const MatrixView<T>& data, const Matrix<T>& centres) {
    const std::size_t k = centres.n_rows, d = data.n_cols;
    VORQ_ASSERT(labels.size() == sq_dist.size(), "chunk slices differ in length");
    VORQ_ASSERT(centres.n_cols == d, "centre and data rows differ in width");
    LabelChangeChunk record(k);
    RowReader<T> rows(data);
    // The nominal chunk length sets the offset, not labels.size(), so a shorter last chunk still
    // finds its rows: with chunk = 1000, point 5 of chunk 2 is row 2005.
    const std::size_t first = c * chunk;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        stop_if_cancelled(i);  // a chunk is a thread's whole share of the points
        const T* x = rows(first + i);
        const std::size_t old = labels[i];
        VORQ_ASSERT(old < k, "label out of range");
        // Starting from the point's own centre, with a strict test below, keeps the label on a
        // tie; among other centres that tie, the lowest index wins.
        T best = row_sq_distance(x, centres.row(old).data(), d);
        std::size_t to = old;
        for (std::size_t j = 0; j < k; ++j) {
            if (j == old) continue;
            const T dj = row_sq_distance(x, centres.row(j).data(), d);
            if (best > dj) {
                best = dj;
                to = j;
            }
        }
        sq_dist[i] = best;
        if (to != old) {
            labels[i] = to;
            record.record_move(old, to);
        }
    }
    return record;
}

template <class T>
LabelChangeChunk kgeometric_sh_assign_chunk(std::size_t c, std::size_t chunk,
                                            std::span<std::uint64_t> labels, std::span<T> upper,
                                            std::span<T> lower, const ShiftSummary<T>& shifts,
                                            const MatrixView<T>& data, const Matrix<T>& centres) {
    const std::size_t k = centres.n_rows, d = data.n_cols;
    VORQ_ASSERT(labels.size() == upper.size() && labels.size() == lower.size(),
                "chunk slices differ in length");
    VORQ_ASSERT(centres.n_cols == d, "centre and data rows differ in width");
    LabelChangeChunk record(k);
    RowReader<T> rows(data);
    const std::size_t first = c * chunk;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        stop_if_cancelled(i);
        const std::size_t a = labels[i];
        VORQ_ASSERT(a < k, "label out of range");
        // The lower bound covers every centre but a, so it drops by the largest shift among those
        // others: the second largest when a itself moved furthest.
        const T s = a == shifts.max_shift_center ? shifts.second_max_shift : shifts.max_shift;
        const T t = lower[i] - s;
        const T* x = rows(first + i);
        // The bounds rest on the triangle inequality, which holds for distances but not for their
        // squares, hence the root.
        const T u = std::sqrt(row_sq_distance(x, centres.row(a).data(), d));
        upper[i] = u;
        // No other centre can be nearer than t, so the label stands without a scan. The lowered
        // bound must still be stored, or the next round would forget this shift.
        if (t >= u) {
            lower[i] = t;
            continue;
        }
        std::size_t best = a;
        T best_dist = u;
        // Stays infinite when k = 1, so later calls skip the scan.
        T second = std::numeric_limits<T>::infinity();
        for (std::size_t j = 0; j < k; ++j) {
            if (j == a) continue;
            const T dj = std::sqrt(row_sq_distance(x, centres.row(j).data(), d));
            // The displaced best becomes the runner-up: with u = 5 and others at 3 and 4, second
            // goes to 5, then 4.
            if (dj < best_dist) {
                second = best_dist;
                best_dist = dj;
                best = j;
            } else if (dj < second) {
                second = dj;
            }
        }
        lower[i] = second;
        upper[i] = best_dist;
        if (best != a) {
            labels[i] = best;
            record.record_move(a, best);
        }
    }
    return record;
}

#define VORQ_INSTANTIATE(T)                                                                             \
    template LabelChangeChunk kgeometric_reassign_chunk<T>(std::size_t, std::size_t,                   \
                                                           std::span<std::uint64_t>, std::span<T>,     \
                                                           const MatrixView<T>&, const Matrix<T>&);    \
    template LabelChangeChunk kgeometric_sh_assign_chunk<T>(                                            \
        std::size_t, std::size_t, std::span<std::uint64_t>, std::span<T>, std::span<T>,                 \
        const ShiftSummary<T>&, const MatrixView<T>&, const Matrix<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
