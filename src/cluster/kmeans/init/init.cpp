#include "cluster/kmeans/init/init.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cluster/kmeans/driver/state.hpp"
#include "core/blocks.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "math/scaling.hpp"
#include "math/sqdist.hpp"

namespace vorq {

namespace {

template <class T>
T unit_draw(Pcg32& rng) {
    if constexpr (std::is_same_v<T, float>) {
        return rng.unit_f32();
    } else {
        return rng.unit_f64();
    }
}

std::size_t index_below(Pcg32& rng, std::size_t n) {
    if (n == 0) panic("cannot sample empty range");
    return static_cast<std::size_t>(pcg32_uniform_index(rng, n));
}

template <class T>
void copy_into(std::span<const T> row, Matrix<T>& centres, std::size_t c) {
    VORQ_ASSERT(c < centres.n_rows, "assertion failed: index < dim");
    VORQ_ASSERT(row.size() == centres.n_cols, "centre and data rows differ in width");
    copy_in_counted_blocks(row.data(), centres.row(c).data(), row.size());
}

template <class T>
void copy_view_row(const MatrixView<T>& data, std::size_t i, Matrix<T>& centres, std::size_t c) {
    VORQ_ASSERT(c < centres.n_rows, "assertion failed: index < dim");
    count_row_work(data.n_cols);
    DenseMatrixView<T>(data).copy_row(i, centres.row(c));
}

// Row r of a CSR matrix into centre row c: zeros, then the stored entries in
// storage order (a repeated column keeps the later value).
template <class T>
void scatter_row(const CsrMatrixView<T>& csr, std::size_t r, Matrix<T>& centres, std::size_t c) {
    VORQ_ASSERT(centres.n_cols >= csr.n_cols, "centre rows are narrower than the data");
    VORQ_ASSERT(r < csr.n_rows, "assertion failed: index < dim");
    VORQ_ASSERT(c < centres.n_rows, "assertion failed: index < dim");
    T* out = centres.row(c).data();
    for_counted_column_blocks(1, csr.n_cols, [&](std::size_t begin, std::size_t end) {
        std::fill(out + begin, out + end, T(0));
    });
    count_row_work(csr.row_end(r) - csr.row_begin(r));
    csr.for_each_in_row(r, [&](std::size_t col, T v) { out[col] = v; });
}

// Squared distances of every row to one centre (from 1024 rows on, in
// chunks of ceil(n / T) rows on the pool).
template <class T>
void distances_to_centre(std::span<const T> centre, const ContiguousMatrix<T>& rows, std::span<T> out) {
    par_sq_distances_to_rows(centre, rows.view(), rows.n_cols(), out);
}

// Rows of a seeding pass between two polls: a few milliseconds.
constexpr std::size_t kSeedRowsPerPoll = std::size_t{1} << 16;

struct NoStep {
    static constexpr bool active = false;
    template <class T>
    void operator()(std::size_t, std::size_t, T) {}
};

template <class T>
struct NearestStep {
    static constexpr bool active = true;
    std::span<T> min_distances;
    std::span<std::uint64_t> labels;
    void operator()(std::size_t c, std::size_t i, T x) {
        if (x < min_distances[i]) {
            labels[i] = c;
            min_distances[i] = x;
        }
    }
};

template <class T>
struct TwoNearestStep {
    static constexpr bool active = true;
    TwoNearestState<T> s;
    void operator()(std::size_t c, std::size_t i, T x) {
        T& d1 = s.pairs[2 * i];
        T& d2 = s.pairs[2 * i + 1];
        if (x < d1) {
            s.second[i] = s.nearest[i];
            s.nearest[i] = c;
            d2 = d1;
            d1 = x;
        } else if (x < d2) {
            s.second[i] = c;
            d2 = x;
        }
    }
};

// The weight of a row in the ++ seedings: its squared distance to the
// nearest chosen centre (k-means++) or that distance (k-geometric++).
template <class T>
T seed_weight(T running_min, bool geometric) {
    return geometric ? std::sqrt(running_min) : running_min;
}

// One block [begin, end) of a seeding pass: `step` sees each new distance,
// the running minima take them, and the block's weights are added to `sum`
// in row order. A function of its own, so that no poll's call lies in the
// loop: beside one the compiler kept the sum in memory, a load and a store
// per row.
template <class T, class Step>
[[gnu::noinline]] T seed_pass_block(std::size_t c, std::size_t begin, std::size_t end, const T* fresh,
                                    T* running_min, bool geometric, Step& step, T sum) {
    for (std::size_t i = begin; i < end; ++i) {
        if constexpr (Step::active) step(c, i, fresh[i]);
        T& m = running_min[i];
        if (std::isnan(m) || fresh[i] < m) m = fresh[i];
        sum += seed_weight(m, geometric);
    }
    return sum;
}

template <class T>
struct DrawInBlock {
    std::size_t row;  // the row drawn, or the block's end
    T rest;           // what is left of the draw after that row's weight
};

// The weighted draw through one block [begin, end): the weights are taken
// from x in row order, and the first row that brings it below zero is
// drawn. A function of its own for the reason given at seed_pass_block.
template <class T>
[[gnu::noinline]] DrawInBlock<T> draw_in_block(std::size_t begin, std::size_t end, const T* running_min,
                                               bool geometric, T x) {
    for (std::size_t j = begin; j < end; ++j) {
        x -= seed_weight(running_min[j], geometric);
        if (x < T(0)) return {j, x};
    }
    return {end, x};
}

// k-means++ (weight: squared distance to the nearest chosen centre) or
// k-geometric++ (weight: that distance), continuing after the first centre
// `first` has been placed in centre row 0. `step` sees every new distance
// before the running minimum is updated, and a final pass for the last centre.
// Returns the rows chosen, centre by centre.
//
// A draw can never choose a point when the total weight is zero or not
// finite (fewer distinct rows than centres, infinite or NaN data); the
// seeding then takes a uniform draw among the rows not chosen yet, so it
// always ends.
template <class T, class Step>
std::vector<std::size_t> seed_plus_plus(Pcg32& rng, bool geometric, const ContiguousMatrix<T>& rows,
                                        std::size_t first, Matrix<T>& centres, std::size_t k, Step step) {
    const std::size_t n = rows.n_rows();
    // Every pass over the n rows polls by blocks, the fills included: over
    // tens of millions of rows one pass takes a good part of a second.
    std::vector<T> running_min =
        filled_vector_polled<T>(n, std::numeric_limits<T>::infinity(), &throw_if_interrupted);
    UninitVector<T> fresh = large_uninit_vector<T>(n);
    std::vector<bool> chosen(n, false);
    chosen[first] = true;
    std::size_t n_chosen = 1;
    std::vector<std::size_t> picks{first};
    auto final_pass = [&](std::size_t c) {
        if constexpr (Step::active) {
            distances_to_centre<T>(centres.row(c), rows, fresh);
            for_polled_blocks(n, kSeedRowsPerPoll, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) step(c, i, fresh[i]);
            });
        }
    };
    if (k == 1) {
        final_pass(0);
        return picks;
    }
    std::size_t c = 0;
    for (;;) {
        throw_if_interrupted();
        distances_to_centre<T>(centres.row(c), rows, fresh);
        T total = T(0);
        for_polled_blocks(n, kSeedRowsPerPoll, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            total = seed_pass_block(c, begin, end, fresh.data(), running_min.data(), geometric, step, total);
        });
        ++c;
        std::size_t pick = n;
        while (pick == n) {
            if (!(total > T(0)) || !std::isfinite(total)) {
                VORQ_ASSERT(n_chosen < n, "no row left to seed a centre");
                std::size_t r = index_below(rng, n - n_chosen);
                for (std::size_t begin = 0; begin < n && pick == n; begin += kSeedRowsPerPoll) {
                    throw_if_interrupted();
                    const std::size_t end = std::min(n, begin + kSeedRowsPerPoll);
                    for (std::size_t j = begin; j < end; ++j) {
                        if (chosen[j]) continue;
                        if (r-- == 0) {
                            pick = j;
                            break;
                        }
                    }
                }
                break;
            }
            T x = unit_draw<T>(rng) * total;
            for (std::size_t begin = 0; begin < n && pick == n; begin += kSeedRowsPerPoll) {
                throw_if_interrupted();
                const std::size_t end = std::min(n, begin + kSeedRowsPerPoll);
                const DrawInBlock<T> d = draw_in_block(begin, end, running_min.data(), geometric, x);
                x = d.rest;
                if (d.row < end) pick = d.row;
            }
            if (pick == n) total -= x;
        }
        if (!chosen[pick]) {
            chosen[pick] = true;
            ++n_chosen;
        }
        copy_into<T>(rows.row(pick), centres, c);
        picks.push_back(pick);
        if (c == k - 1) {
            final_pass(c);
            return picks;
        }
    }
}

template <class T, class Step>
void seed_dense(KMeansInit<T>& init, const MatrixView<T>& data, Matrix<T>& centres, std::size_t k, Step step) {
    const bool geometric = init.kind == InitKind::KGeometricPlusPlus;
    const std::size_t first = index_below(init.rng, data.n_rows);
    VORQ_ASSERT(k >= 1, "no centre to seed");
    copy_view_row(data, first, centres, 0);
    ContiguousMatrix<T> rows = to_contiguous_rows(data);
    seed_plus_plus(init.rng, geometric, rows, first, centres, k, step);
}

// The exponent e at which the ++ seedings' squared distances between rows
// 2^e x, and their totals over n rows of d values, neither overflow nor lose
// digits to underflow (see kNormSumLow): 0 where those of the rows as given
// do, else the one that brings the largest magnitude into [1, 2).
template <class T>
int seeding_exponent(T largest, std::size_t n, std::size_t d) {
    if (!(largest > T(0)) || !std::isfinite(largest)) return 0;
    // A difference is below 2^(b + 2), its square below 2^(2b + 4), and the
    // n d squares of a pass below 2^(2b + 4 + terms).
    const int b = unit_exponent(largest);
    const int terms = log2_above(n) + log2_above(d);
    const bool fits = 2 * b + 4 + terms < std::numeric_limits<T>::max_exponent &&
                      2 * b >= unit_exponent(kNormSumLow<T>);
    return fits ? 0 : -b;
}

// The ++ seedings on `rows`, the rows as given (densified) or scaled by a
// power of two: the draws of the rows as given wherever their squares stay
// in range, as a power of two rounds no square and no sum differently. The
// centres are then the rows as given: place(c, i) puts row i into centre
// row c.
template <class T, class Place>
void seed_rows(KMeansInit<T>& init, const Matrix<T>& rows, Matrix<T>& centres, std::size_t k, Place place) {
    const std::size_t first = index_below(init.rng, rows.n_rows);
    VORQ_ASSERT(k >= 1, "no centre to seed");
    copy_into<T>(rows.row(first), centres, 0);
    const std::vector<std::size_t> picks =
        seed_plus_plus(init.rng, init.kind == InitKind::KGeometricPlusPlus, ContiguousMatrix<T>(rows.view()), first,
                       centres, k, NoStep{});
    for (std::size_t c = 0; c < picks.size(); ++c) place(c, picks[c]);
}

bool seeds(InitKind kind) { return kind == InitKind::KMeansPlusPlus || kind == InitKind::KGeometricPlusPlus; }

template <class T>
void copy_fixed(const KMeansInit<T>& init, Matrix<T>& centres, std::size_t k) {
    for (std::size_t c = 0; c < k; ++c) copy_into<T>(init.fixed.row(c), centres, c);
}

}  // namespace

template <class T>
void random_init_centers(Pcg32& rng, const MatrixView<T>& data, Matrix<T>& centres, std::size_t k) {
    const std::vector<std::size_t> idx = sample_distinct_indices(rng, data.n_rows, k);
    for (std::size_t t = 0; t < k; ++t) copy_view_row(data, idx[t], centres, t);
}

template <class T>
void random_init_centers(Pcg32& rng, const CsrMatrixView<T>& data, Matrix<T>& centres, std::size_t k) {
    const std::vector<std::size_t> idx = sample_distinct_indices(rng, data.n_rows, k);
    for (std::size_t t = 0; t < k; ++t) scatter_row(data, idx[t], centres, t);
}

template <class T>
void init_centers(KMeansInit<T>& init, const MatrixView<T>& data, Matrix<T>& centres, std::size_t k) {
    switch (init.kind) {
        case InitKind::Random: random_init_centers(init.rng, data, centres, k); return;
        case InitKind::First:
            for (std::size_t t = 0; t < k; ++t) copy_view_row(data, t, centres, t);
            return;
        case InitKind::KMeansPlusPlus:
        case InitKind::KGeometricPlusPlus: seed_dense(init, data, centres, k, NoStep{}); return;
        case InitKind::Fixed: copy_fixed(init, centres, k); return;
    }
}

template <class T>
void init_centers(KMeansInit<T>& init, const CsrMatrixView<T>& data, Matrix<T>& centres, std::size_t k) {
    switch (init.kind) {
        case InitKind::Random: random_init_centers(init.rng, data, centres, k); return;
        case InitKind::First:
            for (std::size_t t = 0; t < k; ++t) scatter_row(data, t, centres, t);
            return;
        case InitKind::KMeansPlusPlus:
        case InitKind::KGeometricPlusPlus: {
            // The ++ seedings need every row's distance to each new centre:
            // they run on the dense expansion of the matrix.
            seed_rows(init, csr_to_dense(data), centres, k,
                      [&](std::size_t c, std::size_t i) { scatter_row(data, i, centres, c); });
            return;
        }
        case InitKind::Fixed: copy_fixed(init, centres, k); return;
    }
}

template <class T>
void init_centers_scale_free(KMeansInit<T>& init, const MatrixView<T>& data, T largest, Matrix<T>& centres,
                             std::size_t k) {
    const int e = seeds(init.kind) ? seeding_exponent(largest, data.n_rows, data.n_cols) : 0;
    if (e == 0) return init_centers(init, data, centres, k);
    seed_rows(init, power_of_two_copy(data, e), centres, k,
                [&](std::size_t c, std::size_t i) { copy_view_row(data, i, centres, c); });
}

template <class T>
void init_centers_scale_free(KMeansInit<T>& init, const CsrMatrixView<T>& data, T largest, Matrix<T>& centres,
                             std::size_t k) {
    const int e = seeds(init.kind) ? seeding_exponent(largest, data.n_rows, data.n_cols) : 0;
    if (e == 0) return init_centers(init, data, centres, k);
    Matrix<T> rows = csr_to_dense(data);
    scale_by_power_of_two(rows.values.data(), rows.values.size(), e, rows.values.data());
    seed_rows(init, rows, centres, k,
                [&](std::size_t c, std::size_t i) { scatter_row(data, i, centres, c); });
}

template <class T>
void init_centers_with_distances(KMeansInit<T>& init, const MatrixView<T>& data, Matrix<T>& centres,
                                 std::size_t k, std::span<T> min_distances,
                                 std::span<std::uint64_t> labels) {
    switch (init.kind) {
        case InitKind::Random:
        case InitKind::First: panic("Distances not provided by this initialization.");
        case InitKind::Fixed: copy_fixed(init, centres, k); return;
        default: break;
    }
    VORQ_ASSERT(min_distances.size() >= data.n_rows && labels.size() >= data.n_rows,
                "index out of range for the distance buffers");
    seed_dense(init, data, centres, k, NearestStep<T>{min_distances, labels});
}

template <class T>
void init_centers_with_two_nearest(KMeansInit<T>& init, const MatrixView<T>& data,
                                   Matrix<T>& centres, std::size_t k, TwoNearestState<T> state) {
    switch (init.kind) {
        case InitKind::Random:
        case InitKind::First: panic("Distances not provided by this initialization.");
        case InitKind::Fixed: copy_fixed(init, centres, k); return;
        default: break;
    }
    VORQ_ASSERT(state.pairs.size() >= 2 * data.n_rows && state.nearest.size() >= data.n_rows &&
                    state.second.size() >= data.n_rows,
                "index out of range for the two-nearest state");
    seed_dense(init, data, centres, k, TwoNearestStep<T>{state});
}

#define VORQ_INSTANTIATE(T)                                                                        \
    template void init_centers<T>(KMeansInit<T>&, const MatrixView<T>&, Matrix<T>&, std::size_t);  \
    template void init_centers<T>(KMeansInit<T>&, const CsrMatrixView<T>&, Matrix<T>&, std::size_t); \
    template void init_centers_scale_free<T>(KMeansInit<T>&, const MatrixView<T>&, T, Matrix<T>&,         \
                                             std::size_t);                                                 \
    template void init_centers_scale_free<T>(KMeansInit<T>&, const CsrMatrixView<T>&, T, Matrix<T>&,      \
                                             std::size_t);                                                 \
    template void random_init_centers<T>(Pcg32&, const MatrixView<T>&, Matrix<T>&, std::size_t);   \
    template void random_init_centers<T>(Pcg32&, const CsrMatrixView<T>&, Matrix<T>&, std::size_t); \
    template void init_centers_with_distances<T>(KMeansInit<T>&, const MatrixView<T>&, Matrix<T>&, \
                                                 std::size_t, std::span<T>,                        \
                                                 std::span<std::uint64_t>);                        \
    template void init_centers_with_two_nearest<T>(KMeansInit<T>&, const MatrixView<T>&,           \
                                                   Matrix<T>&, std::size_t, TwoNearestState<T>);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
