// The EM loop: M-steps that re-estimate every component from the current
// responsibilities, alternating with expectation steps, until the mean
// log-likelihood settles, stops improving or the iteration limit is reached;
// optionally with a noise component of constant, self-adjusting density.
// One template over the component kind and the row source.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cluster/em/models/diagonal.hpp"
#include "cluster/em/models/multivariate.hpp"
#include "cluster/em/models/spherical.hpp"
#include "cluster/em/models/von_mises_fisher.hpp"
#include "cluster/em/rows.hpp"
#include "core/error.hpp"

namespace vorq::em {

template <class T>
struct EmParams {
    T delta = T(0);
    std::uint64_t miniter = 0;
    std::uint64_t maxiter = 0;
    T prior = T(0);
    T min_log_likelihood = T(0);
    T noise_ratio = T(0);
    bool hard = false;
    bool return_soft = false;
};

template <class Model>
struct EmResult {
    using T = typename Model::value_type;
    std::vector<Model> components;
    std::vector<std::uint64_t> labels;  // k marks the noise component
    std::optional<std::vector<T>> soft;  // n x k, row-major
    std::uint64_t iterations = 0;
    T log_likelihood = T(0);
};

template <class T>
struct ExpectationOutcome {
    T log_likelihood;
    std::optional<T> noise_share;
};

// The E-step: floors every component log density at `floor`, adds the noise
// entry when `noise` is set, normalises with a truncated log-sum-exp and
// writes the n x k responsibilities (and the noise responsibilities, which
// must then hold n values). Points run in parallel; the sums are added in
// point order. Stops with "interrupted" when the call is stopped.
template <class Model, class Rows>
Result<ExpectationOutcome<typename Model::value_type>> expectation_step(
    const Rows& data, const std::vector<Model>& components, std::size_t k,
    std::span<typename Model::value_type> responsibilities, typename Model::value_type floor,
    typename Model::value_type noise_value, bool noise,
    std::span<typename Model::value_type> noise_responsibilities);

template <class Model, class Rows>
Result<EmResult<Model>> em_optimize(std::vector<Model> components, const Rows& data, std::size_t k,
                                    const EmParams<typename Model::value_type>& params);

// Mixing weights from the component sums: (s + b - 1) / ((n + b k) - k)
// with a prior (or a NaN one), else s / n.
template <class T>
T mixing_weight(T component_sum, T n, T prior, T prior_times_k, T k);

// The noise component's next log density: it moves by ln(ratio / share)
// towards the target share, or restarts at ln(ratio) plus the previous
// log-likelihood when the last share was 0 or NaN. Not floored here.
template <class T>
T next_noise_log_density(T current, T noise_ratio, T share, T previous) {
    if (share > T(0)) return current + std::log(noise_ratio / share);
    return std::log(noise_ratio) + previous;
}

#define VORQ_EM_KINDS(X, T)                   \
    X(DiagonalModel<T>, DenseRows<T>)         \
    X(TwoPassDiagonalModel<T>, DenseRows<T>)  \
    X(TextbookDiagonalModel<T>, DenseRows<T>) \
    X(SphericalModel<T>, DenseRows<T>)        \
    X(TwoPassSphericalModel<T>, DenseRows<T>) \
    X(TextbookSphericalModel<T>, DenseRows<T>) \
    X(MultivariateModel<T>, DenseRows<T>)     \
    X(TwoPassMultivariateModel<T>, DenseRows<T>) \
    X(TextbookMultivariateModel<T>, DenseRows<T>) \
    X(VonMisesFisherModel<T>, CsrRows<T>)

#define VORQ_EM_DECLARE(M, R)                                                                  \
    extern template Result<EmResult<M>> em_optimize<M, R>(std::vector<M>, const R&, std::size_t, \
                                                          const EmParams<M::value_type>&);       \
    extern template Result<ExpectationOutcome<M::value_type>> expectation_step<M, R>(           \
        const R&, const std::vector<M>&, std::size_t, std::span<M::value_type>, M::value_type,  \
        M::value_type, bool, std::span<M::value_type>);
VORQ_EM_KINDS(VORQ_EM_DECLARE, float)
VORQ_EM_KINDS(VORQ_EM_DECLARE, double)
#undef VORQ_EM_DECLARE

}  // namespace vorq::em
