#include "cluster/kmeans/lloyd/initial.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/chunks.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "math/sqdist.hpp"

namespace vorq {
namespace {

// Rows of the distance table computed together inside a chunk: enough for
// the block kernel to reuse each centre, small enough to stay in cache.
constexpr std::size_t kTableRows = 32;

// Rows of a chunk's pass between two reads of the call's stop request.
constexpr std::size_t kRowsPerStopTest = 1024;

template <class T>
MatrixView<T> row_block(const MatrixView<T>& v, std::size_t start, std::size_t count) {
    return MatrixView<T>{v.ptr + static_cast<std::ptrdiff_t>(start) * v.row_stride, count, v.n_cols,
                         v.row_stride, v.col_stride};
}

// Totals of all records, in chunk order.
// The chunk totals of a pass: rows summed in row_sum_t<T>.
template <class T>
using PassTotals = ChunkAccumulator<T, row_sum_t<T>>;

template <class T>
T fold(std::vector<PassTotals<T>>& records, std::span<std::uint64_t> counts, Matrix<row_sum_t<T>>& sums) {
    T cost = T(0);
    for (PassTotals<T>& r : records) {
        for (std::size_t j = 0; j < counts.size(); ++j) counts[j] += r.counts[j];
        for (std::size_t e = 0; e < sums.values.size(); ++e) sums.values[e] = sums.values[e] + r.sums[e];
        cost = cost + r.cost;
        r = PassTotals<T>(0, 0);  // release as soon as it is added
    }
    return cost;
}

// Nearest centre of every point: table rows for a block of points, then a
// strict scan from centre 0.
template <class T>
T assign_by_table(const MatrixView<T>& rows, const Matrix<T>& centres,
                  std::span<std::uint64_t> labels, std::span<std::uint64_t> counts, Matrix<row_sum_t<T>>& sums) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    const MatrixView<T> cview = centres.view();
    const std::uint64_t* base = labels.data();
    auto records = parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> chunk) {
        PassTotals<T> acc(k, d);
        const std::size_t first = static_cast<std::size_t>(chunk.data() - base);
        std::vector<T> table(checked_mul(std::min(kTableRows, chunk.size()), k));
        for (std::size_t s = 0; s < chunk.size(); s += kTableRows) {
            throw_if_interrupted();
            const std::size_t cnt = std::min(kTableRows, chunk.size() - s);
            const std::span<T> block(table.data(), cnt * k);
            sq_distance_table(row_block(rows, first + s, cnt), cview, d, block);
            // The block's scans apart from its sums: a row added to the
            // sums can call out, and a scan beside it would keep its
            // running minimum in memory.
            for (std::size_t r = 0; r < cnt; ++r) {
                const T* e = block.data() + r * k;
                std::size_t best = 0;
                T v = e[0];
                for (std::size_t j = 1; j < k; ++j)
                    if (v > e[j]) {
                        best = j;
                        v = e[j];
                    }
                chunk[s + r] = best;
            }
            for (std::size_t r = 0; r < cnt; ++r) {
                const std::size_t best = static_cast<std::size_t>(chunk[s + r]);
                acc.add(best, rows.row(first + s + r), block[r * k + best]);
            }
        }
        return acc;
    });
    return fold(records, counts, sums);
}

// The seeding left labels and distances: total them, reading rows in place.
template <class T>
T accumulate_assigned(const MatrixView<T>& data, std::span<const T> dists, std::size_t k,
                      std::span<std::uint64_t> labels, std::span<std::uint64_t> counts, Matrix<row_sum_t<T>>& sums) {
    const std::size_t d = data.n_cols;
    const std::uint64_t* base = labels.data();
    // Rows whose values lie side by side are added where they are, others
    // through a copy.
    const bool in_place = data.is_row_contiguous();
    auto records = parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> chunk) {
        PassTotals<T> acc(k, d);
        std::vector<T> row(in_place ? 0 : d);
        const std::size_t first = static_cast<std::size_t>(chunk.data() - base);
        // The stop test between blocks of rows, not in the rows' loop: there
        // it cost the loop its place inline.
        for (std::size_t s = 0; s < chunk.size(); s += kRowsPerStopTest) {
            if (cancel_requested()) throw Interrupted{};
            const std::size_t end = std::min(chunk.size(), s + kRowsPerStopTest);
            for (std::size_t p = s; p < end; ++p) {
                const std::size_t i = first + p;
                VORQ_ASSERT(chunk[p] < k, "index out of range for the centres");
                std::span<const T> r;
                if (in_place) {
                    r = std::span<const T>(data.ptr + static_cast<std::ptrdiff_t>(i) * data.row_stride, d);
                } else {
                    detail::copy_view_row(data, i, std::span<T>(row));
                    r = std::span<const T>(row);
                }
                acc.add(static_cast<std::size_t>(chunk[p]), r, dists[i]);
            }
        }
        return acc;
    });
    return fold(records, counts, sums);
}

}  // namespace

template <class T>
T lloyd_initial_assignment(KMeansInit<T>& init, const MatrixView<T>& data, Matrix<T>& centres,
                           std::span<std::uint64_t> labels, std::span<std::uint64_t> counts,
                           Matrix<row_sum_t<T>>& sums) {
    const std::size_t k = centres.n_rows;
    VORQ_ASSERT(k >= 1, "k must be positive");
    VORQ_ASSERT(labels.size() == data.n_rows && counts.size() == k && sums.n_rows == k &&
                    sums.n_cols == data.n_cols && centres.n_cols == data.n_cols,
                "first pass buffers do not match the data");
    if (init.kind == InitKind::KMeansPlusPlus || init.kind == InitKind::KGeometricPlusPlus) {
        std::vector<T> dists =
            filled_vector_polled<T>(data.n_rows, std::numeric_limits<T>::infinity(), &throw_if_interrupted);
        init_centers_with_distances(init, data, centres, k, std::span<T>(dists), labels);
        return accumulate_assigned(data, std::span<const T>(dists), k, labels, counts, sums);
    }
    init_centers(init, data, centres, k);
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    return assign_by_table(rows.view(), centres, labels, counts, sums);
}

template float lloyd_initial_assignment<float>(KMeansInit<float>&, const MatrixView<float>&,
                                               Matrix<float>&, std::span<std::uint64_t>,
                                               std::span<std::uint64_t>, Matrix<double>&);
template double lloyd_initial_assignment<double>(KMeansInit<double>&, const MatrixView<double>&,
                                                 Matrix<double>&, std::span<std::uint64_t>,
                                                 std::span<std::uint64_t>, Matrix<double>&);

}  // namespace vorq
