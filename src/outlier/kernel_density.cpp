// LDF and KDLOF: the kernel-density members of the LOF family. Both divide
// kernel values by bandwidth^dim; when some such power of the call leaves
// the double range, the whole call computes its densities as logarithms.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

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

}  // namespace

template <class T>
Result<OutlierResult<T>> local_density_factor(const OutlierSearch<T>& search, std::uint64_t k,
                                              double h, double c, DensityKernel kernel) {
    const std::size_t n = search.n_points();
    if (n == 0) return finish<T>({}, "LDF");
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    if (keff == 0) return finish(std::vector<T>(n, T(1)), "LDF");
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();
    std::vector<double> kdist(n, kInf);
    for (std::size_t p = 0; p < n; ++p)
        if (!lists[p].empty()) kdist[p] = lists[p].back().distance;
    const double dim = static_cast<double>(search.data.n_cols);

    auto [dens, log_form] = densities<T>(n, [&](std::size_t p, bool logs) -> Density {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return {logs ? -kInf : 0.0, false};
        double sum = 0.0;
        std::vector<double> terms;
        bool out = false;
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
            const double kd = kdist[static_cast<std::size_t>(o.index)];
            if (!(kd > 0.0 && kd < kInf)) return {kInf, out};
            const double d = o.distance;
            const double reach = d > kd ? d : kd;
            const double b = kd * h;
            const double kv = density_kernel_value(kernel, reach / b);
            out = out || power_out_of_range(b, dim);
            if (logs) terms.push_back(std::log(kv) - dim * std::log(b));
            else sum += kv / std::pow(b, dim);
        }
        const double m = static_cast<double>(list.size());
        return {logs ? log_sum_exp(terms) - std::log(m) : sum / m, out};
    });

    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        const double own = dens[p];
        const double mean = neighbour_mean(lists[p], dens, log_form);
        double score;
        if (!log_form) {
            if (std::isinf(own)) {
                score = std::isinf(mean) ? 1.0 : 0.0;
            } else {
                const double denom = own + c * mean;
                if (std::isinf(denom)) score = std::isinf(mean) ? 1.0 : 0.0;
                else score = denom > 0.0 ? mean / denom : 0.0;
            }
        } else if (own == kInf) {
            score = mean == kInf ? 1.0 : 0.0;
        } else if (mean == kInf) {
            // own finite: own + c * inf is infinite unless c is 0 or NaN.
            score = c != 0.0 && !std::isnan(c) ? 1.0 : 0.0;
        } else if (mean == -kInf || std::isnan(mean) || std::isnan(own)) {
            score = 0.0;
        } else {
            // mean / (own + c mean) = 1 / (own / mean + c)
            const double r = std::exp(own - mean) + c;
            score = r > 0.0 ? 1.0 / r : 0.0;
        }
        return narrow_score<T>(score);
    });
    return finish(std::move(scores), "LDF");
}

template <class T>
Result<OutlierResult<T>> simple_kernel_density_lof(const OutlierSearch<T>& search, std::uint64_t k,
                                                   DensityKernel kernel) {
    const std::size_t n = search.n_points();
    if (n == 0) return finish<T>({}, "KDLOF");
    const std::size_t keff = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    if (keff == 0) return finish(std::vector<T>(n, T(1)), "KDLOF");
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();
    std::vector<double> kdist(n, 0.0);
    for (std::size_t p = 0; p < n; ++p)
        if (!lists[p].empty()) kdist[p] = lists[p].back().distance;
    const double dim = static_cast<double>(search.data.n_cols);

    auto [dens, log_form] = densities<T>(n, [&](std::size_t p, bool logs) -> Density {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return {logs ? -kInf : 0.0, false};
        double sum = 0.0;
        std::vector<double> terms;
        bool out = false;
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
            const double kd = kdist[static_cast<std::size_t>(o.index)];
            if (kd <= 0.0) return {kInf, out};
            const double kv = density_kernel_value(kernel, static_cast<double>(o.distance) / kd);
            out = out || power_out_of_range(kd, dim);
            if (logs) terms.push_back(std::log(kv) - dim * std::log(kd));
            else sum += kv / std::pow(kd, dim);
        }
        const double m = static_cast<double>(list.size());
        return {logs ? log_sum_exp(terms) - std::log(m) : sum / m, out};
    });

    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        const double own = dens[p];
        const double mean = neighbour_mean(lists[p], dens, log_form);
        double score;
        if (!log_form) {
            if (!(own > 0.0)) score = 1.0;
            else if (own == kInf) score = std::isinf(mean) ? 1.0 : 0.0;
            else {
                const double ratio = mean / own;
                score = ratio > 0.0 ? ratio : 0.0;
            }
        } else {
            if (!(own > -kInf)) score = 1.0;  // density 0 or NaN
            else if (own == kInf) score = mean == kInf ? 1.0 : 0.0;
            else {
                const double ratio = std::exp(mean - own);
                score = ratio > 0.0 ? ratio : 0.0;
            }
        }
        return narrow_score<T>(score);
    });
    return finish(std::move(scores), "KDLOF");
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
