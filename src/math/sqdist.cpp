/*
 * Computes squared Euclidean distances and dot products for float and double vectors, picking per
 * call between AVX/FMA bodies and portable ones that repeat the same lanes and fused steps. The
 * distance forms read strided views: shapes are checked, rows are interleaved W at a time where
 * their layout needs it, a kernel accumulates one sum per lane, and just the lanes that stand for
 * real rows or centres reach the output. The table, the threaded row pass and the dense dot
 * products switch to plain multiply-and-add code when d <= 3. Threaded forms hand out ranges that
 * write disjoint parts of the output. Calls share one piece of state, a per-thread scratch buffer
 * borrowed for the length of a call. The order of additions fixes the last bits of a result, so a
 * change to one body has to be mirrored in its twin.
 */
#include "math/sqdist.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "math/kernels.hpp"
#include "math/lane_sums.hpp"

namespace vorq {
namespace {

// An explicit avx_fma request is taken without asking the CPU, so the caller must already know the
// instructions exist. A value other than automatic and avx_fma selects the portable code.
bool use_avx_fma(SqBody body) {
    if (body == SqBody::automatic) return cpu_has_avx_fma();
    return body == SqBody::avx_fma;
}

// The index is cast to a signed type before the multiplication, so a view with a negative stride
// steps backwards from ptr instead of wrapping. There is no bounds test here; the shape checks of
// the callers have to come first.
template <class T>
const T* row_ptr(const MatrixView<T>& v, std::size_t i) {
    return v.ptr + static_cast<std::ptrdiff_t>(i) * v.row_stride;
}

// Both strides count elements, not bytes, because the sum indexes a typed pointer. With row_stride
// 10 and col_stride 1, element (2, 3) is at offset 23.
template <class T>
T elem(const MatrixView<T>& v, std::size_t i, std::size_t j) {
    return v.ptr[static_cast<std::ptrdiff_t>(i) * v.row_stride +
                 static_cast<std::ptrdiff_t>(j) * v.col_stride];
}

// The first argument is printed as the left value. The row forms pass the expected count first and
// the table forms pass out.size() first, so the two sides of the message swap meaning between
// them.
void assert_out_length(std::size_t n, std::size_t len) {
    if (n != len)
        panic("assertion `left == right` failed\n  left: " + std::to_string(n) +
              "\n right: " + std::to_string(len));
}

// The callers always pass a point of d values and views with at least d
// columns and n rows; checking once here keeps a wrong call from reading
// outside the data.
template <class T>
void assert_shapes(std::span<const T> p, const MatrixView<T>& rows, std::size_t d, std::size_t n) {
    // Wider points and views are accepted: coordinates from d onwards are simply not read.
    VORQ_ASSERT(p.size() >= d && rows.n_cols >= d,
                "assertion failed: v1.len() >= d && v2.len() >= d");
    // n may be smaller than the view, in which case the rows after the first n are ignored.
    VORQ_ASSERT(n <= rows.n_rows, "assertion failed: index < dim");
}

// ---- sq_distance_avx --------------------------------------------------------

template <class T>
VORQ_TARGET_AVX_FMA T sq_distance_avx_body(const T* a, const T* b, std::size_t d) {
    using A = simd::Avx<T>;
    // Three phases by coordinate: blocks of 4 * W into four accumulators, single steps of W into
    // their sum, then a scalar tail. With W = 8 and d = 45 that is one block up to 32, one step up
    // to 40 and five tail coordinates.
    constexpr std::size_t W = A::L;
    // Four separate accumulators keep the fused steps independent of each other, so one need not
    // wait for the result of the step before it.
    auto acc0 = A::zero(), acc1 = A::zero(), acc2 = A::zero(), acc3 = A::zero();
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W) {
        const auto d0 = A::sub(A::load(a + j), A::load(b + j));
        const auto d1 = A::sub(A::load(a + j + W), A::load(b + j + W));
        const auto d2 = A::sub(A::load(a + j + 2 * W), A::load(b + j + 2 * W));
        const auto d3 = A::sub(A::load(a + j + 3 * W), A::load(b + j + 3 * W));
        acc0 = A::fmadd(d0, d0, acc0);
        acc1 = A::fmadd(d1, d1, acc1);
        acc2 = A::fmadd(d2, d2, acc2);
        acc3 = A::fmadd(d3, d3, acc3);
    }
    // The pairing (0 + 1) + (2 + 3) is repeated in the portable body. Another grouping would round
    // differently and the two bodies would stop agreeing.
    auto total = A::add(A::add(acc0, acc1), A::add(acc2, acc3));
    // At most three of these steps run, and they add into the merged total rather than into one of
    // the four accumulators.
    for (; j + W <= d; j += W) {
        const auto diff = A::sub(A::load(a + j), A::load(b + j));
        total = A::fmadd(diff, diff, total);
    }
    // The lanes leave the vector through a 32-byte aligned array, so both bodies reduce them with
    // the same lane_sum call and hence in the same order.
    alignas(32) T lanes[W];
    A::store(lanes, total);
    T s = simd::lane_sum(lanes);
    for (; j < d; ++j) {
        const T diff = a[j] - b[j];
        // The tail is fused as well, so the product is not rounded before it is added, just as in
        // the vector steps.
        s = std::fma(diff, diff, s);
    }
    return s;
}

// The same lanes and fused steps, one lane at a time.
template <class T>
T sq_distance_portable_body(const T* a, const T* b, std::size_t d) {
    constexpr std::size_t W = kBlockWidth<T>;
    // acc[q][k] plays the part of lane k of vector accumulator q. std::fma rounds once, like the
    // vector instruction, which is what lets this loop reproduce the vector sums.
    T acc[4][W] = {};
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W)
        for (std::size_t q = 0; q < 4; ++q)
            for (std::size_t k = 0; k < W; ++k) {
                const T diff = a[j + q * W + k] - b[j + q * W + k];
                acc[q][k] = std::fma(diff, diff, acc[q][k]);
            }
    T total[W];
    // Sums lane by lane across the four accumulators before any lane meets another, in the
    // grouping the vector body uses.
    for (std::size_t k = 0; k < W; ++k) total[k] = (acc[0][k] + acc[1][k]) + (acc[2][k] + acc[3][k]);
    for (; j + W <= d; j += W)
        for (std::size_t k = 0; k < W; ++k) {
            const T diff = a[j + k] - b[j + k];
            total[k] = std::fma(diff, diff, total[k]);
        }
    T s = simd::lane_sum(total);
    for (; j < d; ++j) {
        const T diff = a[j] - b[j];
        s = std::fma(diff, diff, s);
    }
    return s;
}

// ---- lanes of one point against a block of W rows ----------------------------

// Lane r accumulates row r: s = fma(p_j - x_rj, p_j - x_rj, s) over j
// ascending from +0. Row r's value at coordinate j is at lanes[j * step + r].
template <class T>
VORQ_TARGET_AVX_FMA void point_block_avx(const T* p, const T* lanes, std::ptrdiff_t step,
                                         std::size_t d, T* out) {
    using A = simd::Avx<T>;
    auto acc = A::zero();
    // grouped is d rounded down to a multiple of four; the last d % 4 coordinates go through the
    // loop below. The grouping exists for the prefetch and leaves the order of j unchanged.
    const std::size_t grouped = d - d % 4;
    std::size_t j = 0;
    for (; j < grouped; j += 4) {
        // Fetches the coordinate group three ahead, and only when that group lies wholly inside
        // the grouped range. With d = 18, grouped is 16: j = 0 prefetches coordinate 12, while j =
        // 4 would need 20 and prefetches nothing.
        if (j + 12 + 4 <= grouped)
            _mm_prefetch(reinterpret_cast<const char*>(lanes + static_cast<std::ptrdiff_t>(j + 12) * step),
                         _MM_HINT_T0);
        for (std::size_t q = 0; q < 4; ++q) {
            // One coordinate of the point is spread over the W lanes and met by that coordinate of
            // W different rows, so a lane belongs to one row from start to end and no final
            // reduction across lanes is needed.
            const auto diff = A::sub(A::broadcast(p + j + q),
                                     A::load(lanes + static_cast<std::ptrdiff_t>(j + q) * step));
            acc = A::fmadd(diff, diff, acc);
        }
    }
    for (; j < d; ++j) {
        const auto diff = A::sub(A::broadcast(p + j), A::load(lanes + static_cast<std::ptrdiff_t>(j) * step));
        acc = A::fmadd(diff, diff, acc);
    }
    A::store(out, acc);
}

// Finishes one row before starting the next, while the vector form advances W rows together. Each
// row still sees its coordinates in ascending order from +0 with fused steps, so the sums are the
// same.
template <class T>
void point_block_portable(const T* p, const T* lanes, std::ptrdiff_t step, std::size_t d, T* out) {
    constexpr std::size_t W = kBlockWidth<T>;
    for (std::size_t r = 0; r < W; ++r) {
        T s = T(0);
        for (std::size_t j = 0; j < d; ++j) {
            const T diff = p[j] - lanes[static_cast<std::ptrdiff_t>(j) * step + static_cast<std::ptrdiff_t>(r)];
            s = std::fma(diff, diff, s);
        }
        out[r] = s;
    }
}

// ---- row_block_scratch ------------------------------------------------------

template <class T>
struct RowBlockScratch {
    // Grows and does not shrink, so its length is the largest size requested so far on this
    // thread, not the size the current call needs.
    std::vector<T> values;
    // Set while a call holds the buffer. A nested borrow on the same thread could resize the
    // vector under the outer call's span or overwrite its packed rows.
    bool borrowed = false;
};

// There is one buffer per thread and per element type, so threads need no lock and a float call
// does not disturb a double call. The memory stays allocated until the thread ends.
template <class T>
RowBlockScratch<T>& thread_scratch() {
    thread_local RowBlockScratch<T> scratch;
    return scratch;
}

// Exclusive use of this thread's scratch for one call, grown to `size`.
template <class T>
class ScratchBorrow {
public:
    // The flag is raised last. If the resize throws, the constructor has not finished and the
    // destructor will not run, so a flag set earlier would stay set and block later calls on this
    // thread.
    explicit ScratchBorrow(std::size_t size) : s_(thread_scratch<T>()) {
        VORQ_ASSERT(!s_.borrowed, "row_block_scratch is already borrowed on this thread");
        if (s_.values.size() < size) s_.values.resize(size, T(0));
        s_.borrowed = true;
    }
    // Clearing the flag in the destructor also covers early returns and an exception that unwinds
    // the call. The object must be destroyed on the thread that made it, since s_ refers to that
    // thread's buffer.
    ~ScratchBorrow() { s_.borrowed = false; }
    // A copy would clear the flag when it died, while the first holder was still using the buffer.
    ScratchBorrow(const ScratchBorrow&) = delete;
    ScratchBorrow& operator=(const ScratchBorrow&) = delete;
    // Covers the whole vector, which can be longer than the size asked for; users must go by W * d
    // and not by the span's length.
    std::span<T> span() { return s_.values; }

private:
    RowBlockScratch<T>& s_;
};

// ---- table block kernels ------------------------------------------------------

// Data rows packed W at a time: row r's coordinate j at
// (r / W) * W * d + W * j + r % W; missing lanes zero.
template <class T>
std::vector<T> pack_all_rows(const MatrixView<T>& data, std::size_t d) {
    constexpr std::size_t W = kBlockWidth<T>;
    const std::size_t P = data.n_rows;
    // Rounds up so that a partial last block gets room too: 10 rows with W = 8 give two blocks,
    // the second with cnt = 2.
    const std::size_t blocks = (P + W - 1) / W;
    // checked_mul guards the product of three sizes, which is then relied on for the offsets b * W
    // * d below.
    std::vector<T> packed(checked_mul(blocks, W, d), T(0));
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t cnt = std::min(W, P - b * W);
        // Each block receives a span of exactly W * d values, which is the minimum pack_row_block
        // accepts, so a block cannot spill into the next.
        pack_row_block(data, b * W, cnt, d, std::span<T>(packed.data() + b * W * d, W * d));
    }
    return packed;
}

// One W x W tile: accumulator r is data row r of the block, lane c centre c.
template <class T>
VORQ_TARGET_AVX_FMA void table_tile_avx(const T* xb, const T* cb, std::size_t d, T* tile) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    // One accumulator per data row, each with W centre lanes, so a single pass over the
    // coordinates yields W * W distances.
    typename A::V acc[W];
    for (std::size_t r = 0; r < W; ++r) acc[r] = A::zero();
    const std::size_t groups = d / 4;
    std::size_t j = 0;
    for (std::size_t g = 0; g < groups; ++g, j += 4) {
        // Looks three groups of four coordinates ahead and stays silent once that group would lie
        // beyond the last full one. With d = 20 there are five groups, so g = 0 and g = 1 prefetch
        // and the rest do not.
        if (g + 3 < groups) {
            _mm_prefetch(reinterpret_cast<const char*>(xb + W * (j + 12)), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(xb + W * (j + 14)), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(cb + W * (j + 12)), _MM_HINT_T0);
        }
        for (std::size_t q = 0; q < 4; ++q) {
            // The W centre values of a coordinate are loaded once and reused for the W data rows,
            // whose values are broadcast one at a time. Both inputs must therefore be in the
            // interleaved layout of pack_row_block.
            const auto cv = A::load(cb + W * (j + q));
            for (std::size_t r = 0; r < W; ++r) {
                const auto diff = A::sub(A::broadcast(xb + W * (j + q) + r), cv);
                acc[r] = A::fmadd(diff, diff, acc[r]);
            }
        }
    }
    for (; j < d; ++j) {
        const auto cv = A::load(cb + W * j);
        for (std::size_t r = 0; r < W; ++r) {
            const auto diff = A::sub(A::broadcast(xb + W * j + r), cv);
            acc[r] = A::fmadd(diff, diff, acc[r]);
        }
    }
    // Entry (r, c) lands at tile[r * W + c], including entries for lanes that were padding; the
    // caller drops those.
    for (std::size_t r = 0; r < W; ++r) A::store(tile + r * W, acc[r]);
}

// The 256-bit block kernel, writing entry (i, c) at out[i * ldo + c]. The
// centres are packed once; the data rows are packed one block at a time and
// that block meets every centre block while it sits in the first-level
// cache, so the kernel never holds a copy of the data.
template <class T>
void table_avx(const MatrixView<T>& data, const MatrixView<T>& centres, std::size_t d, T* out,
               std::size_t ldo) {
    // table_tile_avx takes its width from simd::Avx<T>::L, while the packing and the tile buffer
    // use kBlockWidth. The two must be equal, or the offsets and the tile size would not match.
    constexpr std::size_t W = kBlockWidth<T>;
    const std::size_t P = data.n_rows, Q = centres.n_rows;
    if (P == 0 || Q == 0) return;
    const std::vector<T> packed_centres = pack_all_rows(centres, d);
    std::vector<T> dblock(checked_mul(W, d));
    alignas(32) T tile[W * W];
    for (std::size_t db = 0; db * W < P; ++db) {
        // Rows in the last block can number fewer than W. The tile is still computed in full, and
        // cntr and cntc limit what is copied out.
        const std::size_t cntr = std::min(W, P - db * W);
        pack_row_block(data, db * W, cntr, d, std::span<T>(dblock));
        for (std::size_t cb = 0; cb * W < Q; ++cb) {
            const std::size_t cntc = std::min(W, Q - cb * W);
            table_tile_avx(dblock.data(), packed_centres.data() + cb * W * d, d, tile);
            for (std::size_t r = 0; r < cntr; ++r) {
                // Copies the cntr by cntc corner of the tile. With 10 data rows and W = 8 the
                // second block copies two rows; writing the padded ones would run past the end of
                // the table or into entries owned by another piece.
                T* o = out + (db * W + r) * ldo + cb * W;
                for (std::size_t c = 0; c < cntc; ++c) o[c] = tile[r * W + c];
            }
        }
    }
}

// The same entries, each accumulated on its own with the same fused steps.
template <class T>
void table_portable(const MatrixView<T>& data, const MatrixView<T>& centres, std::size_t d, T* out,
                    std::size_t ldo) {
    // Computes one entry at a time, with no packing and no padding. An entry uses one accumulator
    // and ascending j, as a lane of the tile does, so the values match. sq_distance_avx spreads
    // its sum over many lanes and may differ from both in the last bits.
    const std::size_t P = data.n_rows, Q = centres.n_rows;
    for (std::size_t i = 0; i < P; ++i)
        for (std::size_t c = 0; c < Q; ++c) {
            T s = T(0);
            for (std::size_t j = 0; j < d; ++j) {
                const T diff = elem(data, i, j) - elem(centres, c, j);
                s = std::fma(diff, diff, s);
            }
            out[i * ldo + c] = s;
        }
}

// Squared distance for at most three coordinates, with separate multiply and add instead of a
// fused step. Coordinates after the third are not read, so d must not exceed 3; d = 0 gives zero.
template <class T>
T small_sq(const MatrixView<T>& a, std::size_t i, const MatrixView<T>& b, std::size_t c,
           std::size_t d) {
    if (d == 0) return T(0);
    T diff = elem(a, i, 0) - elem(b, c, 0);
    T s = diff * diff;
    if (d >= 2) {
        diff = elem(a, i, 1) - elem(b, c, 1);
        s = s + diff * diff;
    }
    if (d >= 3) {
        diff = elem(a, i, 2) - elem(b, c, 2);
        s = s + diff * diff;
    }
    return s;
}

// Handles d <= 3 only, a limit it inherits from small_sq and does not test. The shape check
// follows the empty return, so a table without entries passes whatever the column counts are.
template <class T>
void table_scalar(const MatrixView<T>& data, const MatrixView<T>& centres, std::size_t d, T* out,
                  std::size_t ldo) {
    const std::size_t P = data.n_rows, Q = centres.n_rows;
    if (P == 0 || Q == 0) return;
    VORQ_ASSERT(data.n_cols >= d && centres.n_cols >= d,
                "assertion failed: v1.len() >= d && v2.len() >= d");
    for (std::size_t i = 0; i < P; ++i)
        for (std::size_t c = 0; c < Q; ++c) out[i * ldo + c] = small_sq(data, i, centres, c, d);
}

// The avx choice has no effect for d <= 3. Both the direct call and the threaded pieces of
// sq_distance_table come through here, so the cutoff is the same however the table is split.
template <class T>
void table_block(const MatrixView<T>& data, const MatrixView<T>& centres, std::size_t d, T* out,
                 std::size_t ldo, bool avx) {
    if (d <= 3)
        table_scalar(data, centres, d, out, ldo);
    else if (avx)
        table_avx(data, centres, d, out, ldo);
    else
        table_portable(data, centres, d, out, ldo);
}

// Makes a view of the same data without copying; the strides carry over. Neither start nor count
// is compared with v.n_rows, so the caller must keep the range inside the view.
template <class T>
MatrixView<T> row_range(const MatrixView<T>& v, std::size_t start, std::size_t count) {
    MatrixView<T> s = v;
    // An empty range keeps the original pointer, so no address past the data is formed from start.
    s.ptr = count == 0 ? v.ptr : row_ptr(v, start);
    // The slice reports count as its row count, so later row checks measure against the slice and
    // not against the view it came from.
    s.n_rows = count;
    return s;
}

// ---- dot products ------------------------------------------------------------

template <class T>
VORQ_TARGET_AVX_FMA inline T fused(T a, T b, T c) {
    // The builtin can become a single FMA instruction here because the function carries the same
    // target attribute as its callers. The size test picks the float form for 4-byte types, so a
    // float is not rounded by way of double.
    if constexpr (sizeof(T) == 4)
        return __builtin_fmaf(a, b, c);
    else
        return __builtin_fma(a, b, c);
}

// Uses the three phases of the distance kernel with products in place of squared differences. It
// must run only where use_avx_fma has chosen it.
template <class T>
VORQ_TARGET_AVX_FMA inline T dot_avx_body(const T* a, const T* b, std::size_t d) {
    using A = simd::Avx<T>;
    constexpr std::size_t W = A::L;
    auto acc0 = A::zero(), acc1 = A::zero(), acc2 = A::zero(), acc3 = A::zero();
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W) {
        acc0 = A::fmadd(A::load(a + j), A::load(b + j), acc0);
        acc1 = A::fmadd(A::load(a + j + W), A::load(b + j + W), acc1);
        acc2 = A::fmadd(A::load(a + j + 2 * W), A::load(b + j + 2 * W), acc2);
        acc3 = A::fmadd(A::load(a + j + 3 * W), A::load(b + j + 3 * W), acc3);
    }
    // Same pairing as in the portable dot product; the two have to be changed together.
    auto total = A::add(A::add(acc0, acc1), A::add(acc2, acc3));
    for (; j + W <= d; j += W) total = A::fmadd(A::load(a + j), A::load(b + j), total);
    alignas(32) T lanes[W];
    A::store(lanes, total);
    T s = simd::lane_sum(lanes);
    for (; j < d; ++j) s = fused(a[j], b[j], s);
    return s;
}

// The same lanes and fused steps, one lane at a time.
template <class T>
T dot_portable_body(const T* a, const T* b, std::size_t d) {
    constexpr std::size_t W = kBlockWidth<T>;
    T acc[4][W] = {};
    std::size_t j = 0;
    for (; j + 4 * W <= d; j += 4 * W)
        for (std::size_t q = 0; q < 4; ++q)
            for (std::size_t l = 0; l < W; ++l)
                acc[q][l] = std::fma(a[j + q * W + l], b[j + q * W + l], acc[q][l]);
    T total[W];
    // Merges the accumulators before the single W steps, as the vector body does. Merging after
    // them would change the rounding.
    for (std::size_t l = 0; l < W; ++l) total[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    for (; j + W <= d; j += W)
        for (std::size_t l = 0; l < W; ++l) total[l] = std::fma(a[j + l], b[j + l], total[l]);
    T s = simd::lane_sum(total);
    for (; j < d; ++j) s = std::fma(a[j], b[j], s);
    return s;
}

// Starts from -0.0 because that is the neutral value of addition: -0.0 + x gives x even when x is
// itself -0.0, whereas a start of +0.0 would turn that into +0.0. An empty product (d = 0)
// therefore returns -0.0.
template <class T>
T dot_small(const T* a, const T* b, std::size_t d) {
    T s = T(-0.0);
    for (std::size_t j = 0; j < d; ++j) s = s + a[j] * b[j];
    return s;
}

// W centres at a time: the lane sums run side by side, the tails per centre.
template <class T>
VORQ_TARGET_AVX_FMA void dot_products_avx(const T* x, const T* centres, std::size_t k, std::size_t d,
                                          T* out) {
    constexpr std::size_t W = simd::Avx<T>::L;
    // First coordinate that the W-wide steps do not cover. With d = 45 and W = 8 it is 40, so
    // coordinates 40 to 44 are added per centre in the tail loop.
    const std::size_t stepped = d - d % W;
    std::size_t j = 0;
    for (; j + W <= k; j += W) {
        typename simd::Avx<T>::V t[W];
        // Centres are taken in pairs and the two lane vectors of a pair go to t[g] and t[g + 1],
        // so W has to be even for t to be filled exactly.
        for (std::size_t g = 0; g < W; g += 2)
            simd::two_rows_to_lanes(x, centres + (j + g) * d, centres + (j + g + 1) * d, d, t + g,
                                    simd::DotStep<T>{});
        simd::lane_sums_side_by_side(t, out + j);
        // out[j + g] already holds the reduced lane sum. The tail continues from that value, so
        // the reduction must come first, as in dot_avx_body.
        for (std::size_t g = 0; g < W; ++g) {
            const T* c = centres + (j + g) * d;
            T s = out[j + g];
            for (std::size_t e = stepped; e < d; ++e) s = fused(x[e], c[e], s);
            out[j + g] = s;
        }
    }
    // The last k % W centres do not fill a group and are computed one by one.
    for (; j < k; ++j) out[j] = dot_avx_body(x, centres + j * d, d);
}

// Where dot_product puts column c of d: one of the four accumulators' lanes
// below `blocked`, a lane of the W-wide steps below `stepped`, the scalar
// tail after that.
template <class T>
struct DotPhases {
    static constexpr std::size_t W = kBlockWidth<T>;
    // Two boundaries with blocked <= stepped <= d. With W = 8 and d = 45 they are 32 and 40.
    std::size_t blocked, stepped;
    explicit DotPhases(std::size_t d) : blocked(d - d % (4 * W)), stepped(d - d % W) {}
};

// One sparse row against k centres stored column-major (ct[c * k + j] is
// centre j's value at column c), all k sums side by side: acc[slot * k + j]
// is centre j's accumulator lane `slot`, so every stored value meets its k
// centre values in one run and each sum keeps the additions of the dense
// kernel. `work` holds 5 * W * k values.
#define VORQ_SPARSE_DOTS_BODY(FMA)                                                              \
    {                                                                                           \
        constexpr std::size_t W = kBlockWidth<T>;                                               \
        const DotPhases<T> ph(d);                                                               \
        T* acc = work;                                                                          \
        T* total = work + 4 * W * k;                                                            \
        std::fill(acc, acc + 4 * W * k, T(0));                                                  \
        std::size_t p = 0;                                                                      \
        for (; p < nnz; ++p) {                                                                  \
            const std::size_t c = static_cast<std::size_t>(cols[p]);                            \
            if (c >= ph.blocked) break;                                                         \
            const T v = vals[p];                                                                \
            const T* col = ct + c * k;                                                          \
            T* a = acc + (c % (4 * W)) * k;                                                     \
            for (std::size_t j = 0; j < k; ++j) a[j] = FMA(v, col[j], a[j]);                    \
        }                                                                                       \
        for (std::size_t l = 0; l < W; ++l)                                                     \
            for (std::size_t j = 0; j < k; ++j)                                                 \
                total[l * k + j] = (acc[l * k + j] + acc[(W + l) * k + j]) +                    \
                                   (acc[(2 * W + l) * k + j] + acc[(3 * W + l) * k + j]);       \
        for (; p < nnz; ++p) {                                                                  \
            const std::size_t c = static_cast<std::size_t>(cols[p]);                            \
            if (c >= ph.stepped) break;                                                         \
            const T v = vals[p];                                                                \
            const T* col = ct + c * k;                                                          \
            T* t = total + (c % W) * k;                                                         \
            for (std::size_t j = 0; j < k; ++j) t[j] = FMA(v, col[j], t[j]);                    \
        }                                                                                       \
        for (std::size_t j = 0; j < k; ++j) {                                                   \
            T lanes[W];                                                                         \
            for (std::size_t l = 0; l < W; ++l) lanes[l] = total[l * k + j];                    \
            out[j] = simd::lane_sum(lanes);                                                     \
        }                                                                                       \
        for (; p < nnz; ++p) {                                                                  \
            const std::size_t c = static_cast<std::size_t>(cols[p]);                            \
            const T v = vals[p];                                                                \
            const T* col = ct + c * k;                                                          \
            for (std::size_t j = 0; j < k; ++j) out[j] = FMA(v, col[j], out[j]);                \
        }                                                                                       \
    }

// The shared body is expanded once under this target attribute, so the fused step can be inlined,
// and once without it. Columns must ascend and be below d, because a phase ends at the first
// column past its boundary. With W = 8 and d = 45, column 11 goes to slot 11 (accumulator 1, lane
// 3), column 37 to lane 5 of the totals and column 42 to the tail. Absent columns can be skipped
// because a fused step with a zero factor leaves a sum unchanged in value when the centre's entry
// is finite.
template <class T, class I>
VORQ_TARGET_AVX_FMA void sparse_dots_fma(const I* cols, const T* vals, std::size_t nnz, const T* ct,
                                         std::size_t k, std::size_t d, T* out, T* work)
    VORQ_SPARSE_DOTS_BODY(fused<T>)

template <class T, class I>
void sparse_dots_portable(const I* cols, const T* vals, std::size_t nnz, const T* ct, std::size_t k,
                          std::size_t d, T* out, T* work) VORQ_SPARSE_DOTS_BODY(std::fma)

#undef VORQ_SPARSE_DOTS_BODY

}  // namespace

// ---- public forms -------------------------------------------------------------

template <class T>
T sq_distance_avx(const T* a, const T* b, std::size_t d, SqBody body) {
    // Despite the name, the portable body runs when the CPU lacks the instructions or the caller
    // asks for it; both follow the same order of fused steps.
    if (use_avx_fma(body)) return sq_distance_avx_body(a, b, d);
    return sq_distance_portable_body(a, b, d);
}

// For d <= 3 the body argument is ignored and the products are added unfused from -0.0, the same
// cutoff that dot_products uses.
template <class T>
T dot_product(const T* a, const T* b, std::size_t d, SqBody body) {
    if (d <= 3) return dot_small(a, b, d);
    if (use_avx_fma(body)) return dot_avx_body(a, b, d);
    return dot_portable_body(a, b, d);
}

// Centres lie row after row without gaps, centre j starting at centres + j * d. out needs room for
// k values, and k = 0 writes nothing.
template <class T>
void dot_products(const T* x, const T* centres, std::size_t k, std::size_t d, T* out, SqBody body) {
    if (d <= 3) {
        for (std::size_t j = 0; j < k; ++j) out[j] = dot_small(x, centres + j * d, d);
    } else if (use_avx_fma(body)) {
        dot_products_avx(x, centres, k, d, out);
    } else {
        for (std::size_t j = 0; j < k; ++j) out[j] = dot_portable_body(x, centres + j * d, d);
    }
}

// With k = 1 the column-major layout ct[c * k + j] collapses to b[c], so an ordinary dense vector
// can be passed as the centre table. The workspace is allocated on each call; for many rows
// sparse_dot_products with a reused workspace avoids that.
template <class T, class I>
T sparse_dot_product(const I* columns, const T* values, std::size_t nnz, const T* b, std::size_t d,
                     SqBody body) {
    T out;
    std::vector<T> work(sparse_dot_work_size<T>(1));
    sparse_dot_products(columns, values, nnz, b, 1, d, &out, std::span<T>(work), body);
    return out;
}

template <class T, class I>
void sparse_dot_products(const I* columns, const T* values, std::size_t nnz, const T* centres_by_column,
                         std::size_t k, std::size_t d, T* out, std::span<T> work, SqBody body) {
    // The sparse body copies the phases of the larger dense kernel. For d <= 3 the dense code
    // starts from -0.0 and does not fuse, so the sums would not correspond.
    VORQ_ASSERT(d >= 4, "the sparse dot product needs d >= 4");
    // The workspace may hold leftovers from an earlier call: the accumulators are zeroed and the
    // totals are assigned before they are read.
    VORQ_ASSERT(work.size() >= sparse_dot_work_size<T>(k), "sparse dot workspace too small");
    if (k == 0) return;
    if (use_avx_fma(body))
        sparse_dots_fma(columns, values, nnz, centres_by_column, k, d, out, work.data());
    else
        sparse_dots_portable(columns, values, nnz, centres_by_column, k, d, out, work.data());
}

template <class T>
void scale_in_place(T* v, T s, std::size_t d) {
    for (std::size_t j = 0; j < d; ++j) v[j] = v[j] * s;
}

// An element is read before its own slot is written, so out may be the same array as v. A partly
// overlapping out would overwrite values still to be read.
template <class T>
void scaled_copy(const T* v, T s, T* out, std::size_t d) {
    for (std::size_t j = 0; j < d; ++j) out[j] = v[j] * s;
}

// Same steps as small_sq on two contiguous spans, and likewise limited to d <= 3: the length check
// accepts a larger d, but the sum stops after the third coordinate.
template <class T>
T sq_distance_small(std::span<const T> a, std::span<const T> b, std::size_t d) {
    VORQ_ASSERT(a.size() >= d && b.size() >= d, "assertion failed: v1.len() >= d && v2.len() >= d");
    if (d == 0) return T(0);
    T diff = a[0] - b[0];
    T s = diff * diff;
    if (d >= 2) {
        diff = a[1] - b[1];
        s = s + diff * diff;
    }
    if (d >= 3) {
        diff = a[2] - b[2];
        s = s + diff * diff;
    }
    return s;
}

// Interleaves up to W rows so that the values of one coordinate sit next to each other: row r's
// coordinate j goes to block[W * j + r], for example slot 26 for r = 2, j = 3 and W = 8. A kernel
// can then load one coordinate of W rows at once.
template <class T>
void pack_row_block(const MatrixView<T>& rows, std::size_t start, std::size_t count, std::size_t d,
                    std::span<T> block) {
    constexpr std::size_t W = kBlockWidth<T>;
    // The buffer may be larger than W * d, as the thread scratch often is; what lies beyond W * d
    // is left untouched.
    VORQ_ASSERT(count <= W && block.size() >= W * d, "row block does not fit its buffer");
    VORQ_ASSERT(d <= rows.n_cols || count == 0, "column index out of bounds while packing");
    for (std::size_t r = 0; r < count; ++r) {
        VORQ_ASSERT(start + r < rows.n_rows, "assertion failed: index < dim");
        const T* row = row_ptr(rows, start + r);
        // Contiguous rows get a loop of their own without the stride multiplication; the result is
        // the same as in the general loop.
        if (rows.col_stride == 1) {
            for (std::size_t j = 0; j < d; ++j) block[W * j + r] = row[j];
        } else {
            for (std::size_t j = 0; j < d; ++j)
                block[W * j + r] = row[static_cast<std::ptrdiff_t>(j) * rows.col_stride];
        }
    }
    // Buffers are reused between blocks, so without this the unused lanes would still carry an
    // earlier block's rows. The kernels compute those lanes anyway and the callers discard the
    // results.
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t r = count; r < W; ++r) block[W * j + r] = T(0);
}

// Counts values of T, not bytes, for the calling thread alone. It is zero until a gathered call on
// this thread has grown the buffer.
template <class T>
std::size_t row_block_scratch_size() {
    return thread_scratch<T>().values.size();
}

// Picks one of three routes by stride: contiguous rows go one at a time through sq_distance_avx,
// column-major data is loaded W rows at a time in place, and other layouts are gathered into the
// scratch. The first route sums over several lanes per row and the others over one, so the same
// data in another layout may differ in the last bits.
template <class T>
void sq_distances_to_rows_avx(std::span<const T> p, const MatrixView<T>& rows, std::size_t d,
                              std::span<T> out, std::size_t n, SqBody body) {
    constexpr std::size_t W = kBlockWidth<T>;
    assert_out_length(n, out.size());
    const bool avx = use_avx_fma(body);
    const bool row_contiguous = rows.col_stride == 1;
    // With row_stride 1, coordinate j of W successive rows lies side by side at ptr + s + j *
    // col_stride, which is the lane layout point_block expects with step = col_stride. A zero or
    // negative col_stride takes the gathered route.
    const bool column_major = !row_contiguous && rows.col_stride > 0 && rows.row_stride == 1;
    if (row_contiguous || column_major) {
        if (n == 0) return;
        assert_shapes(p, rows, d, n);
    }
    if (row_contiguous) {
        for (std::size_t i = 0; i < n; ++i) out[i] = sq_distance_avx(p.data(), row_ptr(rows, i), d, body);
        return;
    }
    if (column_major) {
        std::size_t s = 0;
        for (; s + W <= n; s += W) {
            if (avx)
                point_block_avx(p.data(), rows.ptr + s, rows.col_stride, d, out.data() + s);
            else
                point_block_portable(p.data(), rows.ptr + s, rows.col_stride, d, out.data() + s);
        }
        const std::size_t len = std::min(d, p.size());
        // The last n % W rows cannot fill a vector and use a separate multiply and add instead of
        // fma. Whether a row falls in this tail can therefore affect its last bits.
        for (; s < n; ++s) {
            T acc = T(0);
            for (std::size_t j = 0; j < len; ++j) {
                const T diff = p[j] - elem(rows, s, j);
                acc = acc + diff * diff;
            }
            out[s] = acc;
        }
        return;
    }
    // Gathered: pack W rows at a time into this thread's scratch.
    ScratchBorrow<T> borrow(checked_mul(W, d));
    // The borrow comes first, so a gathered call with no rows still grows the scratch to W * d.
    if (n == 0) return;
    assert_shapes(p, rows, d, n);
    std::span<T> block = borrow.span();
    // Results pass through a local array because the kernel writes W values, while the last block
    // may have fewer places left in out.
    alignas(32) T lanes[W];
    for (std::size_t s = 0; s < n; s += W) {
        const std::size_t cnt = std::min(W, n - s);
        pack_row_block(rows, s, cnt, d, block);
        if (avx)
            point_block_avx(p.data(), block.data(), static_cast<std::ptrdiff_t>(W), d, lanes);
        else
            point_block_portable(p.data(), block.data(), static_cast<std::ptrdiff_t>(W), d, lanes);
        for (std::size_t r = 0; r < cnt; ++r) out[s + r] = lanes[r];
    }
}

// Meant for d <= 3, since small_sq reads no further. The body argument is absent because there is
// no vector variant of this route.
template <class T>
void sq_distances_to_rows_scalar(std::span<const T> p, const MatrixView<T>& rows, std::size_t d,
                                 std::span<T> out, std::size_t n) {
    assert_out_length(n, out.size());
    if (n == 0) return;
    VORQ_ASSERT(p.size() >= d && rows.n_cols >= d, "assertion failed: v1.len() >= d && v2.len() >= d");
    VORQ_ASSERT(n <= rows.n_rows, "assertion failed: index < dim");
    // Wraps the point as a view with a single row, so that small_sq can read both sides through
    // elem. The row stride can be 0 because only row 0 is read.
    const MatrixView<T> point{p.data(), 1, p.size(), 0, 1};
    for (std::size_t i = 0; i < n; ++i) out[i] = small_sq(point, 0, rows, i, d);
}

template <class T>
void par_sq_distances_to_rows(std::span<const T> p, const MatrixView<T>& rows, std::size_t d,
                              std::span<T> out) {
    const std::size_t n = out.size();
    // A piece tests the call's stop request before each block of rows: a
    // pass over tens of millions of rows, whose first also first-touches
    // `out`, takes most of a second. The blocks start at multiples of every
    // lane width from the piece's start, so each row is summed as before.
    constexpr std::size_t kRowsPerPoll = std::size_t{1} << 16;
    // Works on one contiguous range and its matching slice of out. It serves both the
    // single-threaded path and the pool's pieces, so both choose kernels by the same d <= 3 rule.
    auto piece = [&](const MatrixView<T>& view, std::span<T> o) {
        for (std::size_t b = 0; b < o.size(); b += kRowsPerPoll) {
            stop_if_cancelled(0);
            // Blocks before the last hold 65536 rows, a multiple of W, so in column-major data
            // only the last block of a piece can leave rows for the unfused tail.
            const std::size_t len = std::min(kRowsPerPoll, o.size() - b);
            const MatrixView<T> rows_b = row_range(view, b, len);
            const std::span<T> o_b = o.subspan(b, len);
            if (d <= 3)
                sq_distances_to_rows_scalar(p, rows_b, d, o_b, len);
            else
                sq_distances_to_rows_avx(p, rows_b, d, o_b, len);
        }
    };
    if (n <= 1023) {
        piece(rows, out);
        return;
    }
    // Tested on the whole view before splitting, because a slice from row_range carries its own
    // length as n_rows.
    VORQ_ASSERT(n <= rows.n_rows, "assertion failed: index < dim");
    const std::size_t threads = std::max<std::size_t>(1, pool_size());
    const std::size_t chunk = (n + threads - 1) / threads;
    // Recomputed from the rounded-up chunk, since fewer pieces than threads may be enough. With n
    // = 2000 and 64 threads, chunk is 32 and 63 pieces suffice; a 64th would start at 2016 and n -
    // start would wrap around.
    const std::size_t pieces = (n + chunk - 1) / chunk;
    parallel_for(
        pieces,
        [&](std::size_t c) {
            const std::size_t start = c * chunk;
            const std::size_t len = std::min(chunk, n - start);
            piece(row_range(rows, start, len), out.subspan(start, len));
        },
        1);
}

// Runs on the calling thread and goes straight to the fused kernels for d <= 3 too, so small-d
// entries may differ in the last bits from those of sq_distance_table.
template <class T>
void sq_distance_table_avx(const MatrixView<T>& data, const MatrixView<T>& centres, std::size_t d,
                           std::span<T> out, SqBody body) {
    assert_out_length(out.size(), checked_mul(data.n_rows, centres.n_rows));
    if (use_avx_fma(body))
        table_avx(data, centres, d, out.data(), centres.n_rows);
    else
        table_portable(data, centres, d, out.data(), centres.n_rows);
}

template <class T>
void sq_distance_table_scalar(const MatrixView<T>& data, const MatrixView<T>& centres,
                              std::size_t d, std::span<T> out) {
    assert_out_length(out.size(), checked_mul(data.n_rows, centres.n_rows));
    table_scalar(data, centres, d, out.data(), centres.n_rows);
}

template <class T>
void sq_distance_table(const MatrixView<T>& data, const MatrixView<T>& centres, std::size_t d,
                       std::span<T> out, SqBody body) {
    const std::size_t n = data.n_rows, k = centres.n_rows;
    assert_out_length(out.size(), checked_mul(n, k));
    if (n == 0 || k == 0) return;
    VORQ_ASSERT(data.n_cols >= d && centres.n_cols >= d,
                "assertion failed: v1.len() >= d && v2.len() >= d");
    // The choice is made once and handed to the pieces, so one table is not computed by a mix of
    // bodies.
    const bool avx = use_avx_fma(body);
    // Every entry is computed on its own lanes, so any split of points or
    // centres gives the same values; small tables stay on this thread.
    const std::size_t threads = std::max<std::size_t>(1, pool_size());
    // Roughly the number of coordinate steps. d = 0 counts as 1, which keeps the estimate equal to
    // the number of entries to write instead of zero.
    const std::size_t work = checked_mul(n, k, std::max<std::size_t>(d, 1));
    // The limit is 262144 steps: 1000 points, 64 centres and d = 4 make 256000 and stay here. A
    // call from inside a parallel region also runs directly, so it does not start a nested one.
    if (threads == 1 || work < (std::size_t{1} << 18) || in_parallel_region()) {
        table_block(data, centres, d, out.data(), k, avx);
        return;
    }
    // With at least as many points as threads, the points are split and a piece writes whole table
    // rows from out + start * k. On the vector route each piece packs the full set of centres for
    // itself.
    if (n >= threads) {
        const std::size_t chunk = (n + threads - 1) / threads;
        const std::size_t pieces = (n + chunk - 1) / chunk;
        parallel_for(
            pieces,
            [&](std::size_t g) {
                const std::size_t start = g * chunk;
                const std::size_t rows = std::min(chunk, n - start);
                table_block(row_range(data, start, rows), centres, d, out.data() + start * k, k, avx);
            },
            1);
        return;
    }
    // With fewer points than threads, the centres are split instead. A piece fills columns start
    // to start + cnt - 1 of the table's rows, which is why the row distance passed on remains k
    // and not cnt.
    const std::size_t cc = (k + threads - 1) / threads;
    parallel_for(
        threads,
        [&](std::size_t b) {
            const std::size_t start = b * cc;
            // Rounding up can leave threads without work. With k = 10 and 8 threads, cc is 2, so b
            // = 4 takes the last two centres and b = 5 would start at 10.
            if (start >= k) return;
            const std::size_t cnt = std::min(cc, k - start);
            table_block(data, row_range(centres, start, cnt), d, out.data() + start, k, avx);
        },
        1);
}

// The template bodies live in this source file, so other sources can link only against the types
// listed here. A new element type needs a line in this list and in the dot-product list below,
// where the sparse forms are also spelled out per index type.
#define VORQ_INSTANTIATE(T)                                                                        \
    template T sq_distance_avx<T>(const T*, const T*, std::size_t, SqBody);                        \
    template T sq_distance_small<T>(std::span<const T>, std::span<const T>, std::size_t);          \
    template void pack_row_block<T>(const MatrixView<T>&, std::size_t, std::size_t, std::size_t,   \
                                    std::span<T>);                                                 \
    template std::size_t row_block_scratch_size<T>();                                              \
    template void sq_distances_to_rows_avx<T>(std::span<const T>, const MatrixView<T>&,            \
                                              std::size_t, std::span<T>, std::size_t, SqBody);     \
    template void sq_distances_to_rows_scalar<T>(std::span<const T>, const MatrixView<T>&,         \
                                                 std::size_t, std::span<T>, std::size_t);          \
    template void par_sq_distances_to_rows<T>(std::span<const T>, const MatrixView<T>&,            \
                                              std::size_t, std::span<T>);                          \
    template void sq_distance_table<T>(const MatrixView<T>&, const MatrixView<T>&, std::size_t,    \
                                       std::span<T>, SqBody);                                      \
    template void sq_distance_table_avx<T>(const MatrixView<T>&, const MatrixView<T>&,             \
                                           std::size_t, std::span<T>, SqBody);                     \
    template void sq_distance_table_scalar<T>(const MatrixView<T>&, const MatrixView<T>&,          \
                                              std::size_t, std::span<T>);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

#define VORQ_INSTANTIATE_DOT(T)                                                                    \
    template T dot_product<T>(const T*, const T*, std::size_t, SqBody);                            \
    template void dot_products<T>(const T*, const T*, std::size_t, std::size_t, T*, SqBody);       \
    template void scale_in_place<T>(T*, T, std::size_t);                                           \
    template void scaled_copy<T>(const T*, T, T*, std::size_t);                                    \
    template T sparse_dot_product<T, std::int32_t>(const std::int32_t*, const T*, std::size_t,     \
                                                   const T*, std::size_t, SqBody);                 \
    template T sparse_dot_product<T, std::int64_t>(const std::int64_t*, const T*, std::size_t,     \
                                                   const T*, std::size_t, SqBody);                 \
    template void sparse_dot_products<T, std::int32_t>(const std::int32_t*, const T*, std::size_t, \
                                                       const T*, std::size_t, std::size_t, T*,     \
                                                       std::span<T>, SqBody);                      \
    template void sparse_dot_products<T, std::int64_t>(const std::int64_t*, const T*, std::size_t, \
                                                       const T*, std::size_t, std::size_t, T*,     \
                                                       std::span<T>, SqBody);
VORQ_INSTANTIATE_DOT(float)
VORQ_INSTANTIATE_DOT(double)
#undef VORQ_INSTANTIATE_DOT

}  // namespace vorq
