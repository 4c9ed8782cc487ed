/*
 * Builds the state a bounded k-means run starts from: seeded centres, a label and two distance
 * bounds per point, and the count and coordinate sum of each cluster. A ++ seeding leaves labels
 * and squared distances behind, so one pass takes roots and sums rows; any other seeding is
 * followed by a full distance pass that finds the two nearest centres itself. Both passes write
 * only their own chunk's slices and return private sums, which are added in chunk order once the
 * pass is done.
 */
#include "cluster/kmeans/hamerly/initial_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/parallel.hpp"
#include "math/sqdist.hpp"

namespace vorq {

namespace {

// Rows of distances computed at once in the full assignment: enough to keep
// the table kernel busy, few enough that the block stays in cache.
std::size_t assignment_block_rows(std::size_t k) {
    // The table holds about 32768 distances whatever k is: k = 1000 gives 32 rows, k up to 128
    // gives the cap of 256, and k above 32768 divides to 0 and is raised to one row. The inner max
    // keeps k = 0 from dividing by zero.
    return std::clamp<std::size_t>(std::size_t{32768} / std::max<std::size_t>(k, 1), 1, 256);
}


}  // namespace

// Rewrites the bounds in place, so it must run exactly once per point after seeding: squared
// values 9 and 16 become 3 and 4, and a second run would take roots of roots. The spans are
// indexed from the chunk's start, while `begin + p` is the row in the whole data.
template <class T>
ChunkSums<T> hamerly_accumulate_init_chunk(std::size_t k, const MatrixView<T>& data, std::size_t begin,
                                          std::span<const std::uint64_t> labels,
                                          std::span<BoundPair<T>> bounds) {
    const std::size_t d = data.n_cols;
    ChunkSums<T> out(k, d);
    std::vector<T> scratch(d);
    for (std::size_t p = 0; p < labels.size(); ++p) {
        BoundPair<T>& b = bounds[p];
        b.upper = std::sqrt(b.upper);
        b.lower = std::sqrt(b.lower);
        const std::size_t a = static_cast<std::size_t>(labels[p]);
        VORQ_ASSERT(a < k, "label out of range for the centres");
        out.counts[a] += 1;
        add_row(out.sums.data() + a * d, point_row(data, begin + p, std::span<T>(scratch)), d);
    }
    return out;
}

// `rows` covers the whole data set and is offset by `begin`; the three spans cover just this chunk
// and are indexed from 0.
template <class T>
ChunkSums<T> hamerly_assign_chunk(std::size_t k, const Matrix<T>& centres, const ContiguousMatrix<T>& rows,
                                 std::size_t begin, std::span<std::uint64_t> labels,
                                 std::span<std::uint64_t> second, std::span<BoundPair<T>> bounds) {
    const std::size_t d = rows.n_cols();
    const std::size_t n_chunk = labels.size();
    VORQ_ASSERT(begin + n_chunk <= rows.n_rows(), "assertion failed: index < dim");
    VORQ_ASSERT(centres.n_rows == k && centres.n_cols == d, "centres do not match the data");
    ChunkSums<T> out(k, d);
    const std::size_t block = assignment_block_rows(k);
    // A chunk shorter than a block gets a table of its own length, and the buffer is reused for
    // each block.
    std::vector<T> dist(checked_mul(std::min(block, std::max<std::size_t>(n_chunk, 1)), k));
    const T inf = std::numeric_limits<T>::infinity();
    for (std::size_t start = 0; start < n_chunk; start += block) {
        // The last block may be short: 600 points in blocks of 256 run as 256, 256 and 88.
        const std::size_t cnt = std::min(block, n_chunk - start);
        const T* first_row = rows.data() + (begin + start) * d;
        sq_distance_table(MatrixView<T>::row_major(first_row, cnt, d), centres.view(), d,
                          std::span<T>(dist.data(), cnt * k));
        for (std::size_t r = 0; r < cnt; ++r) {
            const T* v = dist.data() + r * k;
            T b1 = inf, b2 = inf;
            // k stands for "no centre". The first centre taken hands this k on to i2 with b2 still
            // +inf, so with k = 1 the second stays k.
            std::size_t i1 = k, i2 = k;
            for (std::size_t j = 0; j < k; ++j) {
                // Strict comparisons keep the lower index on ties and let a NaN distance fail both
                // tests. For distances 5, 2, 2 the nearest is 1 and the second is 2, both at 2,
                // since the displaced 5 is beaten by the later tie.
                if (b1 > v[j]) {
                    b2 = b1;
                    i2 = i1;
                    b1 = v[j];
                    i1 = j;
                } else if (b2 > v[j]) {
                    b2 = v[j];
                    i2 = j;
                }
            }
            // No centre below +inf: the point joins centre 0, as the plain
            // assignment does, rather than a centre that does not exist.
            if (i1 == k) i1 = 0;
            const std::size_t p = start + r;
            labels[p] = i1;
            if (!second.empty()) second[p] = i2;
            // Roots are taken only after the search, which needs just the order of the squares;
            // +inf stays +inf.
            bounds[p] = BoundPair<T>{std::sqrt(b1), std::sqrt(b2)};
            out.counts[i1] += 1;
            add_row(out.sums.data() + i1 * d, first_row + r * d, d);
        }
    }
    return out;
}

// On return the counts and sums agree with the labels, which later steps rely on when they apply
// only the changes of moved points. The centres are still the seeds, not the means of those sums.
template <class T>
HamerlyState<T> hamerly_initial_state(KMeansInit<T>& init, const MatrixView<T>& data, std::size_t k,
                                      bool keep_second) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    const T inf = std::numeric_limits<T>::infinity();
    HamerlyState<T> s;
    s.centres = Matrix<T>(k, d);
    s.labels.assign(n, 0);
    s.second.assign(n, 0);
    s.bounds.assign(n, BoundPair<T>{inf, inf});
    s.counts.assign(k, 0);
    s.sums.assign(checked_mul(k, d), T(0));
    const std::span<std::uint64_t> labels(s.labels);
    if (init.kind == InitKind::KMeansPlusPlus || init.kind == InitKind::KGeometricPlusPlus) {
        // The seeding sees the bounds as one flat array of 2n values, upper and lower alternating
        // per point. This needs BoundPair to have no padding, which the static_asserts beside its
        // definition check.
        const TwoNearestState<T> two{std::span<T>(reinterpret_cast<T*>(s.bounds.data()), 2 * n), labels,
                                     std::span<std::uint64_t>(s.second)};
        init_centers_with_two_nearest(init, data, s.centres, k, two);
        const auto records = parallel_chunk_map_zip(
            labels, std::span<BoundPair<T>>(s.bounds), 1,
            [&](std::size_t, std::span<std::uint64_t> l, std::span<BoundPair<T>> b) {
                // The chunk's first point is recovered from its offset within the full label span.
                return hamerly_accumulate_init_chunk<T>(k, data, static_cast<std::size_t>(l.data() - labels.data()),
                                                        l, b);
            });
        add_chunk_sums(records, s.counts, s.sums);
    } else {
        init_centers(init, data, s.centres, k);
        // The distance table and the row sums step through points by plain pointer arithmetic, d
        // values per row, so a strided view has to be made contiguous first.
        const ContiguousMatrix<T> rows = to_contiguous_rows(data);
        const auto records = parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> l) {
            const std::size_t begin = static_cast<std::size_t>(l.data() - labels.data());
            return hamerly_assign_chunk<T>(k, s.centres, rows, begin, l,
                                           std::span<std::uint64_t>(s.second).subspan(begin, l.size()),
                                           std::span<BoundPair<T>>(s.bounds).subspan(begin, l.size()));
        });
        add_chunk_sums(records, s.counts, s.sums);
    }
    // Swapping with an empty vector releases the memory, which clear() would keep. It waits until
    // here because both branches write the second indices.
    if (!keep_second) std::vector<std::uint64_t>().swap(s.second);
    return s;
}

// The templates are defined in this source file, so other files can link only against the element
// types instantiated here.
#define VORQ_INSTANTIATE(T)                                                                       \
    template ChunkSums<T> hamerly_accumulate_init_chunk<T>(std::size_t, const MatrixView<T>&,     \
                                                           std::size_t, std::span<const std::uint64_t>, \
                                                           std::span<BoundPair<T>>);               \
    template ChunkSums<T> hamerly_assign_chunk<T>(std::size_t, const Matrix<T>&,                  \
                                                  const ContiguousMatrix<T>&, std::size_t,         \
                                                  std::span<std::uint64_t>, std::span<std::uint64_t>, \
                                                  std::span<BoundPair<T>>);                        \
    template HamerlyState<T> hamerly_initial_state<T>(KMeansInit<T>&, const MatrixView<T>&,       \
                                                      std::size_t, bool);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
