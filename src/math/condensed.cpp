#include "math/condensed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"
#include "math/metric_kernels.hpp"

namespace vorq {
namespace {

// The fills walk the pairs in tiles: a task owns a band of kBand rows, and
// within it the partner rows are taken a block at a time, small enough to
// stay in the first-level cache while the band's rows pass over them. Every
// value depends only on its two rows, so neither the tiling nor the schedule
// changes a result.
constexpr std::size_t kBand = 64;

template <class T>
std::size_t partner_block(std::size_t d) {
    const std::size_t bytes = std::max<std::size_t>(d, 1) * sizeof(T);
    return std::clamp<std::size_t>((16 * 1024) / bytes, 8, 512);
}

// Reports the first NaN of the row segment o[j0, jend) of row i, if any, by
// its condensed position. The scan counts the lanes' tests (a reduction the
// compiler vectorises), so a segment without NaN costs one pass with no
// branch per value.
template <class T>
inline void report_nan(const T* o, std::size_t i, std::size_t j0, std::size_t jend, FirstPosition& first) {
    std::size_t nans = 0;
    for (std::size_t j = j0; j < jend; ++j) nans += o[j] != o[j];
    if (nans == 0) [[likely]]
        return;
    std::size_t j = j0;
    while (!(o[j] != o[j])) ++j;
    first.report(i * (i - 1) / 2 + j);
}

// Band `band` of the condensed fill: rows i of the band against every j < i.
template <class T, class Pair>
inline void condensed_band(const MatrixView<T>& rows, std::size_t band, T* out,
                           const CondensedValueMap<T>& map, FirstPosition* first_nan, Pair&& pair) {
    const std::size_t n = rows.n_rows, d = rows.n_cols;
    const std::size_t i0 = band * kBand, i1 = std::min(n, i0 + kBand);
    const std::size_t block = partner_block<T>(d);
    for (std::size_t j0 = 0; j0 + 1 < i1; j0 += block) {
        throw_if_interrupted();  // a band of long rows is seconds of work
        const std::size_t j1 = std::min(j0 + block, i1);
        for (std::size_t i = std::max<std::size_t>(i0, 1); i < i1; ++i) {
            const std::size_t jend = std::min(j1, i);
            if (jend <= j0) continue;
            T* o = out + i * (i - 1) / 2;
            for (std::size_t j = j0; j < jend; ++j) o[j] = pair(i, j);
            // Mapped and tested while the segment is still in the first-level cache.
            if (!map.is_identity()) map.apply(o + j0, jend - j0);
            if (first_nan != nullptr) report_nan(o, i, j0, jend, *first_nan);
        }
    }
}

// Band `band` of the square fill: rows i of the band against every j >= i,
// each value stored at (i, j) and mirrored to (j, i).
template <class T, class Pair>
inline void square_band(const MatrixView<T>& rows, std::size_t band, T* out, Pair&& pair) {
    const std::size_t n = rows.n_rows, d = rows.n_cols;
    const std::size_t i0 = band * kBand, i1 = std::min(n, i0 + kBand);
    const std::size_t block = partner_block<T>(d);
    for (std::size_t j0 = i0; j0 < n; j0 += block) {
        throw_if_interrupted();
        const std::size_t j1 = std::min(j0 + block, n);
        for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t jstart = std::max(j0, i);
            T* row_i = out + i * n;
            for (std::size_t j = jstart; j < j1; ++j) {
                const T x = pair(i, j);
                row_i[j] = x;
                out[j * n + i] = x;
            }
        }
    }
}

// What a band evaluates: rows of the data and, for the cosine metrics, the
// square root of every row's norm sum (computed once instead of per pair)
// and whether the row must be measured scaled (its norm sum out of range).
template <class T>
struct BandInput {
    MatrixView<T> rows;
    const T* sqrt_norms = nullptr;
    const unsigned char* rescale = nullptr;
    CondensedValueMap<T> map;             // condensed fills only
    FirstPosition* first_nan = nullptr;  // condensed fills only

    const T* row(std::size_t i) const {
        return rows.ptr + static_cast<std::ptrdiff_t>(i) * rows.row_stride;
    }
};

// `Scaled`: some row must be measured scaled, so every pair is tested; a
// fill without such rows (nearly every fill) runs without the test.
template <Metric M, kernels::Path P, bool Scaled, class T>
inline T band_pair(const BandInput<T>& in, std::size_t i, std::size_t j) {
    const std::size_t d = in.rows.n_cols;
    if constexpr (M == Metric::cosine || M == Metric::arccosine) {
        if constexpr (Scaled) {
            if ((in.rescale[i] | in.rescale[j]) != 0) [[unlikely]]
                return kernels::cosine_metric_rescaled<M, P>(in.row(i), in.row(j), d);
        }
        T dot;
        if constexpr (P == kernels::Path::avx_fma)
            dot = kernels::dot_avx_fma_body(in.row(i), in.row(j), d);
        else
            dot = kernels::cosine_dot_base(in.row(i), in.row(j), d);
        return kernels::cosine_metric_finish<M, P>(dot, in.sqrt_norms[i], in.sqrt_norms[j],
                                                   in.row(i), in.row(j), d);
    } else {
        return kernels::metric_kernel<M, P>(in.row(i), in.row(j), d);
    }
}

// The band loops with the metric body inlined, one copy per code path (the
// 256-bit bodies inline only into code compiled for their target).
#define VORQ_BAND_FUNCTIONS(SUFFIX, PATH, ATTRIBUTES)                                          \
    template <Metric M, bool Scaled, class T>                                                  \
    ATTRIBUTES __attribute__((flatten)) void condensed_##SUFFIX(const BandInput<T>& in,       \
                                                                std::size_t band, T* out) {    \
        condensed_band(in.rows, band, out, in.map, in.first_nan,                              \
                       [&](std::size_t i, std::size_t j) {                                     \
            return band_pair<M, PATH, Scaled>(in, i, j);                                       \
        });                                                                                    \
    }                                                                                          \
    template <Metric M, bool Scaled, class T>                                                  \
    ATTRIBUTES __attribute__((flatten)) void square_##SUFFIX(const BandInput<T>& in,          \
                                                             std::size_t band, T* out) {       \
        square_band(in.rows, band, out, [&](std::size_t i, std::size_t j) {                    \
            return band_pair<M, PATH, Scaled>(in, i, j);                                       \
        });                                                                                    \
    }
VORQ_BAND_FUNCTIONS(base, kernels::Path::base, )
VORQ_BAND_FUNCTIONS(avx, kernels::Path::avx, VORQ_TARGET_AVX)
VORQ_BAND_FUNCTIONS(avx_fma, kernels::Path::avx_fma, VORQ_TARGET_AVX_FMA)
#undef VORQ_BAND_FUNCTIONS

template <class T>
using TypedBandFn = void (*)(const BandInput<T>&, std::size_t, T*);

// The band function for this distance on this processor: the inlined
// bodies for the registry's metric objects, virtual calls otherwise.
// `scaled`: some row of a cosine metric must be measured scaled.
template <class T>
TypedBandFn<T> band_function(const Distance<T>& distance, bool square, bool scaled) {
    const Metric m = distance.metric();
    if (&distance != &distance_of<T>(m)) return nullptr;
    return kernels::with_metric(m, [&]<Metric M>() -> TypedBandFn<T> {
        return kernels::with_path(M, [&]<kernels::Path P>() -> TypedBandFn<T> {
            auto pick = [&]<bool S>() -> TypedBandFn<T> {
                if constexpr (P == kernels::Path::avx_fma)
                    return square ? &square_avx_fma<M, S, T> : &condensed_avx_fma<M, S, T>;
                else if constexpr (P == kernels::Path::avx)
                    return square ? &square_avx<M, S, T> : &condensed_avx<M, S, T>;
                else
                    return square ? &square_base<M, S, T> : &condensed_base<M, S, T>;
            };
            if constexpr (M == Metric::cosine || M == Metric::arccosine)
                if (scaled) return pick.template operator()<true>();
            return pick.template operator()<false>();
        });
    });
}

template <class T>
void check_rows(const MatrixView<T>& rows) {
    VORQ_ASSERT(rows.n_cols <= 1 || rows.col_stride == 1, "distance rows must be contiguous runs");
}

// The square root of every row's norm sum, and which rows must be measured
// scaled: a finite row that is not all zeros whose norm sum leaves the
// normal range (a zero, NaN or infinite row gives the same value either
// way, and is left to the plain path).
template <class T>
struct RowNorms {
    std::vector<T> sqrt_norms;
    std::vector<unsigned char> rescale;
};

template <class T>
RowNorms<T> row_norms(const MatrixView<T>& rows, kernels::Path path) {
    RowNorms<T> out{std::vector<T>(rows.n_rows), std::vector<unsigned char>(rows.n_rows, 0)};
    const std::size_t d = rows.n_cols;
    parallel_for(rows.n_rows, [&](std::size_t i) {
        const T* a = rows.ptr + static_cast<std::ptrdiff_t>(i) * rows.row_stride;
        const T s = path == kernels::Path::avx_fma ? kernels::cosine_norm_avx_fma(a, d)
                                                   : kernels::cosine_norm_base(a, d);
        out.sqrt_norms[i] = std::sqrt(s);
        if (!kernels::norm_sum_in_range(s)) [[unlikely]]
            out.rescale[i] = std::all_of(a, a + d, [](T x) { return std::isfinite(x); }) &&
                             std::any_of(a, a + d, [](T x) { return x != T(0); });
    });
    return out;
}

template <class T>
void run_bands(const MatrixView<T>& rows, const Distance<T>& distance, T* out, bool square,
               CondensedValueMap<T> map = {}, FirstPosition* first_nan = nullptr) {
    const std::size_t n = rows.n_rows;
    const std::size_t bands = (n + kBand - 1) / kBand;
    // The last bands hold the longest rows (condensed) or the first ones do
    // (square): hand out the heavy bands first so the tail of the loop is short.
    auto band_of = [&](std::size_t t) { return square ? t : bands - 1 - t; };
    BandInput<T> in{rows, nullptr, nullptr, map, first_nan};
    TypedBandFn<T> fn = band_function(distance, square, false);
    if (fn == nullptr) {
        // A metric object from elsewhere: one virtual call per pair.
        const std::size_t d = rows.n_cols;
        auto pair = [&](std::size_t i, std::size_t j) {
            return distance.distance(std::span<const T>(in.row(i), d), std::span<const T>(in.row(j), d));
        };
        parallel_for(
            bands,
            [&](std::size_t t) {
                throw_if_interrupted();
                if (square)
                    square_band(rows, band_of(t), out, pair);
                else
                    condensed_band(rows, band_of(t), out, map, first_nan, pair);
            },
            1);
        return;
    }
    RowNorms<T> norms;
    const Metric m = distance.metric();
    if (m == Metric::cosine || m == Metric::arccosine) {
        norms = row_norms(rows, kernels::path_of(m));
        in.sqrt_norms = norms.sqrt_norms.data();
        in.rescale = norms.rescale.data();
        if (std::ranges::any_of(norms.rescale, [](unsigned char r) { return r != 0; }))
            fn = band_function(distance, square, true);
    }
    // A band is the unit of the stop test: at most 64 rows against all others.
    parallel_for(
        bands,
        [&](std::size_t t) {
            throw_if_interrupted();
            fn(in, band_of(t), out);
        },
        1);
}

}  // namespace

std::size_t condensed_length(std::size_t n) {
    if (n <= 1) return 0;
    // n(n-1)/2 without overflowing the intermediate product.
    return n % 2 == 0 ? checked_mul(n / 2, n - 1) : checked_mul(n, (n - 1) / 2);
}

std::string condensed_table_text(std::size_t n, const char* element) {
    std::string text = "the table of pairwise distances: n(n \u2212 1)/2 ";
    std::size_t pairs = 0;
    const bool fits = n % 2 == 0 ? !__builtin_mul_overflow(n / 2, n - 1, &pairs)
                                 : !__builtin_mul_overflow(n, (n - 1) / 2, &pairs);
    if (fits) text += "= " + std::to_string(pairs) + " ";
    return text + element + " values for n = " + std::to_string(n) + " points";
}

template <class T>
void fill_square_distances(const MatrixView<T>& rows, const Distance<T>& distance, std::span<T> out) {
    check_rows(rows);
    VORQ_ASSERT(out.size() == checked_mul(rows.n_rows, rows.n_rows), "square output has the wrong length");
    if (rows.n_rows == 0) return;
    run_bands(rows, distance, out.data(), true);
}

template <class T>
SquareDistanceMatrix<T> fill_square_distance_matrix(const MatrixView<T>& rows,
                                                    const Distance<T>& distance) {
    SquareDistanceMatrix<T> m;
    m.n = rows.n_rows;
    m.values.resize(checked_mul(m.n, m.n));
    fill_square_distances(rows, distance, std::span<T>(m.values));
    return m;
}

template <class T>
void fill_condensed_distances(const MatrixView<T>& rows, const Distance<T>& distance,
                              std::span<T> out, CondensedValueMap<T> map, FirstPosition* first_nan) {
    check_rows(rows);
    VORQ_ASSERT(out.size() == condensed_length(rows.n_rows), "condensed output has the wrong length");
    if (rows.n_rows <= 1) return;
    run_bands(rows, distance, out.data(), false, map, first_nan);
}

template <class T>
std::vector<T> condensed_distances_from_rows(const MatrixView<T>& rows, const Distance<T>& distance) {
    std::vector<T> values(condensed_length(rows.n_rows));
    fill_condensed_distances(rows, distance, std::span<T>(values));
    return values;
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template void fill_square_distances<T>(const MatrixView<T>&, const Distance<T>&, std::span<T>); \
    template SquareDistanceMatrix<T> fill_square_distance_matrix<T>(const MatrixView<T>&,           \
                                                                    const Distance<T>&);           \
    template void fill_condensed_distances<T>(const MatrixView<T>&, const Distance<T>&,            \
                                              std::span<T>, CondensedValueMap<T>, FirstPosition*); \
    template std::vector<T> condensed_distances_from_rows<T>(const MatrixView<T>&,                 \
                                                             const Distance<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
