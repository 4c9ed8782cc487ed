// von Mises-Fisher components for directional (CSR) data: a mean direction,
// a concentration kappa estimated in closed form from the mean resultant
// length, and the large-kappa form of the normalising constant (no Bessel
// function anywhere).
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "cluster/em/models/common.hpp"
#include "cluster/em/models/lanes.hpp"
#include "core/chunks.hpp"
#include "math/scaled_add.hpp"

namespace vorq::em {

// ln of the normalising constant: -(d/2) ln 2pi for kappa <= 0, else the
// large-kappa form ((d - 1)/2)(ln kappa - ln 2pi) - kappa.
template <class T>
T vmf_log_normalizer(T kappa, T d) {
    if (!(kappa > T(0))) return (d * T(-0.5)) * kLn2Pi<T>;
    const T a = d * T(0.5) - T(0.5);
    return a * (-kLn2Pi<T>) + (a * std::log(kappa) - kappa);
}

template <class T>
struct VonMisesFisherModel {
    using value_type = T;
    static constexpr bool kTwoPass = false;
    // Float rows of nearly one direction add up along it, where a float sum
    // rounds in units of the sum's magnitude at every addition; a float row
    // times a float weight is exact in double, so the double sums round once
    // per addition in double and the mean direction once, to T.
    using Sum = row_sum_t<T>;
    std::vector<T> mean;
    std::vector<Sum> sums;
    T kappa = T(0);
    T total = T(0);
    T weight = T(0);
    T log_normalizer = T(0);

    VonMisesFisherModel() = default;
    // `centre` is scaled to unit length (a zero centre stays zero); a
    // negative or NaN kappa starts at 0.
    VonMisesFisherModel(std::vector<T> centre, T initial_kappa, T initial_weight)
        : mean(std::move(centre)),
          sums(mean.size(), Sum(0)),
          kappa(initial_kappa > T(0) ? initial_kappa : T(0)),
          weight(initial_weight) {
        T q = T(0);
        for (T v : mean) q += v * v;
        if (q > T(0)) {
            const T len = std::sqrt(q);
            for (T& v : mean) v /= len;
        }
        log_normalizer = std::log(weight) + vmf_log_normalizer(kappa, static_cast<T>(mean.size()));
    }

    std::size_t dim() const { return mean.size(); }

    void reset_statistics() {
        total = T(0);
        std::fill(sums.begin(), sums.end(), Sum(0));
    }

    void accumulate_weighted_point(const T* x, T w) {
        if (w <= T(0)) return;
        total += w;
        if constexpr (std::is_same_v<T, float>) {
            scaled_add(sums.data(), w, x, sums.size());
        } else {
            for (std::size_t j = 0; j < sums.size(); ++j) sums[j] += x[j] * w;
        }
    }

    // The prior reaches this kind only through the optimiser's weight.
    void finalize_component(T w_new, T /*prior*/) {
        const T eps = kEpsilon<T>;
        weight = w_new > eps ? w_new : eps;
        const T d = static_cast<T>(mean.size());
        if (usable_total(total)) {
            T q = T(0);
            for (std::size_t j = 0; j < mean.size(); ++j) {
                mean[j] = static_cast<T>(sums[j] / static_cast<Sum>(total));
                q += mean[j] * mean[j];
            }
            const T rho = std::sqrt(q);
            if (q > T(0))
                for (T& m : mean) m /= rho;
            const T r2 = rho * rho;
            if (std::fabs(T(1) - r2) > eps) {
                const T estimate = (rho * d - r2 * rho) / (T(1) - r2);
                kappa = estimate > T(0) ? estimate : T(0);
            } else {
                // A perfectly concentrated component gets 0, not a huge value.
                kappa = T(0);
            }
        }
        log_normalizer = std::log(weight) + vmf_log_normalizer(kappa, d);
    }

    T log_density(const T* x, T* /*scratch*/) const {
        T s = T(0);
        for (std::size_t j = 0; j < mean.size(); ++j) s += mean[j] * x[j];
        return kappa * s + log_normalizer;
    }

    void log_density_lanes(const T* xt, T* out, T* /*scratch*/) const {
        lanes_dot(xt, mean.size(), mean.data(), out);
        for (std::size_t q = 0; q < kLanes<T>; ++q) out[q] = kappa * out[q] + log_normalizer;
    }
};

}  // namespace vorq::em
