/*
 * Builds the state that bound-keeping k-means passes start from: seeded centres, a label and two
 * distance bounds per point, and row sums and counts per centre. two_nearest_start chooses a route
 * by seeding kind. The two ++ kinds leave labels and squared distances behind, so a chunk pass
 * only takes roots and adds rows; the others need a full pass measuring points against all
 * centres. On both routes a chunk writes only its own slice of the per-point arrays and returns
 * its own sums, merged into the state afterwards.
 */
#include "cluster/kmeans/bounds/initial_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// Labels and bounds are indexed from the chunk's start but data rows from the matrix's, hence
// begin + p below. Run it once per point: a second run would take roots of roots.
template <class T>
OpeningSums<T> two_nearest_accumulate_chunk(std::size_t k, const MatrixView<T>& data, std::size_t begin,
                                            std::span<const std::uint64_t> labels, std::span<BoundPair<T>> bounds) {
    const std::size_t d = data.n_cols;
    OpeningSums<T> out(k, d);
    std::vector<T> scratch(d);
    for (std::size_t p = 0; p < labels.size(); ++p) {
        stop_if_cancelled(p);  // a pass over every row after the seeding's last one
        BoundPair<T>& b = bounds[p];
        b.upper = std::sqrt(b.upper);
        // Only the lower bound is capped, since an upper bound of +inf is loose but still true.
        // For float, squares (9, +inf) become bounds (3, 2^63).
        b.lower = as_lower_bound(std::sqrt(b.lower));
        const std::size_t a = static_cast<std::size_t>(labels[p]);
        VORQ_ASSERT(a < k, "label out of range for the centres");
        out.counts[a] += 1;
        add_row(out.sums.data() + a * d, point_row(data, begin + p, std::span<T>(scratch)), d);
    }
    return out;
}

template <class T>
OpeningSums<T> two_nearest_assign_chunk(std::size_t k, const Matrix<T>& centres, const ContiguousMatrix<T>& rows,
                                        std::size_t begin, std::span<std::uint64_t> labels,
                                        std::span<std::uint64_t> second, std::span<BoundPair<T>> bounds) {
    const std::size_t d = rows.n_cols();
    const std::size_t n_chunk = labels.size();
    VORQ_ASSERT(begin + n_chunk <= rows.n_rows(), "assertion failed: index < dim");
    VORQ_ASSERT(centres.n_rows == k && centres.n_cols == d, "centres do not match the data");
    OpeningSums<T> out(k, d);
    // Holds one block of rows and is reused for each block. With k = 1000 a block is 32768 / 1000
    // = 32 rows, so 32000 values; a chunk of 10 rows takes 10000.
    std::vector<T> dist(checked_mul(std::min(distance_block_rows(k), std::max<std::size_t>(n_chunk, 1)), k));
    const T inf = std::numeric_limits<T>::infinity();
    for_each_distance_row<T>(
        centres, rows, begin, n_chunk,
        [&](std::size_t, std::size_t cnt) { return std::span<T>(dist.data(), cnt * k); },
        [&](std::size_t p, const T* v, const T* x) {
            // Squares 9, 4, 4, 16 trace as follows: 9 comes first, 4 displaces it to second, the
            // next 4 is not below b1 but is below 9 and becomes second, and 16 changes nothing,
            // giving centres 1 and 2. A NaN fails both comparisons and is skipped.
            T b1 = inf, b2 = inf;
            std::size_t i1 = k, i2 = k;
            for (std::size_t j = 0; j < k; ++j) {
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
            labels[p] = i1;
            // i2 is still k, which is no valid centre, when fewer than two distances lie below
            // +inf, as with k = 1.
            if (!second.empty()) second[p] = i2;
            bounds[p] = BoundPair<T>{std::sqrt(b1), as_lower_bound(std::sqrt(b2))};
            out.counts[i1] += 1;
            add_row(out.sums.data() + i1 * d, x, d);
        });
    return out;
}

template <class T>
TwoNearestBounds<T> two_nearest_start(KMeansInit<T>& init, const MatrixView<T>& data, KMeansState<T>& s,
                                      bool keep_second) {
    const std::size_t n = data.n_rows, k = s.centres.n_rows;
    const T inf = std::numeric_limits<T>::infinity();
    TwoNearestBounds<T> b;
    // Filled in polled blocks: the seeding's first poll comes after them.
    b.second = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted);
    b.bounds = filled_vector_polled<BoundPair<T>>(n, BoundPair<T>{inf, inf}, &throw_if_interrupted);
    const std::span<std::uint64_t> labels(s.labels);
    if (init.kind == InitKind::KMeansPlusPlus || init.kind == InitKind::KGeometricPlusPlus) {
        // The seeding sees the pairs as 2n consecutive values, point p's upper at 2p and lower at
        // 2p + 1, which relies on BoundPair having no padding.
        const TwoNearestState<T> two{std::span<T>(reinterpret_cast<T*>(b.bounds.data()), 2 * n), labels,
                                     std::span<std::uint64_t>(b.second)};
        init_centers_with_two_nearest(init, data, s.centres, k, two);
        const auto records = parallel_chunk_map_zip(
            labels, std::span<BoundPair<T>>(b.bounds), 1,
            [&](std::size_t, std::span<std::uint64_t> l, std::span<BoundPair<T>> bp) {
                // The chunk's first point comes from its slice's position in the label array, so l
                // must be a view into labels, not a copy.
                const std::size_t begin = static_cast<std::size_t>(l.data() - labels.data());
                return two_nearest_accumulate_chunk<T>(k, data, begin, l, bp);
            });
        add_chunk_sums(records, s);
    } else {
        init_centers(init, data, s.centres, k);
        const ContiguousMatrix<T> rows = to_contiguous_rows(data);
        const auto records = parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> l) {
            const std::size_t begin = static_cast<std::size_t>(l.data() - labels.data());
            return two_nearest_assign_chunk<T>(k, s.centres, rows, begin, l,
                                               std::span<std::uint64_t>(b.second).subspan(begin, l.size()),
                                               std::span<BoundPair<T>>(b.bounds).subspan(begin, l.size()));
        });
        add_chunk_sums(records, s);
    }
    // Swapping with an empty vector releases the memory, which clear() would not. Both routes are
    // handed the array, so it cannot go earlier.
    if (!keep_second) std::vector<std::uint64_t>().swap(b.second);
    return b;
}

#define VORQ_INSTANTIATE(T)                                                                        \
    template OpeningSums<T> two_nearest_accumulate_chunk<T>(std::size_t, const MatrixView<T>&, std::size_t, \
                                                            std::span<const std::uint64_t>,               \
                                                            std::span<BoundPair<T>>);                     \
    template OpeningSums<T> two_nearest_assign_chunk<T>(std::size_t, const Matrix<T>&,                      \
                                                        const ContiguousMatrix<T>&, std::size_t,          \
                                                        std::span<std::uint64_t>, std::span<std::uint64_t>, \
                                                        std::span<BoundPair<T>>);                         \
    template TwoNearestBounds<T> two_nearest_start<T>(KMeansInit<T>&, const MatrixView<T>&, KMeansState<T>&, \
                                                      bool);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
