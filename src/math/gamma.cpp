/*
 * Evaluates ln Gamma, builds the regularised lower incomplete Gamma function on it, and estimates
 * a Gamma distribution's parameters from data. Invalid parameters or data come back as an error
 * value in the variant, and fit hands its estimate to create, so both apply the same parameter
 * check.
 */
#include "math/gamma.hpp"

#include <algorithm>
#include <cmath>

namespace vorq {
namespace {

LibraryError invalid_input(const char* message) {
    return LibraryError{LibraryError::Kind::InvalidInput, message};
}

// Rounding can carry a result just past 1, such as 1.0000000000000002, which becomes 1.
double clamp_unit(double r) {
    // max then min, so that a NaN passes both unchanged.
    r = r < 0.0 ? 0.0 : r;
    return r > 1.0 ? 1.0 : r;
}

}  // namespace

// The reflection recurses once at most, since 1 - x is then at least 0.5.
double ln_gamma(double x) {
    if (x < 0.5) {
        // Reflection; the sine is not made absolute, so the result is NaN
        // where Gamma(x) is negative and +infinity at x = 0.
        return (1.1447298858494002 - std::log(std::sin(3.141592653589793 * x))) - ln_gamma(1.0 - x);
    }
    const double z = x - 1.0;
    double a = 0.9999999999998099;
    a = a + 676.5203681218851 / (z + 1.0);
    a = a - 1259.1392167224028 / (z + 2.0);
    a = a + 771.3234287776531 / (z + 3.0);
    a = a - 176.6150291621406 / (z + 4.0);
    a = a + 12.507343278686905 / (z + 5.0);
    a = a - 0.13857109526572012 / (z + 6.0);
    a = a + 9.984369578019572e-06 / (z + 7.0);
    a = a + 1.5056327351493116e-07 / (z + 8.0);
    const double t = (z + 7.0) + 0.5;
    // Summing logarithms keeps large arguments finite: Gamma(200) itself would overflow a double.
    return std::log(a) + ((std::log(t) * (z + 0.5) + 0.9189385332046728) - t);
}

double regularized_lower_gamma(double a, double x) {
    if (x <= 0.0) return 0.0;
    const double gln = ln_gamma(a);
    if (x < a + 1.0) {
        double del = 1.0 / a;
        // For a = 1, x = 1 the terms 1, 1/2, 1/6, ... add up to e - 1, and the factor exp(-1)
        // below gives 0.632.
        double sum = del;
        for (int n = 1; n < 300; ++n) {
            del = (x / (a + n)) * del;
            sum = sum + del;
            if (std::fabs(sum) * 1e-12 > std::fabs(del)) break;
        }
        return clamp_unit(sum * std::exp((std::log(x) * a - x) - gln));
    }
    constexpr double kFpMin = 1e-300;
    double b = (x + 1.0) - a;
    // A huge start makes an / c negligible in the first step. For a = 1, x = 2, h starts at 0.5
    // and del is 1 at once, so q = 2 exp(-2) * 0.5 = 0.135 and the result is 0.865.
    double c = 1.0 / kFpMin;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= 300; ++i) {
        const double an = (i - a) * (-i);
        b = b + 2.0;
        d = an * d + b;
        d = d > kFpMin ? d : kFpMin;  // the larger one; NaN gives the floor
        c = b + an / c;
        if (std::fabs(c) < kFpMin) c = kFpMin;
        d = 1.0 / d;
        const double del = d * c;
        h = h * del;
        if (std::fabs(del - 1.0) < 1e-12) break;
    }
    const double q = clamp_unit(std::exp((std::log(x) * a - x) - gln) * h);
    return 1.0 - q;
}

std::variant<Gamma, LibraryError> Gamma::create(double alpha, double beta) {
    if (alpha <= 0.0 || beta <= 0.0) return invalid_input("Gamma::new: alpha and beta must be positive");
    return Gamma{alpha, beta};
}

std::variant<Gamma, LibraryError> Gamma::fit(std::span<const double> data) {
    if (data.empty()) return invalid_input("Gamma::fit: data must not be empty");
    for (double x : data)
        if (x <= 0.0) return invalid_input("Gamma::fit: all data values must be positive");
    double count = 0.0, total = 0.0, sum_ln = 0.0;
    for (double x : data) {
        count = count + 1.0;
        total = total + x;
        sum_ln = sum_ln + std::log(x);
    }
    const double mean = total / count;
    // The log of the mean is at least the mean of the logs, so s is 0 for equal values, up to
    // rounding. The formula divides by s, hence the fallback: {2, 2} keeps alpha 1 and gets beta
    // 0.5.
    const double s = std::log(mean) - sum_ln / count;
    double alpha = 1.0;
    if (s > 0.0) alpha = (std::sqrt(24.0 * s + (s - 3.0) * (s - 3.0)) + (3.0 - s)) / (s * 12.0);
    // This rate makes the fitted mean, alpha / beta, equal the data's: {1, 3} gives about 3.63 and
    // 1.81, mean 2.
    return create(alpha, alpha / mean);
}

}  // namespace vorq
