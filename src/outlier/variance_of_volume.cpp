// Variance of volume. Ball volumes kd^D times the unit-ball volume leave
// the double range for ordinary distances beyond about a hundred
// dimensions; a call where any does computes every volume as a logarithm
// and normalises by log-sum-exp, so the normalised volumes stay exact.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/gamma.hpp"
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
    const double c = std::pow(std::exp(ln_gamma(0.5 * dim + 1.0)), -1.0 / dim) * sqrt_pi;
    auto kdist = [&](std::size_t p) -> double {
        return lists[p].empty() ? 0.0 : static_cast<double>(lists[p].back().distance);
    };
    const std::vector<double> volume = detail::per_point_phase(n, [&](std::size_t p) {
        const double kd = kdist(p);
        return kd > 0.0 ? std::pow(kd * c, dim) : 0.0;
    });
    bool out_of_range = false;
    for (std::size_t p = 0; p < n; ++p)
        out_of_range = out_of_range || std::isinf(volume[p]) || (volume[p] == 0.0 && kdist(p) > 0.0);

    std::vector<double> normalised(n);
    if (!out_of_range) {
        double sum = -0.0;
        for (const double v : volume) sum += v;
        const double factor = sum > 0.0 ? static_cast<double>(n) / sum : 1.0;
        for (std::size_t p = 0; p < n; ++p) normalised[p] = volume[p] * factor;
    } else {
        // ln V = D (ln kd + ln c), with ln c from ln_gamma directly: exp of
        // ln_gamma itself overflows from D of about 340.
        const double ln_c = -ln_gamma(0.5 * dim + 1.0) / dim + std::log(sqrt_pi);
        std::vector<double> ln_volume(n);
        for (std::size_t p = 0; p < n; ++p) {
            const double kd = kdist(p);
            ln_volume[p] = kd > 0.0 ? dim * (std::log(kd) + ln_c) : -std::numeric_limits<double>::infinity();
        }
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
    return outlier_result_new(std::move(scores), label);
}

template Result<OutlierResult<float>> variance_of_volume<float>(const OutlierSearch<float>&, std::uint64_t);
template Result<OutlierResult<double>> variance_of_volume<double>(const OutlierSearch<double>&, std::uint64_t);

}  // namespace vorq
