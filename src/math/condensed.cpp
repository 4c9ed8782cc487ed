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

// Pairs between two stop tests: a block's worth for ordinary rows, fewer
// for rows of hundreds of thousands of values, where even the smallest
// block of partners is a long stretch of work.
inline std::size_t pairs_per_test(std::size_t d) {
    return std::max<std::size_t>(1, kWorkPerPoll / row_work_units(d));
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
    const std::size_t per_test = pairs_per_test(d);
    for (std::size_t j0 = 0; j0 + 1 < i1; j0 += block) {
        throw_if_interrupted();  // a band of long rows is seconds of work
        const std::size_t j1 = std::min(j0 + block, i1);
        for (std::size_t i = std::max<std::size_t>(i0, 1); i < i1; ++i) {
            const std::size_t jend = std::min(j1, i);
            if (jend <= j0) continue;
            T* o = out + i * (i - 1) / 2;
            if (jend - j0 <= per_test) {
                for (std::size_t j = j0; j < jend; ++j) o[j] = pair(i, j);
            } else {
                for (std::size_t j = j0; j < jend;) {
                    const std::size_t stop = std::min(jend, j + per_test);
                    for (; j < stop; ++j) o[j] = pair(i, j);
                    if (stop < jend) throw_if_interrupted();
                }
            }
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
    const std::size_t per_test = pairs_per_test(d);
    for (std::size_t j0 = i0; j0 < n; j0 += block) {
        throw_if_interrupted();
        const std::size_t j1 = std::min(j0 + block, n);
        for (std::size_t i = i0; i < i1; ++i) {
            T* row_i = out + i * n;
            for (std::size_t j = std::max(j0, i); j < j1;) {
                const std::size_t stop = std::min(j1, j + per_test);
                for (; j < stop; ++j) {
                    const T x = pair(i, j);
                    row_i[j] = x;
                    out[j * n + i] = x;
                }
                if (stop < j1) throw_if_interrupted();
            }
        }
    }
}

// What a band evaluates: rows of the data and, for the cosine metrics, the
// square root of every row's norm sum (computed once instead of per pair)
// and, where some row's norm sum leaves the range, each row's kind and the
// row its sums are taken over (its scaled copy, or the row itself).
template <class T>
struct BandInput {
    MatrixView<T> rows;
    const T* sqrt_norms = nullptr;
    const kernels::RowKind* kinds = nullptr;
    const T* const* summed = nullptr;
    CondensedValueMap<T> map;             // condensed fills only
    FirstPosition* first_nan = nullptr;  // condensed fills only

    const T* row(std::size_t i) const {
        return rows.ptr + static_cast<std::ptrdiff_t>(i) * rows.row_stride;
    }
};

// `Prepared`: some row's norm sum leaves the range, so the rows are read
// through `summed` and every pair tests for a zero row; a fill without
// such rows (nearly every fill) runs without either. Each value is the
// metric object's: the dot product and norm sums of the same rows, in the
// same order.
template <Metric M, kernels::Path P, bool Prepared, class T>
inline T band_pair(const BandInput<T>& in, std::size_t i, std::size_t j) {
    const std::size_t d = in.rows.n_cols;
    if constexpr (M == Metric::cosine || M == Metric::arccosine) {
        const T* a = in.row(i);
        const T* b = in.row(j);
        if constexpr (Prepared) {
            if (((static_cast<unsigned>(in.kinds[i]) | static_cast<unsigned>(in.kinds[j])) &
                 static_cast<unsigned>(kernels::RowKind::zero)) != 0) [[unlikely]]
                return kernels::cosine_metric_rescaled<M, P>(a, b, d);
            a = in.summed[i];
            b = in.summed[j];
        }
        T dot;
        if constexpr (P == kernels::Path::avx_fma)
            dot = kernels::dot_avx_fma_body(a, b, d);
        else
            dot = kernels::cosine_dot_base(a, b, d);
        return kernels::cosine_metric_finish<M, P>(dot, in.sqrt_norms[i], in.sqrt_norms[j], a, b,
                                                   d, in.row(i), in.row(j));
    } else {
        return kernels::metric_kernel<M, P>(in.row(i), in.row(j), d);
    }
}

// The band loops with the metric body inlined, one copy per code path (the
// 256-bit bodies inline only into code compiled for their target).
#define VORQ_BAND_FUNCTIONS(SUFFIX, PATH, ATTRIBUTES)                                          \
    template <Metric M, bool Prepared, class T>                                                \
    ATTRIBUTES __attribute__((flatten)) void condensed_##SUFFIX(const BandInput<T>& in,       \
                                                                std::size_t band, T* out) {    \
        condensed_band(in.rows, band, out, in.map, in.first_nan,                              \
                       [&](std::size_t i, std::size_t j) {                                     \
            return band_pair<M, PATH, Prepared>(in, i, j);                                     \
        });                                                                                    \
    }                                                                                          \
    template <Metric M, bool Prepared, class T>                                                \
    ATTRIBUTES __attribute__((flatten)) void square_##SUFFIX(const BandInput<T>& in,          \
                                                             std::size_t band, T* out) {       \
        square_band(in.rows, band, out, [&](std::size_t i, std::size_t j) {                    \
            return band_pair<M, PATH, Prepared>(in, i, j);                                     \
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
// `prepared`: some row of a cosine metric has a norm sum out of range.
template <class T>
TypedBandFn<T> band_function(const Distance<T>& distance, bool square, bool prepared) {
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
                if (prepared) return pick.template operator()<true>();
            return pick.template operator()<false>();
        });
    });
}

template <class T>
void check_rows(const MatrixView<T>& rows) {
    VORQ_ASSERT(rows.n_cols <= 1 || rows.col_stride == 1, "distance rows must be contiguous runs");
}

// The square root of every row's norm sum and, where some norm sum leaves
// the range, each row's kind and the row its sums are taken over: the
// copies of the rows to scale are made once here, not once per pair.
template <class T>
struct RowNorms {
    std::vector<T> sqrt_norms;
    std::vector<kernels::RowKind> kinds;
    std::vector<const T*> summed;
    std::vector<T> copies;
    bool prepared() const { return !kinds.empty(); }
};

template <class T>
T cosine_norm_sum(const T* a, std::size_t d, kernels::Path path) {
    return path == kernels::Path::avx_fma ? kernels::cosine_norm_avx_fma(a, d)
                                          : kernels::cosine_norm_base(a, d);
}

template <class T>
RowNorms<T> row_norms(const MatrixView<T>& rows, kernels::Path path) {
    const std::size_t n = rows.n_rows, d = rows.n_cols;
    auto row = [&](std::size_t i) { return rows.ptr + static_cast<std::ptrdiff_t>(i) * rows.row_stride; };
    RowNorms<T> out;
    out.sqrt_norms.resize(n);
    std::vector<T> sums(n);
    parallel_for(n, [&](std::size_t i) {
        sums[i] = cosine_norm_sum(row(i), d, path);
        out.sqrt_norms[i] = std::sqrt(sums[i]);
    });
    if (std::ranges::all_of(sums, [](T s) { return kernels::norm_sum_in_range(s); })) return out;
    out.kinds.assign(n, kernels::RowKind::plain);
    std::vector<T> largest(n, T(0));
    parallel_for(n, [&](std::size_t i) {
        if (kernels::norm_sum_in_range(sums[i])) return;
        const kernels::RowExtent<T> e = kernels::row_extent(row(i), d);
        largest[i] = e.largest;
        out.kinds[i] = kernels::row_kind(sums[i], e);
    });
    std::vector<std::size_t> slot(n, 0);
    std::size_t scaled = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (out.kinds[i] == kernels::RowKind::scaled) slot[i] = scaled++;
    out.copies.resize(checked_mul(scaled, d));
    out.summed.resize(n);
    parallel_for(n, [&](std::size_t i) {
        out.summed[i] = row(i);
        if (out.kinds[i] != kernels::RowKind::scaled) return;
        T* copy = out.copies.data() + slot[i] * d;
        kernels::scale_row(row(i), d, largest[i], copy);
        out.summed[i] = copy;
        out.sqrt_norms[i] = std::sqrt(cosine_norm_sum<T>(copy, d, path));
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
    BandInput<T> in{rows, nullptr, nullptr, nullptr, map, first_nan};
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
        if (norms.prepared()) {
            in.kinds = norms.kinds.data();
            in.summed = norms.summed.data();
            fn = band_function(distance, square, true);
        }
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
