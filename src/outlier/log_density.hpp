// Densities that divide by a bandwidth raised to the dimension: beyond about
// a hundred dimensions pow(b, dim) overflows or underflows for ordinary
// bandwidths, and every density collapses to 0 or +inf. Such calls compute
// in logarithms instead; calls whose powers all stay in range keep the
// direct arithmetic.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace vorq {

// Whether b^dim leaves the double range although b > 0 is finite.
inline bool power_out_of_range(double b, double dim) {
    if (!(b > 0.0) || !std::isfinite(b)) return false;
    const double p = std::pow(b, dim);
    return p == 0.0 || std::isinf(p);
}

// log(sum exp(t)) over `terms` in order, the largest term factored out: NaN
// when any term is NaN, +inf when one is +inf, -inf when all are -inf (or
// there are none).
inline double log_sum_exp(const std::vector<double>& terms) {
    double top = -std::numeric_limits<double>::infinity();
    for (const double t : terms) {
        if (std::isnan(t)) return t;
        if (t > top) top = t;
    }
    if (std::isinf(top)) return top;
    double sum = 0.0;
    for (const double t : terms) sum += std::exp(t - top);
    return top + std::log(sum);
}

}  // namespace vorq
