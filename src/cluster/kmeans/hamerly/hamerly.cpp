#include "cluster/kmeans/hamerly/hamerly.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "cluster/kmeans/bounds/centre_table.hpp"
#include "cluster/kmeans/bounds/initial_state.hpp"
#include "cluster/kmeans/bounds/one_bound.hpp"
#include "cluster/kmeans/driver/driver.hpp"

namespace vorq {

namespace {

// One point (data row g) with centre `a`: loosen its bounds, test, tighten
// the upper one, test, else search every centre. Returns its new centre.
template <class T, bool Separation>
std::size_t bounded_point(const BoundStepInput<T>& in, CentreRows<T> c, std::size_t g, std::size_t a,
                          BoundPair<T>& bound, std::span<T> scratch, const T*& row) {
    const std::size_t k = c.k, d = c.d;
    VORQ_ASSERT(a < k, "label out of range for the centres");
    const BoundTest<T> t =
        test_bounds<T, Separation>(in.data, c, in.moves, in.half_separation.data(), g, a, bound, scratch, row);
    if (t.kept) return a;
    const T* x = row;
    const T u = t.upper, u2 = t.upper_sq;
    // The current centre starts as the best, so only a strictly nearer
    // centre takes the point; among the others the lowest index wins.
    const T inf = std::numeric_limits<T>::infinity();
    T b1 = u2, b2 = inf;
    std::size_t i1 = a;
    for (std::size_t j = 0; j < k; ++j) {
        if (j == a) continue;
        const T v = centre_sq_distance(x, c.row(j), d);
        if (b1 > v) {
            b2 = b1;
            b1 = v;
            i1 = j;
        } else if (b2 > v) {
            b2 = v;
        }
    }
    bound = BoundPair<T>{i1 == a ? u : std::sqrt(b1), std::sqrt(b2)};
    return i1;
}

template <class T, bool Separation>
ChunkDeltas<T> bounded_step(const BoundStepInput<T>& in, std::size_t begin, std::span<std::uint64_t> labels,
                            std::span<BoundPair<T>> bounds) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    VORQ_ASSERT(in.data.n_cols == d, "centres and data differ in width");
    VORQ_ASSERT(!Separation || in.half_separation.size() == k, "half-separations missing");
    const CentreRows<T> c(in.centres);
    std::vector<T> scratch(d);
    return record_moves<T>(k, d, labels, [&](std::size_t p, std::size_t a, const T*& row) {
        return bounded_point<T, Separation>(in, c, begin + p, a, bounds[p], std::span<T>(scratch), row);
    });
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
