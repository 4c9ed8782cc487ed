#include "cluster/kmeans/kmedians/kmedians.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cluster/kmeans/driver/stop_rules.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/kmedians/manhattan.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/polled_sort.hpp"

namespace vorq {
namespace {

// Ascending, NaN after every number.
template <class T>
bool value_before(T a, T b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}

// The element that a stable ascending sort of list[0 .. m) puts at index
// m / 2: the upper median for even m. A selection finds its value; only
// +0 and -0 are equal without being the same, and among zeros a stable sort
// keeps the list order, so a zero median is looked up in that order.
template <class T>
T stable_upper_median(const T* list, std::size_t m) {
    const std::size_t h = m / 2;
    // A cluster of millions of points: its copy polls too.
    std::vector<T> work = vector_polled<T>(m, &throw_if_interrupted, [&](std::size_t q) { return list[q]; });
    polled_nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(h), work.end(),
                       value_before<T>);
    const T v = work[h];
    if (v != T(0)) return v;
    // Both passes over the list test for a stop between blocks, as its copy does.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    void (*const poll)() = m > kBlock ? &throw_if_interrupted : nullptr;
    std::size_t below = 0;
    for_polled_blocks(m, kBlock, poll, [&](std::size_t begin, std::size_t end) {
        for (std::size_t q = begin; q < end; ++q) below += list[q] < T(0) ? 1 : 0;
    });
    std::size_t zero_rank = h - below, at = m;
    for_polled_blocks(m, kBlock, poll, [&](std::size_t begin, std::size_t end) {
        if (at < m) return;
        for (std::size_t q = begin; q < end; ++q)
            if (list[q] == T(0) && zero_rank-- == 0) {
                at = q;
                return;
            }
    });
    VORQ_ASSERT(at < m, "the median zero was not found");
    return list[at];
}

// The new centres: for every cluster with points, each coordinate is the
// upper median of its values; a cluster without points keeps its centre.
// `rows` is the row-major data.
template <class T>
Matrix<T> median_centres(const ContiguousMatrix<T>& rows, const std::vector<std::uint64_t>& labels,
                         const std::vector<std::uint64_t>& counts, const Matrix<T>& centres) {
    const std::size_t n = labels.size(), d = centres.n_cols, k = centres.n_rows;
    // The points of cluster c, in point order, at members[start[c] ...].
    std::vector<std::size_t> start(k + 1, 0);
    for (std::size_t c = 0; c < k; ++c) start[c + 1] = start[c] + static_cast<std::size_t>(counts[c]);
    // Every slot is written below (the counts add up to n).
    std::vector<std::size_t> next_slot(start.begin(), start.end() - 1);
    UninitVector<std::size_t> members = large_uninit_vector<std::size_t>(n);
    for (std::size_t p = 0; p < n; ++p) {
        if (p % 1024 == 0) throw_if_interrupted();
        const std::size_t c = labels[p];
        VORQ_ASSERT(c < k && next_slot[c] < start[c + 1], "cluster sizes disagree with the labels");
        members[next_slot[c]++] = p;
    }
    // Every (cluster, coordinate) median is its own selection: clusters run
    // on the pool, each gathering its own coordinate lists in point order.
    Matrix<T> next(k, d);
    parallel_for(
        k,
        [&](std::size_t c) {
            const std::size_t m = static_cast<std::size_t>(counts[c]);
            T* out = next.row(c).data();
            if (m == 0) {
                std::copy(centres.row(c).begin(), centres.row(c).end(), out);
                return;
            }
            throw_if_interrupted();
            // Column l of the cluster's rows at lists[l * m ...].
            UninitVector<T> lists = large_uninit_vector<T>(checked_mul(m, d));
            for (std::size_t q = 0; q < m; ++q) {
                stop_if_cancelled(q);
                const T* x = rows.row(members[start[c] + q]).data();
                for (std::size_t l = 0; l < d; ++l) lists[l * m + q] = x[l];
            }
            for (std::size_t l = 0; l < d; ++l) {
                if (cancel_requested()) throw Interrupted{};
                out[l] = stable_upper_median(lists.data() + l * m, m);
            }
        },
        1);
    return next;
}

}  // namespace

template <class T>
Result<KMeansResult<T>> kmedians(KMeansWorkerInput<T>& input) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows, d = data.n_cols, k = input.k;
    VORQ_ASSERT(k >= 1, "no centre to assign to");
    Matrix<T> centres(k, d);
    std::vector<std::uint64_t> labels = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted), counts(k, 0);
    init_centers(input.init, data, centres, k);
    const ContiguousMatrix<T> row_major = to_contiguous_rows(data);

    // Each point's nearest centre and its distance are found on the pool;
    // counts and the cost are then formed in point order, as one pass would.
    std::vector<T> point_cost = zeroed_vector_polled<T>(n, &throw_if_interrupted);
    std::vector<std::uint64_t> nearest = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted);
    auto assign = [&](bool keep_current) {
        constexpr std::size_t kBlock = 1024;
        parallel_for(
            (n + kBlock - 1) / kBlock,
            [&](std::size_t block) {
                stop_if_cancelled(0);
                const std::size_t end = std::min(n, (block + 1) * kBlock);
                std::vector<T> dist(k);
                for (std::size_t p = block * kBlock; p < end; ++p) {
                    const T* x = row_major.row(p).data();
                    const std::size_t old = labels[p];
                    manhattan_distances(x, centres.values.data(), k, d, dist.data());
                    // Ties keep the current centre, else go to the lowest index.
                    T best = dist[0];
                    std::size_t b = 0;
                    for (std::size_t j = 1; j < k; ++j) {
                        const T dj = dist[j];
                        if (best > dj || (keep_current && j == old && dj == best)) {
                            best = dj;
                            b = j;
                        }
                    }
                    nearest[p] = b;
                    point_cost[p] = std::sqrt(row_sq_distance(centres.row(b).data(), x, d));
                }
            },
            1);
    };

    assign(false);
    T cost = T(0);
    for (std::size_t p = 0; p < n; ++p) {
        if (p % 1024 == 0) throw_if_interrupted();
        counts[nearest[p]] += 1;
        labels[p] = nearest[p];
        cost += point_cost[p];
    }
    if (std::optional<std::string> signal = check_python_signals()) return error_text(std::move(*signal));

    const StopRules<T> stop(input);
    std::uint64_t n_iter = 1;
    if (stop.iterates()) {
        for (;;) {
            if (auto text = check_python_signals()) return error_text(std::move(*text));
            const T old_spread = stop.spread_before(centres);
            Matrix<T> next = median_centres(row_major, labels, counts, centres);
            n_iter += 1;
            if (stop.replace_centres(centres, std::move(next), old_spread)) break;

            assign(true);
            cost = T(0);
            std::uint64_t changed = 0;
            for (std::size_t p = 0; p < n; ++p) {
                if (p % 1024 == 0) throw_if_interrupted();
                const std::size_t old = labels[p], b = nearest[p];
                if (b != old) {
                    labels[p] = b;
                    counts[old] -= 1;
                    counts[b] += 1;
                    changed += 1;
                }
                cost += point_cost[p];
            }
            if (stop.settled(changed, n_iter)) break;
        }
    }
    return kmeans_result(std::move(centres), std::move(labels), n_iter, std::optional<T>(cost));
}

template Result<KMeansResult<float>> kmedians<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> kmedians<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
