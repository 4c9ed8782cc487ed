#include "cluster/kmeans/exponion/exponion.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "cluster/kmeans/hamerly/initial_state.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/parallel.hpp"

namespace vorq {

namespace {

// Below this many points the reassignment runs on the body's thread.
constexpr std::size_t kSerialPoints = 1024;


}  // namespace

template <class T>
std::size_t exponion_reassign_point(const ExponionStepInput<T>& in, std::size_t g, std::size_t a,
                                    BoundPair<T>& bound, std::span<T> scratch, const T*& row) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    const T* C = in.centres.values.data();
    VORQ_ASSERT(a < k && a < in.moves.moves.size() && a < in.table.half_separation.size(),
                "label out of range for the centres");
    const T sep = in.table.half_separation[a];
    T u = bound.upper + in.moves.moves[a];
    const T l = bound.lower - in.moves.other_move(a);
    // ">=" on both sides: a NaN bound never lets a point skip.
    if (l >= u || sep >= u) {
        bound = BoundPair<T>{u, l};
        return a;
    }
    const T* x = point_row(in.data, g, scratch);
    row = x;
    const T da2 = centre_sq_distance(x, C + a * d, d);
    u = std::sqrt(da2);
    if (l >= u || sep >= u) {
        bound = BoundPair<T>{u, l};
        return a;
    }
    const T inf = std::numeric_limits<T>::infinity();
    if (k == 1) {
        bound = BoundPair<T>{u, inf};
        return a;
    }
    // The ball, in half-distance units like the neighbour list.
    const T radius = sep + u;
    std::size_t best = a, second = k;
    T best2 = da2, second2 = inf;
    const std::span<const std::uint64_t> list = in.table.list(a);
    const std::span<const T> list_half = in.table.list_half(a);
    for (std::size_t e = 0; e < list.size(); ++e) {
        const std::size_t j = static_cast<std::size_t>(list[e]);
        VORQ_ASSERT(j != a, "assertion failed: a != b");
        // Strict: a centre exactly on the ball is examined, a NaN half
        // distance does not end the walk.
        if (list_half[e] > radius) break;
        const T dj2 = centre_sq_distance(x, C + j * d, d);
        // Strict: a tie never displaces the earlier holder, a NaN is never
        // taken.
        if (dj2 < best2) {
            second = best;
            second2 = best2;
            best = j;
            best2 = dj2;
        } else if (dj2 < second2) {
            second = j;
            second2 = dj2;
        }
    }
    const T lower = second == a ? u : std::sqrt(second2);
    if (best == a) {
        bound = BoundPair<T>{u, lower};
        return a;
    }
    bound = BoundPair<T>{std::sqrt(best2), lower};
    return best;
}

template <class T>
ChunkDeltas<T> exponion_reassign_chunk(const ExponionStepInput<T>& in, std::size_t begin,
                                       std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    VORQ_ASSERT(in.data.n_cols == d, "centres and data differ in width");
    VORQ_ASSERT(bounds.size() == labels.size(), "per-point slices differ in length");
    ChunkDeltas<T> out(k, d);
    std::vector<T> scratch(d);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::size_t a = static_cast<std::size_t>(labels[i]);
        const T* row = nullptr;
        const std::size_t b = exponion_reassign_point(in, begin + i, a, bounds[i], std::span<T>(scratch), row);
        if (b != a) {
            labels[i] = b;
            out.record_move(a, b, row, d);
        }
    }
    return out;
}

template <class T>
Result<KMeansResult<T>> exponion_kmeans(KMeansWorkerInput<T>& input) {
    const MatrixView<T>& data = input.data;
    const std::size_t k = input.k, n = data.n_rows, d = data.n_cols;
    const std::uint64_t max_iter = input.max_iter;
    const T tol = input.tol;
    CentreTable<T> table(k, true);
    HamerlyState<T> s = hamerly_initial_state(input.init, data, k, false);
    std::uint64_t iter = 1;
    if (max_iter >= 2) {
        const bool relative_test = tol > T(0);
        CentreMoves<T> mv(k);
        std::vector<T> buffer(d);
        const std::span<std::uint64_t> labels(s.labels);
        const ExponionStepInput<T> step{data, s.centres, mv, table};
        for (;;) {
            const T norm = relative_test ? frobenius_norm(s.centres) : T(0);
            const T acc = update_centres_from_sums(s.centres, s.sums, s.counts, relative_test, buffer, mv);
            const T shift = std::sqrt(acc);
            ++iter;
            if (converged(shift, norm, tol)) break;
            build_centre_table(s.centres, table);
            sort_neighbour_lists(table);
            if (n == 0) break;
            std::uint64_t changed = 0;
            if (n < kSerialPoints) {
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t a = static_cast<std::size_t>(s.labels[i]);
                    const T* row = nullptr;
                    const std::size_t b =
                        exponion_reassign_point(step, i, a, s.bounds[i], std::span<T>(buffer), row);
                    if (b == a) continue;
                    s.labels[i] = b;
                    move_point(s.counts, s.sums, a, b, row, d);
                    ++changed;
                }
            } else {
                const auto records = parallel_chunk_map_zip(
                    labels, std::span<BoundPair<T>>(s.bounds), 1,
                    [&](std::size_t, std::span<std::uint64_t> l, std::span<BoundPair<T>> b) {
                        return exponion_reassign_chunk<T>(step, static_cast<std::size_t>(l.data() - labels.data()),
                                                          l, b);
                    });
                changed = add_chunk_deltas(records, s.counts, s.sums);
            }
            // No interrupt check here: an interrupted call returns once the
            // run is complete.
            if (changed == 0 || iter == max_iter) break;
        }
    }
    KMeansResult<T> result;
    result.centers = std::move(s.centres);
    result.labels = std::move(s.labels);
    result.n_iter = iter;
    return result;
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template std::size_t exponion_reassign_point<T>(const ExponionStepInput<T>&, std::size_t,     \
                                                    std::size_t, BoundPair<T>&, std::span<T>,      \
                                                    const T*&);                                    \
    template ChunkDeltas<T> exponion_reassign_chunk<T>(const ExponionStepInput<T>&, std::size_t,  \
                                                       std::span<std::uint64_t>,                   \
                                                       std::span<BoundPair<T>>);                   \
    template Result<KMeansResult<T>> exponion_kmeans<T>(KMeansWorkerInput<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
