#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "core/interrupt.hpp"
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

// The power mean of order p (finite, not 0 or 1) of the distances t, formed
// relative to the reference r, the largest distance for p > 0 and the
// smallest for p < 0: M = mean of (t / r)^p lies in [1/n, 1], as the term of
// the reference itself is exactly 1 and no term exceeds it, so no term that
// matters leaves the range at any p, and the scatter is r M^(1/p).
//
// M^(1/p) magnifies the error of M by 1/|p|. From |p| = 1 up, terms in
// double do: a term errs by about |p| units (the ratio's rounding raised to
// p) and one (the power's), which the root brings back to a unit or two of
// the scatter. Below, M is formed in long double (whose range, in the x87
// and wider formats, also holds every ratio of two doubles and every
// p log(t / r)). Where M is at most 1/2 the terms are summed as powers,
// whose rounding stays a few units of M; above it as M - 1 = mean of
// expm1(p log(t / r)), whose rounding is a few units of M - 1 and so at
// most of M: this keeps the digits that a mean of terms near 1 rounds away
// at a tiny p (a term is 1 + p log(t / r) + ...), down to the smallest p,
// where the mean is the geometric one.
double relative_power_mean(std::span<const double> t, double p) {
    double reference = p > 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    bool nan = false;
    for (const double d : t) {
        nan = nan || std::isnan(d);
        reference = p > 0.0 ? std::max(reference, d) : std::min(reference, d);
    }
    // All distances 0 (or a 0 for p < 0), an infinite one for p > 0 (or all
    // infinite), or a NaN: the IEEE limits 0, 0, +inf and NaN.
    if (nan || !(reference > 0.0) || std::isinf(reference)) return plain_power_mean(t, p);
    using Wide = long double;
    const Wide r = reference, wp = p, n = static_cast<Wide>(t.size());
    Wide sum = 0.0L;
    if (std::fabs(p) >= 1.0) {
        // A ratio that leaves the normal numbers has a term below the least
        // of them: nothing beside the reference's 1.
        polled_for_each(t, [&](double d) { sum += std::pow(d / reference, p); }, kStepsPerPower);
        return static_cast<double>(r * std::pow(sum / n, 1.0L / wp));
    }
    polled_for_each(t, [&](double d) { sum += std::pow(static_cast<Wide>(d) / r, wp); }, kStepsPerPower);
    const Wide mean = sum / n;
    Wide root;
    if (mean <= 0.5L) {
        root = std::pow(mean, 1.0L / wp);
    } else {
        Wide below = 0.0L;
        polled_for_each(
            t, [&](double d) { below += std::expm1(wp * std::log(static_cast<Wide>(d) / r)); }, kStepsPerPower);
        root = std::exp(std::log1p(below / n) / wp);
    }
    return static_cast<double>(r * root);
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
