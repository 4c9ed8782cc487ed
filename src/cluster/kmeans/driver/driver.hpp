// The iteration loop of the Lloyd-type bodies. A body is a step policy: it
// owns its per-point state (bounds, remembered neighbours, a product buffer),
// its opening pass and its reassignment; the loop owns the order of update,
// reassignment and stop tests, the polls between passes, the centre update
// from the running sums, the chunked pass with its chunk-order totals, and
// the result.
//
// A policy `P` for element type T provides:
//   static constexpr LoopPlan plan;
//   void start(KMeansState<T>&)       seeding and the opening assignment;
//                                     fills centres, labels, counts, sums
//                                     (and cost where plan.reports_cost)
//   void seed(KMeansState<T>&)        optional: seeding alone, run before
//                                     start() with the `seeded` poll between
//   void prepare(const KMeansState<T>&)   optional: after each update, before
//                                     the step (centre tables, prepared kernels)
// and by plan.step:
//   chunks: ChunkDeltas<T> step_chunk(const KMeansState<T>&, std::size_t begin,
//                                     std::span<std::uint64_t> labels)
//           one chunk of parallel_chunk_map over the labels (points begin..,
//           read and written through `labels` alone); with
//           plan.serial_below > 0 also
//           point_rule(const KMeansState<T>&) -> a rule for apply_moves,
//           made once per pass, for the in-place pass below that many points;
//   own:    std::uint64_t step(KMeansState<T>&) -> points moved (0: none);
// and by plan.update:
//   means_with_moves: a member `CentreMoves<T> moves` the update fills;
//   unit_means: nothing (the means are scaled to unit length by the loop);
//   own:    T update_centres(KMeansState<T>&, bool with_shift) -> the
//           centre shift (0 without with_shift).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cluster/kmeans/driver/centre_update.hpp"
#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/driver/stop_rules.hpp"
#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/error.hpp"
#include "core/parallel.hpp"

namespace vorq {

enum class LoopOrder : unsigned char {
    // opening pass = iteration 1; then update, ++iter, shift test, step,
    // "nothing moved or max_iter" (max_iter < 2: no iteration); with
    // plan.opening_pass_counts off, n_iter counts the updates alone
    // (max_iter = 0: no iteration)
    update_first,
    // no opening assignment; ++iter, step, "nothing moved", update, shift
    // test, while iter < max_iter (max_iter = 0: no pass at all, unless
    // plan.at_least_one_pass)
    assign_first,
    // opening pass = iteration 1; then update, step, ++iter, "nothing
    // moved", shift test, max_iter (the shift of the update before the step)
    update_step_shift,
};

enum class CentreUpdate : unsigned char {
    means,             // sum * (1 / count) from the running totals (update_means)
    means_with_moves,  // the same, recording every centre's move for the bounds
    unit_means,        // the same mean scaled to unit length (spherical k-means)
    own,               // the policy's own arithmetic (division, a rebuild from the labels)
};

enum class StepKind : unsigned char {
    chunks,  // the loop maps step_chunk over the pool and adds the records in chunk order
    own,     // the policy runs the whole pass (a BLAS product, a serial scan)
};

// Where the loop polls for an interrupt.
struct PollPlan {
    Poll seeded = Poll::none;   // between seed() and start()
    Poll started = Poll::none;  // after the opening pass
    Poll head = Poll::none;     // at the head of every iteration
    Poll stepped = Poll::none;  // after every reassignment
};

struct LoopPlan {
    LoopOrder order = LoopOrder::update_first;
    CentreUpdate update = CentreUpdate::means;
    StepKind step = StepKind::chunks;
    PollPlan polls{};
    bool reports_cost = false;     // value_a: the cost of the last assignment
    bool negates_cost = false;     // ... with its sign flipped (a similarity total)
    std::size_t serial_below = 0;  // fewer points: the step runs in place on this thread
    // The bodies whose step is not a nearest-centre pass may count and stop
    // differently:
    bool opening_pass_counts = true;  // update_first: the opening pass is iteration 1
    bool at_least_one_pass = false;   // assign_first: max_iter 0 acts like 1
    bool shift_test = true;           // the relative centre-shift test (tol > 0)
};

namespace detail {

template <class T, class P, class S>
T centre_update(P& policy, KMeansState<T, S>& s, bool with_shift, std::vector<T>& buffer,
                std::optional<MemberRows<T>>& members) {
    MemberRows<T>* from_members = members ? &*members : nullptr;
    if constexpr (P::plan.update == CentreUpdate::own)
        return policy.update_centres(s, with_shift);
    else if constexpr (P::plan.update == CentreUpdate::means_with_moves)
        return update_means(s.centres, s.sums, s.counts, with_shift, buffer, &policy.moves, from_members);
    else if constexpr (P::plan.update == CentreUpdate::unit_means)
        return std::sqrt(update_unit_means(s.centres, s.sums, s.counts, with_shift, buffer));
    else
        return update_means(s.centres, s.sums, s.counts, with_shift, buffer, static_cast<CentreMoves<T>*>(nullptr),
                            from_members);
}

// The members a means update reads again (MemberRows::when_needed): only
// for the updates from running sums of rows as given.
template <class T, class P, class S>
std::optional<MemberRows<T>> member_rows(P& policy, const KMeansState<T, S>& s) {
    if constexpr (P::plan.update == CentreUpdate::means || P::plan.update == CentreUpdate::means_with_moves)
        return MemberRows<T>::when_needed(policy.input.data, std::span<const std::uint64_t>(s.labels),
                                          policy.input.far_values);
    else
        return std::nullopt;
}

template <class T, class P, class S>
std::uint64_t reassign(P& policy, KMeansState<T, S>& s) {
    if constexpr (P::plan.step == StepKind::own) {
        return policy.step(s);
    } else {
        if constexpr (P::plan.serial_below > 0) {
            if (s.labels.size() < P::plan.serial_below) return apply_moves(s, policy.input.data, policy.point_rule(std::as_const(s)));
        }
        const std::span<std::uint64_t> labels(s.labels);
        auto records = parallel_chunk_map(labels, [&](std::size_t, std::span<std::uint64_t> chunk) {
            const std::size_t begin = static_cast<std::size_t>(chunk.data() - labels.data());
            return policy.step_chunk(std::as_const(s), begin, chunk);
        });
        return add_chunk_deltas(records, s, P::plan.reports_cost);
    }
}

template <class T, class P, class S>
void prepare(P& policy, const KMeansState<T, S>& s) {
    if constexpr (requires { policy.prepare(s); }) policy.prepare(s);
}

}  // namespace detail

// The sizes of a run: n points of d coordinates, k centres.
struct KMeansShape {
    std::size_t n, k, d;
};

template <class T, class P>
Result<KMeansResult<T>> run_kmeans_iterations(KMeansShape shape, const StopRules<T>& stop, P& policy) {
    constexpr LoopPlan plan = P::plan;
    KMeansState<T> s(shape.n, shape.k, shape.d);
    if constexpr (requires { policy.seed(s); }) {
        policy.seed(s);
        if (auto e = poll(plan.polls.seeded)) return error_text(std::move(*e));
    }
    policy.start(s);
    if (auto e = poll(plan.polls.started)) return error_text(std::move(*e));

    // A centre's mean: one row, of millions of columns over a CSR matrix.
    std::vector<T> buffer = zeroed_vector_polled<T>(shape.d, &throw_if_interrupted);
    std::optional<MemberRows<T>> members = detail::member_rows(policy, s);
    const bool with_shift = plan.shift_test && stop.tests_shift();
    std::uint64_t iter = 0;
    if constexpr (plan.order == LoopOrder::update_first) {
        iter = plan.opening_pass_counts ? 1 : 0;
        while (iter < stop.max_iter) {
            if (auto e = poll(plan.polls.head)) return error_text(std::move(*e));
            const T spread = with_shift ? stop.spread_before(s.centres) : T(0);
            const T shift = detail::centre_update(policy, s, with_shift, buffer, members);
            ++iter;
            if (with_shift && stop.shift_converged(shift, spread)) break;
            detail::prepare(policy, s);
            const std::uint64_t changed = detail::reassign(policy, s);
            if (auto e = poll(plan.polls.stepped)) return error_text(std::move(*e));
            if (stop.settled(changed, iter)) break;
        }
    } else if constexpr (plan.order == LoopOrder::update_step_shift) {
        iter = 1;
        while (stop.iterates()) {
            if (auto e = poll(plan.polls.head)) return error_text(std::move(*e));
            const T spread = stop.spread_before(s.centres);
            const T shift = detail::centre_update(policy, s, stop.tests_shift(), buffer, members);
            detail::prepare(policy, s);
            const std::uint64_t changed = detail::reassign(policy, s);
            ++iter;
            if (auto e = poll(plan.polls.stepped)) return error_text(std::move(*e));
            if (changed == 0 || stop.shift_converged(shift, spread) || iter == stop.max_iter) break;
        }
    } else {
        const std::uint64_t passes = plan.at_least_one_pass && stop.max_iter == 0 ? 1 : stop.max_iter;
        while (iter < passes) {
            ++iter;
            if (auto e = poll(plan.polls.head)) return error_text(std::move(*e));
            detail::prepare(policy, s);
            const std::uint64_t changed = detail::reassign(policy, s);
            if (auto e = poll(plan.polls.stepped)) return error_text(std::move(*e));
            if (changed == 0) break;
            const T spread = with_shift ? stop.spread_before(s.centres) : T(0);
            const T shift = detail::centre_update(policy, s, with_shift, buffer, members);
            if (with_shift && stop.shift_converged(shift, spread)) break;
        }
    }
    std::optional<T> cost;
    if constexpr (plan.reports_cost) cost = plan.negates_cost ? -s.cost : s.cost;
    return kmeans_result(std::move(s.centres), std::move(s.labels), iter, cost);
}

template <class T, class P>
Result<KMeansResult<T>> run_kmeans_loop(KMeansWorkerInput<T>& input, P& policy) {
    return run_kmeans_iterations(KMeansShape{input.data.n_rows, input.k, input.data.n_cols},
                                 StopRules<T>(input), policy);
}

// A body whose policy is built from the input alone.
template <class P, class T>
Result<KMeansResult<T>> run_kmeans_loop(KMeansWorkerInput<T>& input) {
    P policy{input};
    return run_kmeans_loop(input, policy);
}

}  // namespace vorq
