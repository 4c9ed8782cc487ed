// Densities that divide by a bandwidth raised to the dimension: where such
// powers leave the double range, every density would collapse to 0 or
// +inf, so they are held as a value times a power of two (the toolkit's
// ScaledValue), or summed as logarithms.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "math/scaling.hpp"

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

// An exponent given as a double (a binade times a dimension), saturated
// far inside the range of the type so that differences of two stay in it.
inline std::int64_t saturated_exponent(double e) {
    constexpr double kLimit = 4611686018427387904.0;  // 2^62
    if (!(e == e)) return 0;
    return static_cast<std::int64_t>(std::clamp(e, -kLimit, kLimit));
}

// 2^l, l a binary logarithm.
inline ScaledValue<double> from_log2(double l) {
    if (!std::isfinite(l)) return {l == -std::numeric_limits<double>::infinity() ? 0.0 : l, 0};
    const double whole = std::floor(l);
    return with_unit_value(std::exp2(l - whole), saturated_exponent(whole));
}

// exp(l) * 2^exponent.
inline ScaledValue<double> from_log(double l, std::int64_t exponent) {
    if (!std::isfinite(l)) return {l == -std::numeric_limits<double>::infinity() ? 0.0 : l, 0};
    constexpr double kLn2 = 0.6931471805599453;
    const double whole = std::floor(l / kLn2);
    return with_unit_value(std::exp(l - whole * kLn2), exponent + static_cast<std::int64_t>(whole));
}

// (x 2^exponent)^dim for x > 0 and finite: pow of x's significand while
// that stays in range (below 1,000 dimensions), its logarithm beyond.
inline ScaledValue<double> scaled_power(double x, double dim, std::int64_t exponent = 0) {
    const ScaledValue<double> split = with_unit_value(x);  // significand in [1, 2)
    const double whole = saturated_exponent(static_cast<double>(split.exponent + exponent) * dim);
    if (dim < 1000.0) return with_unit_value(std::pow(split.value, dim), static_cast<std::int64_t>(whole));
    const ScaledValue<double> rest = from_log2(dim * std::log2(split.value));
    return {rest.value, saturated_exponent(whole + static_cast<double>(rest.exponent))};
}

inline bool nonzero_finite(const ScaledValue<double>& d) { return d.value != 0.0 && std::isfinite(d.value); }

}  // namespace vorq
