#include "cluster/kmeans/spherical/bounds.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cluster/kmeans/driver/centre_update.hpp"
#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/spherical/unit_rows.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "math/sqdist.hpp"

namespace vorq {

namespace {

constexpr double kDoubleUnit = 0x1p-53;

// x rounded to T towards -inf or +inf.
template <class T>
T round_down(double x) {
    T r = static_cast<T>(x);
    if (static_cast<double>(r) > x) r = std::nextafter(r, -std::numeric_limits<T>::infinity());
    return r;
}
template <class T>
T round_up(double x) {
    T r = static_cast<T>(x);
    if (static_cast<double>(r) < x) r = std::nextafter(r, std::numeric_limits<T>::infinity());
    return r;
}

// The most roundings a product passes through in dot_product over d
// columns, from its documented phases: one accumulator's fused steps
// (d / 4W of them), the pairing of the accumulators (2), at most three
// W-wide steps, the lane sum (log2 W <= 3) and the scalar tail (W - 1);
// never more than d.
template <class T>
std::size_t dot_depth(std::size_t d) {
    constexpr std::size_t W = kBlockWidth<T>;
    if (d <= 3) return d;
    return std::min(d, d / (4 * W) + W + 8);
}

// gamma_h = h u / (1 - h u), u the unit roundoff of T.
template <class T>
double rounding_gamma(std::size_t h) {
    const double hu = static_cast<double>(h) * static_cast<double>(std::numeric_limits<T>::epsilon()) / 2.0;
    return hu / (1.0 - hu);
}

// Up to a whole multiple of half a unit in the last place at 1.
template <class T>
T whole_half_units(double x) {
    const double u = static_cast<double>(std::numeric_limits<T>::epsilon()) / 2.0;
    return static_cast<T>(std::ceil(x * (1.0 + 0x1p-40) / u) * u);
}

}  // namespace

template <class T>
SimilaritySlack<T> similarity_slack(std::size_t d, std::size_t width) {
    const double u = static_cast<double>(std::numeric_limits<T>::epsilon()) / 2.0;
    const double w = static_cast<double>(width), dd = static_cast<double>(d);
    // | |x| - 1 | of a row that passed the unit-length check: at most its
    // tolerance on |x|^2 - 1 and the rounding of the check's sum in double.
    const double row = unit_length_tolerance<T>(width) + (w + 2.0) * kDoubleUnit;
    // | |c| - 1 | of a centre from scale_to_unit_length: half its squared
    // length's rounding, the root, the reciprocal and the products.
    const double centre = (static_cast<double>(dot_depth<T>(d)) / 2.0 + 4.0) * u;
    // Underflowed products: at most half the least normal number each.
    const double tiny = dd * static_cast<double>(std::numeric_limits<T>::min());
    // A zero product adds nothing and rounds nothing, so a row of w values
    // has at most w roundings per product.
    const double g_row = rounding_gamma<T>(std::min(dot_depth<T>(d), std::max<std::size_t>(width, 1)));
    const double g_centre = rounding_gamma<T>(dot_depth<T>(d));
    const double delta = g_row * (1.0 + row) * (1.0 + centre) + row + centre + row * centre + tiny;
    const double centres_delta = g_centre * (1.0 + centre) * (1.0 + centre) + 2.0 * centre + centre * centre + tiny;
    // A carry rounds b * cos, the sine of b (2.5 units), its product with
    // sin (1 more), their sum or difference and the slack's addition (2
    // units each at most), rounds b less delta once below 1/2, and takes
    // the move's cosine and sine within 2 units each of one angle's: 14
    // units, and as many again in reserve.
    return SimilaritySlack<T>{whole_half_units<T>(delta), whole_half_units<T>(centres_delta),
                              whole_half_units<T>(32.0 * u)};
}

template <class T>
T update_unit_means_with_moves(Matrix<T>& centres, const Matrix<row_sum_t<T>>& sums, const std::vector<std::uint64_t>& counts,
                               bool with_shift, std::vector<T>& buffer, std::vector<CentreMove<T>>& moves) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    VORQ_ASSERT(counts.size() == k && sums.values.size() == k * d, "centre update inputs differ in size");
    buffer.resize(d);
    moves.assign(k, CentreMove<T>{});
    T acc = T(0);
    for (std::size_t j = 0; j < k; ++j) {
        T* row = centres.values.data() + j * d;
        bool stays = counts[j] == 0;
        if (!stays) {
            mean_in_counted_blocks(sums.values.data() + j * d, counts[j], buffer.data(), d);
            if (scale_to_unit_length(buffer.data(), d)) {
                moves[j] = centre_move(row, buffer.data(), d);
                if (with_shift) acc = acc + counted_sq_distance(buffer.data(), row, d);
                copy_in_counted_blocks(buffer.data(), row, d);
            } else {
                stays = true;
            }
        }
        if (stays && with_shift) acc = acc + counted_sq_distance(row, row, d);
    }
    return with_shift ? std::sqrt(acc) : T(0);
}

template <class T>
CentreMove<T> centre_move(const T* old_row, const T* new_row, std::size_t d) {
    if (d == 0) return CentreMove<T>{};
    bool same = true;
    for_counted_column_blocks(1, d, [&](std::size_t begin, std::size_t end) {
        same = same && std::memcmp(old_row + begin, new_row + begin, (end - begin) * sizeof(T)) == 0;
    });
    if (same) return CentreMove<T>{};
    // Moved, by no angle known (a zero centre takes its first direction):
    // the cosine of pi.
    const CentreMove<T> unknown{T(-1), T(0), true};
    // The sums run in column order through the blocks, as in one loop.
    double qa = 0.0, qb = 0.0;
    for_counted_column_blocks(2, d, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            qa += static_cast<double>(old_row[c]) * static_cast<double>(old_row[c]);
            qb += static_cast<double>(new_row[c]) * static_cast<double>(new_row[c]);
        }
    });
    if (!(qa > 0.0) || !(qb > 0.0) || !std::isfinite(qa) || !std::isfinite(qb)) return unknown;
    // The chord between the two directions: each direction within
    // (d / 2 + 3) units of double of its exact one, their difference and its
    // sum of squares (d + 2 more, relative): the chord at most as below.
    const double ra = 1.0 / std::sqrt(qa), rb = 1.0 / std::sqrt(qb);
    double q = 0.0;
    for_counted_column_blocks(2, d, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            const double v = static_cast<double>(new_row[c]) * rb - static_cast<double>(old_row[c]) * ra;
            q += v * v;
        }
    });
    const double margin = (static_cast<double>(d) + 8.0) * 2.0 * kDoubleUnit;
    const double chord = std::sqrt(q) * (1.0 + margin) + margin;
    if (!(chord < 2.0)) return unknown;
    // cos(phi) = 1 - chord^2 / 2 and sin(phi) = chord sqrt(1 - chord^2 / 4)
    // (phi <= pi / 2), else the sine of the angle of that cosine; each
    // widened by its rounding in double.
    const double c2 = chord * chord;
    const double cos_phi = (1.0 - 0.5 * c2) - 8.0 * kDoubleUnit;
    double sin_phi = c2 <= 2.0 ? chord * std::sqrt(1.0 - 0.25 * c2)
                               : std::sqrt(std::max(0.0, (1.0 - cos_phi) * (1.0 + cos_phi)));
    sin_phi = sin_phi * (1.0 + 8.0 * kDoubleUnit) + 8.0 * kDoubleUnit;
    return CentreMove<T>{std::max(T(-1), round_down<T>(cos_phi)), std::min(T(1), round_up<T>(sin_phi)), true};
}

template <class T>
void HalfAngleTable<T>::rebuild(const Matrix<T>& centres, const SimilaritySlack<T>& slack) {
    k = centres.n_rows;
    const std::size_t d = centres.n_cols;
    // Every entry is written below. The k^2 entries of thousands of centres
    // are as many as a pass over millions of points: placed between stop
    // tests, once a run, and advised for huge pages, whose release after
    // the last stop test is then cheap.
    if (pairs.size() != checked_mul(k, k)) pairs = large_uninit_vector_polled<T>(k * k, &throw_if_interrupted);
    // The half-angle cosine's own rounding (g + 1 is exact where its root
    // is steep, g below -1/2) is a few units: 8 with the addition.
    const T widen = T(2) * slack.delta + T(8) * (std::numeric_limits<T>::epsilon() / T(2));
    nearest.assign(k, T(0));
    // Row a is a similarities, the whole table k^2 / 2: as long as a pass
    // over the points once k is large, so it counts its work like one.
    const std::size_t units = row_work_units(d);
    auto fill_row = [&](std::size_t a) {
        const T* ca = centres.values.data() + a * d;
        for (std::size_t j = 0; j < a; ++j) {
            // One similarity at the rows' width: at millions of columns a
            // single one is a pass of milliseconds.
            count_work(units);
            T g = dot_product(ca, centres.values.data() + j * d, d) + slack.centres_delta;
            if (g > T(1)) g = T(1);
            T v = T(0);
            if (g > T(-1)) v = std::sqrt((g + T(1)) * T(0.5));
            pairs[a * k + j] = v + widen;
        }
    };
    // Each entry is one similarity: the split changes no bits.
    if (k * k * d >= (std::size_t{1} << 20))
        parallel_for(k, fill_row, 1);
    else
        for (std::size_t a = 0; a < k; ++a) fill_row(a);
    for (std::size_t a = 0; a < k; ++a) {
        count_work(a);
        pairs[a * k + a] = T(1);
        for (std::size_t j = 0; j < a; ++j) {
            const T v = pairs[a * k + j];
            pairs[j * k + a] = v;
            if (v > nearest[a]) nearest[a] = v;
            if (v > nearest[j]) nearest[j] = v;
        }
    }
}

template float update_unit_means_with_moves<float>(Matrix<float>&, const Matrix<double>&,
                                                   const std::vector<std::uint64_t>&, bool, std::vector<float>&,
                                                   std::vector<CentreMove<float>>&);
template double update_unit_means_with_moves<double>(Matrix<double>&, const Matrix<double>&,
                                                     const std::vector<std::uint64_t>&, bool, std::vector<double>&,
                                                     std::vector<CentreMove<double>>&);
template CentreMove<float> centre_move<float>(const float*, const float*, std::size_t);
template CentreMove<double> centre_move<double>(const double*, const double*, std::size_t);
template SimilaritySlack<float> similarity_slack<float>(std::size_t, std::size_t);
template SimilaritySlack<double> similarity_slack<double>(std::size_t, std::size_t);
template struct HalfAngleTable<float>;
template struct HalfAngleTable<double>;

}  // namespace vorq
