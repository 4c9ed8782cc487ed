/*
 * Scores a clustering by silhouette, either from labels or from medoids. silhouette and
 * par_silhouette first turn the labels into small slot numbers with label_table, then score one
 * object at a time through silhouette_of_object and average the results. medoid_silhouette needs
 * no labels: it takes the ratio of the two smallest medoid distances of each object. The serial
 * loops test for an interrupt at intervals counted in matrix entries, the parallel one at the
 * start of each task.
 */
#include "kmedoids/silhouette.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/polled_sort.hpp"

namespace vorq::kmedoids {

// Maps labels to slots below t.size, so that per-cluster data can be indexed by slot. Labels up to
// 4n + 64 serve as slots directly; larger ones are replaced by their rank among the distinct
// values, which keeps the size bounded by the number of labels and not by their magnitude.
LabelTable label_table(std::span<const std::uint64_t> labels) {
    LabelTable t;
    const std::size_t n = labels.size();
    if (n == 0) return t;
    // Every pass over the labels tests for a stop between blocks: a call may
    // give millions of them (a broadcast matrix holds any n).
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    void (*const poll)() = n > kBlock ? &throw_if_interrupted : nullptr;
    std::uint64_t largest = 0;
    for_polled_blocks(n, kBlock, poll, [&](std::size_t begin, std::size_t end) {
        largest = std::max(largest, *std::max_element(labels.begin() + begin, labels.begin() + end));
    });
    if (largest <= 4 * static_cast<std::uint64_t>(n) + 64) {
        t.slot = vector_polled<std::uint32_t>(n, poll, [&](std::size_t i) { return static_cast<std::uint32_t>(labels[i]); });
        t.size = static_cast<std::size_t>(largest) + 1;
        return t;
    }
    std::vector<std::uint64_t> distinct = vector_polled<std::uint64_t>(n, poll, [&](std::size_t i) { return labels[i]; });
    polled_stable_sort(distinct.begin(), distinct.end(), std::less<>());
    std::size_t kept = 0;
    for_polled_blocks(n, kBlock, poll, [&](std::size_t begin, std::size_t end) {
        // Duplicates are dropped in place. kept carries over from block to block and never exceeds
        // i, so a write cannot overtake the reads.
        for (std::size_t i = begin; i < end; ++i)
            if (kept == 0 || distinct[kept - 1] != distinct[i]) distinct[kept++] = distinct[i];
    });
    distinct.resize(kept);
    // Some value below the largest is absent (there are fewer distinct
    // values than the largest one): the first such is where distinct[g] != g.
    // The values rise strictly, so distinct[g] == g holds on a prefix alone.
    std::size_t g = 0, past = distinct.size();
    while (g < past) {
        const std::size_t mid = g + (past - g) / 2;
        if (distinct[mid] == mid)
            g = mid + 1;
        else
            past = mid;
    }
    // Ranks from g upwards shift by one, which leaves slot g empty for the absent value. Labels 0,
    // 1, 500, 900 exceed the limit of 80 for n = 4; g is 2, the slots are 0, 1, 3, 4 and the size
    // is 5.
    t.slot = vector_polled<std::uint32_t>(n, poll, [&](std::size_t i) {
        const auto rank = static_cast<std::size_t>(
            std::lower_bound(distinct.begin(), distinct.end(), labels[i]) - distinct.begin());
        return static_cast<std::uint32_t>(rank < g ? rank : rank + 1);
    });
    t.size = distinct.size() + 1;
    return t;
}

// Scores the first labels.size() objects, which may be fewer than the matrix holds. The second
// result is empty unless samples is set; no labels at all give NaN.
template <class N>
std::pair<double, std::vector<double>> silhouette(const SquareDissimilarity<N>& d,
                                                  std::span<const std::uint64_t> labels, bool samples) {
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    const std::size_t n = labels.size();
    VORQ_ASSERT(n <= d.len(), "more labels than objects");
    std::vector<double> values = zeroed_vector_polled<double>(samples ? n : 0, &throw_if_interrupted);
    if (n == 0) return {std::numeric_limits<double>::quiet_NaN(), std::move(values)};
    const LabelTable table = label_table(labels);
    // The size is 1 only when every label is 0; the samples then stay at zero. A single shared
    // label other than 0 gives a size of at least 2 and goes through the loop.
    if (table.size == 1) return {0.0, std::move(values)};
    std::vector<std::pair<std::uint32_t, double>> sums;
    double total = 0.0;
    // Rows of n entries: a stop test every ~65,536 entries, a row at least.
    const std::size_t rows = rows_per_poll(n);
    std::size_t until_poll = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The counter starts at 0, so the first row tests at once. Decrementing 0 wraps the
        // unsigned value, but the reset below overwrites it before it is read again.
        if (until_poll-- == 0) {
            throw_if_interrupted();
            until_poll = rows - 1;
        }
        const double s = silhouette_of_object<N>(d, table, i, sums);
        if (samples) values[i] = s;
        total += s;
    }
    return {total / static_cast<double>(n), std::move(values)};
}

// Each task writes its own range of values, so no lock is needed. The sum is taken afterwards in
// object order, which makes the rounding independent of the thread count and schedule. Without
// labels the final division is 0 / 0, a NaN.
template <class N>
double par_silhouette(const SquareDissimilarity<N>& d, std::span<const std::uint64_t> labels, std::size_t n_cpu) {
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    const std::size_t n = labels.size();
    VORQ_ASSERT(n <= d.len(), "more labels than objects");
    const LabelTable table = label_table(labels);
    std::vector<double> values = zeroed_vector_polled<double>(n, &throw_if_interrupted);
    const std::size_t threads = std::min(n_cpu == 0 ? pool_size() : n_cpu, processor_count());
    constexpr std::size_t kBlock = 16;  // objects per task
    // Rounded up so that a short last block is included: 40 objects make 3 blocks, the last
    // covering 32 to 39.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    parallel_for_threads(blocks, threads, [&](std::size_t blk) {
        throw_if_interrupted();
        // Scratch space belongs to the task, since tasks running at the same time would overwrite
        // a shared one.
        std::vector<std::pair<std::uint32_t, double>> sums;
        const std::size_t end = std::min(n, (blk + 1) * kBlock);
        for (std::size_t i = blk * kBlock; i < end; ++i) values[i] = silhouette_of_object<N>(d, table, i, sums);
    });
    double total = 0.0;
    for (double s : values) total += s;
    return total / static_cast<double>(n);
}

template <class N>
std::pair<double, std::vector<double>> medoid_silhouette(const SquareDissimilarity<N>& d,
                                                         std::span<const std::uint64_t> medoids, bool samples) {
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    const std::size_t n = d.len(), k = medoids.size();
    if (n > 0xFFFFFFFFULL) panic("N is too large");
    std::vector<double> values = filled_vector_polled<double>(samples ? n : 0, 1.0, &throw_if_interrupted);
    // The order of these checks decides the corner cases: one medoid gives 1.0 even for an empty
    // matrix, and more medoids than objects panic. The NaN return is thus reached only when both n
    // and k are 0.
    if (k == 1) return {1.0, std::move(values)};
    if (k > n) panic("invalid k, must be over 1 and at most N");
    if (n == 0) return {std::numeric_limits<double>::quiet_NaN(), std::move(values)};
    VORQ_ASSERT(k >= 2, "invalid k, must be over 1 and at most N");
    double sum = 0.0;
    // A row reads k entries, and k may be most of n: rows between two stop
    // tests are counted by their entries, about 65,536 of them.
    const std::size_t rows = rows_per_poll(k);
    std::size_t until_poll = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (until_poll-- == 0) {
            throw_if_interrupted();
            until_poll = rows - 1;
        }
        const N p = d.get(i, medoids[0]), q = d.get(i, medoids[1]);
        N d1 = p < q ? p : q;
        N d2 = q > p ? q : p;
        for (std::size_t m = 2; m < k; ++m) {
            const N c = d.get(i, medoids[m]);
            // The old smallest has to move to d2 before d1 is replaced. Distances 4, 6, 3 start as
            // d1 = 4, d2 = 6 and end as 3 and 4, giving a ratio of 0.75 and a score of 0.25.
            if (c < d1) {
                d2 = d1;
                d1 = c;
            } else if (c < d2) {
                d2 = c;
            }
        }
        // An object at distance zero from a medoid keeps the prefilled score of 1.0 and adds
        // nothing to the sum. Skipping it also avoids 0 / 0 when two medoids are at distance zero.
        if (d1 == N(0)) continue;
        const double r = static_cast<double>(d1) / static_cast<double>(d2);
        sum += r;
        if (samples) values[i] = 1.0 - r;
    }
    return {1.0 - sum / static_cast<double>(n), std::move(values)};
}

#define VORQ_SILHOUETTE_INSTANTIATE(N)                                                                           \
    template std::pair<double, std::vector<double>> silhouette<N>(const SquareDissimilarity<N>&,                 \
                                                                  std::span<const std::uint64_t>, bool);         \
    template double par_silhouette<N>(const SquareDissimilarity<N>&, std::span<const std::uint64_t>,             \
                                      std::size_t);                                                              \
    template std::pair<double, std::vector<double>> medoid_silhouette<N>(const SquareDissimilarity<N>&,          \
                                                                         std::span<const std::uint64_t>, bool);
VORQ_SILHOUETTE_INSTANTIATE(float)
VORQ_SILHOUETTE_INSTANTIATE(double)
VORQ_SILHOUETTE_INSTANTIATE(std::int32_t)
#undef VORQ_SILHOUETTE_INSTANTIATE

}  // namespace vorq::kmedoids
