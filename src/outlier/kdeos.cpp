// Kernel density estimation outlier score (KDEOS).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/gamma.hpp"
#include "outlier/density_kernels.hpp"
#include "outlier/detectors.hpp"

namespace vorq {

template <class T>
Result<OutlierResult<T>> kdeos(const OutlierSearch<T>& search, std::uint64_t kmin, std::uint64_t kmax,
                               DensityKernel kernel, double min_bandwidth, double scale,
                               std::optional<std::uint64_t> idim) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::size_t n = search.n_points();
    if (n == 0) return outlier_result_new(std::vector<T>{}, "KDEOS");
    const std::uint64_t kmin1 = std::max<std::uint64_t>(kmin, 1);
    const std::uint64_t kmax1 = std::max(kmax, kmin1);
    const double sizes = static_cast<double>(kmax1 - kmin1) + 1.0;  // m, as a divisor
    const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, kmax1));  // N
    auto table = knn_neighborhoods(search, top + 1, true, top + 1);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();

    const double dim = idim && *idim != 0 ? static_cast<double>(*idim)
                                          : static_cast<double>(search.data.n_cols);
    const double cap = min_bandwidth > 0.0 ? 1.0 / (min_bandwidth * scale) : kInf;
    // Only the evaluated sizes kmin'..N get a column.
    const std::size_t cols = kmin1 <= top ? top - static_cast<std::size_t>(kmin1) + 1 : 0;
    std::vector<double> dens(checked_mul(n, cols), 0.0);

    // A point's inverse bandwidth r at every evaluated size: f(col, r).
    auto inverse_bandwidths = [&](const NeighborList<T>& list, auto&& f) {
        double s = 0.0;
        for (std::size_t k = 1; k <= top; ++k) {
            VORQ_ASSERT(k <= list.size(), "a neighbour list is shorter than the evaluated size");
            s += static_cast<double>(list[k - 1].distance);
            if (k < kmin1) continue;
            double r = scale * s > 0.0 ? static_cast<double>(k) / (scale * s) : kInf;
            if (cap < r) r = cap;
            f(k - static_cast<std::size_t>(kmin1), r);
        }
    };
    // Multiplying every density of one size by one factor changes no
    // z-score, so each size raises its inverse bandwidths relative to a
    // power of two of its own: the normalisers stay in range, and the
    // scores do not depend on the data's unit.
    std::vector<PowerBinades> binades(cols);
    for (std::size_t p = 0; p < n && cols > 0; ++p) {
        if (lists[p].empty()) continue;
        inverse_bandwidths(lists[p], [&](std::size_t col, double r) { binades[col].add(r); });
    }
    std::vector<int> reference(cols);
    for (std::size_t col = 0; col < cols; ++col) reference[col] = binades[col].reference(dim, true);

    // A point's contributions end in the kernel's tail: after the first
    // whose kernel value (and so, the normaliser being the point's own, its
    // term) is negligible against the point's own first term at distance 0.
    const double tail = 1e-20 * density_kernel_value(kernel, 0.0);
    // Each point scatters into its neighbours' rows, so the additions run
    // in point order on this thread.
    for (std::size_t p = 0; p < n && cols > 0; ++p) {
        if (cancel_requested()) return error_text(kInterrupted);
        const NeighborList<T>& list = lists[p];
        if (list.empty()) continue;
        inverse_bandwidths(list, [&](std::size_t col, double r) {
            const double w = std::pow(std::ldexp(r, -reference[col]), dim);
            // A bandwidth of 0 (or NaN) leaves no kernel: exact duplicates
            // carry the density, one unit of the size's reference each, up
            // to the first entry at a positive distance.
            if (!std::isfinite(w)) {
                for (const Neighbor<T>& o : list) {
                    VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
                    const bool same = static_cast<double>(o.distance) == 0.0;
                    dens[static_cast<std::size_t>(o.index) * cols + col] += same ? 1.0 : 0.0;
                    if (!same) break;
                }
                return;
            }
            for (const Neighbor<T>& o : list) {
                VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
                const double kv = density_kernel_value(kernel, std::abs(static_cast<double>(o.distance) * r));
                dens[static_cast<std::size_t>(o.index) * cols + col] += kv * w;
                if (kv < tail) break;
            }
        });
    }

    constexpr double kSqrt2 = 1.4142135623730951;
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return T(1);
        const double b = static_cast<double>(list.size());
        double z = 0.0;
        for (std::size_t col = 0; col < cols; ++col) {
            // The list's densities relative to a power of two near their
            // largest (which changes no z-score), so that their squared
            // deviations neither overflow nor underflow.
            double largest = 0.0;
            for (const Neighbor<T>& o : list) {
                const double v = std::abs(dens[static_cast<std::size_t>(o.index) * cols + col]);
                if (v > largest && v < kInf) largest = v;
            }
            const double factor = largest > 0.0 ? std::ldexp(1.0, std::clamp(-std::ilogb(largest), -1000, 1000))
                                                : 1.0;
            auto density = [&](std::size_t q) { return dens[q * cols + col] * factor; };
            double sum = 0.0;
            for (const Neighbor<T>& o : list) sum += density(static_cast<std::size_t>(o.index));
            const double mean = sum / b;
            double ss = 0.0;
            for (const Neighbor<T>& o : list) {
                const double dv = density(static_cast<std::size_t>(o.index)) - mean;
                ss += dv * dv;
            }
            const double sd = list.size() == 1 ? 0.0 : std::sqrt(ss / (b - 1.0));
            if (sd > 0.0) z += (mean - density(p)) / sd;
        }
        z /= sizes;
        if (z == 0.0) return T(0.5);
        const double x = z / kSqrt2;
        double erf;
        if (std::isnan(x)) erf = x;
        else if (std::isinf(x) || std::isinf(x * x)) erf = x > 0 ? 1.0 : -1.0;
        else erf = (x > 0 ? 1.0 : -1.0) * regularized_lower_gamma(0.5, x * x);
        return static_cast<T>((erf + 1.0) * 0.5);
    });
    return outlier_result_new(std::move(scores), "KDEOS");
}

template Result<OutlierResult<float>> kdeos<float>(const OutlierSearch<float>&, std::uint64_t, std::uint64_t,
                                                   DensityKernel, double, double, std::optional<std::uint64_t>);
template Result<OutlierResult<double>> kdeos<double>(const OutlierSearch<double>&, std::uint64_t, std::uint64_t,
                                                     DensityKernel, double, double,
                                                     std::optional<std::uint64_t>);

}  // namespace vorq
