// Batched squared Euclidean distances of the k-means family: one point
// against many rows, and the n x k table of points against centres.
//
// Every value is a direct sum of squared differences (no expansion into
// norms), so it is never negative. For d >= 4 the kernels compute in 256-bit
// lanes with fused multiply-adds; on a processor without AVX and FMA a
// portable body computes the same lanes with the same fused steps, so both
// give the same bits. For d <= 3 the kernels add unfused squares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/data.hpp"

namespace vorq {

// Values per 256-bit register: 8 floats or 4 doubles.
template <class T>
inline constexpr std::size_t kBlockWidth = 32 / sizeof(T);

// Which body a kernel runs: chosen from the processor (the default), or
// forced (the forced 256-bit body must only run where the processor has AVX
// and FMA; tests use it to compare both bodies).
enum class SqBody : unsigned char { automatic, avx_fma, portable };

// ---- pairwise kernels -------------------------------------------------------

// Sum over j < d of (a_j - b_j)^2 for contiguous runs of at least d values:
// four accumulators of W lanes over groups of 4W values, one W-wide step at a
// time after that, a fixed horizontal sum, then a fused scalar tail.
template <class T>
T sq_distance_avx(const T* a, const T* b, std::size_t d, SqBody body = SqBody::automatic);

// The same sum for d <= 3 with unfused arithmetic. Both runs must hold at
// least d values.
template <class T>
T sq_distance_small(std::span<const T> a, std::span<const T> b, std::size_t d);

// Copies rows start .. start+count-1 (count <= W) into `block` at W*j + r and
// zeroes the lanes of missing rows; `block` holds at least W*d values.
template <class T>
void pack_row_block(const MatrixView<T>& rows, std::size_t start, std::size_t count, std::size_t d,
                    std::span<T> block);

// The per-thread packing buffer of the gathered layout: grows to W*d, never
// shrinks. Exposed for tests of its growth.
template <class T>
std::size_t row_block_scratch_size();

// ---- dot products and row scaling (spherical k-means) -------------------------

// Sum over j < d of a_j * b_j. For d >= 4 the same phases as
// sq_distance_avx: four accumulators of W lanes over groups of 4W values,
// combined lane-wise as (acc0 + acc1) + (acc2 + acc3), single W-wide fused
// steps, lane_sum, then a fused scalar tail. For d <= 3 the products are
// added left to right, unfused, from -0 (d = 0 gives -0).
template <class T>
T dot_product(const T* a, const T* b, std::size_t d, SqBody body = SqBody::automatic);

// out[j] = dot_product(x, centres + j * d, d) for j < k (centres row-major).
template <class T>
void dot_products(const T* x, const T* centres, std::size_t k, std::size_t d, T* out,
                  SqBody body = SqBody::automatic);

// The dot product of a sparse row (sorted, unique columns, all below d) with
// a dense run of d values, d >= 4: each stored value is fused into the lane
// and phase dot_product gives its column, so with a finite `b` the result is
// dot_product's on the row's dense form (a skipped zero leaves every partial
// sum unchanged). I is std::int32_t or std::int64_t.
template <class T, class I>
T sparse_dot_product(const I* columns, const T* values, std::size_t nnz, const T* b, std::size_t d,
                     SqBody body = SqBody::automatic);

// out[j] = sparse_dot_product(row, centre j) for j < k, the centres given
// column-major: centres_by_column[c * k + j] is centre j's value at column c
// (so a stored value meets its k centre values in one run). `work` holds at
// least sparse_dot_work_size<T>(k) values.
template <class T>
constexpr std::size_t sparse_dot_work_size(std::size_t k) {
    return 5 * kBlockWidth<T> * k;
}
template <class T, class I>
void sparse_dot_products(const I* columns, const T* values, std::size_t nnz, const T* centres_by_column,
                         std::size_t k, std::size_t d, T* out, std::span<T> work,
                         SqBody body = SqBody::automatic);

// v[j] *= s and out[j] = v[j] * s for j < d: one rounding per value.
template <class T>
void scale_in_place(T* v, T s, std::size_t d);
template <class T>
void scaled_copy(const T* v, T s, T* out, std::size_t d);

// ---- one point against many rows --------------------------------------------

// out[i] = squared distance of p and row i over d coordinates, i < n, with
// n == out.size(). d >= 4. The layout decides the order of additions:
// row-contiguous rows use sq_distance_avx; column-major and other layouts
// accumulate each row in its own lane, fused, over j ascending (a last
// partial block of a column-major view is added unfused).
template <class T>
void sq_distances_to_rows_avx(std::span<const T> p, const MatrixView<T>& rows, std::size_t d,
                              std::span<T> out, std::size_t n, SqBody body = SqBody::automatic);
// The same for d <= 3, with sq_distance_small per row.
template <class T>
void sq_distances_to_rows_scalar(std::span<const T> p, const MatrixView<T>& rows, std::size_t d,
                                 std::span<T> out, std::size_t n);
// Both forms chosen by d; batches of more than 1023 rows are cut into
// ceil(n / threads)-row pieces that run on the pool.
template <class T>
void par_sq_distances_to_rows(std::span<const T> p, const MatrixView<T>& rows, std::size_t d,
                              std::span<T> out);

// ---- points against centres --------------------------------------------------

// out[i * k + c] = squared distance of data row i and centre c over d
// coordinates, for every i < n and c < k (out.size() == n * k). Every entry
// is the fused sum over j ascending from +0 (d >= 4) or the unfused sum
// (d <= 3), whatever the split, the thread count or the body.
template <class T>
void sq_distance_table(const MatrixView<T>& data, const MatrixView<T>& centres, std::size_t d,
                       std::span<T> out, SqBody body = SqBody::automatic);

// The block kernels over all rows of `data` (P) and `centres` (Q), writing
// P * Q values point-major; d >= 4 and d <= 3 respectively.
template <class T>
void sq_distance_table_avx(const MatrixView<T>& data, const MatrixView<T>& centres, std::size_t d,
                           std::span<T> out, SqBody body = SqBody::automatic);
template <class T>
void sq_distance_table_scalar(const MatrixView<T>& data, const MatrixView<T>& centres,
                              std::size_t d, std::span<T> out);

}  // namespace vorq
