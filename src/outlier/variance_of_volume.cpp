// Variance of volume. The ball volumes (kd c)^D leave the double range for
// ordinary distances far from unit spread or in a hundred dimensions and
// more, while the normalised volumes are ratios: so the radii kd c are
// raised relative to a power of two of their own, which follows the data's
// unit and keeps the powers in range. Beyond 960 dimensions that cannot
// hold the largest power, and the volumes are normalised as logarithms.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/gamma.hpp"
#include "math/scaling.hpp"
#include "outlier/density_kernels.hpp"
#include "outlier/detectors.hpp"
#include "outlier/log_density.hpp"

namespace vorq {

template <class T>
Result<OutlierResult<T>> variance_of_volume(const OutlierSearch<T>& search, std::uint64_t k) {
    const std::size_t n = search.n_points();
    const char* label = "VarianceOfVolume";
    if (n == 0) return outlier_result_new(std::vector<T>{}, label);
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    if (keff == 0) return outlier_result_new(std::vector<T>(n, T(1)), label);
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();

    const double dim = static_cast<double>(search.data.n_cols);
    const double sqrt_pi = 1.7724538509055159;
    const double ln_gamma_d = ln_gamma(0.5 * dim + 1.0);
    double c = std::pow(std::exp(ln_gamma_d), -1.0 / dim) * sqrt_pi;
    // Gamma overflows from D of about 340, where the unit ball's root is
    // still a normal number.
    if (c == 0.0) c = std::exp(-ln_gamma_d / dim) * sqrt_pi;
    // Each radius kd c in the unit of its own k-distance: a subnormal
    // k-distance times c would round among the subnormal numbers, where the
    // significand of kd c, kept here, has the bits of an ordinary one.
    const std::vector<ScaledValue<double>> radius = detail::per_point_phase(n, [&](std::size_t p) {
        const double kd = lists[p].empty() ? 0.0 : static_cast<double>(lists[p].back().distance);
        if (!(kd > 0.0)) return ScaledValue<double>{0.0, 0};
        const ScaledValue<double> unit_kd = with_unit_value(kd);
        return ScaledValue<double>{unit_kd.value * c, unit_kd.exponent};
    });
    PowerBinades binades;
    for (const ScaledValue<double>& r : radius) binades.add(r.value, static_cast<int>(r.exponent));
    const int reference = binades.reference(dim, true);
    auto relative = [&](const ScaledValue<double>& r) { return in_unit(r, reference); };
    const std::vector<double> volume = detail::per_point_phase(n, [&](std::size_t p) {
        return radius[p].value > 0.0 ? std::pow(relative(radius[p]), dim) : 0.0;
    });
    // Up to 960 dimensions the reference puts the largest volume in
    // [1, 2^960]: the sum neither overflows nor falls below 1, so a volume
    // that underflows normalises to less than n 2^-1022, too little to move
    // any score. Beyond, or where a radius overflowed, take logarithms.
    double largest = 0.0;
    bool any_radius = false;
    for (std::size_t p = 0; p < n; ++p) {
        largest = std::max(largest, volume[p]);
        any_radius = any_radius || radius[p].value > 0.0;
    }
    const bool in_range = !any_radius || (largest >= 1.0 && largest < std::numeric_limits<double>::infinity());

    std::vector<double> normalised(n);
    if (in_range) {
        double sum = -0.0;
        for (const double v : volume) sum += v;
        const double factor = sum > 0.0 ? static_cast<double>(n) / sum : 1.0;
        for (std::size_t p = 0; p < n; ++p) normalised[p] = volume[p] * factor;
    } else {
        std::vector<double> ln_volume(n);
        for (std::size_t p = 0; p < n; ++p)
            ln_volume[p] = radius[p].value > 0.0 ? dim * std::log(relative(radius[p]))
                                                 : -std::numeric_limits<double>::infinity();
        const double ln_sum = log_sum_exp(ln_volume);
        for (std::size_t p = 0; p < n; ++p)
            normalised[p] = static_cast<double>(n) * std::exp(ln_volume[p] - ln_sum);
    }

    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        (void)check_interrupt();
        const NeighborList<T>& list = lists[p];
        const std::size_t m = list.size();
        double sum = normalised[p];
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
            sum += normalised[static_cast<std::size_t>(o.index)];
        }
        const double mean = sum / static_cast<double>(m + 1);
        double ss = (normalised[p] - mean) * (normalised[p] - mean);
        for (const Neighbor<T>& o : list) {
            const double dv = normalised[static_cast<std::size_t>(o.index)] - mean;
            ss += dv * dv;
        }
        const double var = ss / static_cast<double>(m);
        return static_cast<T>(std::isfinite(ss) && std::isfinite(var) ? var : 1.0);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return outlier_result_new(std::move(scores), label);
}

template Result<OutlierResult<float>> variance_of_volume<float>(const OutlierSearch<float>&, std::uint64_t);
template Result<OutlierResult<double>> variance_of_volume<double>(const OutlierSearch<double>&, std::uint64_t);

}  // namespace vorq
