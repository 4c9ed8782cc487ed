#include "statistics/probability_weighted_moments.hpp"

#include <cmath>

#include "core/error.hpp"

namespace vorq {

LMoments sample_lmoments(std::span<const double> x) {
    const std::size_t n = x.size();
    VORQ_ASSERT(n >= 2, "sample_lmoments needs at least two values");
    double b0 = 0.0;
    double b1 = 0.0;
    // From the largest value down, so the sums run in one fixed order.
    for (std::size_t t = 0; t < n; ++t) {
        const double v = x[n - 1 - t];
        if (!std::isfinite(v)) continue;
        b0 += v;
        b1 += static_cast<double>(t) * v;
    }
    const double nf = static_cast<double>(n);
    b0 = b0 / nf;
    b1 = b1 / (nf * static_cast<double>(n - 1));
    return {b0, 2.0 * b1 - b0};
}

}  // namespace vorq
