#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/interrupt.hpp"
#include "math/double_double.hpp"
#include "math/scaling.hpp"
#include "evaluation/blocks.hpp"
#include "evaluation/cluster/internal/internal.hpp"

namespace vorq::evaluation {

namespace {

// Work of one logarithm, exponential or power, in the elementary steps the
// polls count.
constexpr std::size_t kStepsPerPower = 16;

// The power mean as its formula reads in IEEE arithmetic: (mean of t^p)^(1/p).
// Used where p is 0, infinite or NaN, and for the limits that a zero, an
// infinite or a NaN distance decides.
double plain_power_mean(std::span<const double> t, double p) {
    double sum = 0.0;
    polled_for_each(t, [&](double d) { sum += std::pow(d, p); }, kStepsPerPower);
    return std::pow(sum / static_cast<double>(t.size()), 1.0 / p);
}

// ln(t / c) for t >= 0 and c > 0, to a unit of its value and one of 1 (the
// ratio's rounding), also where the ratio leaves the normal numbers.
double log_ratio(double t, double c) {
    const double q = t / c;
    if (q >= std::numeric_limits<double>::min() && q <= std::numeric_limits<double>::max()) return std::log(q);
    if (t == 0.0) return -std::numeric_limits<double>::infinity();
    const ScaledValue<double> ut = with_unit_value(t), uc = with_unit_value(c);
    return static_cast<double>(ut.exponent - uc.exponent) * kLn2.hi + std::log(ut.value / uc.value);
}

// The same to about 106 bits of its value and one unit of 1.
DoubleDouble log_ratio_wide(double t, double c) {
    const ScaledValue<double> ut = with_unit_value(t), uc = with_unit_value(c);
    return kLn2 * static_cast<double>(ut.exponent - uc.exponent) + std::log(ut.value / uc.value);
}

// Errors of the double forms below are counted in units of 2^-53 of the
// scatter; a form whose bound passes this many gives way to the next.
constexpr double kErrorBudget = 32.0;

// M^(1/p) magnifies the relative error of a mean M of powers by 1/|p|, and
// a term near 1 keeps only p log(t / c) of what it is made of: a power mean
// of order 0 < |p| < 1 is formed by the first of three forms whose error
// bound stays within the budget. Each works relative to a reference c; the
// first two take c near the arithmetic mean of the distances (the largest
// times a power of two), where the logarithms of the ratios, whose error is
// what the root passes on, are smallest, and every ratio is the same bits
// for the data times any power of two.
//   Powers: M = mean of (t / c)^p, the scatter c M^(1/p); about 2 / |p|
//     units (a power and the sum's rounding, magnified by the root).
//   Logarithms: M - 1 = mean of expm1(p ln(t / c)), the scatter
//     c exp(log1p(M - 1) / p): the terms carry the digits a tiny p leaves;
//     about the mean of |ln(t / c)| units, as the logarithm of a ratio errs
//     by a unit of itself.
//   Double-double: the same relative to the largest distance (the smallest
//     for p < 0), whose terms stay in [0, 1], with every logarithm, product
//     and power carried to about 106 bits: a few units at any spread of the
//     distances and any p, for a few times the cost.
// Sums in double are compensated, so n terms lose no more than one.
std::optional<double> power_mean_by_powers(std::span<const double> t, double p, double c) {
    if (2.0 / std::fabs(p) + 2.0 > kErrorBudget) return std::nullopt;
    double sum = 0.0, carry = 0.0;
    polled_for_each(
        t,
        [&](double d) {
            const double term = std::pow(d / c, p);
            const DoubleDouble s = two_sum(sum, term);
            sum = s.hi;
            carry += s.lo;
        },
        kStepsPerPower);
    const double mean = (sum + carry) / static_cast<double>(t.size());
    const double log_root = std::log(mean) / p;
    if (!std::isfinite(log_root) || 2.0 / std::fabs(p) + 2.0 * std::fabs(log_root) + 2.0 > kErrorBudget)
        return std::nullopt;
    return c * std::exp(log_root);
}

std::optional<double> power_mean_by_logarithms(std::span<const double> t, double p, double c) {
    // p ln(t / c) stays a normal number where it is not 0 (|ln(t / c)| is
    // at least about 2^-53 then).
    if (std::fabs(p) < 0x1p-900) return std::nullopt;
    double sum = 0.0, carry = 0.0, size = 0.0, spread = 0.0;
    polled_for_each(
        t,
        [&](double d) {
            const double l = log_ratio(d, c);
            const double term = std::expm1(p * l);
            const DoubleDouble s = two_sum(sum, term);
            sum = s.hi;
            carry += s.lo;
            // A term of 0 or -1 (a distance 0, or the limit of a far one) is
            // exact.
            if (std::isfinite(l)) {
                size += std::fabs(term);
                spread += (1.0 + term) * std::fabs(l);
            }
        },
        2 * kStepsPerPower);
    const double n = static_cast<double>(t.size());
    const double below = (sum + carry) / n;
    const double log_root = std::log1p(below) / p;
    const double bound =
        (size / (n * std::fabs(p)) + 2.0 * spread / n + 1.0) / (1.0 + below) + 2.0 * std::fabs(log_root) + 2.0;
    if (!std::isfinite(log_root) || !(bound <= kErrorBudget)) return std::nullopt;
    return c * std::exp(log_root);
}

double power_mean_double_double(std::span<const double> t, double p, double r) {
    const double n = static_cast<double>(t.size());
    // Where |p| times the largest ln(t / r)^2 is below 2^-60, the power
    // mean is the geometric one to that many bits: ln M / p = mean ln(t / r)
    // + p var / 2 + ...; this also keeps p ln(t / r) out of the subnormal
    // numbers at the least p.
    double widest = 0.0;
    DoubleDouble mean_log{};
    polled_for_each(
        t,
        [&](double d) {
            // A distance 0 (p > 0) or infinite (p < 0) has a term 0: no
            // geometric mean.
            if (d == 0.0 || std::isinf(d)) {
                widest = std::numeric_limits<double>::infinity();
                return;
            }
            const DoubleDouble l = log_ratio_wide(d, r);
            widest = std::max(widest, std::fabs(l.hi));
            mean_log = mean_log + l;
        },
        4 * kStepsPerPower);
    DoubleDouble log_root;
    if (std::fabs(p) * widest * widest < 0x1p-60) {
        log_root = mean_log / n;
    } else {
        DoubleDouble below{};
        polled_for_each(
            t,
            [&](double d) {
                below = below + (d == 0.0 || std::isinf(d) ? DoubleDouble{-1.0, 0.0}
                                                            : expm1_wide(log_ratio_wide(d, r) * p));
            },
            64 * kStepsPerPower);
        log_root = log1p_wide(below / n) / p;
    }
    // r e^(log_root), in r's unit so that no part leaves the range before
    // the result does; past 2^11 the result is 0 or +inf whatever r is (a
    // tiny p with a term 0 sends the root there).
    if (!(std::fabs(log_root.hi) < 0x1p11)) return log_root.hi > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
    const ScaledValue<double> ur = with_unit_value(r);
    const double k = std::nearbyint(log_root.hi / kLn2.hi);
    const DoubleDouble rest = log_root - kLn2 * k;
    const double root = std::exp(rest.hi) * (1.0 + rest.lo);
    return in_unit(ScaledValue<double>{ur.value * root, ur.exponent + static_cast<std::int64_t>(k)});
}

// The power mean of order p (finite, not 0) of the distances t.
double relative_power_mean(std::span<const double> t, double p) {
    double least = std::numeric_limits<double>::infinity(), largest = 0.0;
    bool nan = false;
    for (const double d : t) {
        nan = nan || std::isnan(d);
        least = std::min(least, d);
        largest = std::max(largest, d);
    }
    const double reference = p > 0.0 ? largest : least;
    // All distances 0 (or a 0 for p < 0), an infinite one for p > 0 (or all
    // infinite), or a NaN: the IEEE limits 0, 0, +inf and NaN.
    if (nan || !(reference > 0.0) || std::isinf(reference)) return plain_power_mean(t, p);
    if (std::fabs(p) >= 1.0) {
        // From |p| = 1 up, terms in double do: a term errs by about |p|
        // units (the ratio's rounding raised to p) and one (the power's),
        // which the root brings back to a unit or two of the scatter. The
        // mean is relative to the reference (the largest distance for
        // p > 0, the smallest for p < 0): it lies in [1/n, 1], as the term
        // of the reference itself is exactly 1 and no term exceeds it, so no
        // term that matters leaves the range at any p, and a ratio that
        // leaves the normal numbers has a term below the least of them.
        using Wide = long double;
        Wide sum = 0.0L;
        polled_for_each(t, [&](double d) { sum += std::pow(d / reference, p); }, kStepsPerPower);
        return static_cast<double>(static_cast<Wide>(reference) *
                                   std::pow(sum / static_cast<Wide>(t.size()), 1.0L / static_cast<Wide>(p)));
    }
    // The mean of the ratios to the largest distance, in [1/n, 1], picks a
    // the largest times a power of two as the double forms' reference.
    double unit_sum = 0.0;
    polled_for_each(t, [&](double d) { unit_sum += d / largest; });
    const double c = times_power_of_two(largest, unit_exponent(unit_sum / static_cast<double>(t.size())));
    const bool normal_ratios =
        c >= std::numeric_limits<double>::min() && (p > 0.0 || least / c >= std::numeric_limits<double>::min());
    if (normal_ratios && std::isfinite(largest)) {
        if (auto v = power_mean_by_powers(t, p, c)) return *v;
        if (auto v = power_mean_by_logarithms(t, p, c)) return *v;
    }
    return power_mean_double_double(t, p, reference);
}
}  // namespace

double davies_bouldin(const InternalInput& in, double p) {
    const Rows& rows = in.rows;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, in.handling);
    const std::size_t k = g.clusters.size();
    if (k == 0) return 0.0;
    const auto centres = cluster_centroids(rows, g);
    // The scatter is the power mean of order p of the members' distances. A
    // power t^p in data units leaves the range long before t does, and a
    // mean of terms near 1 rounds away what a tiny p leaves of them: every
    // finite p other than 0 and 1 is formed relative to the cluster's own
    // distances (relative_power_mean). Relative distances are the same bits
    // for the data times any power of two, and so is everything formed from
    // them. p = 1 needs no power; p = 0, infinite and NaN p keep the plain
    // IEEE powers (a scatter of 1.0 or NaN).
    const bool powered = p != 1.0;
    const bool relative = powered && std::isfinite(p) && p != 0.0;
    std::vector<double> scatter(k, 0.0);
    std::vector<double> t;
    for (std::size_t i = 0; i < k; ++i) {
        if (!centres[i]) continue;
        const std::span<const std::size_t> members = g.clusters[i].members;
        t.resize(members.size());
        polled_for(
            members.size(), [&](std::size_t m) { t[m] = distance(rows.row(members[m]), *centres[i]); },
            rows.n_cols);
        if (relative) {
            scatter[i] = relative_power_mean(t, p);
        } else if (powered) {
            scatter[i] = plain_power_mean(t, p);
        } else {
            double sum = 0.0;
            for (const double d : t) sum += d;
            scatter[i] = sum / static_cast<double>(members.size());
        }
    }
    // The ratio of a centroid-less cluster A against a cluster B with one:
    // B's scatter over the nearest member of A.
    auto mixed_ratio = [&](std::size_t a, std::size_t b) -> std::optional<double> {
        double m = std::numeric_limits<double>::infinity();
        for (const std::size_t x : g.clusters[a].members) m = nan_min(m, distance(rows.row(x), *centres[b]));
        if (std::isfinite(m) && m > 0.0) return scatter[b] / m;
        return std::nullopt;
    };
    double total = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        throw_if_interrupted();
        double worst = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            if (j == i) continue;
            std::optional<double> ratio;
            if (centres[i] && centres[j]) {
                const double s = squared_distance<double>(*centres[i], *centres[j]);
                if (s > 0.0) ratio = (scatter[i] + scatter[j]) / std::sqrt(s);
            } else if (in.handling != NoiseHandling::Ignore && (centres[i] || centres[j])) {
                ratio = centres[i] ? mixed_ratio(j, i) : mixed_ratio(i, j);
            }
            if (ratio) worst = nan_max(worst, *ratio);
        }
        total += worst;
    }
    if (k == 1) return 2.0;
    return total / static_cast<double>(k);
}

}  // namespace vorq::evaluation
