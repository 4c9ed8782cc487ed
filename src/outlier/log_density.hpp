// Densities that divide by a bandwidth raised to the dimension: where such
// powers leave the double range, every density would collapse to 0 or
// +inf, so they are held as a value times a power of two, or summed as
// logarithms.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// value * 2^exponent. A binade times the number of columns can pass the
// range of int, hence the wider exponent.
struct Density {
    double value = 0.0;
    std::int64_t exponent = 0;
};

// An exponent given as a double (a binade times a dimension), saturated
// far inside the range of the type so that differences of two stay in it.
inline std::int64_t saturated_exponent(double e) {
    constexpr double kLimit = 4611686018427387904.0;  // 2^62
    if (!(e == e)) return 0;
    return static_cast<std::int64_t>(std::clamp(e, -kLimit, kLimit));
}

// The value in [1, 2) when finite and non-zero (0, an infinity or NaN
// otherwise, exponent 0).
inline Density normalised(double value, std::int64_t exponent) {
    if (!(value != 0.0 && std::isfinite(value))) return {value, 0};
    const int e = std::ilogb(value);
    return {std::scalbn(value, -e), exponent + e};
}

// 2^l, l a binary logarithm.
inline Density from_log2(double l) {
    if (!std::isfinite(l)) return {l == -std::numeric_limits<double>::infinity() ? 0.0 : l, 0};
    const double whole = std::floor(l);
    return normalised(std::exp2(l - whole), saturated_exponent(whole));
}

// exp(l) * 2^exponent.
inline Density from_log(double l, std::int64_t exponent) {
    if (!std::isfinite(l)) return {l == -std::numeric_limits<double>::infinity() ? 0.0 : l, 0};
    constexpr double kLn2 = 0.6931471805599453;
    const double whole = std::floor(l / kLn2);
    return normalised(std::exp(l - whole * kLn2), exponent + static_cast<std::int64_t>(whole));
}

// (x 2^exponent)^dim for x > 0 and finite: pow of x's significand while
// that stays in range (below 1,000 dimensions), its logarithm beyond.
inline Density scaled_power(double x, double dim, std::int64_t exponent = 0) {
    const int binade = std::ilogb(x);
    const double significand = std::scalbn(x, -binade);  // [1, 2)
    const double whole = saturated_exponent(static_cast<double>(binade + exponent) * dim);
    if (dim < 1000.0) return normalised(std::pow(significand, dim), static_cast<std::int64_t>(whole));
    const Density rest = from_log2(dim * std::log2(significand));
    return {rest.value, saturated_exponent(whole + static_cast<double>(rest.exponent))};
}

// The density's value in units of 2^unit: exact while it is a normal number.
inline double in_units(const Density& d, std::int64_t unit) {
    const std::int64_t shift = std::clamp<std::int64_t>(d.exponent - unit, -4096, 4096);
    return std::ldexp(d.value, static_cast<int>(shift));
}

inline bool nonzero_finite(const Density& d) { return d.value != 0.0 && std::isfinite(d.value); }

// sum += v * 2^e for v >= 0, the sum kept in units of the larger exponent
// so that neither overflows; a term below the sum's last bit is lost as in
// any addition.
inline void add_scaled(Density& sum, double v, std::int64_t e) {
    if (!(v != 0.0)) return;
    if (sum.value == 0.0) {
        sum = {v, e};
    } else if (e > sum.exponent) {
        sum.value = in_units(sum, e) + v;
        sum.exponent = e;
    } else {
        sum.value += in_units({v, e}, sum.exponent);
    }
}

}  // namespace vorq
