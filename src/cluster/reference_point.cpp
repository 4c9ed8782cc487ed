#include "cluster/reference_point.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/cpu_features.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/simd.hpp"
#include "math/double_double.hpp"
#include "math/inner_range.hpp"
#include "math/scaling.hpp"

namespace vorq {
namespace {

// Rows per Ctrl-C count of the pass over all the data.
constexpr std::size_t kRowsPerCount = 1024;

// The smallest, largest and sum less p of each column of a block of
// columns (x, p, lo, hi and sum start at its first column; x's rows are d
// apart), updated over n rows in row order: for each column the operations
// of
//   lo = min(lo, v), hi = max(hi, v), sum = sum + (v - p)
// row after row, run V registers of L columns and Tail single columns side
// by side, with every running value in a register (one load and four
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
[[gnu::always_inline]] inline void column_block_body(const T* x, std::size_t n, std::size_t d, const T* p, T* lo,
                                                     T* hi, T* sum) {
    constexpr std::size_t L = S::L;
    typename S::V vl[V + 1], vh[V + 1], vs[V + 1], vp[V + 1];
    T tl[Tail + 1], th[Tail + 1], ts[Tail + 1], tp[Tail + 1];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) {
        vp[v] = S::load(p + v * L);
        vl[v] = S::load(lo + v * L);
        vh[v] = S::load(hi + v * L);
        vs[v] = S::load(sum + v * L);
    }
#pragma GCC unroll 8
    for (std::size_t t = 0; t < Tail; ++t) {
        tp[t] = p[V * L + t];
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
                vs[v] = S::add(vs[v], S::sub(a, vp[v]));
            }
#pragma GCC unroll 8
            for (std::size_t t = 0; t < Tail; ++t) {
                const T a = r[V * L + t];
                tl[t] = std::min(tl[t], a);
                th[t] = std::max(th[t], a);
                ts[t] = ts[t] + (a - tp[t]);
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
void column_block(const T* x, std::size_t n, std::size_t d, const T* p, T* lo, T* hi, T* sum) {
    column_block_body<simd::Sse<T>, T, V, Tail>(x, n, d, p, lo, hi, sum);
}

// The same in 256-bit registers, where the processor has them.
template <class T, std::size_t V>
VORQ_TARGET_AVX void column_block_avx(const T* x, std::size_t n, std::size_t d, const T* p, T* lo, T* hi,
                                      T* sum) {
    column_block_body<simd::Avx<T>, T, V, 0>(x, n, d, p, lo, hi, sum);
}

// Blocks of up to kBlockRegisters registers of columns: with three running
// values and p a register, the most the sixteen SSE registers hold (p's
// registers may be read from memory where they do not fit).
constexpr std::size_t kBlockRegisters = 4;

template <class T>
using ColumnBlock = void (*)(const T*, std::size_t, std::size_t, const T*, T*, T*, T*);

// column_block for every width w = 0 .. kBlockRegisters L, at entry w.
template <class T, std::size_t... W>
constexpr std::array<ColumnBlock<T>, sizeof...(W)> column_blocks(std::index_sequence<W...>) {
    constexpr std::size_t L = simd::Sse<T>::L;
    return {&column_block<T, W / L, W % L>...};
}

// Each column's smallest, largest and sum less p over the n rows, in row
// order: whole 256-bit registers of columns first where the processor has
// them.
template <class T>
void column_ranges(const T* x, std::size_t n, std::size_t d, const T* p, T* lo, T* hi, T* sum) {
    constexpr std::size_t wide = simd::Avx<T>::L;
    static constexpr std::array<ColumnBlock<T>, kBlockRegisters> wide_blocks{
        &column_block_avx<T, 1>, &column_block_avx<T, 2>, &column_block_avx<T, 3>, &column_block_avx<T, 4>};
    std::size_t c = 0;
    if (d >= wide && cpu_has_avx()) {
        for (; d - c >= wide; c += std::min(kBlockRegisters, (d - c) / wide) * wide) {
            const std::size_t registers = std::min(kBlockRegisters, (d - c) / wide);
            wide_blocks[registers - 1](x + c, n, d, p + c, lo + c, hi + c, sum + c);
        }
    }
    constexpr std::size_t width = kBlockRegisters * simd::Sse<T>::L;
    static constexpr auto blocks = column_blocks<T>(std::make_index_sequence<width + 1>{});
    for (; c < d; c += width) {
        const std::size_t w = std::min(width, d - c);
        blocks[w](x + c, n, d, p + c, lo + c, hi + c, sum + c);
    }
}


// column_ranges, where rows narrower than a block of registers are taken r
// at a time as one row of r d values (r = the block's width over d, so one
// pass fills whole registers: at d = 2 a float row costs about a sixth of
// its scalar cost), the r partial results folded into each column in turn,
// then the rows left over. lo and hi start at a row's values, sum at 0.
template <class T>
void column_ranges_of_rows(const T* x, std::size_t n, std::size_t d, const T* p, T* lo, T* hi, T* sum) {
    const std::size_t width = kBlockRegisters * simd::Sse<T>::L;
    const std::size_t r = d < width ? width / d : 1;
    const std::size_t wide = r > 1 ? n / r : 0;
    if (wide > 0) {
        const std::size_t w = r * d;
        std::vector<T> wp(w), wlo(x, x + w), whi(x, x + w), wsum(w, T(0));
        for (std::size_t g = 0; g < r; ++g) std::copy(p, p + d, wp.begin() + static_cast<std::ptrdiff_t>(g * d));
        column_ranges(x, wide, w, wp.data(), wlo.data(), whi.data(), wsum.data());
        for (std::size_t g = 0; g < r; ++g)
            for (std::size_t t = 0; t < d; ++t) {
                lo[t] = std::min(lo[t], wlo[g * d + t]);
                hi[t] = std::max(hi[t], whi[g * d + t]);
                sum[t] = sum[t] + wsum[g * d + t];
            }
    }
    column_ranges(x + wide * r * d, n - wide * r, d, p, lo, hi, sum);
}

// A row is far in a column, and left out of its mean, past 2^kFarReach
// inner spreads beyond either end of that spread. Ordinary columns keep
// every row (a Gaussian column's rows lie within 2 inner spreads of it at a
// million rows, and a log-normal of sigma 1.5 keeps every row of thousands),
// while a fill value among rows at an offset lies hundreds of spreads away
// (one at 0 among rows at 3,000 of spread 20: 150).
constexpr int kFarReach = 6;

// One column's rows within [wlo, whi] (some value in it): their mean, least
// and greatest value, the mean taken from the rows less p in the unit of
// the largest magnitude among the window's ends and p, so no sum overflows.
// The rows outside are added to `out`, in order.
template <class T>
void window_of_column(const T* x, std::size_t n, std::size_t d, std::size_t t, T wlo, T whi, T p, T& mean,
                      T& lo, T& hi, std::vector<std::size_t>& out) {
    const int e = unit_exponent(std::max({-wlo, whi, std::abs(p)}));
    const PowerOfTwo<T> down(-static_cast<std::int64_t>(e));
    const T dp = down(p);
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
            sum = sum + (down(v) - dp);
            ++count;
        }
    }
    mean = times_power_of_two(dp + sum / static_cast<T>(count), e);
}

// The ends of the inner spread of one column's rows less those a block of
// fill rows holds: a run of rows at one value (a fill value, a missing-day
// code) fills a run of the evenly spaced sample, which every group of the
// spread is dealt a part of, so every group's end is a fill value and the
// spread reaches it. Such rows lie far out from the rest, as a scattered
// fill row does: the core of the sample's distinct values v (ascending) is
// the narrowest stretch v[i..j] of positive range holding more than half of
// them with a gap past 2^kFarReach times its range on either side (none
// past the sample's ends). Where there is one and the inner spread [a, b]
// does not lie in it, the spread is taken again over the sample's values in
// the core (its range where that spread is 0 or its ends cross), and the
// rows beyond it are far like any row past its reach. Ordinary columns
// have no gap that wide; where the spread lies in the core (a few far rows
// in some groups only, or ends that cross there), it is kept as it is.
//
// A core is narrower than 2^-kFarReach of the sample's range, so it lies in
// two neighbouring ones of kCoreBuckets equal parts of that range at most,
// and holds more than half of the distinct values, of which every non-empty
// part holds one at least. Where no two neighbouring parts hold together
// more values than half the non-empty parts, there is none: one pass of
// counts clears an ordinary column without the sort.
constexpr std::size_t kCoreBuckets = std::size_t{1} << kFarReach;

// The counts of one column, in kCoreBuckets parts and then zeros (for the
// last part's pair): whether they clear it. Counts are at most s <= 64, so
// a pair fits a byte; sixteen parts a step.
inline bool counts_clear(const std::uint8_t* count) {
    const __m128i zero = _mm_setzero_si128();
    __m128i pair = zero, empty = zero;
    for (std::size_t i = 0; i < kCoreBuckets; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(count + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(count + i + 1));
        pair = _mm_max_epu8(pair, _mm_add_epi8(c, next));
        // An empty part compares to -1.
        empty = _mm_sub_epi8(empty, _mm_cmpeq_epi8(c, zero));
    }
    pair = _mm_max_epu8(pair, _mm_srli_si128(pair, 8));
    pair = _mm_max_epu8(pair, _mm_srli_si128(pair, 4));
    pair = _mm_max_epu8(pair, _mm_srli_si128(pair, 2));
    pair = _mm_max_epu8(pair, _mm_srli_si128(pair, 1));
    const std::size_t most = static_cast<std::size_t>(_mm_cvtsi128_si32(pair) & 0xff);
    empty = _mm_sad_epu8(empty, zero);
    const std::size_t filled = kCoreBuckets - static_cast<std::size_t>(_mm_cvtsi128_si32(empty)) -
                               static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(empty, 8)));
    return 2 * most <= filled;
}

// Bytes of one column's counts: the parts and the zeros after them.
constexpr std::size_t kCountBytes = kCoreBuckets + 16;

// The counts test over m steps of a register of values, src(i) the i-th
// (L values in a run), some 8 instructions a value where a value at a time
// took 45: the least and greatest, then each value's part, (value - least)
// scale or the last part where that is past it. Each lane is a column of
// its own (clear[l] for lane l), or with OneColumn every lane holds values
// of one column (clear[0]). A NaN is passed over by the least and greatest
// (the comparisons keep the running value) and counted in the last part,
// which the greatest fills already: it adds to a pair, never to the
// non-empty parts, so the counts clear no column they would not without it.
template <class T, bool OneColumn, class Src>
void lane_counts_clear(Src&& src, std::size_t m, bool* clear) {
    using S = simd::Sse<T>;
    constexpr std::size_t L = S::L, C = OneColumn ? 1 : L;
    typename S::V lo = S::set1(std::numeric_limits<T>::infinity()), hi = S::set1(-std::numeric_limits<T>::infinity());
    for (std::size_t i = 0; i < m; ++i) {
        const typename S::V x = S::load(src(i));
        lo = S::min(x, lo);
        hi = S::max(x, hi);
    }
    if constexpr (OneColumn) {
        alignas(16) T least[L], greatest[L];
        S::store(least, lo);
        S::store(greatest, hi);
        for (std::size_t l = 1; l < L; ++l) {
            least[0] = least[l] < least[0] ? least[l] : least[0];
            greatest[0] = greatest[l] > greatest[0] ? greatest[l] : greatest[0];
        }
        lo = S::set1(least[0]);
        hi = S::set1(greatest[0]);
    }
    // Lane by lane: values all equal (or NaN) hold no core; an infinite or
    // overflowing range leaves the column to the sort; else the parts are
    // (value - least) scale. Lanes not counted count from 0 with scale 0.
    const typename S::V inf = S::set1(std::numeric_limits<T>::infinity());
    const typename S::V differ = S::greater(hi, lo);
    typename S::V scale = S::div(S::set1(static_cast<T>(kCoreBuckets)), S::sub(hi, lo));
    const typename S::V counted =
        S::keep_where(differ, S::keep_where(S::greater(scale, S::zero()), S::greater(inf, scale)));
    const unsigned differ_bits = S::lane_bits(differ), counted_bits = S::lane_bits(counted);
    for (std::size_t c = 0; c < C; ++c) clear[c] = (differ_bits >> c & 1U) == 0;
    if (counted_bits == 0) return;
    scale = S::keep_where(counted, scale);
    // Each column's counts, kCountBytes apart.
    alignas(16) std::array<std::uint8_t, C * kCountBytes> count{};
    const typename S::V from = S::keep_where(counted, lo), by = scale, top = S::set1(T(kCoreBuckets - 1));
    alignas(16) std::int32_t offset[4] = {0, 0, 0, 0};
    if constexpr (!OneColumn)
        for (std::size_t l = 0; l < L; ++l) offset[l] = static_cast<std::int32_t>(l * kCountBytes);
    const __m128i shift = _mm_load_si128(reinterpret_cast<const __m128i*>(offset));
    for (std::size_t i = 0; i < m; ++i) {
        const typename S::V y = S::min(S::mul(S::sub(S::load(src(i)), from), by), top);
        __m128i at;
        if constexpr (S::single)
            at = _mm_cvttps_epi32(y);
        else
            at = _mm_cvttpd_epi32(y);
        if constexpr (!OneColumn) at = _mm_add_epi32(at, shift);
        // Two parts a 64-bit move (fewer instructions than a lane each).
        const auto add = [&](__m128i two) {
            const std::uint64_t v = static_cast<std::uint64_t>(_mm_cvtsi128_si64(two));
            count[v & 0xffffffffU] += 1;
            count[v >> 32] += 1;
        };
        add(at);
        if constexpr (S::single) add(_mm_unpackhi_epi64(at, at));
    }
    for (std::size_t c = 0; c < C; ++c)
        if (counted_bits >> c & 1U) clear[c] = counts_clear(count.data() + c * kCountBytes);
}

// `values` holds the column's s sampled values in sample order and is
// reordered; `scratch` holds s.
template <class T>
void core_ends(T* values, std::size_t s, T* scratch, T& a, T& b) {
    std::copy(values, values + s, scratch);
    T* const v = scratch;
    T* const last = std::remove_if(v, v + s, [](T x) { return x != x; });
    std::sort(v, last);
    const std::size_t u = static_cast<std::size_t>(std::unique(v, last) - v);
    if (u < 3) return;
    const std::size_t half = u / 2;  // a core holds half + 1 values at least
    const auto wide = [](T gap, T range) {
        return range > T(0) && gap > times_power_of_two(range, kFarReach);
    };
    // Stretches of at least half + 1 values, narrowest first: the ends of
    // one are a start whose gap below and an end whose gap above are wide.
    std::size_t best_i = 0, best_j = u - 1;
    T best = std::numeric_limits<T>::infinity();
    for (std::size_t i = 0; i + half < u; ++i) {
        if (i > 0 && !wide(v[i] - v[i - 1], v[i + half] - v[i])) continue;
        for (std::size_t j = i + half; j < u; ++j) {
            if (i == 0 && j == u - 1) break;
            const T range = v[j] - v[i];
            if (!(range < best)) break;
            if ((j == u - 1 || wide(v[j + 1] - v[j], range)) && (i == 0 || wide(v[i] - v[i - 1], range))) {
                best = range;
                best_i = i;
                best_j = j;
                break;
            }
        }
    }
    if (best_i == 0 && best_j == u - 1) return;
    const T lo = v[best_i], hi = v[best_j];
    if (std::min(a, b) >= lo && std::max(a, b) <= hi) return;
    std::size_t m = 0;
    for (std::size_t i = 0; i < s; ++i)
        if (values[i] >= lo && values[i] <= hi) values[m++] = values[i];
    T least, greatest;
    inner_ends<T>([&](std::size_t i) { return values + i; }, m, 1, &a, &b, &least, &greatest);
    if (!(a < b)) {
        a = lo;
        b = hi;
    }
}

// The s rows inner_ends samples of x, each a run of its d values: in place,
// or copied from a view whose columns do not lie next to one another.
template <class T>
struct SampledRows {
    std::array<const T*, kInnerSample> row;
    std::vector<T> copied;

    SampledRows(const MatrixView<T>& x, std::size_t s) {
        const std::size_t d = x.n_cols;
        if (!x.is_row_contiguous()) copied.resize(s * d);
        for (std::size_t i = 0; i < s; ++i) {
            const std::size_t r = inner_sample_row(i, x.n_rows, s);
            if (copied.empty()) {
                row[i] = &x.at(r, 0);
            } else {
                count_row_work(d);
                for (std::size_t t = 0; t < d; ++t) copied[i * d + t] = x.at(r, t);
                row[i] = copied.data() + i * d;
            }
        }
    }
};

// core_ends for every column of the s sampled rows of d values, whose inner
// spread is [a, b], where the counts do not clear it: whole registers of
// columns at once, then each column left over with its values in a run
// (padded to whole registers with its first value, which adds to a pair
// only). Below two groups the spread is the whole range, and every row is
// kept.
template <class T>
void core_spreads(const SampledRows<T>& x, std::size_t s, std::size_t d, T* a, T* b) {
    if (s < kInnerTwoGroupsFrom) return;
    constexpr std::size_t L = simd::Sse<T>::L;
    const auto& row = x.row;
    alignas(16) std::array<T, kInnerSample + L> values;
    std::array<T, kInnerSample> scratch;
    const auto gather = [&](std::size_t t) {
        for (std::size_t i = 0; i < s; ++i) values[i] = row[i][t];
    };
    // Counted as work a register of columns (or a column) at a time, a
    // unit a sampled row: rows of hundreds of thousands of columns make
    // this pass tens of milliseconds.
    std::size_t t = 0;
    for (; d - t >= L; t += L) {
        count_work(s);
        bool clear[L];
        lane_counts_clear<T, false>([&](std::size_t i) { return row[i] + t; }, s, clear);
        for (std::size_t l = 0; l < L; ++l)
            if (!clear[l]) {
                gather(t + l);
                core_ends(values.data(), s, scratch.data(), a[t + l], b[t + l]);
            }
    }
    for (; t < d; ++t) {
        count_work(s);
        gather(t);
        const std::size_t steps = (s + L - 1) / L;
        std::fill(values.begin() + static_cast<std::ptrdiff_t>(s), values.begin() + static_cast<std::ptrdiff_t>(steps * L),
                  values[0]);
        bool clear;
        lane_counts_clear<T, true>([&](std::size_t i) { return values.data() + i * L; }, steps, &clear);
        if (!clear) core_ends(values.data(), s, scratch.data(), a[t], b[t]);
    }
}

}  // namespace

template <class T>
ReferencePoint<T> reference_point(const MatrixView<T>& x, AboutOrigin about) {
    const std::size_t n = x.n_rows, d = x.n_cols;
    ReferencePoint<T> r{std::vector<T>(d, T(0)), {}};
    if (n == 0 || d == 0) return r;
    const bool keep = about == AboutOrigin::keep;
    const int finer = keep ? 3 : 0;
    const PowerOfTwo<T> half(-1);
    // The inner spread's ends [a, b] of each column: where every column's
    // spread reaches 0, sums keep the origin without a pass over the data.
    std::vector<T> a(d), b(d), p(d);
    {
        std::vector<T> least(d), greatest(d);
        const std::size_t s = inner_sample_size(n);
        const SampledRows<T> sampled(x, s);
        // A block of columns at a time, counted as work: the sample's 64
        // rows of hundreds of thousands of columns take tens of milliseconds.
        for_counted_column_blocks(s, d, [&](std::size_t c, std::size_t end) {
            inner_ends<T>([&](std::size_t i) { return sampled.row[i] + c; }, s, end - c, a.data() + c, b.data() + c,
                          least.data() + c, greatest.data() + c);
        });
        core_spreads(sampled, s, d, a.data(), b.data());
    }
    bool spans_origin = true;
    for (std::size_t t = 0; t < d; ++t) {
        spans_origin = spans_origin && a[t] <= T(0) && b[t] >= T(0);
        p[t] = half(a[t]) + half(b[t]);
    }
    if (keep && spans_origin) return r;
    const ContiguousMatrix<T> rows = to_contiguous_rows(x);
    const T* xr = rows.data();
    std::vector<T> lo(xr, xr + d), hi(xr, xr + d), sum(d, T(0));
    column_ranges_of_rows(xr, n, d, p.data(), lo.data(), hi.data(), sum.data());
    const T count = static_cast<T>(n);
    for (std::size_t t = 0; t < d; ++t) {
        count_work(1);
        // Half the spread, so that no difference overflows.
        const T w = half(b[t]) - half(a[t]);
        T wlo = -std::numeric_limits<T>::infinity(), whi = std::numeric_limits<T>::infinity();
        if (w > T(0)) {
            const T reach = times_power_of_two(w, kFarReach + 1);
            wlo = a[t] - reach;
            whi = b[t] + reach;
        }
        T mean, klo = lo[t], khi = hi[t];
        if (lo[t] >= wlo && hi[t] <= whi && std::isfinite(sum[t])) {
            mean = p[t] + sum[t] / count;
        } else {
            const std::size_t before = r.far_rows.size();
            window_of_column(xr, n, d, t, std::max(wlo, lo[t]), std::min(whi, hi[t]), p[t], mean, klo, khi,
                             r.far_rows);
            std::inplace_merge(r.far_rows.begin(), r.far_rows.begin() + static_cast<std::ptrdiff_t>(before),
                               r.far_rows.end());
        }
        // The grid: the power of two at or below the range of the rows m
        // is a mean of, or below four inner spreads (4 (b - a)) where that
        // range is wider (a fill value within the reach); for a range past
        // the largest number, that of the largest magnitude, which m is a
        // multiple of. A mean whose last bit is 2^q or coarser is on the
        // grid already.
        const T range = khi - klo;
        const T scale = w > T(0) ? std::min(range, times_power_of_two(w, 3)) : range;
        const int q = (std::isfinite(scale) ? unit_exponent(scale) : unit_exponent(std::max(-klo, khi))) - finer;
        T& m = r.m[t];
        m = mean;
        if (!(m != T(0) && unit_exponent(m) - q >= std::numeric_limits<T>::digits - 1)) {
            const T v = std::nearbyint(times_power_of_two(m, -static_cast<std::int64_t>(q)));
            m = v == T(0) ? T(0) : times_power_of_two(v, q);
        }
        // About the origin: the inner spread reaches 0, or m lies within
        // twice that spread (2 (b - a), about the range of a uniform or
        // Gaussian column's ordinary rows) of 0, or within the rows' range
        // where the spread is 0 or its ends cross.
        const T about = w > T(0) ? times_power_of_two(w, 2) : range;
        const bool spans = a[t] <= T(0) && b[t] >= T(0);
        if (keep && (spans || !(std::abs(m) > about) || !std::isfinite(lo[t] - m) || !std::isfinite(hi[t] - m)))
            m = T(0);
        r.moved = r.moved || m != T(0);
        r.largest = std::max({r.largest, std::abs(lo[t] - m), std::abs(hi[t] - m)});
    }
    r.far_rows.erase(std::unique(r.far_rows.begin(), r.far_rows.end()), r.far_rows.end());
    return r;
}

template <class T>
ReferencePoint<T> move_to_reference_point(std::vector<T>& rows, std::size_t n, std::size_t d) {
    ReferencePoint<T> r = reference_point(MatrixView<T>::row_major(rows.data(), n, d), AboutOrigin::keep);
    if (!r.moved) return r;
    for (const std::size_t i : r.far_rows) {
        count_row_work(d);
        for (std::size_t t = 0; t < d; ++t) {
            const T v = rows[i * d + t], m = r.m[t];
            if (sum_rounding(v, -m, v - m) != T(0)) r.m[t] = T(0);
        }
    }
    r.moved = std::any_of(r.m.begin(), r.m.end(), [](T m) { return m != T(0); });
    if (!r.moved) return r;
    for (std::size_t i = 0; i < n; ++i) {
        count_work(d);
        for (std::size_t t = 0; t < d; ++t) {
            T& v = rows[i * d + t];
            const T moved = v - r.m[t];
            r.exact = r.exact && sum_rounding(v, -r.m[t], moved) == T(0);
            v = moved;
        }
    }
    return r;
}

template <class T>
Matrix<T> rows_less(const MatrixView<T>& data, const std::vector<T>& m) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    VORQ_ASSERT(m.size() == d, "the reference point does not match the rows");
    // Row-major input is read in place; any other layout once into a copy.
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    const T* x = rows.data();
    // Zeroed in polled blocks: the loop below polls, the zeros before it
    // would not.
    Matrix<T> out = zeroed_matrix_polled<T>(n, d);
    T* o = out.values.data();
    // Blocks of `per` rows as one run of values less m repeated, a loop the
    // compiler vectorises at any d (a loop over each row's d values costs
    // about 14 instructions a value at d = 2).
    const std::size_t per = std::max<std::size_t>(1, 256 / std::max<std::size_t>(d, 1));
    std::vector<T> pattern(per * d);
    for (std::size_t i = 0; i < per; ++i) std::copy(m.begin(), m.end(), pattern.begin() + static_cast<std::ptrdiff_t>(i * d));
    const T* p = pattern.data();
    for (std::size_t begin = 0; begin < n; begin += per) {
        count_work(per * d);
        const std::size_t values = (std::min(n, begin + per) - begin) * d;
        const T* r = x + begin * d;
        T* w = o + begin * d;
        for (std::size_t j = 0; j < values; ++j) w[j] = r[j] - p[j];
    }
    return out;
}

#define VORQ_REFERENCE_POINT(T)                                                             \
    template ReferencePoint<T> reference_point<T>(const MatrixView<T>&, AboutOrigin);       \
    template ReferencePoint<T> move_to_reference_point<T>(std::vector<T>&, std::size_t, std::size_t); \
    template Matrix<T> rows_less<T>(const MatrixView<T>&, const std::vector<T>&);
VORQ_REFERENCE_POINT(float)
VORQ_REFERENCE_POINT(double)
#undef VORQ_REFERENCE_POINT

}  // namespace vorq
