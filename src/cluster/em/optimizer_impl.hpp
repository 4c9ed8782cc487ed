// Definitions of the EM loop; included by the .cpp files that instantiate it.
#pragma once

#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "cluster/em/models/lanes.hpp"
#include "cluster/em/optimizer.hpp"
#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"

namespace vorq::em {
namespace detail {

// The per-point test of every pass: the call's stop request alone, never the
// interpreter (pool threads must not take it).
inline bool stop_requested() { return interrupt_flag_set() || cancel_requested(); }

// Points of a serial sum between two stop tests.
inline constexpr std::size_t kSumBlock = std::size_t{1} << 16;

// The test at the start of an iteration and of each pass: the stop request,
// then, on a calling Python thread that runs the fit inline, the interpreter.
inline std::optional<std::string> poll() {
    if (stop_requested()) return std::string(kInterrupted);
    return check_python_signals();
}

// The most responsible component; ties (and NaN) go to the later index.
// k when the noise component takes the point.
template <class T>
std::size_t assign(const T* r, std::size_t k, const T* noise_r) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < k; ++c)
        if (!(r[c] < r[best])) best = c;
    if (noise_r != nullptr && *noise_r > r[best]) return k;
    return best;
}

// Runs f(0) .. f(count - 1) on the pool when the pass is worth it (about
// `work` multiply-adds in all), else in order on this thread. Every task
// writes only its own results, so the choice changes the speed alone.
template <class F>
void for_each_task(std::size_t count, std::size_t work, F&& f) {
    constexpr std::size_t kParallelWork = std::size_t{1} << 17;
    if (count <= 1 || work < kParallelWork || pool_size() <= 1) {
        for (std::size_t i = 0; i < count; ++i) f(i);
        return;
    }
    parallel_for(count, f, 1);
}

// exp(x), skipped where it is 0 anyway: far below the smallest subnormal.
template <class T>
inline T exp_or_zero(T x) {
    constexpr T kUnderflow = sizeof(T) == 4 ? T(-110) : T(-760);
    return x < kUnderflow ? T(0) : std::exp(x);
}

// Rows up to this width go through the block path of the E-step.
inline constexpr std::size_t kMaxLaneColumns = 4096;

// Terms this far below the largest one are left out of the log-sum-exp.
template <class T>
inline constexpr T kLogSumCutoff = static_cast<T>(35.350506209);

}  // namespace detail

template <class T>
T mixing_weight(T component_sum, T n, T prior, T prior_times_k, T k) {
    if (prior > T(0) || std::isnan(prior)) return (component_sum + prior - T(1)) / ((n + prior_times_k) - k);
    return component_sum / n;
}

template <class Model, class Rows>
Result<ExpectationOutcome<typename Model::value_type>> expectation_step(
    const Rows& data, const std::vector<Model>& components, std::size_t k,
    std::span<typename Model::value_type> responsibilities, typename Model::value_type floor,
    typename Model::value_type noise_value, bool noise,
    std::span<typename Model::value_type> noise_responsibilities) {
    using T = typename Model::value_type;
    const std::size_t n = data.n_rows(), d = data.dim();
    VORQ_ASSERT(responsibilities.size() >= checked_mul(n, k), "responsibilities too short");
    VORQ_ASSERT(!noise || noise_responsibilities.size() >= n, "noise responsibilities too short");
    if (auto text = detail::poll()) return error_text(std::move(*text));
    const T v = noise_value > floor ? noise_value : floor;
    const std::size_t width = k + (noise ? 1 : 0);
    std::vector<T> point_ll = zeroed_vector_polled<T>(n, &throw_if_interrupted);
    std::atomic<bool> stopped{false};
    const std::size_t work = n * (k + 1) * (d + 1);
    const ChunkPlan plan = chunk_plan(n, work < (std::size_t{1} << 17) ? 1 : pool_size());
    // The normalisation of one point from its floored log densities.
    auto finish_point = [&](std::size_t i, T* buffer) {
        if (noise) buffer[k] = v;
        T M = buffer[0];
        for (std::size_t c = 1; c < width; ++c)
            if (buffer[c] > M) M = buffer[c];
        const T cutoff = M - detail::kLogSumCutoff<T>;
        T S = T(0);
        for (std::size_t c = 0; c < width; ++c) {
            const T l = buffer[c];
            if (l > cutoff) S += l >= M ? T(1) : std::exp(l - M);
        }
        const T Li = S > T(1) ? M + std::log(S) : M;
        T* r = responsibilities.data() + i * k;
        for (std::size_t c = 0; c < k; ++c) r[c] = detail::exp_or_zero(buffer[c] - Li);
        if (noise) noise_responsibilities[i] = detail::exp_or_zero(v - Li);
        point_ll[i] = Li;
    };
    detail::for_each_task(plan.count, work, [&](std::size_t chunk) {
        std::vector<T> buffer(width), row_scratch(d);
        const std::size_t begin = chunk * plan.chunk, end = std::min(n, begin + plan.chunk);
        if constexpr (requires(const Model& m, const T* a, T* b) { m.log_density_lanes(a, b, b); }) {
            constexpr std::size_t L = kLanes<T>;
            if (d <= detail::kMaxLaneColumns) {
                // Blocks of L points: the rows side by side, then each
                // component's densities for the whole block.
                std::vector<T> xt(d * L), dens(k * L), scratch(d * L);
                for (std::size_t b = begin; b < end; b += L) {
                    if (detail::stop_requested()) {
                        stopped.store(true, std::memory_order_relaxed);
                        return;
                    }
                    const std::size_t count = std::min(L, end - b);
                    for (std::size_t q = 0; q < L; ++q) {
                        // Spare lanes repeat the last point; their values are dropped.
                        const T* x = data.row(b + std::min(q, count - 1), row_scratch.data());
                        for (std::size_t j = 0; j < d; ++j) xt[j * L + q] = x[j];
                    }
                    for (std::size_t c = 0; c < k; ++c)
                        components[c].log_density_lanes(xt.data(), dens.data() + c * L, scratch.data());
                    for (std::size_t q = 0; q < count; ++q) {
                        for (std::size_t c = 0; c < k; ++c) {
                            const T l = dens[c * L + q];
                            buffer[c] = l > floor ? l : floor;
                        }
                        finish_point(b + q, buffer.data());
                    }
                }
                return;
            }
        }
        std::vector<T> density_scratch(d);
        for (std::size_t i = begin; i < end; ++i) {
            if (detail::stop_requested()) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            const T* x = data.row(i, row_scratch.data());
            for (std::size_t c = 0; c < k; ++c) {
                const T l = components[c].log_density(x, density_scratch.data());
                buffer[c] = l > floor ? l : floor;
            }
            finish_point(i, buffer.data());
        }
    });
    if (stopped.load(std::memory_order_relaxed)) return error_text(kInterrupted);
    T ll_sum = T(0), noise_sum = T(0);
    // Added in point order, a block between two stop tests.
    for_polled_blocks(n, detail::kSumBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ll_sum += point_ll[i];
    });
    const T tn = static_cast<T>(n);
    ExpectationOutcome<T> out{ll_sum / tn, std::nullopt};
    if (noise) {
        for_polled_blocks(n, detail::kSumBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) noise_sum += noise_responsibilities[i];
        });
        out.noise_share = noise_sum / tn;
    }
    return out;
}

namespace detail {

// One M-step's accumulation. Every component walks the points in order, so
// each statistic sees the order of additions of a serial pass; the
// components are split into contiguous groups that run in parallel, and a
// group reads the rows in tiles (CSR rows expanded once per group) and hands
// each row to all its components. Fills the component sums.
template <class Model, class Rows>
bool accumulate(std::vector<Model>& components, const Rows& data, std::size_t k, bool hard,
                std::span<const typename Model::value_type> resp,
                std::span<const std::uint64_t> assigned,
                std::vector<typename Model::value_type>& sums) {
    using T = typename Model::value_type;
    const std::size_t n = data.n_rows(), d = data.dim();
    const std::size_t work = k * n * (d + 1) * (Model::kTwoPass ? 2 : 1);
    const std::size_t groups = work < (std::size_t{1} << 17) ? 1 : std::min(pool_size(), k);
    const std::size_t tile_rows = std::max<std::size_t>(1, (std::size_t{1} << 16) / (std::max<std::size_t>(d, 1) * sizeof(T)));
    std::atomic<bool> stopped{false};
    for_each_task(groups, groups > 1 ? work : 0, [&](std::size_t g) {
        const std::size_t c0 = g * k / groups, c1 = (g + 1) * k / groups;
        std::vector<T> tile(std::min(tile_rows, n) * d);
        std::vector<const T*> rows(std::min(tile_rows, n));
        // Runs visit(c, i, x) over every point of every tile, component by component.
        auto pass = [&](auto&& visit) {
            for (std::size_t t0 = 0; t0 < n; t0 += tile_rows) {
                const std::size_t count = std::min(tile_rows, n - t0);
                if (stop_requested()) {
                    stopped.store(true, std::memory_order_relaxed);
                    return false;
                }
                for (std::size_t q = 0; q < count; ++q) rows[q] = data.row(t0 + q, tile.data() + q * d);
                // Point-major: consecutive updates belong to different
                // components, whose chains of dependent additions overlap.
                for (std::size_t q = 0; q < count; ++q)
                    for (std::size_t c = c0; c < c1; ++c) visit(c, t0 + q, rows[q]);
            }
            return true;
        };
        for (std::size_t c = c0; c < c1; ++c) components[c].reset_statistics();
        if constexpr (Model::kTwoPass) {
            const bool done = pass([&](std::size_t c, std::size_t i, const T* x) {
                if (hard) {
                    if (assigned[i] == c) components[c].accumulate_first_pass(x, T(1));
                } else {
                    const T w = resp[i * k + c];
                    if (w > kSmallWeight<T>) components[c].accumulate_first_pass(x, w);
                }
            });
            if (!done) return;
            for (std::size_t c = c0; c < c1; ++c) components[c].finish_first_pass();
        }
        for (std::size_t c = c0; c < c1; ++c) sums[c] = T(0);
        pass([&](std::size_t c, std::size_t i, const T* x) {
            if (hard) {
                if (assigned[i] != c) return;
                components[c].accumulate_weighted_point(x, T(1));
                sums[c] += T(1);
            } else {
                const T w = resp[i * k + c];
                if (w > T(0) || std::isnan(w)) components[c].accumulate_weighted_point(x, w);
                sums[c] += w;
            }
        });
    });
    return !stopped.load(std::memory_order_relaxed);
}

}  // namespace detail

template <class Model, class Rows>
Result<EmResult<Model>> em_optimize(std::vector<Model> components, const Rows& data, std::size_t k,
                                    const EmParams<typename Model::value_type>& params) {
    using T = typename Model::value_type;
    const std::size_t n = data.n_rows(), d = data.dim();
    if (k == 0) panic("k must be positive");
    if (n == 0) panic("dataset must not be empty");
    if (d == 0) panic("dataset dimensionality must be positive");
    if (components.size() != k) panic("wrong number of initial models");

    const bool noise = params.noise_ratio > T(0);
    std::vector<T> resp = zeroed_vector_polled<T>(checked_mul(n, k), &throw_if_interrupted);
    std::vector<T> noise_resp = zeroed_vector_polled<T>(noise ? n : 0, &throw_if_interrupted);
    std::vector<std::uint64_t> assigned = zeroed_vector_polled<std::uint64_t>(params.hard ? n : 0, &throw_if_interrupted);
    const T floor = params.min_log_likelihood;
    const T tn = static_cast<T>(n), tk = static_cast<T>(k);
    const T prior_times_k = params.prior * tk;

    auto e_step = [&](T noise_value) {
        return expectation_step<Model, Rows>(data, components, k, resp, floor, noise_value, noise, noise_resp);
    };
    auto first = e_step(floor);
    if (!first) return error_text(std::move(first).error());
    T previous = first.value().log_likelihood;
    std::optional<T> noise_share = first.value().noise_share;
    T last_ll = previous;
    T best = -std::numeric_limits<T>::infinity();
    std::uint64_t best_iteration = 0, t = 0;
    T noise_log_density = floor;

    while (t < params.maxiter) {
        if (auto text = detail::poll()) return error_text(std::move(*text));
        if (params.hard) {
            for (std::size_t i = 0; i < n; ++i) {
                if (i % 1024 == 0 && detail::stop_requested()) return error_text(kInterrupted);
                assigned[i] = detail::assign(resp.data() + i * k, k, noise ? &noise_resp[i] : nullptr);
            }
        }
        std::vector<T> sums(k, T(0));
        if (!detail::accumulate<Model, Rows>(components, data, k, params.hard, resp, assigned, sums))
            return error_text(kInterrupted);
        for (std::size_t c = 0; c < k; ++c)
            components[c].finalize_component(mixing_weight(sums[c], tn, params.prior, prior_times_k, tk),
                                             params.prior);
        T noise_value = floor;
        if (noise) {
            noise_log_density = next_noise_log_density(noise_log_density, params.noise_ratio,
                                                       noise_share.value_or(T(0)), previous);
            noise_value = noise_log_density > floor ? noise_log_density : floor;
        }
        auto outcome = e_step(noise_value);
        if (!outcome) return error_text(std::move(outcome).error());
        const T L = outcome.value().log_likelihood;
        noise_share = outcome.value().noise_share;
        last_ll = L;
        ++t;
        if (L - best > params.delta) {
            best = L;
            best_iteration = t;
        }
        if (t >= params.miniter) {
            if (std::fabs(L - previous) <= params.delta) break;
            if (best_iteration < t / 2) break;
        }
        previous = L;
    }

    EmResult<Model> result;
    result.labels = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted);
    for (std::size_t i = 0; i < n; ++i) {
        if (detail::stop_requested()) return error_text(kInterrupted);
        result.labels[i] = detail::assign(resp.data() + i * k, k, noise ? &noise_resp[i] : nullptr);
    }
    if (params.return_soft) result.soft = std::move(resp);
    result.components = std::move(components);
    result.iterations = t;
    result.log_likelihood = last_ll;
    return result;
}

}  // namespace vorq::em
