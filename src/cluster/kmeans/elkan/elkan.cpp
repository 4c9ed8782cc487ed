#include "cluster/kmeans/elkan/elkan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/parallel.hpp"
#include "math/sqdist.hpp"

namespace vorq {

namespace {

// Points whose distances the table kernel computes at once in the initial
// pass: enough to keep it busy, few enough that the block stays in cache.
std::size_t initial_block_rows(std::size_t k) {
    return std::clamp<std::size_t>(std::size_t{32768} / std::max<std::size_t>(k, 1), 1, 256);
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
    ChunkDeltas<T> out(k, d);
    std::vector<T> scratch(d);
    const T* C = in.centres.values.data();
    const T* mv = in.moves.data();
    const T* half = Separation ? in.table->half.data() : nullptr;
    const T* sep = Separation ? in.table->half_separation.data() : nullptr;
    for (std::size_t p = 0; p < labels.size(); ++p) {
        const std::size_t a = static_cast<std::size_t>(labels[p]);
        VORQ_ASSERT(a < k, "label out of range for the centres");
        T* row = bounds.data() + p * k;
        T u = row[a] + mv[a];
        for (std::size_t j = 0; j < k; ++j) row[j] = row[j] - mv[j];
        // Strict: equality or a NaN sends the point to the candidates.
        if (Separation && u < sep[a]) {
            row[a] = u;
            continue;
        }
        std::size_t best = a;
        const T* x = nullptr;
        // Every skip test is ">=", so a NaN bound or half distance never
        // prunes a candidate; only a strictly nearer centre takes the point.
        for (std::size_t j = 0; j < k; ++j) {
            if (j == a) continue;
            if (row[j] >= u) continue;
            if (Separation && half[condensed_index(j, best)] >= u) continue;
            if (x == nullptr) {
                // The first surviving candidate: tighten the upper bound to
                // the exact distance to the starting centre (best is still a).
                x = point_row(in.data, begin + p, std::span<T>(scratch));
                u = std::sqrt(centre_sq_distance(x, C + a * d, d));
                row[a] = u;
                if (row[j] >= u) continue;
                if (Separation && half[condensed_index(j, best)] >= u) continue;
            }
            const T dist = std::sqrt(centre_sq_distance(x, C + j * d, d));
            row[j] = dist;
            if (dist < u) {
                best = j;
                u = dist;
            }
        }
        row[best] = u;
        if (best != a) {
            labels[p] = best;
            out.record_move(a, best, x, d);
        }
    }
    return out;
}

// One bound row per point, never zeroed: the initial pass writes every entry
// before any is read.
template <class T>
std::unique_ptr<T[]> allocate_bounds(std::size_t n, std::size_t k) {
    const std::size_t count = checked_mul(n, k);
    checked_mul(count, sizeof(T));
    return std::unique_ptr<T[]>(new T[count]);
}

template <class T, bool Separation>
Result<KMeansResult<T>> run(KMeansWorkerInput<T>& input) {
    const MatrixView<T>& data = input.data;
    const std::size_t k = input.k, n = data.n_rows, d = data.n_cols;
    const std::uint64_t max_iter = input.max_iter;
    const T tol = input.tol;
    Matrix<T> centres(k, d);
    std::vector<std::uint64_t> labels_store(n, 0);
    const std::unique_ptr<T[]> bound_store = allocate_bounds<T>(n, k);
    std::vector<std::uint64_t> counts(k, 0);
    std::vector<T> sums(checked_mul(k, d), T(0));
    const std::span<std::uint64_t> labels(labels_store);
    const std::span<T> bounds(bound_store.get(), n * k);

    // Seeding through the shared routines; the bound rows then come straight
    // from the table kernel, so no k x n table is ever held beside them.
    init_centers(input.init, data, centres, k);
    {
        const ContiguousMatrix<T> rows = to_contiguous_rows(data);
        const auto records = parallel_chunk_map_zip(
            labels, bounds, k, [&](std::size_t, std::span<std::uint64_t> l, std::span<T> b) {
                return elkan_initial_chunk<T>(k, centres, rows,
                                              static_cast<std::size_t>(l.data() - labels.data()), l, b);
            });
        add_chunk_sums(records, counts, sums);
    }
    if (auto e = kmeans_check_point()) return error_text(std::move(*e));

    std::uint64_t iter = 1;
    if (max_iter >= 2) {
        const bool relative_test = tol > T(0);
        CentreMoves<T> mv(k);
        std::vector<T> buffer(d);
        std::unique_ptr<CentreTable<T>> table;
        if constexpr (Separation) table = std::make_unique<CentreTable<T>>(k, false);
        const ElkanStepInput<T> step{data, centres, mv.moves, table.get()};
        for (;;) {
            const T norm = relative_test ? frobenius_norm(centres) : T(0);
            const T acc = update_centres_from_sums(centres, sums, counts, relative_test, buffer, mv);
            const T shift = std::sqrt(acc);
            ++iter;
            if (converged(shift, norm, tol)) break;
            if constexpr (Separation) build_centre_table(centres, *table);
            const auto records = parallel_chunk_map_zip(
                labels, bounds, k, [&](std::size_t, std::span<std::uint64_t> l, std::span<T> b) {
                    return reassign<T, Separation>(step, static_cast<std::size_t>(l.data() - labels.data()), l,
                                                   b);
                });
            const std::uint64_t changed = add_chunk_deltas(records, counts, sums);
            if (auto e = kmeans_check_point()) return error_text(std::move(*e));
            if (changed == 0 || iter == max_iter) break;
        }
    }
    KMeansResult<T> result;
    result.centers = std::move(centres);
    result.labels = std::move(labels_store);
    result.n_iter = iter;
    return result;
}

}  // namespace

template <class T>
ChunkSums<T> elkan_initial_chunk(std::size_t k, const Matrix<T>& centres, const ContiguousMatrix<T>& rows,
                                 std::size_t begin, std::span<std::uint64_t> labels, std::span<T> bounds) {
    const std::size_t d = rows.n_cols();
    const std::size_t n_chunk = labels.size();
    VORQ_ASSERT(begin + n_chunk <= rows.n_rows(), "assertion failed: index < dim");
    VORQ_ASSERT(centres.n_rows == k && centres.n_cols == d, "centres do not match the data");
    VORQ_ASSERT(bounds.size() == checked_mul(n_chunk, k), "bound rows do not match the labels");
    ChunkSums<T> out(k, d);
    const std::size_t block = initial_block_rows(k);
    const T inf = std::numeric_limits<T>::infinity();
    for (std::size_t start = 0; start < n_chunk; start += block) {
        const std::size_t cnt = std::min(block, n_chunk - start);
        const T* first_row = rows.data() + (begin + start) * d;
        sq_distance_table(MatrixView<T>::row_major(first_row, cnt, d), centres.view(), d,
                          bounds.subspan(start * k, cnt * k));
        for (std::size_t r = 0; r < cnt; ++r) {
            T* row = bounds.data() + (start + r) * k;
            // First minimum; a NaN never wins, and with no value below +inf
            // the point joins centre 0.
            std::size_t best = 0;
            T min = inf;
            for (std::size_t j = 0; j < k; ++j) {
                const T v = std::sqrt(row[j]);
                row[j] = v;
                if (v < min) {
                    best = j;
                    min = v;
                }
            }
            labels[start + r] = best;
            out.counts[best] += 1;
            add_row(out.sums.data() + best * d, first_row + r * d, d);
        }
    }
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
    return run<T, true>(input);
}

template <class T>
Result<KMeansResult<T>> simp_elkan_kmeans(KMeansWorkerInput<T>& input) {
    return run<T, false>(input);
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template ChunkSums<T> elkan_initial_chunk<T>(std::size_t, const Matrix<T>&,                   \
                                                 const ContiguousMatrix<T>&, std::size_t,          \
                                                 std::span<std::uint64_t>, std::span<T>);          \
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
