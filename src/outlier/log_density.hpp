// Densities that divide by a bandwidth raised to the dimension: where such
// powers leave the double range, every density would collapse to 0 or
// +inf, so they are summed as logarithms instead.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace vorq {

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
