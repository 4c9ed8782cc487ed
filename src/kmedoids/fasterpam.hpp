// FasterPAM: eager swaps, each candidate evaluated against every medoid in
// one pass over the records through the per-medoid removal losses. The same
// evaluation and swap serve FastPAM1 and PAM SWAP; the randomised form runs
// the one loop below with another visiting order, and the parallel form its
// own copy of it whose candidate evaluations a team computes ahead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "kmedoids/dissimilarity.hpp"

namespace vorq::kmedoids {

// removal_loss[i]: what the loss grows by when position i is dropped and its
// objects fall back to their second-nearest medoid.
template <class N>
void compute_removal_loss(const std::vector<TwoNearestMedoids<N>>& records, std::vector<Loss<N>>& removal_loss) {
    std::fill(removal_loss.begin(), removal_loss.end(), Loss<N>{});
    for (const TwoNearestMedoids<N>& r : records) {
        VORQ_ASSERT(r.first.medoid < removal_loss.size(), "invalid medoid number");
        Loss<N>& slot = removal_loss[r.first.medoid];
        slot = ladd(slot, lsub(widen(r.second.distance), widen(r.first.distance)));
    }
}

// The position with the smallest total: strictly smaller replaces, so the
// lowest position wins ties and a NaN never becomes (nor, at 0, leaves) the best.
template <class L>
std::size_t argmin_position(const std::vector<L>& totals) {
    std::size_t b = 0;
    for (std::size_t i = 1; i < totals.size(); ++i)
        if (totals[i] < totals[b]) b = i;
    return b;
}

// One object's contribution to the evaluation of candidate j: the shared gain
// when it would move to j, else the correction of its nearest medoid's total.
template <class N>
inline void add_candidate_terms(N e, const TwoNearestMedoids<N>& r, Loss<N>& gain, Loss<N>* corrections) {
    if (e < r.first.distance) {
        gain = ladd(gain, lsub(widen(e), widen(r.first.distance)));
        Loss<N>& c = corrections[r.first.medoid];
        c = ladd(c, lsub(widen(r.first.distance), widen(r.second.distance)));
    } else if (e < r.second.distance) {
        Loss<N>& c = corrections[r.first.medoid];
        c = ladd(c, lsub(widen(e), widen(r.second.distance)));
    }
}

// The change of the loss if object j replaced each medoid position, and the
// best position: (b, change).
template <class N, class D>
std::pair<std::size_t, Loss<N>> best_swap_for_object(const D& d, const std::vector<Loss<N>>& removal_loss,
                                                     const std::vector<TwoNearestMedoids<N>>& records,
                                                     std::size_t j, std::vector<Loss<N>>& totals) {
    totals.assign(removal_loss.begin(), removal_loss.end());
    Loss<N> gain{};
    const std::size_t n = records.size();
    for (std::size_t o = 0; o < n; ++o) add_candidate_terms(d.get(o, j), records[o], gain, totals.data());
    const std::size_t b = argmin_position(totals);
    return {b, ladd(gain, totals[b])};
}

// The nearest medoid of o among the positions other than x1 and x2, starting
// from `start` (which wins ties).
template <class N, class D>
MedoidDistance<N> second_nearest_excluding(const D& d, std::span<const std::uint64_t> medoids, std::size_t o,
                                           std::size_t x1, std::size_t x2, MedoidDistance<N> start) {
    MedoidDistance<N> best = start;
    for (std::size_t i = 0; i < medoids.size(); ++i) {
        if (i == x1 || i == x2) continue;
        const N e = d.get(o, medoids[i]);
        if (e < best.distance) best = {static_cast<std::uint32_t>(i), e};
    }
    return best;
}

// Object o's record after position b became object j; returns its new
// nearest distance. `second_first` tests "the replaced medoid was o's second"
// before "j is nearer than o's second" (the parallel form's order; both give
// the same record when `second` is the nearest of the other medoids).
template <class N, class D, bool second_first = false>
Loss<N> update_object_after_swap(const D& d, std::span<const std::uint64_t> medoids, TwoNearestMedoids<N>& r,
                                 std::size_t o, std::size_t b, std::size_t j) {
    const auto bb = static_cast<std::uint32_t>(b);
    if (o == j) {
        if (r.first.medoid != bb) r.second = r.first;
        r.first = {bb, N(0)};
        return Loss<N>{};
    }
    const N e = d.get(o, j);
    if (r.first.medoid == bb) {
        if (e < r.second.distance) {
            r.first.distance = e;
            return widen(e);
        }
        r.first = r.second;
        r.second = second_nearest_excluding(d, medoids, o, r.first.medoid, b, MedoidDistance<N>{bb, e});
        return widen(r.first.distance);
    }
    if (e < r.first.distance) {
        r.second = r.first;
        r.first = {bb, e};
        return widen(e);
    }
    if constexpr (second_first) {
        if (r.second.medoid == bb)
            r.second = second_nearest_excluding(d, medoids, o, r.first.medoid, b, MedoidDistance<N>{bb, e});
        else if (e < r.second.distance)
            r.second = {bb, e};
    } else {
        if (e < r.second.distance)
            r.second = {bb, e};
        else if (r.second.medoid == bb)
            r.second = second_nearest_excluding(d, medoids, o, r.first.medoid, b, MedoidDistance<N>{bb, e});
    }
    return widen(r.first.distance);
}

// Writes object j at position b and updates every record; returns the new
// loss summed in index order.
template <class N, class D>
Loss<N> apply_swap(const D& d, std::span<std::uint64_t> medoids, std::vector<TwoNearestMedoids<N>>& records,
                   std::size_t b, std::size_t j) {
    VORQ_ASSERT(b < medoids.size(), "invalid medoid number");
    VORQ_ASSERT(j < d.len(), "invalid object number");
    medoids[b] = j;
    Loss<N> loss{};
    for (std::size_t o = 0; o < records.size(); ++o)
        loss = ladd(loss, update_object_after_swap<N>(d, medoids, records[o], o, b, j));
    return loss;
}

// The serial steps of the eager loop.
template <class N, class D>
struct SerialSteps {
    const D& d;
    std::vector<Loss<N>> totals;

    std::pair<Loss<N>, std::vector<TwoNearestMedoids<N>>> assign(std::span<const std::uint64_t> medoids) {
        return assign_two_nearest<N>(d, medoids);
    }
    std::pair<std::size_t, Loss<N>> best_swap(const std::vector<Loss<N>>& removal_loss,
                                              const std::vector<TwoNearestMedoids<N>>& records, std::size_t j) {
        return best_swap_for_object<N>(d, removal_loss, records, j, totals);
    }
    Loss<N> swap(std::span<std::uint64_t> medoids, std::vector<TwoNearestMedoids<N>>& records, std::size_t b,
                 std::size_t j) {
        return apply_swap<N>(d, medoids, records, b, j);
    }
};

// The eager swap loop over a visiting order (`order(p)` is the object at
// position p of n). A pass ends at the object of the last swap or after the
// last position; the loop stops after a pass without a swap, after a pass
// whose loss is not below the previous one's (a NaN loss does not stop it),
// or after max_iter passes. `medoids` holds k >= 2 positions.
template <class N, class D, class Steps, class Order>
SwapResult<Loss<N>> eager_swap_loop(const D& d, Steps& steps, std::span<std::uint64_t> medoids,
                                    std::uint64_t max_iter, Order&& order) {
    using L = Loss<N>;
    const std::size_t n = d.len();
    auto [loss, records] = steps.assign(medoids);
    std::vector<L> removal_loss(medoids.size());
    compute_removal_loss(records, removal_loss);
    std::size_t lastswap = n;
    SwapResult<L> out;
    L lastloss = loss;
    while (out.n_iter != max_iter) {
        out.n_iter += 1;
        const std::uint64_t before = out.n_swap;
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t j = order(p);
            if (j == lastswap) break;
            if (medoids[records[j].first.medoid] == j) continue;
            throw_if_interrupted();
            const auto [b, change] = steps.best_swap(removal_loss, records, j);
            if (change >= L{}) continue;
            VORQ_ASSERT(b < medoids.size(), "invalid medoid number");
            loss = steps.swap(medoids, records, b, j);
            out.n_swap += 1;
            lastswap = j;
            compute_removal_loss(records, removal_loss);
        }
        if (out.n_swap == before) break;
        if (loss >= lastloss) break;
        lastloss = loss;
    }
    out.loss = loss;
    out.labels = labels_of(records);
    return out;
}

template <class N>
SwapResult<Loss<N>> fasterpam(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                              std::uint64_t max_iter);
template <class N>
SwapResult<Loss<N>> rand_fasterpam(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                   std::uint64_t max_iter, std::uint64_t seed);
// n_cpu jobs per candidate (0: the pool size) on at most as many threads as
// there are processors; the result depends only on the arguments.
template <class N>
SwapResult<Loss<N>> par_fasterpam(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                  std::uint64_t max_iter, std::uint64_t seed, std::size_t n_cpu);

}  // namespace vorq::kmedoids
