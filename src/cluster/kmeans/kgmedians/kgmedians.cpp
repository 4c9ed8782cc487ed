#include "cluster/kmeans/kgmedians/kgmedians.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/kmeans/driver/stop_rules.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/kgeometric/rows.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/centre_distances.hpp"

namespace vorq {
namespace {

template <class T>
T power(T base, T exponent) {
    if constexpr (sizeof(T) == 4) {
        return ::powf(base, exponent);
    } else {
        return std::pow(base, exponent);
    }
}

// The Euclidean distance over sqrt(d); the empty sum is -0, so d = 0 gives
// NaN (0 / 0), which never wins a comparison.
template <class T>
T scaled_distance(const T* x, const T* c, std::size_t d, T scale) {
    const T sum = d == 0 ? T(-0.0) : row_sq_distance(c, x, d);
    return std::sqrt(sum) / scale;
}

// Centre 0 first, a strictly smaller distance wins. `dist` holds one value
// per centre of scratch: the sums of squares of a whole block of centres are
// measured at once, each with the one-pair arithmetic, and then scaled one
// by one, so every distance is the one scaled_distance gives.
template <class T>
std::size_t nearest(const T* x, const Matrix<T>& centres, T scale, T& distance, T* dist) {
    const std::size_t d = centres.n_cols, k = centres.n_rows;
    if (d == 0) {
        distance = scaled_distance(x, centres.row(0).data(), d, scale);
        return 0;  // every distance is NaN: centre 0 keeps the point
    }
    sq_distances_to_centres(x, centres.values.data(), k, d, dist);
    distance = std::sqrt(dist[0]) / scale;
    std::size_t best = 0;
    for (std::size_t j = 1; j < k; ++j) {
        const T dj = std::sqrt(dist[j]) / scale;
        if (dj < distance) {
            distance = dj;
            best = j;
        }
    }
    return best;
}

}  // namespace

template <class T>
Result<KMeansResult<T>> kgmedians(KMeansWorkerInput<T>& input, T gamma, T alpha) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows, d = data.n_cols, k = input.k;
    VORQ_ASSERT(k >= 1, "no centre to assign to");
    constexpr T inf = std::numeric_limits<T>::infinity();
    const T scale = std::sqrt(static_cast<T>(d));
    const StopRules<T> stop(input);

    Matrix<T> centres(k, d);
    init_centers(input.init, data, centres, k);
    std::vector<T> steps_taken(k, T(1));  // m_j, never reset
    T previous_cost = inf;
    const std::uint64_t limit = std::max<std::uint64_t>(input.max_iter, 1);
    std::uint64_t t = 0;
    std::vector<std::uint64_t> labels;
    T cost = T(0);
    RowReader<T> rows(data);
    Matrix<T> working, averaged;
    std::vector<T> dist(k), deltas(n);

    for (;;) {
        if (auto text = check_python_signals()) return error_text(std::move(*text));
        working = centres;
        averaged = centres;
        labels = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted);
        std::vector<T> sums(k, T(0));

        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // a serial sweep over every point
            const T* x = rows(i);
            T delta;
            const std::size_t j = nearest(x, working, scale, delta, dist.data());
            T* w = working.row(j).data();
            if (delta > T(0)) {
                const T s = std::sqrt(delta) * power(steps_taken[j], alpha);
                if (s > T(0)) {
                    const T step = gamma / s;
                    for (std::size_t l = 0; l < d; ++l) w[l] = ((x[l] - w[l]) * step) + w[l];
                }
            }
            steps_taken[j] = steps_taken[j] + T(1);
            const T r = T(1) / steps_taken[j];
            T* a = averaged.row(j).data();
            for (std::size_t l = 0; l < d; ++l) a[l] = ((w[l] - a[l]) * r) + a[l];
        }

        // The labels against the averaged centres: every point on its own,
        // so blocks of points run on the pool; the per-cluster sums are then
        // formed in point order, as one sweep would.
        constexpr std::size_t kBlock = 1024;
        parallel_for(
            (n + kBlock - 1) / kBlock,
            [&](std::size_t block) {
                stop_if_cancelled(0);
                RowReader<T> block_rows(data);
                std::vector<T> block_dist(k);
                const std::size_t end = std::min(n, (block + 1) * kBlock);
                for (std::size_t i = block * kBlock; i < end; ++i)
                    labels[i] = nearest(block_rows(i), averaged, scale, deltas[i], block_dist.data());
            },
            1);
        for (std::size_t i = 0; i < n; ++i) sums[labels[i]] += deltas[i];
        cost = T(-0.0);
        for (std::size_t j = 0; j < k; ++j) cost = cost + sums[j];

        const T cost_change = std::isinf(previous_cost) || std::isnan(previous_cost)
                                  ? inf
                                  : std::fabs(previous_cost - cost) / std::max(previous_cost, T(1));
        // Either the relative shift or the relative change of the cost stops it.
        const bool shifted_little = stop.replace_centres(centres, std::move(averaged), stop.spread_before(centres));
        t += 1;
        if (stop.tests_shift() && (shifted_little || stop.tol >= cost_change)) break;
        previous_cost = cost;
        if (t == limit) break;
    }

    return kmeans_result(std::move(centres), std::move(labels), t, std::optional<T>(cost));
}

template Result<KMeansResult<float>> kgmedians<float>(KMeansWorkerInput<float>&, float, float);
template Result<KMeansResult<double>> kgmedians<double>(KMeansWorkerInput<double>&, double, double);

}  // namespace vorq
