// Full-covariance Gaussian components. Each keeps its covariance (only the
// lower triangle is accumulated), the covariance's lower Cholesky factor and
// a log-normaliser, so a log density costs one forward substitution. The
// three records differ in how an M-step gathers the statistics: running
// mean and centred scatter (standard), mean first and the scatter about it
// in a second pass (two-pass), raw moments (textbook).
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "cluster/em/models/common.hpp"
#include "cluster/em/models/lanes.hpp"
#include "core/error.hpp"

namespace vorq::em {

template <class T>
struct MultivariateBase : GaussianCore<T> {
    std::vector<T> covariance;  // d x d, row-major
    std::vector<T> cholesky_factor;
    std::optional<std::vector<T>> prior_covariance;
    T d_log_2pi = T(0);
    std::vector<T> scratch;  // two rows of the accumulation

    MultivariateBase() = default;
    MultivariateBase(std::vector<T> initial_mean, std::vector<T> initial_covariance, T initial_weight)
        : GaussianCore<T>(std::move(initial_mean), initial_weight),
          covariance(std::move(initial_covariance)),
          d_log_2pi(static_cast<T>(this->mean.size()) * kLn2Pi<T>),
          scratch(2 * this->mean.size(), T(0)) {
        const std::size_t d = this->mean.size();
        if (covariance.size() != checked_mul(d, d)) panic("covariance size mismatch");
        cholesky_factor.assign(d * d, T(0));
        this->log_normalizer = factor_covariance<T>(covariance, d, cholesky_factor, this->min_variance,
                                                    this->weight, d_log_2pi);
    }

    // Two-pass and textbook: the moments and the scatter start at zero.
    void reset_statistics() {
        this->remember_mean();
        this->reset_moments();
        std::fill(covariance.begin(), covariance.end(), T(0));
    }

    // `scratch` holds d values for the forward substitution.
    T log_density(const T* x, T* scratch_row) const {
        return mahalanobis_squared<T>(cholesky_factor, this->mean, x, scratch_row) * T(-0.5) +
               this->log_normalizer;
    }

    void log_density_lanes(const T* xt, T* out, T* scratch) const {
        lanes_mahalanobis(xt, this->mean.size(), this->mean.data(), cholesky_factor.data(), scratch, out);
        for (std::size_t q = 0; q < kLanes<T>; ++q) out[q] = out[q] * T(-0.5) + this->log_normalizer;
    }

protected:
    // The prior blend's denominator W + (2d + 4) b, with d and d + 2 formed
    // separately.
    T prior_denominator(T b) const {
        const std::size_t d = this->mean.size();
        return this->total + ((static_cast<T>(d) + static_cast<T>(d + 2)) + T(2)) * b;
    }

    // Scales (no prior) or blends the lower triangle of a centred scatter.
    // The first finalisation of a run with a prior divides by W as the
    // no-prior path does, so the covariance it keeps as the prior is a
    // covariance and not W times one.
    void normalise_scatter(T b) {
        const std::size_t d = this->mean.size();
        if (b > T(0) && prior_covariance) {
            const T denominator = prior_denominator(b);
            const std::vector<T>& P = *prior_covariance;
            for (std::size_t i = 0; i < d; ++i)
                for (std::size_t j = 0; j <= i; ++j)
                    covariance[i * d + j] = (P[i * d + j] * b + covariance[i * d + j]) / denominator;
            return;
        }
        const T inv = T(1) / this->total;
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j <= i; ++j) covariance[i * d + j] = covariance[i * d + j] * inv;
    }

    // Symmetrises, factors and keeps the first covariance of a run with a prior.
    void factor_and_keep_prior(T b) {
        const std::size_t d = this->mean.size();
        mirror_lower_triangle<T>(covariance, d);
        this->log_normalizer = factor_covariance<T>(covariance, d, cholesky_factor, this->min_variance,
                                                    this->weight, d_log_2pi);
        if (b > T(0) && !prior_covariance) prior_covariance = covariance;
    }
};

// The running mean and centred scatter. A weight at or below kSmallWeight
// counts in the total as a point at the running mean; the mean starts at
// the first row of a larger weight (rows of small weight before it sit
// there too), so no weight is put at the origin: started at 0, a component
// whose first rows carry small weights would have its mean pulled towards 0
// by their share, by far more than its spread on data away from the origin.
// A component that takes no such row keeps the mean it had.
template <class T>
struct MultivariateModel : MultivariateBase<T> {
    bool started = false;  // whether the M-step has taken a row into the mean

    using MultivariateBase<T>::MultivariateBase;

    void reset_statistics() {
        this->remember_mean();
        this->total = T(0);
        std::fill(this->covariance.begin(), this->covariance.end(), T(0));
        started = false;
    }

    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        const T t = this->total + w;
        if (!usable_total(t)) return;
        this->total = t;
        if (w <= kSmallWeight<T>) return;
        const std::size_t d = this->mean.size();
        if (!started) {
            for (std::size_t i = 0; i < d; ++i) this->mean[i] = x[i];
            started = true;
        }
        const T f = w / t;
        // Each coordinate reads only its own old mean: the new one replaces
        // it at once.
        T* delta = this->scratch.data();
        T* e = this->scratch.data() + d;
        for (std::size_t i = 0; i < d; ++i) {
            const T y = x[i], m = this->mean[i];
            const T next = (y - m) * f + m;
            delta[i] = y - m;
            e[i] = (y - next) * w;
            this->mean[i] = next;
        }
        scatter_lower(this->covariance.data(), d, e, delta);
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        this->finish_mean(started);
        if (usable_total(this->total)) this->normalise_scatter(b);
        this->factor_and_keep_prior(b);
    }
};

template <class T>
struct TwoPassMultivariateModel : TwoPass<MultivariateBase<T>> {
    using TwoPass<MultivariateBase<T>>::TwoPass;

    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        const std::size_t d = this->mean.size();
        if (d == 0) return;
        T* delta = this->scratch.data();
        for (std::size_t i = 0; i < d; ++i) delta[i] = x[i] - this->mean[i];
        T* e = this->scratch.data() + d;
        for (std::size_t j = 0; j < d; ++j) e[j] = delta[j] * w;
        scatter_lower(this->covariance.data(), d, e, delta);
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        if (usable_total(this->total)) this->normalise_scatter(b);
        this->factor_and_keep_prior(b);
    }
};

template <class T>
struct TextbookMultivariateModel : MultivariateBase<T> {
    using MultivariateBase<T>::MultivariateBase;

    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        const std::size_t d = this->mean.size();
        if (d == 0) {
            this->total = this->total + w;
            return;
        }
        T* a = this->scratch.data();
        for (std::size_t i = 0; i < d; ++i) {
            a[i] = x[i] * w;
            this->mean[i] = this->mean[i] + a[i];
        }
        scatter_lower(this->covariance.data(), d, a, x);
        this->total = this->total + w;
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        const T W = this->total;
        if (usable_total(W)) {
            const std::size_t d = this->mean.size();
            const T inv = T(1) / W;
            for (T& m : this->mean) m = m * inv;
            const T* mu = this->mean.data();
            T* cov = this->covariance.data();
            if (!(b > T(0))) {
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = 0; j <= i; ++j) cov[i * d + j] = cov[i * d + j] * inv - mu[i] * mu[j];
            } else {
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = 0; j <= i; ++j)
                        cov[i * d + j] = cov[i * d + j] - (mu[i] * mu[j]) * W;
                this->normalise_scatter(b);
            }
        }
        this->factor_and_keep_prior(b);
    }
};

}  // namespace vorq::em
