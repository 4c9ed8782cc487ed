// The normalised one-dimensional density kernels of the kernel-density
// detectors (LDF, KDLOF, KDEOS).
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>

#include "math/scaling.hpp"
#include "outlier/options.hpp"

namespace vorq {

// The kernel at u, in double; 0 outside its support (inclusive for uniform
// and triangular, exclusive for the others; the gaussian has none). A NaN
// u gives 0, or NaN for the gaussian.
inline double density_kernel_value(DensityKernel kernel, double u) {
    const double a = std::abs(u);
    const double t = 1.0 - (u * u);
    switch (kernel) {
        case DensityKernel::uniform: return a <= 1.0 ? 0.5 : 0.0;
        case DensityKernel::triangular: return a <= 1.0 ? 1.0 - a : 0.0;
        case DensityKernel::epanechnikov: return a < 1.0 ? t * 0.75 : 0.0;
        case DensityKernel::biweight: return a < 1.0 ? (t * t) * 0.9375 : 0.0;
        case DensityKernel::triweight: return a < 1.0 ? ((t * t) * t) * 1.09375 : 0.0;
        case DensityKernel::cosine:
            return a < 1.0 ? std::cos((a * 3.141592653589793) * 0.5) * 0.7853981633974483 : 0.0;
        case DensityKernel::gaussian: return std::exp((a * -0.5) * a) * 0.3989422804014327;
    }
    return 0.0;
}

// The binades of a set of bandwidths (or inverse bandwidths) that are raised
// to the dimension. Scores that compare densities allow any common factor,
// so the powers are formed of the values relative to a power of two of the
// set's own; since that power follows the data's unit, the densities'
// digits do not depend on it.
struct PowerBinades {
    int lo = INT_MAX;
    int hi = INT_MIN;

    // x 2^exponent; zero, infinite and NaN values of x decide nothing.
    void add(double x, int exponent = 0) {
        if (!(x != 0.0 && std::isfinite(x))) return;
        const int e = unit_exponent(x) + exponent;
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }

    // The exponent e of the reference 2^e: the middle of the binades, moved
    // where the largest power (of the top binade's values when the power is
    // dim, of the bottom's when it is -dim) would otherwise exceed 2^960.
    // Then no power overflows, nor underflows unless the set spans most of
    // the double range at that dimension. 0 for an empty set.
    int reference(double dim, bool positive_power) const {
        if (lo > hi) return 0;
        const int headroom = dim >= 1.0 ? static_cast<int>(960.0 / dim) : 960;
        const int middle = (lo + hi) >> 1;  // the floor, also below 0
        return positive_power ? std::max(middle, hi + 1 - headroom) : std::min(middle, lo + headroom);
    }
};

}  // namespace vorq
