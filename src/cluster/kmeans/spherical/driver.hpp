// The frame every spherical k-means body shares: seeding with the centres
// scaled to unit length, the first full assignment pass, the poll stride of
// the chunk loops, and the iteration loop (the k-means driver with the
// unit-length centre update). A body is a step policy of that driver,
// templated on its row source (DenseRows or CsrRows).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "cluster/kmeans/driver/centre_update.hpp"
#include "cluster/kmeans/driver/driver.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "cluster/kmeans/spherical/lloyd.hpp"
#include "cluster/kmeans/spherical/rows.hpp"
#include "core/chunks.hpp"
#include "core/finite.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "math/scaling.hpp"

namespace vorq {

// Initial centres from the rows, each scaled to unit length (a zero row and
// a row with a NaN norm stay as they are).
template <class T, class Rows>
void seed_unit_centres(const Rows& rows, SphericalParams<T>& params, Matrix<T>& centres) {
    rows.init_centres(params.init, centres, params.k);
    const std::size_t d = centres.n_cols;
    for (std::size_t j = 0; j < centres.n_rows; ++j) scale_to_unit_length(centres.values.data() + j * d, d);
}

// Points a chunk handles between two polls: about 2^18 multiply-adds.
inline std::size_t spherical_poll_stride(std::size_t k, std::size_t d) {
    const std::size_t work = std::max<std::size_t>(1, k) * std::max<std::size_t>(1, d);
    return std::max<std::size_t>(1, (std::size_t{1} << 18) / work);
}

// The points of a chunk in order: visit(p, cursor) for point begin + p,
// with a poll for a stop request every spherical_poll_stride(k, d) points.
template <class Reader, class Visit>
void for_each_chunk_point(const Reader& reader, std::size_t k, std::size_t d, std::size_t count, Visit&& visit) {
    auto cursor = reader.cursor();
    const std::size_t stride = spherical_poll_stride(k, d);
    for (std::size_t p = 0; p < count; ++p) {
        if (p % stride == 0) throw_if_interrupted();
        visit(p, cursor);
    }
}

// The spherical bodies keep their running sums in row_sum_t<T>, as the
// other bodies do: rows that share nearly one direction add up along it, so
// a float sum of n of them would round in units of n times a row's length
// while the directions differ by much less.
template <class T>
using UnitState = KMeansState<T>;
template <class T>
using UnitDeltas = ChunkDeltas<T>;

// A first pass puts point p (of `row`) in centre b of the chunk's record.
template <class Out, class Row>
void join_in_chunk(Out& out, std::span<std::uint64_t> labels, std::size_t p, std::size_t b, const Row& row,
                   std::size_t d) {
    labels[p] = b;
    out.counts[b] += 1;
    row.add_to(out.sums.data() + b * d);
}

// A later pass moves point p (of `row`) from centre a to b.
template <class T, class Row>
void move_in_chunk(UnitDeltas<T>& out, std::span<std::uint64_t> labels, std::size_t p, std::size_t a,
                   std::size_t b, const Row& row, std::size_t d) {
    labels[p] = b;
    out.counts[a] -= 1;
    out.counts[b] += 1;
    row.subtract_from(out.sums.data() + a * d);
    row.add_to(out.sums.data() + b * d);
    out.changed += 1;
}

// The first full pass over one chunk: each point takes the first centre of
// largest similarity (a NaN never wins); counts, sums and the similarity
// total of the chunk, added in point order.
template <class T, class Reader>
ChunkAccumulator<T, row_sum_t<T>> spherical_assign_chunk(const Reader& reader, const Matrix<T>& centres, std::size_t begin,
                                           std::span<std::uint64_t> labels) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    VORQ_ASSERT(k >= 1, "there is no centre to compare a point with");
    ChunkAccumulator<T, row_sum_t<T>> out(k, d);
    std::vector<T> sims(k);
    for_each_chunk_point(reader, k, d, labels.size(), [&](std::size_t p, auto& cursor) {
        const auto row = cursor.row(begin + p);
        row.similarities(centres, sims.data());
        std::size_t best = 0;
        T top = sims[0];
        for (std::size_t j = 1; j < k; ++j)
            if (sims[j] > top) {
                best = j;
                top = sims[j];
            }
        join_in_chunk(out, labels, p, best, row, d);
        out.cost = out.cost + top;
    });
    return out;
}

// chunk(reader, begin, labels) for every chunk of the labels on the pool,
// `begin` the chunk's first point; the chunks' records in chunk order.
template <class Reader, class Chunk>
auto map_reader_chunks(const Reader& reader, std::span<std::uint64_t> labels, Chunk&& chunk) {
    return std::visit(
        [&](const auto& r) {
            return parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> part) {
                return chunk(r, static_cast<std::size_t>(part.data() - labels.data()), part);
            });
        },
        reader);
}

// Runs the first full pass over every chunk and adds the records in chunk
// order into the state: counts, sums, and the cost from +0.
template <class T, class Rows>
void spherical_first_pass(const Rows& rows, UnitState<T>& s) {
    const typename Rows::Reader reader = rows.reader(s.centres);
    const std::span<std::uint64_t> labels(s.labels);
    auto records = map_reader_chunks(reader, labels, [&](const auto& r, std::size_t begin, auto chunk) {
        return spherical_assign_chunk(r, s.centres, begin, chunk);
    });
    add_chunk_sums(records, s);
    s.cost = T(0);
    for (const ChunkAccumulator<T, row_sum_t<T>>& r : records) s.cost = s.cost + r.cost;
}

// The loop of a spherical body over its rows.
template <class T, class Rows, class Policy>
Result<KMeansResult<T>> run_spherical(const Rows& rows, const SphericalParams<T>& params, Policy& policy) {
    return run_kmeans_iterations(KMeansShape{rows.n_rows(), params.k, rows.n_cols()},
                                 StopRules<T>(params.max_iter, params.tol, ShiftScale::origin), policy);
}

// A body's step over the rows: Step<T, Rows> starts from the rows and the
// parameters.
// The full (false) or simplified (true) form of a pruning step.
template <template <class, class, bool> class Pruning, bool Simplified>
struct PruningForm {
    template <class T, class Rows>
    using Step = Pruning<T, Rows, Simplified>;
};

template <template <class, class> class Step, class T, class Rows>
Result<KMeansResult<T>> run_spherical_step(const Rows& rows, SphericalParams<T>& params) {
    Step<T, Rows> step{rows, params};
    return run_spherical(rows, params, step);
}

// The exponent s at which the sums and similarities of rows 2^-s x stay in
// range, x having n rows of d values of largest magnitude `largest`: 0 where
// those of x do. At the top, a cluster's sum, and the running sums through a
// pass's moves, stay below 2 n largest, and a similarity to a unit centre,
// with its partial sums, below d largest. At the bottom, below 2^digits
// times the least normal number, the values within the type's digits of the
// largest magnitude (its products with a unit centre's values, a cluster's
// mean) may fall among the subnormal numbers, which round to a fixed step
// and so differ from the rounding of the same rows times any power of two
// that keeps them normal: such rows are brought to a largest magnitude in
// [1, 2), s < 0.
template <class T>
int spherical_sum_exponent(T largest, std::size_t n, std::size_t d) {
    if (!(largest > T(0)) || !std::isfinite(largest)) return 0;
    const int b = unit_exponent(largest);
    if (b < std::numeric_limits<T>::min_exponent - 1 + std::numeric_limits<T>::digits) return b;
    // largest < 2^(b + 1), 2 n + d <= 2^terms, and a factor 2 for the
    // rounding of the sums.
    const int terms = std::max(log2_above(n) + 1, log2_above(d)) + 1;
    return std::max(0, b + 1 + terms + 1 - std::numeric_limits<T>::max_exponent);
}

// Rows of `data` times 2^e, owned: their values, and a view of them in the
// data's shape (a CSR view keeps the matrix's offsets and columns). Moving
// it keeps the values where the view points.
template <class T, class View>
struct ScaledRows {
    std::vector<T> values;
    View view;
};
template <class T>
ScaledRows<T, MatrixView<T>> scaled_rows(const MatrixView<T>& data, int e) {
    ScaledRows<T, MatrixView<T>> out{power_of_two_copy(data, e).values, data};
    out.view = MatrixView<T>::row_major(out.values.data(), data.n_rows, data.n_cols);
    return out;
}
template <class T>
ScaledRows<T, CsrMatrixView<T>> scaled_rows(const CsrMatrixView<T>& data, int e) {
    const std::size_t stored = data.n_rows == 0 ? 0 : data.row_begin(data.n_rows);
    // Made after the largest magnitude's last stop test.
    ScaledRows<T, CsrMatrixView<T>> out{power_of_two_copy(data.data, stored, e), data};
    out.view.data = out.values.data();
    return out;
}

template <class T>
DenseRows<T> rows_of(const MatrixView<T>& data, T largest) {
    return DenseRows<T>(data, largest);
}
template <class T>
CsrRows<T> rows_of(const CsrMatrixView<T>& data, T largest) {
    return CsrRows<T>(data, largest);
}

// The body Step over data whose sums may leave the range where the answer
// does not (rows near the largest number, or so small that their products
// and means turn subnormal): it then runs on the rows scaled by the one
// power of two 2^-s that keeps them in range, which changes no label and no
// centre (a common factor changes no direction, and a power of two no
// rounding), and value_a is scaled back (infinite where its exact value
// exceeds the type, rounded where it falls below the normal numbers).
template <template <class, class> class Step, class T, class Data>
Result<KMeansResult<T>> run_spherical_in_range(const Data& data, SphericalParams<T>& params) {
    Result<T> largest = largest_magnitude(data);
    if (!largest) return error_text(std::move(largest).error());
    const int s = spherical_sum_exponent(largest.value(), data.n_rows, data.n_cols);
    if (s == 0) return run_spherical_step<Step>(rows_of(data, largest.value()), params);
    const auto scaled = scaled_rows(data, -s);
    Result<KMeansResult<T>> out =
        run_spherical_step<Step>(rows_of(scaled.view, times_power_of_two(largest.value(), -s)), params);
    if (out && out.value().value_a) out.value().value_a = times_power_of_two(*out.value().value_a, s);
    return out;
}

}  // namespace vorq

// Defines the body NAME declared by VORQ_SPHERICAL_BODY with the step given
// last (a template over T and the rows) over dense and CSR rows, and instantiates it for every element type.
#define VORQ_SPHERICAL_DEFINE(NAME, ...)                                                        \
    template <class T>                                                                           \
    Result<KMeansResult<T>> NAME(const MatrixView<T>& data, SphericalParams<T>& params) {        \
        return run_spherical_in_range<__VA_ARGS__>(data, params);                                \
    }                                                                                            \
    template <class T>                                                                           \
    Result<KMeansResult<T>> NAME(const CsrMatrixView<T>& data, SphericalParams<T>& params) {     \
        return run_spherical_in_range<__VA_ARGS__>(data, params);                                \
    }                                                                                            \
    VORQ_SPHERICAL_INSTANCE(NAME, float)                                                         \
    VORQ_SPHERICAL_INSTANCE(NAME, double)
#define VORQ_SPHERICAL_INSTANCE(NAME, T)                                                        \
    template Result<KMeansResult<T>> NAME<T>(const MatrixView<T>&, SphericalParams<T>&); \
    template Result<KMeansResult<T>> NAME<T>(const CsrMatrixView<T>&, SphericalParams<T>&);
