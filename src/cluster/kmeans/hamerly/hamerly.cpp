#include "cluster/kmeans/hamerly/hamerly.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "cluster/kmeans/bounds/centre_batch.hpp"
#include "cluster/kmeans/bounds/centre_table.hpp"
#include "cluster/kmeans/bounds/initial_state.hpp"
#include "cluster/kmeans/driver/driver.hpp"

namespace vorq {

namespace {

template <class T, bool Separation>
ChunkDeltas<T> bounded_step(const BoundStepInput<T>& in, std::size_t begin, std::span<std::uint64_t> labels,
                            std::span<BoundPair<T>> bounds) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    VORQ_ASSERT(in.data.n_cols == d, "centres and data differ in width");
    VORQ_ASSERT(!Separation || in.half_separation.size() == k, "half-separations missing");
    ChunkDeltas<T> out(k, d);
    std::vector<T> scratch(d);
    const T* C = in.centres.values.data();
    // Read through locals: the stores to the bounds and labels could
    // otherwise alias them, and every point would reload them.
    const T* moves = in.moves.moves.data();
    const T* half_separation = in.half_separation.data();
    const LargestMoves<T> largest = in.moves;
    const T inf = std::numeric_limits<T>::infinity();
    constexpr std::size_t B = kCentreBatch<T>;
    const bool vector = centre_batch_vector(d);
    PointWork work(k);
    // Blocks of points, counted for Ctrl-C as each starts, so the loop over a
    // block's points carries no test of its own.
    const std::size_t n = labels.size();
    for (std::size_t first = 0; first < n;) {
        const std::size_t last = work.block_end(first, n);
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t a = static_cast<std::size_t>(labels[p]);
            VORQ_ASSERT(a < k, "label out of range for the centres");
            T u = bounds[p].upper + moves[a];
            T l = bounds[p].lower - largest.other_move(a);
            // Ordered comparisons: a NaN bound never lets a point skip.
            if (l >= u || (Separation && half_separation[a] >= u)) {
                bounds[p] = BoundPair<T>{u, l};
                continue;
            }
            const T* x = point_row(in.data, begin + p, std::span<T>(scratch));
            work.measured();
            const T u2 = centre_sq_distance(x, C + a * d, d);
            u = std::sqrt(u2);
            if (l >= u || (Separation && half_separation[a] >= u)) {
                bounds[p] = BoundPair<T>{u, l};
                continue;
            }
            // The current centre starts as the best, so only a strictly nearer
            // centre takes the point; among the others the lowest index wins.
            T b1 = u2, b2 = inf;
            std::size_t i1 = a;
            auto take = [&](std::size_t j, T v) {
                if (b1 > v) {
                    b2 = b1;
                    b1 = v;
                    i1 = j;
                } else if (b2 > v) {
                    b2 = v;
                }
            };
            // Whole batches first (the own centre's value is measured and
            // dropped), then the rest one by one: the same values in the same
            // order as a scan centre by centre.
            std::size_t j = 0;
            for (; j + B <= k; j += B) {
                const T* rows[B];
                for (std::size_t b = 0; b < B; ++b) rows[b] = C + (j + b) * d;
                T v[B];
                centre_batch(x, rows, d, vector, v);
                // The pair only ever shrinks, so a batch none of whose values
                // would change it at its start changes nothing.
                bool any = false;
                for (std::size_t b = 0; b < B; ++b) any = any | (b1 > v[b]) | (b2 > v[b]);
                if (!any) continue;
                for (std::size_t b = 0; b < B; ++b)
                    if (j + b != a) take(j + b, v[b]);
            }
            for (; j < k; ++j)
                if (j != a) take(j, centre_sq_distance(x, C + j * d, d));
            const T lower = as_lower_bound(std::sqrt(b2));
            i1 = nearest_or_first(i1, b1);
            if (i1 == a) {
                bounds[p] = BoundPair<T>{u, lower};
            } else {
                bounds[p] = BoundPair<T>{std::sqrt(b1), lower};
                labels[p] = i1;
                out.record_move(a, i1, x, d);
            }
        }
        first = last;
    }
    return out;
}

template <class T, bool Separation>
struct HamerlyPolicy {
    static constexpr LoopPlan plan{.update = CentreUpdate::means_with_moves,
                                   .polls = {.started = Poll::check_point, .stepped = Poll::check_point}};

    KMeansWorkerInput<T>& input;
    CentreMoves<T> moves{input.k};
    std::vector<T> half_separation = std::vector<T>(input.k, std::numeric_limits<T>::infinity());
    std::vector<BoundPair<T>> bounds{};

    void start(KMeansState<T>& s) { bounds = two_nearest_start(input.init, input.data, s, false).bounds; }

    void prepare(const KMeansState<T>& s) {
        if constexpr (Separation) compute_half_separation(s.centres, half_separation);
    }

    ChunkDeltas<T> step_chunk(const KMeansState<T>& s, std::size_t begin, std::span<std::uint64_t> labels) {
        const BoundStepInput<T> in{input.data, s.centres, moves, std::span<const T>(half_separation)};
        return bounded_step<T, Separation>(in, begin, labels,
                                           std::span<BoundPair<T>>(bounds).subspan(begin, labels.size()));
    }
};

}  // namespace

template <class T>
ChunkDeltas<T> hamerly_step_chunk(const BoundStepInput<T>& in, std::size_t begin,
                                  std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds) {
    return bounded_step<T, true>(in, begin, labels, bounds);
}

template <class T>
ChunkDeltas<T> simp_hamerly_step_chunk(const BoundStepInput<T>& in, std::size_t begin,
                                       std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds) {
    return bounded_step<T, false>(in, begin, labels, bounds);
}

template <class T>
Result<KMeansResult<T>> hamerly_kmeans(KMeansWorkerInput<T>& input) {
    return run_kmeans_loop<HamerlyPolicy<T, true>>(input);
}

template <class T>
Result<KMeansResult<T>> simp_hamerly_kmeans(KMeansWorkerInput<T>& input) {
    return run_kmeans_loop<HamerlyPolicy<T, false>>(input);
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template ChunkDeltas<T> hamerly_step_chunk<T>(const BoundStepInput<T>&, std::size_t,          \
                                                  std::span<std::uint64_t>, std::span<BoundPair<T>>); \
    template ChunkDeltas<T> simp_hamerly_step_chunk<T>(const BoundStepInput<T>&, std::size_t,     \
                                                       std::span<std::uint64_t>,                   \
                                                       std::span<BoundPair<T>>);                   \
    template Result<KMeansResult<T>> hamerly_kmeans<T>(KMeansWorkerInput<T>&);                    \
    template Result<KMeansResult<T>> simp_hamerly_kmeans<T>(KMeansWorkerInput<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
