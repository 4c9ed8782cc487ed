#include "cluster/kmeans/kgeometric/weiszfeld.hpp"

#include <algorithm>
#include <vector>

#include "cluster/kmeans/kgeometric/lanes.hpp"
#include "cluster/kmeans/kgeometric/rows.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/chunks.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

template <class T>
void weiszfeld_centres(const MatrixView<T>& data, std::span<const std::uint64_t> labels,
                       std::span<const std::uint64_t> counts, Matrix<T>& estimates, std::uint64_t steps,
                       KnownDistances<T> first_step) {
    const std::size_t n = data.n_rows, d = data.n_cols, k = estimates.n_rows;
    VORQ_ASSERT(labels.size() == n && counts.size() == k && estimates.n_cols == d,
                "weiszfeld_centres: inconsistent shapes");
    VORQ_ASSERT(first_step.values.empty() || first_step.values.size() == n,
                "weiszfeld_centres: one known distance per point expected");
    if (steps == 0 || n == 0) return;
    const T eps = weiszfeld_eps<T>();
    constexpr T inf = std::numeric_limits<T>::infinity();
    RowReader<T> rows(data);
    // Per cluster: the weighted sum of its points, the weighted sum of their
    // offsets from the estimate, the total weight, the points that lie on
    // the estimate, the sum and number of its finite member distances (the
    // coincidence threshold comes from their mean) and its smallest positive
    // member distance. Per point: its distance to its cluster's estimate.
    // The weighted sums of the points and the total weights, whose quotient
    // is the step's estimate, are kept in row_sum_t<T> (see mean_from_sum).
    using S = row_sum_t<T>;
    std::vector<S> num(checked_mul(k, d)), den(k);
    std::vector<T> offsets(checked_mul(k, d)), mean(d), zeros(d, T(0));
    std::vector<T> spread(k), closest(k), threshold(k);
    // Left unset: the first pass of every step writes each point's entry
    // before anything reads it, and polls as it goes.
    UninitVector<T> dist(n);
    std::vector<std::uint64_t> eta(k), finite(k);
    std::vector<char> again(k);
    // A member off the estimate adds its pull to its cluster's sums.
    const auto pull = [&](const T* x, T distance, std::size_t j) {
        const T* y = estimates.row(j).data();
        const T w = T(1) / distance;
        scaled_add(num.data() + j * d, w, x, d);
        T* r = offsets.data() + j * d;
        for (std::size_t l = 0; l < d; ++l) r[l] = r[l] + (x[l] - y[l]) * w;
        den[j] += static_cast<S>(w);
    };
    for (std::uint64_t s = 0; s < steps; ++s) {
        std::fill(num.begin(), num.end(), S(0));
        std::fill(offsets.begin(), offsets.end(), T(0));
        std::fill(den.begin(), den.end(), S(0));
        std::fill(spread.begin(), spread.end(), T(0));
        std::fill(closest.begin(), closest.end(), inf);
        std::fill(eta.begin(), eta.end(), std::uint64_t{0});
        std::fill(finite.begin(), finite.end(), std::uint64_t{0});
        const bool known = s == 0 && !first_step.values.empty();
        // The threshold needs every member's distance, so this pass takes
        // each member at distance 0 as on the estimate (it is, under any
        // threshold) and every other one as off it; a cluster with a member
        // within its threshold is summed again below. On data in general
        // position none is, and a step reads the points once.
        for (std::size_t i = 0; i < n; ++i) {
            // Every step (a huge step count on few points) and every 1024
            // points (a long step) reads the call's stop request.
            stop_if_cancelled(i);
            const std::size_t j = labels[i];
            VORQ_ASSERT(j < k, "label out of range");
            const T* x = rows(i);
            const T di = known ? (first_step.squared ? std::sqrt(first_step.values[i]) : first_step.values[i])
                               : std::sqrt(row_sq_distance(x, estimates.row(j).data(), d));
            dist[i] = di;
            if (di < inf) {
                spread[j] += di;
                finite[j] += 1;
            }
            if (di == T(0)) {
                eta[j] += 1;
                continue;
            }
            if (di < closest[j]) closest[j] = di;
            pull(x, di, j);
        }
        bool redo = false;
        for (std::size_t j = 0; j < k; ++j) {
            threshold[j] = coincidence_threshold(finite[j] == 0 ? T(0) : spread[j] / static_cast<T>(finite[j]));
            again[j] = closest[j] <= threshold[j];
            if (!again[j]) continue;
            redo = true;
            std::fill_n(num.begin() + static_cast<std::ptrdiff_t>(j * d), d, S(0));
            std::fill_n(offsets.begin() + static_cast<std::ptrdiff_t>(j * d), d, T(0));
            den[j] = S(0);
            eta[j] = 0;
        }
        for (std::size_t i = 0; redo && i < n; ++i) {
            stop_if_cancelled(i);
            const std::size_t j = labels[i];
            if (!again[j]) continue;
            if (dist[i] <= threshold[j]) {
                eta[j] += 1;
                continue;
            }
            pull(rows(i), dist[i], j);
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (counts[j] == 0 || den[j] == S(0)) continue;
            const S* nj = num.data() + j * d;
            T* y = estimates.row(j).data();
            if (eta[j] == 0) {
                mean_from_sum(nj, den[j], y, d);
                continue;
            }
            mean_from_sum(nj, den[j], mean.data(), d);
            const T rn = std::sqrt(row_sq_distance(offsets.data() + j * d, zeros.data(), d));
            // The points on the estimate pull it back by eta / |r|, at most fully.
            T g = T(1);
            if (rn > eps) {
                const T q = static_cast<T>(eta[j]) / rn;
                if (q < T(1)) g = q;
            }
            blend(y, mean.data(), g, T(1) - g, d);
        }
    }
}

template void weiszfeld_centres<float>(const MatrixView<float>&, std::span<const std::uint64_t>,
                                       std::span<const std::uint64_t>, Matrix<float>&, std::uint64_t,
                                       KnownDistances<float>);
template void weiszfeld_centres<double>(const MatrixView<double>&, std::span<const std::uint64_t>,
                                        std::span<const std::uint64_t>, Matrix<double>&, std::uint64_t,
                                        KnownDistances<double>);

}  // namespace vorq
