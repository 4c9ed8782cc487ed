// Gamma-function routines of the statistical detectors: ln Gamma, the
// regularised lower incomplete Gamma function and the fit of a Gamma
// distribution to positive data. All in 64-bit floats, pure, on any thread.
#pragma once

#include <span>
#include <variant>

#include "core/error.hpp"

namespace vorq {

// ln Gamma(x): Lanczos (g = 7, nine coefficients) for x >= 0.5, reflection
// below. NaN where Gamma(x) < 0, +infinity at 0.
double ln_gamma(double x);

// P(a, x) in [0, 1]: 0 for x <= 0, the series below a + 1, the continued
// fraction of Q(a, x) from a + 1 on; NaN for a NaN input.
double regularized_lower_gamma(double a, double x);

// A Gamma distribution with shape `alpha` and rate `beta`.
struct Gamma {
    double alpha;
    double beta;

    // Fails with InvalidInput "Gamma::new: alpha and beta must be positive"
    // when alpha <= 0 or beta <= 0 (a NaN passes).
    static std::variant<Gamma, LibraryError> create(double alpha, double beta);
    // The closed-form approximation of the maximum-likelihood fit.
    static std::variant<Gamma, LibraryError> fit(std::span<const double> data);
};

}  // namespace vorq
