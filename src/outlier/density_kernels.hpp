// The normalised one-dimensional density kernels of the kernel-density
// detectors (LDF, KDLOF, KDEOS).
#pragma once

#include <cmath>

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

}  // namespace vorq
