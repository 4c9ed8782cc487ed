// LDF and KDLOF: the kernel-density members of the LOF family. Both divide
// kernel values by bandwidth^dim, a power that leaves the double range for
// ordinary data far from unit spread or in many dimensions, while the
// scores are ratios of densities. So each density is held as a value times
// a power of two: its neighbours' bandwidths are raised relative to a power
// of two of their own, and the scores compare densities after aligning
// their exponents.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/parallel.hpp"
#include "outlier/density_kernels.hpp"
#include "outlier/detectors.hpp"
#include "outlier/log_density.hpp"

namespace vorq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A point's density: the mean over its neighbours o of K(u) / b^dim, with
// (u, b) = scale(o); +inf where some o has no usable k-distance (nullopt).
// The bandwidths are raised relative to 2^e, a power of two of their own
// binades, which leaves the powers in range; a point whose powers still
// leave it (bandwidths spanning most of the double range at this
// dimension, or a thousand dimensions and more) sums them as logarithms.
struct Scaled {
    double u;  // the kernel's argument
    double b;  // the bandwidth
};
template <class T, class Scale>
ScaledValue<double> kernel_density(const NeighborList<T>& list, std::size_t n, double dim, DensityKernel kernel,
                       Scale&& scale) {
    if (list.empty()) return {0.0, 0};
    PowerBinades binades;
    for (const Neighbor<T>& o : list) {
        VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
        const std::optional<Scaled> s = scale(o);
        if (!s) return {kInf, 0};
        binades.add(s->b);
    }
    const int e = binades.reference(dim, false);
    const std::int64_t exponent = -static_cast<std::int64_t>(e) * static_cast<std::int64_t>(dim);
    const double m = static_cast<double>(list.size());
    double sum = 0.0;
    bool in_range = true;
    for (const Neighbor<T>& o : list) {
        const Scaled s = *scale(o);
        const double power = std::pow(times_power_of_two(s.b, -e), dim);
        in_range = in_range && (std::isnormal(power) || !(s.b != 0.0 && std::isfinite(s.b)));
        sum += density_kernel_value(kernel, s.u) / power;
    }
    if (in_range) return with_unit_value(sum / m, exponent);
    std::vector<double> terms;
    terms.reserve(list.size());
    for (const Neighbor<T>& o : list) {
        const Scaled s = *scale(o);
        terms.push_back(std::log(density_kernel_value(kernel, s.u)) - dim * std::log(times_power_of_two(s.b, -e)));
    }
    return from_log(log_sum_exp(terms) - std::log(m), exponent);
}

template <class T>
OutlierResult<T> finish(std::vector<T> scores, const char* label) {
    return outlier_result_new(std::move(scores), label);
}

// The frame of both: no rows, no scores; no neighbours (k or n too small),
// every score 1. Else the kNN lists (the point itself removed, cut to
// min(k, n - 1)) and each point's k-distance (`no_kdist` for an empty
// list); the densities with (u, b) = scale(o, kdist); and per point
// score(own density, mean neighbour density), both held with exponents of
// their own (the mean in the unit of the largest neighbour density), so
// that neither overflows nor loses its digits beside the other.
template <class T, class Scale, class Score>
Result<OutlierResult<T>> kernel_density_outliers(const OutlierSearch<T>& search, std::uint64_t k,
                                                 DensityKernel kernel, double no_kdist, const char* label,
                                                 Scale&& scale, Score&& score) {
    const std::size_t n = search.n_points();
    if (n == 0) return finish<T>({}, label);
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    if (keff == 0) return finish(std::vector<T>(n, T(1)), label);
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();
    std::vector<double> kdist(n, no_kdist);
    for (std::size_t p = 0; p < n; ++p) {
        count_work(1);
        if (!lists[p].empty()) kdist[p] = lists[p].back().distance;
    }
    const double dim = static_cast<double>(search.data.n_cols);

    const std::vector<ScaledValue<double>> dens = detail::per_point_phase(n, [&](std::size_t p) {
        return kernel_density(lists[p], n, dim, kernel, [&](const Neighbor<T>& o) { return scale(o, kdist); });
    });
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        ScaledValue<double> mean{0.0, 0};
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
            const ScaledValue<double>& d = dens[static_cast<std::size_t>(o.index)];
            add_scaled(mean, d.value, d.exponent);
        }
        if (!list.empty()) mean.value /= static_cast<double>(list.size());
        return narrow_score<T>(score(dens[p], mean));
    });
    release_elements_polled(kListsPerPoll, table.value());
    return finish(std::move(scores), label);
}

}  // namespace

template <class T>
Result<OutlierResult<T>> local_density_factor(const OutlierSearch<T>& search, std::uint64_t k,
                                              double h, double c, DensityKernel kernel) {
    // The bandwidth is h times the neighbour's k-distance, over reachability.
    auto scale = [h](const Neighbor<T>& o, const std::vector<double>& kdist) -> std::optional<Scaled> {
        const double kd = kdist[static_cast<std::size_t>(o.index)];
        if (!(kd > 0.0 && kd < kInf)) return std::nullopt;
        const double d = o.distance;
        const double reach = d > kd ? d : kd;
        const double b = kd * h;
        return Scaled{reach / b, b};
    };
    // mean / (own + c mean), every product and sum rounded as in one unit.
    const ScaledValue<double> c2 = with_unit_value(c);
    auto score = [c2](const ScaledValue<double>& own, const ScaledValue<double>& mean) {
        if (std::isinf(own.value)) return std::isinf(mean.value) ? 1.0 : 0.0;
        const ScaledValue<double> denom =
            plus_scaled(own, ScaledValue<double>{c2.value * mean.value, c2.exponent + mean.exponent});
        if (std::isinf(denom.value)) return std::isinf(mean.value) ? 1.0 : 0.0;
        return denom.value > 0.0
                   ? quotient_times_power_of_two(mean.value, denom.value, mean.exponent - denom.exponent)
                   : 0.0;
    };
    return kernel_density_outliers(search, k, kernel, kInf, "LDF", scale, score);
}

template <class T>
Result<OutlierResult<T>> simple_kernel_density_lof(const OutlierSearch<T>& search, std::uint64_t k,
                                                   DensityKernel kernel) {
    // The bandwidth is the neighbour's k-distance, over plain distances.
    auto scale = [](const Neighbor<T>& o, const std::vector<double>& kdist) -> std::optional<Scaled> {
        const double kd = kdist[static_cast<std::size_t>(o.index)];
        if (kd <= 0.0) return std::nullopt;
        return Scaled{static_cast<double>(o.distance) / kd, kd};
    };
    auto score = [](const ScaledValue<double>& own, const ScaledValue<double>& mean) {
        if (!(own.value > 0.0)) return 1.0;
        if (own.value == kInf) return std::isinf(mean.value) ? 1.0 : 0.0;
        const double ratio = quotient_times_power_of_two(mean.value, own.value, mean.exponent - own.exponent);
        return ratio > 0.0 ? ratio : 0.0;
    };
    return kernel_density_outliers(search, k, kernel, 0.0, "KDLOF", scale, score);
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template Result<OutlierResult<T>> local_density_factor<T>(const OutlierSearch<T>&,            \
                                                              std::uint64_t, double, double,      \
                                                              DensityKernel);                     \
    template Result<OutlierResult<T>> simple_kernel_density_lof<T>(const OutlierSearch<T>&,       \
                                                                   std::uint64_t, DensityKernel);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
