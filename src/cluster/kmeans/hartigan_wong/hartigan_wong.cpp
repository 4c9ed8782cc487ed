#include "cluster/kmeans/hartigan_wong/hartigan_wong.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "cluster/kmeans/driver/stop_rules.hpp"
#include "cluster/kmeans/hartigan_wong/lookahead.hpp"
#include "cluster/kmeans/hartigan_wong/scan.hpp"
#include "cluster/kmeans/hartigan_wong/state.hpp"
#include "cluster/kmeans/lloyd/initial.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

using hartigan_wong::Lookahead;
using hartigan_wong::State;

// Every point's removal gain against its own centre and its second label:
// the nearest other centre by a strict scan from +inf (the own cluster when
// no other centre is nearer than +inf). Points are independent here, so the
// chunks run on the pool; each chunk reads its rows through its own copy
// buffer.
template <class T>
void start_search(State<T>& s) {
    for_point_chunks(std::span<std::uint64_t>(s.labels), s.k * std::max<std::size_t>(s.d, 1),
                     [&](std::size_t first, std::span<std::uint64_t> chunk) -> std::uint64_t {
        online::PointRows<T> rows(s.data);
        std::vector<T> dist(s.k);
        for (std::size_t p = 0; p < chunk.size(); ++p) {
            if (p % 1024 == 0) throw_if_interrupted();
            const std::size_t i = first + p;
            const T* x = rows(i);
            const std::size_t l = static_cast<std::size_t>(chunk[p]);
            s.distances(x, dist.data());
            s.removal_gains[i] = dist[l] * s.leave_factors[l];
            std::size_t second = l;
            T best = std::numeric_limits<T>::infinity();
            for (std::size_t j = 0; j < s.k; ++j) {
                if (j == l) continue;
                if (dist[j] < best) {
                    second = j;
                    best = dist[j];
                }
            }
            s.second_labels[i] = second;
        }
        return 0;
    });
}

// One visit of every point: move it to the cluster whose join cost is
// lowest when that cost is below its removal gain. Returns whether any point
// moved. The points are visited one by one; only their distances are
// measured ahead, a batch at a time.
template <class T>
bool optimal_transfer_pass(State<T>& s, Lookahead<T>& ahead) {
    bool moved = false;
    for (std::size_t first = 0; first < s.n;) {
        const std::size_t size = ahead.start(first, s.n - first, s.centres);
        for (std::size_t p = 0; p < size; ++p) {
            const std::size_t i = first + p;
            if (i % 1024 == 0) throw_if_interrupted();  // a serial pass over every point
            const std::size_t l1 = static_cast<std::size_t>(s.labels[i]);
            if (s.counts[l1] == 1) continue;
            const T* x = s.rows(i);
            const T* dist = ahead.row(p, x, s.centres);
            // Always refreshed: a stored gain may predate moves of the quick-
            // transfer stage or of other points, and a stale one either blocks a
            // move that pays or makes one that does not.
            s.removal_gains[i] = dist[l1] * s.leave_factors[l1];
            const std::size_t l2 = static_cast<std::size_t>(s.second_labels[i]);
            // The second label first, then every other cluster by index.
            T best = dist[l2] * s.join_factors[l2];
            std::size_t target = l2;
            const hartigan_wong::LeastCost<T> other =
                hartigan_wong::least_cost(dist, s.join_factors.data(), s.k, l1, l2);
            if (other.value < best) {
                best = other.value;
                target = other.index;
            }
            if (best < s.removal_gains[i]) {
                s.transfer_point(i, l1, target, x);
                ahead.moved(l1);
                ahead.moved(target);
                ahead.count_move();
                s.last_update_step[l1] = i + 1;
                s.last_update_step[target] = i + 1;
                s.removal_gains[i] = best;
                moved = true;
            }
        }
        ahead.finish();
        first += size;
    }
    return moved;
}

}  // namespace

template <class T>
Result<KMeansResult<T>> hartigan_wong_kmeans(KMeansWorkerInput<T>& input) {
    const StopRules<T> stop(input);
    State<T> s(input.data, input.k);

    lloyd_initial_assignment(input.init, input.data, s.centres, std::span<std::uint64_t>(s.labels),
                             std::span<std::uint64_t>(s.counts), s.sums);
    for (std::size_t j = 0; j < s.k; ++j) s.set_factors(j);
    start_search(s);
    hartigan_wong::Lookahead<T> ahead(input.data, s.k);

    // An optimal-transfer pass that moves nothing ends the run before its
    // quick-transfer stage.
    const Result<std::uint64_t> iter = online::sweep_until_settled(
        stop, Poll::signals, s.centres, s.sums, std::span<const std::uint64_t>(s.counts), s.recentre,
        std::span<const std::uint64_t>(s.labels),
        [&]() -> std::uint64_t {
            if (!optimal_transfer_pass(s, ahead)) return 0;
            hartigan_wong::quick_transfer_stage(s, stop.max_iter);
            std::fill(s.last_update_step.begin(), s.last_update_step.end(), std::uint64_t(0));
            return 1;
        });
    if (!iter) return error_text(iter.error());
    return online::online_result(input.data, std::move(s.centres), std::move(s.labels), iter.value());
}

template Result<KMeansResult<float>> hartigan_wong_kmeans<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> hartigan_wong_kmeans<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
