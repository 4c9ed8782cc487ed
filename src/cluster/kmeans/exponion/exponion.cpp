/*
 * Moves points between centres using one upper and one lower distance bound per point, so that
 * many points keep their label without their coordinates being read. The driver loop runs the
 * policy: its start fills the bounds, then each pass hands the current centres, their moves and
 * the neighbour table to the per-point routine, either through whole chunks or through the point
 * rule. The bounds live as long as the policy and carry over from pass to pass, so each pass must
 * apply the latest centre moves to them exactly once.
 */
#include "cluster/kmeans/exponion/exponion.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "cluster/kmeans/bounds/centre_batch.hpp"
#include "cluster/kmeans/bounds/initial_state.hpp"
#include "cluster/kmeans/driver/driver.hpp"

namespace vorq {

namespace {

// Below this many points the reassignment runs on the body's thread.
constexpr std::size_t kSerialPoints = 1024;

}  // namespace

template <class T>
std::size_t exponion_reassign_point(const ExponionStepInput<T>& in, std::size_t g, std::size_t a,
                                    BoundPair<T>& bound, std::span<T> scratch, PointWork& work) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    const T* C = in.centres.values.data();
    VORQ_ASSERT(a < k && a < in.moves.moves.size() && a < in.table.half_separation.size(),
                "label out of range for the centres");
    const T sep = in.table.half_separation[a];
    // By the triangle inequality a moved centre changes a distance by at most its move, so the
    // upper bound grows and the lower one shrinks. With bounds 3 and 5, a move of 0.5 for this
    // centre and 1 for the others, they become 3.5 and 4, and the point stays.
    T u = bound.upper + in.moves.moves[a];
    const T l = bound.lower - in.moves.other_move(a);
    // ">=" on both sides: a NaN bound never lets a point skip.
    if (l >= u || sep >= u) {
        // The aged bounds are stored even when nothing else happens, because the next pass adds
        // only its own moves.
        bound = BoundPair<T>{u, l};
        return a;
    }
    const T* x = point_row(in.data, g, scratch);
    work.measured();
    const T da2 = centre_sq_distance(x, C + a * d, d);
    u = std::sqrt(da2);
    if (l >= u || sep >= u) {
        bound = BoundPair<T>{u, l};
        return a;
    }
    const T inf = std::numeric_limits<T>::infinity();
    // With no other centre there is no second distance to bound, so the lower bound is infinite.
    if (k == 1) {
        bound = BoundPair<T>{u, inf};
        return a;
    }
    // The ball, in half-distance units like the neighbour list.
    const T radius = sep + u;
    // The ball is wide enough for the two nearest centres. With u = 3 and sep = 1 it reaches
    // centres up to 8 from this one; any beyond is more than 5 from the point, while this centre
    // is at 3 and its nearest neighbour at most 5.
    std::size_t best = a, second = k;
    T best2 = da2, second2 = inf;
    const std::span<const std::uint64_t> list = in.table.list(a);
    const std::span<const T> list_half = in.table.list_half(a);
    // Strict: a centre exactly on the ball is examined, a NaN half distance
    // does not end the walk.
    std::size_t end = 0;
    while (end < list.size() && !(list_half[end] > radius)) ++end;
    auto take = [&](std::size_t j, T dj2) {
        // Strict: a tie never displaces the earlier holder, a NaN is never
        // taken.
        if (dj2 < best2) {
            // The displaced holder becomes the runner-up. Starting from 9, squared distances 16,
            // 4, 6 leave 4 as best and 6 as second, after 9 held second place in between.
            second = best;
            second2 = best2;
            best = j;
            best2 = dj2;
        } else if (dj2 < second2) {
            second = j;
            second2 = dj2;
        }
    };
    // The walk in batches of centres, then one by one: the same values in
    // the same order.
    constexpr std::size_t B = kCentreBatch<T>;
    const bool vector = centre_batch_vector(d);
    std::size_t e = 0;
    // Only full batches run here; the loop below resumes at the same e for the remainder.
    for (; e + B <= end; e += B) {
        const T* rows[B];
        for (std::size_t b = 0; b < B; ++b) {
            const std::size_t j = static_cast<std::size_t>(list[e + b]);
            VORQ_ASSERT(j != a && j < k, "assertion failed: a != b");
            rows[b] = C + j * d;
        }
        T v[B];
        centre_batch(x, rows, d, vector, v);
        for (std::size_t b = 0; b < B; ++b) take(static_cast<std::size_t>(list[e + b]), v[b]);
    }
    for (; e < end; ++e) {
        const std::size_t j = static_cast<std::size_t>(list[e]);
        VORQ_ASSERT(j != a, "assertion failed: a != b");
        take(j, centre_sq_distance(x, C + j * d, d));
    }
    // If the starting centre ended up second, its root is already in u.
    const T lower = as_lower_bound(second == a ? u : std::sqrt(second2));
    // This may change the label, so it must precede the comparison with a.
    best = nearest_or_first(best, best2);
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
    std::vector<T> scratch(d);
    // The index i counts within the chunk, as do the bounds; only the data row needs begin added.
    return record_moves<T>(in.data, begin, k, labels,
                           [&in, begin, bounds, scratch = std::span<T>(scratch)](std::size_t i, std::size_t a,
                                                                                PointWork& work) {
                               return exponion_reassign_point(in, begin + i, a, bounds[i], scratch, work);
                           });
}

namespace {

template <class T>
struct ExponionPolicy : NeighbourListSteps<T> {
    using NeighbourListSteps<T>::NeighbourListSteps;

    // Polled only at the head of an iteration: an interrupt that arrives
    // during a pass ends the run at the next one.
    static constexpr LoopPlan plan{.update = CentreUpdate::means_with_moves,
                                   .polls = {.head = Poll::signals},
                                   .serial_below = kSerialPoints};

    // Indexed by point over the whole data set; empty until start has run.
    std::vector<BoundPair<T>> bounds{};

    void start(KMeansState<T>& s) {
        bounds = two_nearest_start(this->input.init, this->input.data, s, false).bounds;
    }

    auto point_rule(const KMeansState<T>& s) {
        // Here i is the global point index, and the calls share the policy's one scratch row, so
        // they must not overlap.
        return [in = this->step_input(s), bounds = std::span<BoundPair<T>>(bounds),
                scratch = std::span<T>(this->scratch)](std::size_t i, std::size_t a, PointWork& work) {
            return exponion_reassign_point(in, i, a, bounds[i], scratch, work);
        };
    }

    ChunkDeltas<T> step_chunk(const KMeansState<T>& s, std::size_t begin, std::span<std::uint64_t> labels) {
        // Cut to the same range as the labels, so chunks write disjoint bounds.
        return exponion_reassign_chunk<T>(this->step_input(s), begin, labels,
                                          std::span<BoundPair<T>>(bounds).subspan(begin, labels.size()));
    }
};

}  // namespace

template <class T>
Result<KMeansResult<T>> exponion_kmeans(KMeansWorkerInput<T>& input) {
    return run_kmeans_loop<ExponionPolicy<T>>(input);
}

// The templates are defined in this source file, so another element type needs its own
// instantiation here to link.
#define VORQ_INSTANTIATE(T)                                                                       \
    template std::size_t exponion_reassign_point<T>(const ExponionStepInput<T>&, std::size_t,     \
                                                    std::size_t, BoundPair<T>&, std::span<T>,      \
                                                    PointWork&);                                \
    template ChunkDeltas<T> exponion_reassign_chunk<T>(const ExponionStepInput<T>&, std::size_t,  \
                                                       std::span<std::uint64_t>,                   \
                                                       std::span<BoundPair<T>>);                   \
    template Result<KMeansResult<T>> exponion_kmeans<T>(KMeansWorkerInput<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
