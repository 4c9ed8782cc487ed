// Shared pieces of the EM component models: the floors and constants every
// kind uses, and the covariance routines of the full-covariance kinds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cluster/em/models/lanes.hpp"

namespace vorq::em {

// ln(2 pi), rounded to the element type.
template <class T>
inline constexpr T kLn2Pi = static_cast<T>(1.8378770664093453);

// Variance floor of every Gaussian component, and the weight below which a
// two-pass first pass (and the running multivariate mean) ignores a point.
template <class T>
inline constexpr T kMinVariance = static_cast<T>(1e-10);
template <class T>
inline constexpr T kSmallWeight = static_cast<T>(1e-10);

template <class T>
inline constexpr T kEpsilon = std::numeric_limits<T>::epsilon();

// v when v > floor, else floor: a NaN becomes the floor.
template <class T>
inline T at_least(T v, T floor) {
    return v > floor ? v : floor;
}

// The floor of a mixing weight.
template <class T>
inline T floored_weight(T w) {
    return at_least(w, kEpsilon<T>);
}

// A total that the finalisation may divide by: 0 < W < +inf.
template <class T>
inline bool usable_total(T w) {
    return w > T(0) && w < std::numeric_limits<T>::infinity();
}

// What every Gaussian record holds besides its spread: the mean, the weight
// an M-step gathers, the mixing weight, the log-normaliser and the variance
// floor. A record is one-pass unless TwoPass wraps it; the optimiser calls
// the first pass only then.
template <class T>
struct GaussianCore {
    using value_type = T;
    static constexpr bool kTwoPass = false;
    std::vector<T> mean;
    T total = T(0);
    T weight = T(0);
    T log_normalizer = T(0);
    T min_variance = kMinVariance<T>;

    GaussianCore() = default;
    GaussianCore(std::vector<T> initial_mean, T initial_weight)
        : mean(std::move(initial_mean)), weight(initial_weight) {}

    std::size_t dim() const { return mean.size(); }

protected:
    std::vector<T> previous_mean;  // the mean before the M-step

    void reset_moments() {
        total = T(0);
        std::fill(mean.begin(), mean.end(), T(0));
    }
    void remember_mean() { previous_mean = mean; }
    // A component that took no row keeps the mean it had (at the origin, a
    // component would sit where data away from 0 never takes it back).
    void finish_mean(bool took_rows) {
        if (!took_rows) mean = previous_mean;
    }
};

// The two-pass form of a record: a first pass sums the weighted rows into
// the mean and divides by their weight; the second (the record's own
// accumulate_weighted_point) gathers the scatter about that mean. The
// record's reset keeps the mean it had; a weight at or below kSmallWeight
// stays out of the first pass.
template <class Base>
struct TwoPass : Base {
    using T = typename Base::value_type;
    static constexpr bool kTwoPass = true;
    using Base::Base;

    void accumulate_first_pass(const T* x, T w) {
        add_weighted_row(this->mean.data(), x, w, this->mean.size());
        this->total += w;
    }
    void finish_first_pass() {
        const bool took_rows = this->total > T(0);
        if (took_rows && !this->mean.empty()) {
            const T r = T(1) / this->total;
            for (T& m : this->mean) m *= r;
        }
        this->finish_mean(took_rows);
    }
};

// Copies entry (i, j) to (j, i) for every j < i of a row-major d x d matrix.
template <class T>
void mirror_lower_triangle(std::span<T> matrix, std::size_t d);

// The row-major lower Cholesky factor of a symmetric matrix (read from its
// lower triangle) through LAPACK, zeros above the diagonal; nothing when the
// matrix does not hold d * d values or is not positive definite.
template <class T>
std::optional<std::vector<T>> cholesky_lower(std::span<const T> matrix, std::size_t d);

// Mirrors and floors `covariance` in place, factors it into
// `cholesky_factor` (one retry with a ridge; the previous factor stays when
// both fail, the square roots of the diagonal replace one that is still all
// zero) and returns
// ln(weight) - d_log_2pi / 2 - sum ln L(i, i).
template <class T>
T factor_covariance(std::span<T> covariance, std::size_t d, std::vector<T>& cholesky_factor,
                    T min_variance, T weight, T d_log_2pi);

// |L^-1 (x - mean)|^2 by forward substitution; d = mean.size(). `scratch`
// holds at least d values.
template <class T>
T mahalanobis_squared(std::span<const T> cholesky_factor, std::span<const T> mean, const T* x,
                      T* scratch);

// The lower triangle of a d x d row-major matrix gains e v^T: row j adds
// e[j] * v[l] for l <= j, rows of up to three entries separately rounded,
// longer rows fused (256-bit lanes where the processor has them, std::fma
// elsewhere: the same bits).
template <class T>
void scatter_lower(T* matrix, std::size_t d, const T* e, const T* v);

}  // namespace vorq::em
