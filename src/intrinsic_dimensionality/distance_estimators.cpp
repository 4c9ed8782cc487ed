// The estimators that read only the sorted neighbour distances of a point.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "intrinsic_dimensionality/estimators.hpp"
#include "statistics/probability_weighted_moments.hpp"

namespace vorq {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline bool usable(double x) { return x > 0.0 && x < kInf; }

// Position of the first usable distance (d.size() when none).
template <class T>
std::size_t first_usable(std::span<const T> d) {
    std::size_t i = 0;
    while (i < d.size() && !usable(static_cast<double>(d[i]))) ++i;
    return i;
}

// A neighbourhood's distances are taken in the unit 2^e of the largest
// finite one (largest_unit_exponent): exact, so every ratio, square root and
// logarithm of a ratio keeps the bits the unscaled ones give, while their
// squares, fourth powers and sums stay in range at every magnitude of the
// data.

// The distances widened and times 2^-e: the estimates below that use sums,
// products and quotients of distances keep their bits, while their sums
// over k distances and squares stay in range.
template <class T>
std::vector<double> unit_distances(std::span<const T> d) {
    const PowerOfTwo<double> to_unit(-largest_unit_exponent(d));
    std::vector<double> u(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) u[i] = to_unit(static_cast<double>(d[i]));
    return u;
}

// ln(r 2^-e) for a usable r, e from largest_unit_exponent: the estimates that
// combine logarithms of distances (differences of them, sums against ranks)
// take them of the distances in the neighbourhood's own unit, so that a
// power of two on the data changes no bit. Only a distance below 2^-1022 of
// the largest, whose scaled value would lose bits or vanish, takes the
// difference of the two logarithms instead.
inline double unit_log(double r, int e) {
    const double u = times_power_of_two(r, -std::int64_t{e});
    if (u >= std::numeric_limits<double>::min()) return std::log(u);
    return std::log(r) - static_cast<double>(e) * std::numbers::ln2;
}

// ln(r / w), or ln1p((r - w) / w) when r is at least half of w: accurate
// where r is close to w.
inline double log_ratio(double r, double w) {
    return 0.5 * w > r ? std::log(r / w) : std::log1p((r - w) / w);
}

// The probability-weighted sum of the usable distances from `first` up to
// the last one (excluded): sum of weight(r, j), j counting them from 1.
struct WeightedSum {
    double j;  // how many
    double s;
};
template <class T, class Weight>
WeightedSum weighted_sum(std::span<const T> d, std::size_t first, Weight&& weight) {
    double j = 0.0;
    double s = 0.0;
    for (std::size_t i = first; i + 1 < d.size(); ++i) {
        const double r = d[i];
        if (!usable(r)) continue;
        j += 1.0;
        s += weight(r, j);
    }
    return {j, s};
}

}  // namespace

template <class T>
double hill_of(std::span<const T> d) {
    const std::size_t len = d.size();
    const std::size_t first = first_usable(d);
    if (len - first < 2) return kNaN;
    const double w = d[len - 1];
    if (!usable(w)) return kNaN;
    double sum = 0.0;
    double count = 0.0;
    for (std::size_t i = first; i + 1 < len; ++i) {
        const double r = d[i];
        if (!usable(r)) continue;
        sum += log_ratio(r, w);
        count += 1.0;
    }
    if (sum == 0.0) return kNaN;
    return -count / sum;
}

template <class T>
double agg_hill_of(std::span<const T> d) {
    const std::size_t len = d.size();
    const std::size_t first = first_usable(d);
    if (len - first < 2) return kNaN;
    const int e = largest_unit_exponent(d);
    double s = unit_log(static_cast<double>(d[first]), e);
    double count = 1.0;
    double acc = 0.0;
    for (std::size_t i = first + 1; i < len; ++i) {
        const double r = d[i];
        if (!usable(r)) continue;
        const double t = unit_log(r, e);
        acc += s / count - t;
        s += t;
        count += 1.0;
    }
    if (count < 2.0 || acc == 0.0) return kNaN;
    return -count / acc;
}

template <class T>
double mom_of(std::span<const T> distances) {
    const std::vector<double> u = unit_distances(distances);
    const std::span<const double> d(u);
    const std::size_t len = d.size();
    if (len < 2) return kNaN;
    const double w = d[len - 1];
    if (!usable(w)) return kNaN;
    double sum = 0.0;
    double count = 0.0;
    for (std::size_t i = 0; i + 1 < len; ++i) {
        const double r = d[i];
        if (!usable(r)) continue;
        sum += r;
        count += 1.0;
    }
    if (count < 2.0) return kNaN;
    const double q = sum / (w * count);
    if (q >= 1.0) return kInf;
    return q / (1.0 - q);
}

template <class T>
double pwm_of(std::span<const T> d) {
    const std::size_t len = d.size();
    const std::size_t first = first_usable(d);
    const std::size_t m = len - first;
    if (m < 2) return kNaN;
    if (m == 2) {
        // The quotient in the element type, the rest in double.
        const double q = static_cast<double>(static_cast<T>(d[first] / d[first + 1]));
        return q / (1.0 - q);
    }
    const std::vector<double> u = unit_distances(d);
    const auto [j, s] = weighted_sum(std::span<const double>(u), first, [](double r, double j) { return r * j; });
    const double w = u[len - 1];
    if (!usable(w)) return kNaN;
    const double q = s / (((j + 1.0) * w) * j);
    return q / (1.0 - (q + q));
}

template <class T>
double pwm2_of(std::span<const T> d) {
    const std::size_t len = d.size();
    const std::size_t first = first_usable(d);
    const std::size_t m = len - first;
    if (m < 2) return kNaN;
    if (m == 2) {
        const double a = d[first], b = d[first + 1];
        if (!usable(a) || !usable(b)) return kNaN;
        const double q = a / b;
        return q / (1.0 - q);
    }
    if (m == 3) {
        const double a = d[first + 1], b = d[first + 2];
        if (!usable(a) || !usable(b)) return kNaN;
        const double q = (a * 0.5) / b;
        return q / (1.0 - (q + q));
    }
    const std::vector<double> u = unit_distances(d);
    const auto [j, s] =
        weighted_sum(std::span<const double>(u), first, [](double r, double j) { return ((j + 1.0) * r) * j; });
    const double w = u[len - 1];
    if (!usable(w)) return kNaN;
    const double q = s / (((j + 1.0) * ((2.0 + j) * w)) * j);
    return q / ((-3.0 * q) + 1.0);
}

template <class T>
double lmoments_of(std::span<const T> d) {
    const std::size_t len = d.size();
    const std::size_t first = first_usable(d);
    const std::size_t count = len - first;
    if (count < 3) return kNaN;
    const std::vector<double> u = unit_distances(d);
    const double w = u[len - 1];
    if (!usable(w)) return kNaN;
    std::vector<double> x(u.begin() + static_cast<std::ptrdiff_t>(first), u.end());
    const LMoments lm = sample_lmoments(x);
    const double n = static_cast<double>(count);
    if (lm.l2 == 0.0) return ((0.5 + n) * (((lm.l1 + lm.l1) * -0.5) / w)) * n;
    return (((lm.l1 * lm.l1) / lm.l2 - lm.l1) * -0.5) / w;
}

template <class T>
double zipf_of(std::span<const T> d) {
    const std::size_t len = d.size();
    const std::size_t first = first_usable(d);
    const std::size_t m = len - first;
    if (m < 2) return kNaN;
    const double mf = static_cast<double>(m);
    const double a = 0.6 + mf;
    const int e = largest_unit_exponent(d);
    double sxy = 0.0, sy = 0.0, sxx = 0.0, sx = 0.0;
    std::size_t used = 0;
    bool all_equal = true;
    for (std::size_t i = 0; i < m; ++i) {
        const double r = d[first + i];
        if (!usable(r)) continue;
        if (r != static_cast<double>(d[first])) all_equal = false;
        ++used;
        const double y = unit_log(r, e);
        const double x = std::log(a / (static_cast<double>(i) + 0.6));
        sxy += x * y;
        sy += y;
        sxx += x * x;
        sx += x;
    }
    if (used >= 2 && all_equal) return kNaN;
    const double den = (mf * sxx) - (sx * sx);
    if (den == 0.0) return kNaN;
    const double slope = ((mf * sxy) - (sy * sx)) / den;
    return -1.0 / slope;
}

template <class T>
double rv_of(std::span<const T> distances) {
    const std::vector<double> u = unit_distances(distances);
    const std::span<const double> d(u);
    const std::size_t len = d.size();
    const std::size_t first = first_usable(d);
    const std::size_t m = len - first;
    if (m < 2) return kNaN;
    const std::size_t h = std::max<std::size_t>(m / 2, 1);
    const std::size_t q = std::max<std::size_t>(3 * m / 4, 1);
    const double ra = d[first + h - 1];
    const double rb = d[first + q - 1];
    const double rn = d[len - 1];
    if (!usable(ra) || !usable(rb) || !usable(rn)) return kNaN;
    const double den = (ra - (rb + rb)) + rn;
    if (den == 0.0) return kNaN;
    const double v = (rn - rb) / den;
    if (v == 0.0 || !std::isfinite(v)) return kNaN;
    const double c = (1.0 - v) / v;
    const double l1 = std::log(rn / rb);
    const double l2 = std::log(ra / rb);
    const double dd = (l2 * c) + l1;
    if (dd == 0.0 || !std::isfinite(dd)) return kNaN;
    const double hf = static_cast<double>(h), qf = static_cast<double>(q);
    return ((std::log(hf / qf) * c) + std::log(static_cast<double>(m) / qf)) / dd;
}

double median_of(std::vector<double>& v) {
    const std::size_t len = v.size();
    if (len == 0) return kNaN;
    const std::size_t h = len / 2;
    if (len <= 16) {
        // A NaN neither moves nor lets a value move past it.
        for (std::size_t i = 1; i < len; ++i) {
            const double x = v[i];
            std::size_t j = i;
            while (j > 0 && v[j - 1] > x) {
                v[j] = v[j - 1];
                --j;
            }
            v[j] = x;
        }
    } else {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end(),
                         [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    }
    if (len % 2 == 1) return v[h];
    double m = kNaN;
    for (std::size_t i = 0; i < h; ++i)
        if (!std::isnan(v[i]) && (std::isnan(m) || v[i] > m)) m = v[i];
    return (v[h] + m) * 0.5;
}

template <class T>
double ged_of(std::span<const T> d) {
    const std::size_t first = first_usable(d);
    const std::span<const T> r = d.subspan(first);
    const std::size_t m = r.size();
    if (m < 2) return kNaN;
    const int e = largest_unit_exponent(r);
    std::vector<double> logs(m);
    for (std::size_t j = 0; j < m; ++j) logs[j] = usable(r[j]) ? unit_log(static_cast<double>(r[j]), e) : kNaN;
    std::vector<double> ranks;
    ranks.reserve(m - 1);
    std::vector<double> pairs;
    for (std::size_t i = 0; i + 1 < m; ++i) {
        if (!usable(r[i])) continue;
        const double l = logs[i];
        const double a = std::log1p(static_cast<double>(i));
        pairs.clear();
        for (std::size_t j = i + 1; j < m; ++j) {
            if (!usable(r[j])) continue;
            const double dl = l - logs[j];
            if (std::abs(dl) <= 0x1p-52) continue;
            pairs.push_back((a - std::log1p(static_cast<double>(j))) / dl);
        }
        ranks.push_back(pairs.empty() ? kNaN : median_of(pairs));
    }
    return median_of(ranks);
}

#define VORQ_INSTANTIATE(T)                                  \
    template double hill_of<T>(std::span<const T>);          \
    template double agg_hill_of<T>(std::span<const T>);      \
    template double mom_of<T>(std::span<const T>);           \
    template double pwm_of<T>(std::span<const T>);           \
    template double pwm2_of<T>(std::span<const T>);          \
    template double lmoments_of<T>(std::span<const T>);      \
    template double zipf_of<T>(std::span<const T>);          \
    template double rv_of<T>(std::span<const T>);            \
    template double ged_of<T>(std::span<const T>);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
