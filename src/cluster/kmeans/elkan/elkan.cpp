#include "cluster/kmeans/elkan/elkan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "cluster/kmeans/bounds/initial_state.hpp"
#include "cluster/kmeans/driver/driver.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/memory.hpp"
#include "core/simd.hpp"
#include "math/sqdist.hpp"

namespace vorq {

namespace {

// One point (data row g) with centre `a` and its bound row `b` (k values):
// move the bounds, try to keep the label from them, otherwise visit the other
// centres in index order with the pruning tests. Returns the new centre;
// tells work.measured() whenever it read the point's coordinates.
template <class T, bool Separation>
std::size_t bounded_point(const ElkanStepInput<T>& in, std::size_t g, std::size_t a, T* b,
                          std::span<T> scratch, PointWork& work) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    VORQ_ASSERT(a < k, "label out of range for the centres");
    const T* C = in.centres.values.data();
    const T* mv = in.moves.data();
    const T* half = Separation ? in.table->half.data() : nullptr;
    const T* sep = Separation ? in.table->half_separation.data() : nullptr;
    T u = b[a] + mv[a];
    for (std::size_t j = 0; j < k; ++j) b[j] = b[j] - mv[j];
    // Strict: equality or a NaN sends the point to the candidates.
    if (Separation && u < sep[a]) {
        b[a] = u;
        return a;
    }
    // Every skip test is ">=", so a NaN bound or half distance never
    // prunes a candidate; only a strictly nearer centre takes the point.
    // Before the first surviving candidate the tests read the moved upper
    // bound (best is still a).
    std::size_t j = 0;
    for (; j < k; ++j) {
        if (j == a) continue;
        if (b[j] >= u) continue;
        if (Separation && half[condensed_index(j, a)] >= u) continue;
        break;
    }
    if (j == k) {
        b[a] = u;
        return a;
    }
    // Tighten the upper bound to the exact distance to the starting centre,
    // and test the candidate again.
    const T* x = point_row(in.data, g, scratch);
    work.measured();
    u = std::sqrt(centre_sq_distance(x, C + a * d, d));
    b[a] = as_lower_bound(u);  // a's bound if another centre wins
    std::size_t best = a;
    for (; j < k; ++j) {
        if (j == a) continue;
        if (b[j] >= u) continue;
        if (Separation && half[condensed_index(j, best)] >= u) continue;
        const T dist = std::sqrt(centre_sq_distance(x, C + j * d, d));
        b[j] = as_lower_bound(dist);
        if (dist < u) {
            best = j;
            u = dist;
        }
    }
    // With u at +inf no candidate was pruned (no lower bound or half
    // distance is +inf) and none was below +inf.
    best = nearest_or_first(best, u);
    b[best] = u;
    return best;
}

template <class T, bool Separation>
ChunkDeltas<T> reassign(const ElkanStepInput<T>& in, std::size_t begin, std::span<std::uint64_t> labels,
                        std::span<T> bounds) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    VORQ_ASSERT(in.data.n_cols == d, "centres and data differ in width");
    VORQ_ASSERT(bounds.size() == checked_mul(labels.size(), k), "bound rows do not match the labels");
    VORQ_ASSERT(in.moves.size() == k, "centre moves missing");
    VORQ_ASSERT(!Separation || (in.table != nullptr && in.table->half_separation.size() == k),
                "centre table missing");
    std::vector<T> scratch(d);
    return record_moves<T>(in.data, begin, k, labels,
                           [&in, k, begin, bounds, scratch = std::span<T>(scratch)](std::size_t p, std::size_t a,
                                                                                   PointWork& work) {
                               return bounded_point<T, Separation>(in, begin + p, a, bounds.data() + p * k,
                                                                   scratch, work);
                           });
}

// One bound row per point, never zeroed: the initial pass writes every entry
// before any is read.
template <class T>
std::unique_ptr<T[]> allocate_bounds(std::size_t n, std::size_t k) {
    const std::size_t count = checked_mul(n, k);
    checked_mul(count, sizeof(T));
    std::unique_ptr<T[]> store(new T[count]);
    // Released after the call's last stop test: in huge pages that is a few
    // entries instead of a walk over every small page.
    advise_huge_pages(store.get(), count * sizeof(T));
    return store;
}

template <class T, bool Separation>
struct ElkanPolicy {
    static constexpr LoopPlan plan{.update = CentreUpdate::means_with_moves,
                                   .polls = {.started = Poll::check_point, .stepped = Poll::check_point}};

    KMeansWorkerInput<T>& input;
    CentreMoves<T> moves{input.k};
    std::unique_ptr<CentreTable<T>> table =
        Separation ? std::make_unique<CentreTable<T>>(input.k, false) : nullptr;
    std::unique_ptr<T[]> bound_store{};
    std::span<T> bounds{};

    // Seeding through the shared routines; the bound rows then come straight
    // from the table kernel, so no k x n table is ever held beside them.
    void start(KMeansState<T>& s) {
        const std::size_t n = input.data.n_rows, k = input.k;
        bound_store = allocate_bounds<T>(n, k);
        bounds = std::span<T>(bound_store.get(), n * k);
        init_centers(input.init, input.data, s.centres, k);
        const ContiguousMatrix<T> rows = to_contiguous_rows(input.data);
        const std::span<std::uint64_t> labels(s.labels);
        const auto records = parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> l) {
            const std::size_t begin = static_cast<std::size_t>(l.data() - labels.data());
            return elkan_initial_chunk<T>(k, s.centres, rows, begin, l, bounds.subspan(begin * k, l.size() * k));
        });
        add_chunk_sums(records, s);
    }

    void prepare(const KMeansState<T>& s) {
        if constexpr (Separation) build_centre_table(s.centres, *table);
    }

    ChunkDeltas<T> step_chunk(const KMeansState<T>& s, std::size_t begin, std::span<std::uint64_t> labels) {
        const std::size_t k = input.k;
        const ElkanStepInput<T> in{input.data, s.centres, moves.moves, table.get()};
        return reassign<T, Separation>(in, begin, labels, bounds.subspan(begin * k, labels.size() * k));
    }
};

}  // namespace

template <class T>
OpeningSums<T> elkan_initial_chunk(std::size_t k, const Matrix<T>& centres, const ContiguousMatrix<T>& rows,
                                   std::size_t begin, std::span<std::uint64_t> labels, std::span<T> bounds) {
    const std::size_t d = rows.n_cols();
    const std::size_t n_chunk = labels.size();
    VORQ_ASSERT(begin + n_chunk <= rows.n_rows(), "assertion failed: index < dim");
    VORQ_ASSERT(centres.n_rows == k && centres.n_cols == d, "centres do not match the data");
    VORQ_ASSERT(bounds.size() == checked_mul(n_chunk, k), "bound rows do not match the labels");
    OpeningSums<T> out(k, d);
    const T inf = std::numeric_limits<T>::infinity();
    for_each_distance_row<T>(
        centres, rows, begin, n_chunk,
        [&](std::size_t start, std::size_t cnt) { return bounds.subspan(start * k, cnt * k); },
        [&](std::size_t p, T* row, const T* x) {
            // First minimum; a NaN never wins, and with no value below +inf
            // the point joins centre 0.
            std::size_t best = 0;
            T min = inf;
            // Squares, never negative: roots without the library's branch,
            // which leaves the loop the instructions it had without the cap.
            for (std::size_t j = 0; j < k; ++j) {
                const T v = simd::root(row[j]);
                row[j] = as_lower_bound(v);
                if (v < min) {
                    best = j;
                    min = v;
                }
            }
            // The upper bound at the label: its distance, or where no value
            // is below +inf centre 0's as computed (+inf, capped above, or NaN).
            if (min < inf)
                row[best] = min;
            else if (row[0] == kOverflowedDistance<T>)
                row[0] = inf;
            labels[p] = best;
            out.counts[best] += 1;
            add_row(out.sums.data() + best * d, x, d);
        });
    return out;
}

template <class T>
ChunkDeltas<T> elkan_reassign_chunk(const ElkanStepInput<T>& in, std::size_t begin,
                                    std::span<std::uint64_t> labels, std::span<T> bounds) {
    return reassign<T, true>(in, begin, labels, bounds);
}

template <class T>
ChunkDeltas<T> simp_elkan_reassign_chunk(const ElkanStepInput<T>& in, std::size_t begin,
                                         std::span<std::uint64_t> labels, std::span<T> bounds) {
    return reassign<T, false>(in, begin, labels, bounds);
}

template <class T>
Result<KMeansResult<T>> elkan_kmeans(KMeansWorkerInput<T>& input) {
    return run_kmeans_loop<ElkanPolicy<T, true>>(input);
}

template <class T>
Result<KMeansResult<T>> simp_elkan_kmeans(KMeansWorkerInput<T>& input) {
    return run_kmeans_loop<ElkanPolicy<T, false>>(input);
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template OpeningSums<T> elkan_initial_chunk<T>(std::size_t, const Matrix<T>&,                   \
                                                   const ContiguousMatrix<T>&, std::size_t,        \
                                                   std::span<std::uint64_t>, std::span<T>);        \
    template ChunkDeltas<T> elkan_reassign_chunk<T>(const ElkanStepInput<T>&, std::size_t,        \
                                                    std::span<std::uint64_t>, std::span<T>);       \
    template ChunkDeltas<T> simp_elkan_reassign_chunk<T>(const ElkanStepInput<T>&, std::size_t,   \
                                                         std::span<std::uint64_t>, std::span<T>);  \
    template Result<KMeansResult<T>> elkan_kmeans<T>(KMeansWorkerInput<T>&);                      \
    template Result<KMeansResult<T>> simp_elkan_kmeans<T>(KMeansWorkerInput<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
