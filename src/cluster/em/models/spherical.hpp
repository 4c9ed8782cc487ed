// Spherical Gaussian components: a mean and one variance shared by all
// dimensions. The records differ as the diagonal ones do: running mean and
// scatter (standard), mean then scatter (two-pass), raw moments (textbook).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "cluster/em/models/common.hpp"
#include "cluster/em/models/lanes.hpp"

namespace vorq::em {

// Shared state and densities of the three spherical kinds. Each derived kind must end its M-step
// with store_variance and then refresh_log_normalizer, because the densities read the cached
// normaliser.
template <class T>
struct SphericalBase : GaussianCore<T> {
    // Doubles as an accumulator in SphericalModel and TwoPassSphericalModel: from reset_statistics
    // until finalize_component it holds the weighted scatter summed over all dimensions, so
    // densities mean nothing in between.
    T variance = T(0);
    // Stays at the starting variance; it is what the prior pulls each new estimate towards.
    T prior_variance = T(0);

    SphericalBase() = default;
    SphericalBase(std::vector<T> initial_mean, T initial_variance, T initial_weight)
        : GaussianCore<T>(std::move(initial_mean), initial_weight),
          variance(initial_variance),
          prior_variance(initial_variance) {
        // The size comes from the stored mean because initial_mean has already been moved from.
        const T half_d = static_cast<T>(this->mean.size()) * T(0.5);
        this->log_normalizer = std::log(this->weight) - half_d * (kLn2Pi<T> + std::log(variance));
    }

    void refresh_log_normalizer() {
        const T d = static_cast<T>(this->mean.size());
        this->log_normalizer = (d * kLn2Pi<T> + std::log(variance) * d) * T(-0.5) + std::log(this->weight);
    }

    T log_density(const T* x, T* /*scratch*/) const {
        const T v = at_least(variance, this->min_variance);
        T s = T(0);
        for (std::size_t i = 0; i < this->mean.size(); ++i) {
            const T diff = x[i] - this->mean[i];
            s += diff * diff / v;
        }
        return s * T(-0.5) + this->log_normalizer;
    }

    // Same density as log_density for kLanes points at once. scratch needs room for one value per
    // dimension, since the lane kernel takes a variance for each; out holds the scaled squares
    // before it holds the result.
    void log_density_lanes(const T* xt, T* out, T* scratch) const {
        std::fill(scratch, scratch + this->mean.size(), at_least(variance, this->min_variance));
        lanes_scaled_squares(xt, this->mean.size(), this->mean.data(), scratch, out);
        for (std::size_t q = 0; q < kLanes<T>; ++q) out[q] = out[q] * T(-0.5) + this->log_normalizer;
    }

protected:
    T dims() const { return static_cast<T>(this->mean.size()); }
    // For total 10, two dimensions and b 0.5 this gives 10 + 2 * 4 * 0.5 = 14.
    T prior_denominator(T b) const { return this->total + T(2) * (dims() + T(2)) * b; }
    void store_variance(T v) { variance = at_least(v, this->min_variance); }
};

template <class T>
struct SphericalModel : SphericalBase<T> {
    using SphericalBase<T>::SphericalBase;

    // The mean stays: the first point of the next M-step moves it by a step
    // of 1.
    void reset_statistics() {
        this->remember_mean();
        this->variance = T(0);
        this->total = T(0);
    }

    // Each coordinate reads only its own old mean: the new one replaces it
    // at once.
    void accumulate_weighted_point(const T* x, T w) {
        // A NaN weight passes this test, as every comparison with NaN is false.
        if (w <= T(0)) return;
        const T t = this->total + w;
        if (!usable_total(t)) return;
        const T f = w / t;
        for (std::size_t i = 0; i < this->mean.size(); ++i) {
            const T y = x[i], m = this->mean[i];
            const T next = (y - m) * f + m;
            // One factor uses the old mean and the other the new, which keeps the scatter exact
            // without a second pass. Unit-weight points 0 then 2 move the mean from 0 to 1 and add
            // 2 * 1 = 2, the scatter about 1.
            this->variance += ((y - m) * (y - next)) * w;
            this->mean[i] = next;
        }
        this->total = t;
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        this->finish_mean(this->total > T(0));
        const T d = this->dims();
        T v;
        if (b > T(0)) {
            v = (b * this->prior_variance + this->variance / d) / this->prior_denominator(b);
        } else if (this->total > T(0)) {
            v = this->variance / (this->total * d);
        } else {
            // No weight arrived, so this is the 0 left by the reset and store_variance lifts it to
            // the minimum.
            v = this->variance;
        }
        this->store_variance(v);
        this->refresh_log_normalizer();
    }
};

template <class T>
struct TwoPassSphericalModel : TwoPass<SphericalBase<T>> {
    using TwoPass<SphericalBase<T>>::TwoPass;

    void reset_statistics() {
        this->remember_mean();
        this->reset_moments();
        this->variance = T(0);
    }
    // Needs the finished mean and total of the first pass; only the scatter about that fixed mean
    // is added here.
    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        for (std::size_t i = 0; i < this->mean.size(); ++i) {
            const T diff = x[i] - this->mean[i];
            this->variance += diff * diff * w;
        }
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        const T d = this->dims();
        T v;
        // Tested before the prior, so a component without a usable total gets the minimum variance
        // even when b is positive.
        if (!usable_total(this->total)) {
            v = this->min_variance;
        } else if (b > T(0)) {
            v = (b * this->prior_variance + this->variance / d) / this->prior_denominator(b);
        } else {
            v = this->variance / (this->total * d);
        }
        this->store_variance(v);
        this->refresh_log_normalizer();
    }
};

template <class T>
struct TextbookSphericalModel : SphericalBase<T> {
    // Weighted squares summed over all dimensions. Meanwhile mean holds weighted sums, not a mean,
    // until finalize_component divides by the total.
    T sum_squares = T(0);
    using SphericalBase<T>::SphericalBase;

    void reset_statistics() {
        this->reset_moments();
        sum_squares = T(0);
    }

    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        for (std::size_t i = 0; i < this->mean.size(); ++i) {
            const T u = w * x[i];
            this->mean[i] += u;
            sum_squares += x[i] * u;
        }
        this->total += w;
    }

    void finalize_component(T weight, T b) {
        this->weight = floored_weight(weight);
        const T d = this->dims();
        const T W = this->total;
        T v;
        if (!usable_total(W)) {
            v = this->min_variance;
        } else {
            const T inv = T(1) / W;
            T norm2 = T(0);
            for (T& m : this->mean) {
                m *= inv;
                norm2 += m * m;
            }
            if (b > T(0)) {
                // Rounding can push this difference below zero when the points nearly coincide,
                // hence the clamp.
                const T scatter = at_least(sum_squares - norm2 * W, T(0));
                v = (b * this->prior_variance + scatter / d) / this->prior_denominator(b);
            } else {
                // Mean square less squared mean, per dimension: unit-weight points 1 and 3 give 10
                // / 2 - 4 = 1. A negative rounding result is caught by the floor in
                // store_variance.
                v = sum_squares / (W * d) - norm2 / d;
            }
        }
        this->store_variance(v);
        this->refresh_log_normalizer();
    }
};

}  // namespace vorq::em
