// The single-stage Hartigan-Wong form: no live sets, markers or cached gains;
// every transfer cost is formed afresh from the current distances and counts.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/driver/stop_rules.hpp"
#include "cluster/kmeans/hartigan_wong/hartigan_wong.hpp"
#include "cluster/kmeans/hartigan_wong/lookahead.hpp"
#include "cluster/kmeans/lloyd/initial.hpp"
#include "cluster/kmeans/macqueen/online.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "core/interrupt.hpp"
#include "math/centre_distances.hpp"

namespace vorq {
namespace {

template <class T>
struct QuickState {
    KMeansState<T> run;
    std::size_t k;
    std::vector<std::uint64_t> second_labels;
    online::Recentre<T> recentre;

    // Nearest centre other than `own` by a strict scan from +inf over the
    // distances `dist` to every centre; `own` when no other centre is nearer
    // than +inf.
    std::size_t runner_up(const T* dist, std::size_t own) const {
        std::size_t r = own;
        T best = std::numeric_limits<T>::infinity();
        for (std::size_t j = 0; j < k; ++j) {
            if (j == own) continue;
            if (best > dist[j]) {
                r = j;
                best = dist[j];
            }
        }
        return r;
    }

    // Only points of clusters with two or more members move, so `from`
    // keeps at least one and no cluster ever empties. The caller then gives
    // the point its runner-up against the moved centres.
    void transfer(std::size_t i, std::size_t from, std::size_t to, const T* x) {
        run.labels[i] = to;
        const std::span<const std::uint64_t> members(run.labels);
        run.counts[from] -= 1;
        online::subtract_row(run.sums, from, x);
        recentre(run.centres, run.sums, members, from, run.counts[from]);
        run.counts[to] += 1;
        online::add_row(run.sums, to, x);
        recentre(run.centres, run.sums, members, to, run.counts[to]);
    }
};

// Fall of the sum of squares when a point at distance d leaves a cluster of
// m members, and rise when it joins one of m members.
template <class T>
T leave_cost(T d, std::uint64_t count) {
    const T m = static_cast<T>(count);
    return (d * m) / (m - T(1));
}
template <class T>
T join_cost(T d, std::uint64_t count) {
    const T m = static_cast<T>(count);
    return (d * m) / (m + T(1));
}

// One pass over the points; returns the number of transfers (64-bit, so a
// huge pass can never wrap to "nothing moved"). The points are visited one
// by one; only their distances are measured ahead, a batch at a time.
template <class T>
std::uint64_t transfer_pass(QuickState<T>& s, online::PointRows<T>& rows, hartigan_wong::Lookahead<T>& ahead) {
    std::uint64_t moved = 0;
    const std::size_t n = s.run.labels.size();
    auto transfer = [&](std::size_t p, std::size_t i, std::size_t from, std::size_t to, const T* x) {
        s.transfer(i, from, to, x);
        ahead.moved(from);
        ahead.moved(to);
        ahead.count_move();
        s.second_labels[i] = s.runner_up(ahead.row(p, x, s.run.centres), to);
        moved += 1;
    };
    for (std::size_t first = 0; first < n;) {
        const std::size_t size = ahead.start(first, n - first, s.run.centres);
        for (std::size_t p = 0; p < size; ++p) {
            const std::size_t i = first + p;
            if (i % 1024 == 0) throw_if_interrupted();  // a serial pass over every point
            const std::size_t l1 = static_cast<std::size_t>(s.run.labels[i]);
            if (s.run.counts[l1] < 2) continue;
            const T* x = rows(i);
            const T* dist = ahead.row(p, x, s.run.centres);
            const std::size_t l2 = static_cast<std::size_t>(s.second_labels[i]);
            const T a = leave_cost(dist[l1], s.run.counts[l1]);
            const T quick_gain = a - join_cost(dist[l2], s.run.counts[l2]);
            if (quick_gain > T(0)) {
                transfer(p, i, l1, l2, x);
                continue;
            }
            T best = quick_gain;
            std::size_t target = l2;
            for (std::size_t j = 0; j < s.k; ++j) {
                if (j == l1 || j == l2) continue;
                const T g = a - join_cost(dist[j], s.run.counts[j]);
                if (g > best) {
                    best = g;
                    target = j;
                }
            }
            if (target != l1 && best > T(0)) transfer(p, i, l1, target, x);
        }
        ahead.finish();
        first += size;
    }
    return moved;
}

}  // namespace

template <class T>
Result<KMeansResult<T>> hartigan_wong_quick_kmeans(KMeansWorkerInput<T>& input) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows;
    const StopRules<T> stop(input);
    QuickState<T> s{KMeansState<T>(n, input.k, data.n_cols), input.k,
                     zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted), online::Recentre<T>(data, input.far_values)};
    lloyd_initial_assignment(input.init, data, s.run);
    // Every point's runner-up against the initial centres: the points are
    // independent here, so the chunks run on the pool, each with its own
    // rows and distances.
    for_point_chunks(std::span<std::uint64_t>(s.run.labels), s.k * std::max<std::size_t>(data.n_cols, 1),
                     [&](std::size_t first, std::span<std::uint64_t> chunk) -> std::uint64_t {
        online::PointRows<T> chunk_rows(data);
        std::vector<T> dist(s.k);
        for (std::size_t p = 0; p < chunk.size(); ++p) {
            if (p % 1024 == 0) throw_if_interrupted();
            sq_distances_to_centres(chunk_rows(first + p), s.run.centres.values.data(), s.k, data.n_cols,
                                    dist.data());
            s.second_labels[first + p] = s.runner_up(dist.data(), static_cast<std::size_t>(chunk[p]));
        }
        return 0;
    });
    online::PointRows<T> rows(data);
    hartigan_wong::Lookahead<T> ahead(data, s.k);

    const Result<std::uint64_t> iter = online::sweep_until_settled(
        stop, Poll::none, s.run.centres, s.run.sums, std::span<const std::uint64_t>(s.run.counts), s.recentre,
        std::span<const std::uint64_t>(s.run.labels),
        [&] { return transfer_pass(s, rows, ahead); });
    return online::online_result(data, std::move(s.run.centres), std::move(s.run.labels), iter.value());
}

template Result<KMeansResult<float>> hartigan_wong_quick_kmeans<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> hartigan_wong_quick_kmeans<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
