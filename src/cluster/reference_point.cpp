#include "cluster/reference_point.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cluster/kmeans/util.hpp"
#include "core/cpu_features.hpp"
#include "core/interrupt.hpp"
#include "math/inner_range.hpp"
#include "math/simd.hpp"
#include "math/scaling.hpp"

namespace vorq {
namespace {

// Rows per Ctrl-C count of the pass over all the data.
constexpr std::size_t kRowsPerCount = 1024;

// The smallest, largest and sum of each column of a block of columns
// (x, lo, hi and sum start at its first column; x's rows are d apart),
// updated over n rows in row order: for each column the operations of
//   lo = min(lo, v), hi = max(hi, v), sum = sum + v
// row after row, run V registers of L columns and Tail single columns side
// by side, with every running value in a register (one load and three
// operations a register of values, where one column at a time loads and
// stores its three values for each of its own). The registers keep the
// running value where it equals v (the two-operand instructions write
// their first operand): that can differ only in the sign of a zero, which
// no range, unit or mean taken from them sees.
// Always inlined, into column_block and into column_block_avx, whose
// target takes the 256-bit registers: no copy of its own is ever called, so
// the calling convention of one for those registers does not matter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class S, class T, std::size_t V, std::size_t Tail>
[[gnu::always_inline]] inline void column_block_body(const T* x, std::size_t n, std::size_t d, T* lo, T* hi,
                                                     T* sum) {
    constexpr std::size_t L = S::L;
    typename S::V vl[V + 1], vh[V + 1], vs[V + 1];
    T tl[Tail + 1], th[Tail + 1], ts[Tail + 1];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) {
        vl[v] = S::load(lo + v * L);
        vh[v] = S::load(hi + v * L);
        vs[v] = S::load(sum + v * L);
    }
#pragma GCC unroll 8
    for (std::size_t t = 0; t < Tail; ++t) {
        tl[t] = lo[V * L + t];
        th[t] = hi[V * L + t];
        ts[t] = sum[V * L + t];
    }
    for (std::size_t begin = 0; begin < n; begin += kRowsPerCount) {
        // Single-threaded passes over all the data count their work like
        // every long loop, so that Ctrl-C reaches them at millions of rows.
        const std::size_t end = std::min(n, begin + kRowsPerCount);
        count_work((end - begin) * (V * L + Tail));
        for (std::size_t i = begin; i < end; ++i) {
            const T* r = x + i * d;
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v) {
                const typename S::V a = S::load(r + v * L);
                vl[v] = S::min(vl[v], a);
                vh[v] = S::max(vh[v], a);
                vs[v] = S::add(vs[v], a);
            }
#pragma GCC unroll 8
            for (std::size_t t = 0; t < Tail; ++t) {
                const T a = r[V * L + t];
                tl[t] = std::min(tl[t], a);
                th[t] = std::max(th[t], a);
                ts[t] = ts[t] + a;
            }
        }
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) {
        S::store(lo + v * L, vl[v]);
        S::store(hi + v * L, vh[v]);
        S::store(sum + v * L, vs[v]);
    }
#pragma GCC unroll 8
    for (std::size_t t = 0; t < Tail; ++t) {
        lo[V * L + t] = tl[t];
        hi[V * L + t] = th[t];
        sum[V * L + t] = ts[t];
    }
}

#pragma GCC diagnostic pop

template <class T, std::size_t V, std::size_t Tail>
void column_block(const T* x, std::size_t n, std::size_t d, T* lo, T* hi, T* sum) {
    column_block_body<simd::Sse<T>, T, V, Tail>(x, n, d, lo, hi, sum);
}

// The same in 256-bit registers, where the processor has them.
template <class T, std::size_t V>
VORQ_TARGET_AVX void column_block_avx(const T* x, std::size_t n, std::size_t d, T* lo, T* hi, T* sum) {
    column_block_body<simd::Avx<T>, T, V, 0>(x, n, d, lo, hi, sum);
}

// Blocks of up to kBlockRegisters registers of columns: with three running
// values a register, the most the sixteen SSE registers hold beside the
// values loaded.
constexpr std::size_t kBlockRegisters = 4;

template <class T>
using ColumnBlock = void (*)(const T*, std::size_t, std::size_t, T*, T*, T*);

// column_block for every width w = 0 .. kBlockRegisters L, at entry w.
template <class T, std::size_t... W>
constexpr std::array<ColumnBlock<T>, sizeof...(W)> column_blocks(std::index_sequence<W...>) {
    constexpr std::size_t L = simd::Sse<T>::L;
    return {&column_block<T, W / L, W % L>...};
}

// Each column's smallest, largest and sum over the n rows, in row order:
// whole 256-bit registers of columns first where the processor has them.
template <class T>
void column_ranges(const T* x, std::size_t n, std::size_t d, T* lo, T* hi, T* sum) {
    constexpr std::size_t wide = simd::Avx<T>::L;
    static constexpr std::array<ColumnBlock<T>, kBlockRegisters> wide_blocks{
        &column_block_avx<T, 1>, &column_block_avx<T, 2>, &column_block_avx<T, 3>, &column_block_avx<T, 4>};
    std::size_t c = 0;
    if (d >= wide && cpu_has_avx()) {
        for (; d - c >= wide; c += std::min(kBlockRegisters, (d - c) / wide) * wide) {
            const std::size_t registers = std::min(kBlockRegisters, (d - c) / wide);
            wide_blocks[registers - 1](x + c, n, d, lo + c, hi + c, sum + c);
        }
    }
    constexpr std::size_t width = kBlockRegisters * simd::Sse<T>::L;
    static constexpr auto blocks = column_blocks<T>(std::make_index_sequence<width + 1>{});
    for (; c < d; c += width) {
        const std::size_t w = std::min(width, d - c);
        blocks[w](x + c, n, d, lo + c, hi + c, sum + c);
    }
}

// A row counts as far in a column, and is left out of its reference, past
// 2^kFarReach times the column's inner range beyond either end of it.
// Ordinary columns keep every row (a Gaussian column's rows lie within 2
// inner ranges of it at a million rows; a column as heavy-tailed as the
// Cauchy leaves out about 2 rows in a million), while one fill value among
// rows at an offset would otherwise decide the column's range, hence its
// unit, and round its reference to 0, leaving the ordinary rows at the
// offset.
constexpr int kFarReach = 16;
// The rows sampled for the inner ranges: half the k-d tree's sample, which
// halves the cost (to about 1,000 instructions a column) and still leaves 3
// rows of the sample to far values at either end.
constexpr std::size_t kReferenceSample = kInnerRangeSample / 2;

// The mean of column t's values within [wlo, whi] (finite, with some
// value in it), and their least and greatest; the values are summed in the
// unit of the larger end, so no sum overflows. The rows outside are added
// to `out`, in order.
template <class T>
void bulk_of_column(const T* x, std::size_t n, std::size_t d, std::size_t t, T wlo, T whi, T& mean, T& lo, T& hi,
                    std::vector<std::size_t>& out) {
    const int e = unit_exponent(std::max(-wlo, whi));
    const PowerOfTwo<T> down(-static_cast<std::int64_t>(e));
    T sum = T(0);
    std::size_t count = 0;
    lo = whi;
    hi = wlo;
    for (std::size_t begin = 0; begin < n; begin += kRowsPerCount) {
        const std::size_t end = std::min(n, begin + kRowsPerCount);
        count_work(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const T v = x[i * d + t];
            if (!(v >= wlo && v <= whi)) {
                out.push_back(i);
                continue;
            }
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum = sum + down(v);
            ++count;
        }
    }
    mean = quotient_times_power_of_two(sum, static_cast<T>(count), e);
}

}  // namespace

template <class T>
BulkReference<T> bulk_reference_point(const T* x, std::size_t n, std::size_t d, int finer) {
    BulkReference<T> r{std::vector<T>(d, T(0)), {}};
    std::vector<T>& m = r.m;
    if (n == 0) return r;
    std::vector<T> lo(x, x + d), hi(x, x + d);
    column_ranges(x, n, d, lo.data(), hi.data(), m.data());
    const T count = static_cast<T>(n);
    bool in_range = true;
    for (T& v : m) {
        v = v / count;
        in_range = in_range && std::isfinite(v);
    }
    // Sums past the largest number: the mean of the rows scaled down.
    if (!in_range) m = row_mean(x, n, d);
    // Columns that reach past their inner range by far take their mean and
    // range from the rows within that reach. Up to kInnerRangeTrim rows the
    // inner range is the whole range.
    if (n > kInnerRangeTrim) {
        const std::size_t s = std::min(n, kReferenceSample);
        std::vector<const T*> rows(s);
        std::vector<T> run(inner_rank(s));
        even_sample(0, n, s, [&](std::size_t i, std::size_t p) { rows[i] = x + p * d; });
        for (std::size_t t = 0; t < d; ++t) {
            const auto [a, b] = inner_range(rows.data(), s, t, run.data());
            const T reach = times_power_of_two(b - a, kFarReach);
            const T wlo = a - reach, whi = b + reach;
            if (!(reach > T(0)) || !std::isfinite(wlo) || !std::isfinite(whi) || (lo[t] >= wlo && hi[t] <= whi))
                continue;
            const std::size_t before = r.left_out.size();
            bulk_of_column(x, n, d, t, wlo, whi, m[t], lo[t], hi[t], r.left_out);
            std::inplace_merge(r.left_out.begin(), r.left_out.begin() + static_cast<std::ptrdiff_t>(before),
                               r.left_out.end());
        }
        r.left_out.erase(std::unique(r.left_out.begin(), r.left_out.end()), r.left_out.end());
    }
    for (std::size_t t = 0; t < d; ++t) {
        // A range past the largest number has no unit of its own: there q
        // is that of the largest magnitude, which m is a multiple of.
        // A mean whose last bit is 2^q or coarser is on the grid already.
        const T range = hi[t] - lo[t];
        const int q = (std::isfinite(range) ? unit_exponent(range) : unit_exponent(std::max(-lo[t], hi[t]))) - finer;
        if (m[t] != T(0) && unit_exponent(m[t]) - q >= std::numeric_limits<T>::digits - 1) continue;
        const T v = std::nearbyint(times_power_of_two(m[t], -static_cast<std::int64_t>(q)));
        m[t] = v == T(0) ? T(0) : times_power_of_two(v, q);
    }
    return r;
}

template <class T>
std::vector<T> reference_point(const T* x, std::size_t n, std::size_t d, int finer) {
    return bulk_reference_point(x, n, d, finer).m;
}

template BulkReference<float> bulk_reference_point<float>(const float*, std::size_t, std::size_t, int);
template BulkReference<double> bulk_reference_point<double>(const double*, std::size_t, std::size_t, int);
template std::vector<float> reference_point<float>(const float*, std::size_t, std::size_t, int);
template std::vector<double> reference_point<double>(const double*, std::size_t, std::size_t, int);

}  // namespace vorq
