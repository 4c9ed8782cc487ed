// Diagonal Gaussian components: one mean and one variance per dimension.
// The three records differ only in how an M-step gathers its statistics:
// a weighted running mean and scatter (standard), the mean first and the
// scatter about it in a second pass (two-pass), or raw first and second
// moments (textbook).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "cluster/em/models/common.hpp"
#include "cluster/em/models/lanes.hpp"

namespace vorq::em {

// The parts every diagonal record shares: the variances and what the
// expectation step reads.
template <class T>
struct DiagonalBase : GaussianCore<T> {
    std::vector<T> variances;
    std::vector<T> prior_variances;

    DiagonalBase() = default;
    DiagonalBase(std::vector<T> initial_mean, std::vector<T> initial_variances, T initial_weight)
        : GaussianCore<T>(std::move(initial_mean), initial_weight),
          variances(std::move(initial_variances)),
          prior_variances(variances) {
        refresh_log_normalizer();
    }

    // Standard and two-pass: the moments and the scatter start at zero.
    void reset_statistics() {
        this->remember_mean();
        this->reset_moments();
        std::fill(variances.begin(), variances.end(), T(0));
    }

    void refresh_log_normalizer() {
        const std::size_t d = this->mean.size();
        T s = T(0);
        for (std::size_t j = 0; j < d; ++j) s += std::log(at_least(variances[j], this->min_variance));
        this->log_normalizer = std::log(this->weight) - T(0.5) * (static_cast<T>(d) * kLn2Pi<T> + s);
    }

    T log_density(const T* x, T* /*scratch*/) const {
        const std::size_t d = this->mean.size();
        T s = T(0);
        for (std::size_t j = 0; j < d; ++j) {
            const T diff = x[j] - this->mean[j];
            s += diff * diff / at_least(variances[j], this->min_variance);
        }
        return T(-0.5) * s + this->log_normalizer;
    }

    // log_density of kLanes points (xt: d x kLanes); `scratch` holds d * kLanes.
    void log_density_lanes(const T* xt, T* out, T* scratch) const {
        const std::size_t d = this->mean.size();
        for (std::size_t j = 0; j < d; ++j) scratch[j] = at_least(variances[j], this->min_variance);
        lanes_scaled_squares(xt, d, this->mean.data(), scratch, out);
        for (std::size_t q = 0; q < kLanes<T>; ++q) out[q] = T(-0.5) * out[q] + this->log_normalizer;
    }

protected:
    void floor_all_variances() { std::fill(variances.begin(), variances.end(), this->min_variance); }
    // The denominator of the two-pass and textbook prior blends.
    T prior_denominator(T b) const {
        return this->total + T(2) * (static_cast<T>(this->mean.size()) + T(2)) * b;
    }
};

// Weighted running mean and sum of squared deviations, one pass.
template <class T>
struct DiagonalModel : DiagonalBase<T> {
    using DiagonalBase<T>::DiagonalBase;

    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        const T t = this->total + w;
        if (!usable_total(t)) return;
        // Coordinate by coordinate the new mean replaces the old one at once;
        // each coordinate reads only its own old value.
        running_mean_update(this->mean.data(), this->variances.data(), x, w / t, w, this->mean.size());
        this->total = t;
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        this->finish_mean(this->total > T(0));
        const T W = this->total;
        if (!usable_total(W)) {
            this->floor_all_variances();
        } else if (b > T(0)) {
            // A NaN estimate stays NaN here; the log density reads it as the floor.
            for (std::size_t j = 0; j < this->variances.size(); ++j) {
                T v = (this->prior_variances[j] * b + this->variances[j]) / (W + b);
                if (v < this->min_variance) v = this->min_variance;
                this->variances[j] = v;
            }
        } else {
            const T inv = T(1) / W;
            for (T& v : this->variances) {
                T e = v * inv;
                if (e < this->min_variance) e = this->min_variance;
                v = e;
            }
        }
        this->refresh_log_normalizer();
    }
};

// Mean in a first pass, squared deviations from it in a second.
template <class T>
struct TwoPassDiagonalModel : TwoPass<DiagonalBase<T>> {
    using TwoPass<DiagonalBase<T>>::TwoPass;
    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        add_square_deviations(this->variances.data(), this->mean.data(), x, w, this->mean.size());
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        const T W = this->total;
        if (!usable_total(W)) {
            this->floor_all_variances();
        } else if (b > T(0)) {
            const T denominator = this->prior_denominator(b);
            for (std::size_t j = 0; j < this->variances.size(); ++j) {
                T v = (this->prior_variances[j] * b + this->variances[j]) / denominator;
                if (v < this->min_variance) v = this->min_variance;
                this->variances[j] = v;
            }
        } else {
            const T inv = T(1) / W;
            for (T& v : this->variances) v = at_least(v * inv, this->min_variance);
        }
        this->refresh_log_normalizer();
    }
};

// Raw moments: variance = E[x^2] - mean^2.
template <class T>
struct TextbookDiagonalModel : DiagonalBase<T> {
    std::vector<T> sum_squares;

    TextbookDiagonalModel() = default;
    TextbookDiagonalModel(std::vector<T> initial_mean, std::vector<T> initial_variances,
                          T initial_weight)
        : DiagonalBase<T>(std::move(initial_mean), std::move(initial_variances), initial_weight),
          sum_squares(this->mean.size(), T(0)) {}

    void reset_statistics() {
        this->reset_moments();
        std::fill(sum_squares.begin(), sum_squares.end(), T(0));
    }

    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        add_raw_moments(this->mean.data(), sum_squares.data(), x, w, this->mean.size());
        this->total += w;
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        const T W = this->total;
        if (!usable_total(W)) {
            this->floor_all_variances();
        } else {
            const T inv = T(1) / W;
            for (T& m : this->mean) m *= inv;
            if (b > T(0)) {
                const T denominator = this->prior_denominator(b);
                for (std::size_t j = 0; j < this->variances.size(); ++j) {
                    const T mj = this->mean[j];
                    const T scatter = at_least(sum_squares[j] - mj * mj * W, T(0));
                    this->variances[j] = at_least(
                        (this->prior_variances[j] * b + scatter) / denominator, this->min_variance);
                }
            } else {
                for (std::size_t j = 0; j < this->variances.size(); ++j) {
                    const T mj = this->mean[j];
                    this->variances[j] = at_least(sum_squares[j] * inv - mj * mj, this->min_variance);
                }
            }
        }
        this->refresh_log_normalizer();
    }
};

}  // namespace vorq::em
