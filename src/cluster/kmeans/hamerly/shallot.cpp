#include "cluster/kmeans/hamerly/shallot.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cluster/kmeans/bounds/centre_batch.hpp"
#include "cluster/kmeans/bounds/initial_state.hpp"
#include "cluster/kmeans/driver/driver.hpp"

namespace vorq {

namespace {

// Below this many points the step runs on the body's thread.
constexpr std::size_t kSerialPoints = 1024;

// The smaller value; a NaN loses to a number.
template <class T>
T min_number(T y, T z) {
    if (std::isnan(y)) return z;
    if (std::isnan(z)) return y;
    return z < y ? z : y;
}

// The per-point rule shared by the serial and the parallel pass: point g with
// centre `a`. Returns the point's new centre (`a` when it stays) and tells
// work.measured() whenever the point was searched.
template <class T>
std::size_t shallot_point(const ShallotStepInput<T>& in, std::size_t g, std::size_t a, BoundPair<T>& bound,
                          std::uint64_t& second, std::span<T> scratch, PointWork& work) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    const T* C = in.centres.values.data();
    const std::span<const T> s(in.table.half_separation);
    VORQ_ASSERT(a < k, "label out of range for the centres");
    T u = bound.upper + in.moves.moves[a];
    const T l = bound.lower - in.moves.other_move(a);
    if (l >= u || s[a] >= u) {
        bound = BoundPair<T>{u, l};
        return a;
    }
    const T* x = point_row(in.data, g, scratch);
    work.measured();
    const T da2 = centre_sq_distance(x, C + a * d, d);
    u = std::sqrt(da2);
    // With one centre there is nothing to search (only a NaN bound gets here).
    if (l >= u || s[a] >= u || k < 2) {
        bound = BoundPair<T>{u, l};
        return a;
    }
    std::size_t b = static_cast<std::size_t>(second);
    // A point that never had a second centre below +inf remembers none.
    if (b >= k) b = a == 0 ? 1 : 0;
    const T db2 = centre_sq_distance(x, C + b * d, d);
    const T db = std::sqrt(db2);
    std::size_t p, q;
    T dp, dp2, dq2;
    if (da2 > db2) {
        p = b, q = a, dp = db, dp2 = db2, dq2 = da2;
    } else {
        p = a, q = b, dp = u, dp2 = da2, dq2 = db2;
    }
    const std::span<const std::uint64_t> list = in.table.list(p);
    const std::span<const T> list_half = in.table.list_half(p);
    const std::size_t h = static_cast<std::size_t>(list[0]);
    const T A = T(2) * (list_half[0] + dp);
    const T S = u + db;
    const T r = min_number(A, S);
    std::size_t c1 = p, c2 = A > S ? q : h;
    T e1 = dp2, e2 = r * r, rho = r;
    T L = min_number((r + dp) * T(0.5), s[p] + dp);
    // Distances are measured a batch of list entries ahead (the last batch
    // may hold some the walk never reaches); the walk itself is unchanged.
    constexpr std::size_t B = kCentreBatch<T>;
    const bool vector = centre_batch_vector(d);
    T ahead[B];
    for (std::size_t e = 0; e < list.size(); ++e) {
        if (list_half[e] > L) break;
        const std::size_t j = static_cast<std::size_t>(list[e]);
        const std::size_t slot = e % B;
        // Entries of a whole batch of the list; the last few go one by one.
        const bool batched = e - slot + B <= list.size();
        if (slot == 0 && batched) {
            const T* rows[B];
            for (std::size_t b = 0; b < B; ++b) {
                const std::size_t c = static_cast<std::size_t>(list[e + b]);
                VORQ_ASSERT(c < k, "label out of range for the centres");
                rows[b] = C + c * d;
            }
            centre_batch(x, rows, d, vector, ahead);
        }
        T dj2;
        if (j == q)
            dj2 = dq2;
        else
            dj2 = batched ? ahead[slot] : centre_sq_distance(x, C + j * d, d);
        if (dj2 < e1) {
            if (rho * rho > e1) {
                rho = std::sqrt(e1);
                L = min_number((dp + rho) * T(0.5), L);
            }
            c2 = c1;
            e2 = e1;
            c1 = j;
            e1 = dj2;
        } else if (dj2 < e2) {
            rho = std::sqrt(dj2);
            L = min_number((dp + rho) * T(0.5), L);
            c2 = j;
            e2 = dj2;
        }
    }
    const T lower = as_lower_bound(c2 == a ? dp : std::sqrt(e2));
    if (nearest_or_first(c1, e1) != c1) {
        // Every distance is +inf: centre 0 takes the point, and the centre
        // it leaves is as good a second as any.
        c1 = 0;
        if (c2 == 0) c2 = a;
    }
    VORQ_ASSERT(c2 < k, "assertion failed: b < k");
    bound = BoundPair<T>{c1 == a ? u : std::sqrt(e1), lower};
    if (second != c2) second = c2;
    return c1;
}

}  // namespace

template <class T>
ChunkDeltas<T> shallot_step_chunk(const ShallotStepInput<T>& in, std::size_t begin,
                                  std::span<std::uint64_t> labels, std::span<BoundPair<T>> bounds,
                                  std::span<std::uint64_t> second) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    VORQ_ASSERT(in.data.n_cols == d, "centres and data differ in width");
    VORQ_ASSERT(bounds.size() == labels.size() && second.size() == labels.size(),
                "per-point slices differ in length");
    std::vector<T> scratch(d);
    return record_moves<T>(in.data, begin, k, labels,
                           [&in, begin, bounds, second, scratch = std::span<T>(scratch)](std::size_t i, std::size_t a,
                                                                                        PointWork& work) {
                               return shallot_point(in, begin + i, a, bounds[i], second[i], scratch, work);
                           });
}

namespace {

template <class T>
struct ShallotPolicy : NeighbourListSteps<T> {
    using NeighbourListSteps<T>::NeighbourListSteps;

    // The loop makes no signal check of its own after a pass; a stop request
    // already taken by the calling thread ends it there.
    static constexpr LoopPlan plan{.update = CentreUpdate::means_with_moves,
                                   .polls = {.started = Poll::check_point, .stepped = Poll::flag},
                                   .serial_below = kSerialPoints};

    TwoNearestBounds<T> points{};

    void start(KMeansState<T>& s) { points = two_nearest_start(this->input.init, this->input.data, s, true); }

    auto point_rule(const KMeansState<T>& s) {
        return [in = this->step_input(s), bounds = std::span<BoundPair<T>>(points.bounds),
                second = std::span<std::uint64_t>(points.second),
                scratch = std::span<T>(this->scratch)](std::size_t i, std::size_t a, PointWork& work) {
            return shallot_point(in, i, a, bounds[i], second[i], scratch, work);
        };
    }

    ChunkDeltas<T> step_chunk(const KMeansState<T>& s, std::size_t begin, std::span<std::uint64_t> labels) {
        return shallot_step_chunk<T>(this->step_input(s), begin, labels,
                                     std::span<BoundPair<T>>(points.bounds).subspan(begin, labels.size()),
                                     std::span<std::uint64_t>(points.second).subspan(begin, labels.size()));
    }
};

}  // namespace

template <class T>
Result<KMeansResult<T>> shallot_kmeans(KMeansWorkerInput<T>& input) {
    return run_kmeans_loop<ShallotPolicy<T>>(input);
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template ChunkDeltas<T> shallot_step_chunk<T>(const ShallotStepInput<T>&, std::size_t,        \
                                                  std::span<std::uint64_t>, std::span<BoundPair<T>>, \
                                                  std::span<std::uint64_t>);                       \
    template Result<KMeansResult<T>> shallot_kmeans<T>(KMeansWorkerInput<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
