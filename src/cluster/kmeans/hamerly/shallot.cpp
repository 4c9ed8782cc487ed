#include "cluster/kmeans/hamerly/shallot.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cluster/kmeans/hamerly/initial_state.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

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

// The per-point rule shared by the serial and the parallel pass. Returns the
// point's new centre (its old one when it stays); `row` is the point's row
// whenever the point was searched.
template <class T>
std::size_t shallot_point(const ShallotStepInput<T>& in, std::size_t g, std::uint64_t& label,
                          BoundPair<T>& bound, std::uint64_t& second, std::span<T> scratch, const T*& row) {
    const std::size_t k = in.centres.n_rows, d = in.centres.n_cols;
    const T* C = in.centres.values.data();
    const std::span<const T> s(in.table.half_separation);
    const std::size_t a = static_cast<std::size_t>(label);
    VORQ_ASSERT(a < k, "label out of range for the centres");
    T u = bound.upper + in.moves.moves[a];
    const T l = bound.lower - in.moves.other_move(a);
    if (l >= u || s[a] >= u) {
        bound = BoundPair<T>{u, l};
        return a;
    }
    const T* x = point_row(in.data, g, scratch);
    row = x;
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
    for (std::size_t e = 0; e < list.size(); ++e) {
        if (list_half[e] > L) break;
        const std::size_t j = static_cast<std::size_t>(list[e]);
        const T dj2 = j == q ? dq2 : centre_sq_distance(x, C + j * d, d);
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
    const T lower = c2 == a ? dp : std::sqrt(e2);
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
    ChunkDeltas<T> out(k, d);
    std::vector<T> scratch(d);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::size_t a = static_cast<std::size_t>(labels[i]);
        const T* row = nullptr;
        const std::size_t c1 = shallot_point(in, begin + i, labels[i], bounds[i], second[i],
                                             std::span<T>(scratch), row);
        if (c1 != a) {
            labels[i] = c1;
            out.record_move(a, c1, row, d);
        }
    }
    return out;
}

template <class T>
Result<KMeansResult<T>> shallot_kmeans(KMeansWorkerInput<T>& input) {
    const MatrixView<T>& data = input.data;
    const std::size_t k = input.k, n = data.n_rows, d = data.n_cols;
    const std::uint64_t max_iter = input.max_iter;
    const T tol = input.tol;
    CentreTable<T> table(k, true);
    HamerlyState<T> s = hamerly_initial_state(input.init, data, k, true);
    if (auto e = kmeans_check_point()) return error_text(std::move(*e));
    std::uint64_t iter = 1;
    if (max_iter >= 2) {
        const bool relative_test = tol > T(0);
        CentreMoves<T> mv(k);
        std::vector<T> buffer(d);
        const std::span<std::uint64_t> labels(s.labels);
        const ShallotStepInput<T> step{data, s.centres, mv, table};
        for (;;) {
            const T norm = relative_test ? frobenius_norm(s.centres) : T(0);
            const T acc = update_centres_from_sums(s.centres, s.sums, s.counts, relative_test, buffer, mv);
            const T shift = std::sqrt(acc);
            ++iter;
            if (converged(shift, norm, tol)) break;
            build_centre_table(s.centres, table);
            sort_neighbour_lists(table);
            std::uint64_t changed = 0;
            if (n < kSerialPoints) {
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t a = static_cast<std::size_t>(s.labels[i]);
                    const T* row = nullptr;
                    const std::size_t c1 = shallot_point(step, i, s.labels[i], s.bounds[i], s.second[i],
                                                         std::span<T>(buffer), row);
                    if (c1 == a) continue;
                    s.labels[i] = c1;
                    move_point(s.counts, s.sums, a, c1, row, d);
                    ++changed;
                }
            } else {
                const auto records = parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> l) {
                    const std::size_t begin = static_cast<std::size_t>(l.data() - labels.data());
                    return shallot_step_chunk<T>(step, begin, l,
                                                 std::span<BoundPair<T>>(s.bounds).subspan(begin, l.size()),
                                                 std::span<std::uint64_t>(s.second).subspan(begin, l.size()));
                });
                changed = add_chunk_deltas(records, s.counts, s.sums);
            }
            // The loop makes no signal check of its own; a stop request
            // already taken by the calling thread ends it here.
            if (interrupt_flag_set()) return error_text(kInterrupted);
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
    template ChunkDeltas<T> shallot_step_chunk<T>(const ShallotStepInput<T>&, std::size_t,        \
                                                  std::span<std::uint64_t>, std::span<BoundPair<T>>, \
                                                  std::span<std::uint64_t>);                       \
    template Result<KMeansResult<T>> shallot_kmeans<T>(KMeansWorkerInput<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
