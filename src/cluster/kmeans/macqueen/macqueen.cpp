#include "cluster/kmeans/macqueen/macqueen.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cluster/kmeans/driver/stop_rules.hpp"
#include "cluster/kmeans/lloyd/initial.hpp"
#include "cluster/kmeans/macqueen/online.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

// Nearest centre by a strict scan from centre 0: ties keep the lower index, a
// NaN distance never replaces, and a NaN distance to centre 0 keeps centre 0.
// The rows are read through one pointer (distance_to's arithmetic without
// its check of each index), as the scan runs once per point and centre; k >= 1.
template <class T>
std::size_t nearest_centre(const Matrix<T>& centres, const T* x) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    const T* c = centres.values.data();
    std::size_t best = 0;
    T best_d = row_sq_distance(c, x, d);
    for (std::size_t j = 1; j < k; ++j) {
        const T dj = row_sq_distance(c + j * d, x, d);
        if (best_d > dj) {
            best = j;
            best_d = dj;
        }
    }
    return best;
}

// One sweep over the points; returns how many moved (64-bit, so a huge
// sweep can never wrap to "nothing moved").
template <class T, class S>
std::uint64_t sweep(const KMeansWorkerInput<T>& input, const online::Recentre<T>& recentre, Matrix<T>& centres,
                    Matrix<S>& sums, std::span<std::uint64_t> counts, std::span<std::uint64_t> labels) {
    const MatrixView<T>& data = input.data;
    online::PointRows<T> rows(data);
    std::uint64_t moved = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i % 1024 == 0) throw_if_interrupted();  // a serial pass over every point
        const T* x = rows(i);
        const std::size_t a = static_cast<std::size_t>(labels[i]);
        const std::size_t b = nearest_centre(centres, x);
        if (b == a) continue;
        VORQ_ASSERT(a < counts.size(), "index out of range for the counts");
        labels[i] = b;
        if (counts[a] <= 1) {
            // The last member left: the cluster restarts from the origin.
            counts[a] = 0;
            const std::span<T> c = matrix_row_mut(centres, a);
            const std::span<S> s = matrix_row_mut(sums, a);
            input.put_at_origin(c.data(), c.size());
            std::fill(s.begin(), s.end(), S(0));
        } else {
            counts[a] -= 1;
            online::subtract_row(sums, a, x);
            recentre(centres, sums, labels, a, counts[a]);
        }
        counts[b] += 1;
        online::add_row(sums, b, x);
        recentre(centres, sums, labels, b, counts[b]);
        moved += 1;
    }
    return moved;
}

}  // namespace

template <class T>
Result<KMeansResult<T>> macqueen_kmeans(KMeansWorkerInput<T>& input) {
    const MatrixView<T>& data = input.data;
    const StopRules<T> stop(input);
    KMeansState<T> s(data.n_rows, input.k, data.n_cols);
    s.cost = lloyd_initial_assignment(input.init, data, s);
    if (auto text = check_python_signals()) return error_text(std::move(*text));

    const online::Recentre<T> recentre(data, input.far_values);
    const Result<std::uint64_t> iter = online::sweep_until_settled(
        stop, Poll::none, s.centres, s.sums, std::span<const std::uint64_t>(s.counts), recentre,
        std::span<const std::uint64_t>(s.labels), [&] {
            return sweep(input, recentre, s.centres, s.sums, std::span<std::uint64_t>(s.counts),
                         std::span<std::uint64_t>(s.labels));
        });
    // Only the cost after the last sweep is returned, so it is formed once.
    if (iter.value() > 1)
        return online::online_result(data, std::move(s.centres), std::move(s.labels), iter.value());
    return kmeans_result(std::move(s.centres), std::move(s.labels), iter.value(), std::optional<T>(s.cost));
}

template Result<KMeansResult<float>> macqueen_kmeans<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> macqueen_kmeans<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
