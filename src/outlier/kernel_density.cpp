// LDF and KDLOF: the kernel-density members of the LOF family. Both divide
// kernel values by bandwidth^dim; when some such power of the call leaves
// the double range, the whole call computes its densities as logarithms.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "core/parallel.hpp"
#include "outlier/density_kernels.hpp"
#include "outlier/detectors.hpp"
#include "outlier/log_density.hpp"

namespace vorq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Density {
    double value;        // the density, or its logarithm in the log form
    bool out_of_range;   // a visited bandwidth power left the double range
};

// The densities of every point, directly; if any visited power left the
// range, again as logarithms. `term(o, d, log_form)` gives the neighbour's
// contribution (or +inf / a stop), see the bodies.
template <class T, class Point>
std::pair<std::vector<double>, bool> densities(std::size_t n, Point&& point) {
    std::vector<Density> direct =
        detail::per_point_phase(n, [&](std::size_t p) { return point(p, false); });
    bool log_form = false;
    for (const Density& d : direct) log_form = log_form || d.out_of_range;
    std::vector<double> out(n);
    if (!log_form) {
        for (std::size_t p = 0; p < n; ++p) out[p] = direct[p].value;
        return {out, false};
    }
    std::vector<Density> logs = detail::per_point_phase(n, [&](std::size_t p) { return point(p, true); });
    for (std::size_t p = 0; p < n; ++p) out[p] = logs[p].value;
    return {out, true};
}

// Sum (or log-sum-exp) of the neighbours' densities over m: the mean.
template <class T>
double neighbour_mean(const NeighborList<T>& list, const std::vector<double>& dens, bool log_form) {
    const std::size_t m = list.size();
    if (m == 0) return log_form ? -kInf : 0.0;
    if (!log_form) {
        double sum = 0.0;
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < dens.size(), "neighbour index beyond the data");
            sum += dens[static_cast<std::size_t>(o.index)];
        }
        return sum / static_cast<double>(m);
    }
    std::vector<double> terms;
    terms.reserve(m);
    for (const Neighbor<T>& o : list) {
        VORQ_ASSERT(o.index < dens.size(), "neighbour index beyond the data");
        terms.push_back(dens[static_cast<std::size_t>(o.index)]);
    }
    return log_sum_exp(terms) - std::log(static_cast<double>(m));
}

template <class T>
OutlierResult<T> finish(std::vector<T> scores, const char* label) {
    return outlier_result_new(std::move(scores), label);
}

// A point's density: the mean over its neighbours o of K(u) / b^dim, with
// (u, b) = scale(o), or nullopt where o has no usable k-distance (the
// density is then +inf).
struct Scaled {
    double u;  // the kernel's argument
    double b;  // the bandwidth
};
template <class T, class Scale>
Density kernel_density(const NeighborList<T>& list, std::size_t n, double dim, DensityKernel kernel,
                       bool logs, Scale&& scale) {
    if (list.empty()) return {logs ? -kInf : 0.0, false};
    double sum = 0.0;
    std::vector<double> terms;
    bool out = false;
    for (const Neighbor<T>& o : list) {
        VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
        const std::optional<Scaled> s = scale(o);
        if (!s) return {kInf, out};
        const double kv = density_kernel_value(kernel, s->u);
        out = out || power_out_of_range(s->b, dim);
        if (logs) terms.push_back(std::log(kv) - dim * std::log(s->b));
        else sum += kv / std::pow(s->b, dim);
    }
    const double m = static_cast<double>(list.size());
    return {logs ? log_sum_exp(terms) - std::log(m) : sum / m, out};
}

// The frame of both: no rows, no scores; no neighbours (k or n too small),
// every score 1. Else the kNN lists (the point itself removed, cut to
// min(k, n - 1)) and each point's k-distance (`no_kdist` for an empty
// list); the densities with (u, b) = scale(o, kdist); and per point
// score(own density, mean neighbour density, log_form).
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
    for (std::size_t p = 0; p < n; ++p)
        if (!lists[p].empty()) kdist[p] = lists[p].back().distance;
    const double dim = static_cast<double>(search.data.n_cols);

    auto [dens, log_form] = densities<T>(n, [&](std::size_t p, bool logs) {
        return kernel_density(lists[p], n, dim, kernel, logs,
                              [&](const Neighbor<T>& o) { return scale(o, kdist); });
    });
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        return narrow_score<T>(score(dens[p], neighbour_mean(lists[p], dens, log_form), log_form));
    });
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
    auto score = [c](double own, double mean, bool log_form) {
        if (!log_form) {
            if (std::isinf(own)) return std::isinf(mean) ? 1.0 : 0.0;
            const double denom = own + c * mean;
            if (std::isinf(denom)) return std::isinf(mean) ? 1.0 : 0.0;
            return denom > 0.0 ? mean / denom : 0.0;
        }
        if (own == kInf) return mean == kInf ? 1.0 : 0.0;
        // own finite: own + c * inf is infinite unless c is 0 or NaN.
        if (mean == kInf) return c != 0.0 && !std::isnan(c) ? 1.0 : 0.0;
        if (mean == -kInf || std::isnan(mean) || std::isnan(own)) return 0.0;
        // mean / (own + c mean) = 1 / (own / mean + c)
        const double r = std::exp(own - mean) + c;
        return r > 0.0 ? 1.0 / r : 0.0;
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
    auto score = [](double own, double mean, bool log_form) {
        double ratio;
        if (!log_form) {
            if (!(own > 0.0)) return 1.0;
            if (own == kInf) return std::isinf(mean) ? 1.0 : 0.0;
            ratio = mean / own;
        } else {
            if (!(own > -kInf)) return 1.0;  // density 0 or NaN
            if (own == kInf) return mean == kInf ? 1.0 : 0.0;
            ratio = std::exp(mean - own);
        }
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
