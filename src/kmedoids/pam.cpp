/*
 * Builds and refines k-medoids clusterings. pam_build grows a medoid set greedily from a square
 * matrix, while pam_swap, fastpam1 and alternating start from the caller's medoids and return
 * loss, labels and counters. The two swap methods hand a search callback to best_swap_loop, which
 * holds the per-object records of nearest and second-nearest medoid; a search reads them, and
 * apply_swap brings them up to date before the next search. Records and labels hold positions in
 * the medoid vector, not object indices. alternating keeps labels alone and switches between
 * grouping members and reassigning objects.
 */
#include "kmedoids/pam.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/memory.hpp"
#include "kmedoids/fasterpam.hpp"

namespace vorq::kmedoids {

namespace {

// acc[i] = init[i] + the sum over j != i, in increasing j, of term(j, i,
// d(j, i)): one pass over the matrix in the order its memory runs (rows of a
// row-major matrix, columns otherwise), each acc[i] still summed in j order.
template <class N, class Init, class Term>
std::vector<Loss<N>> column_sums(const SquareDissimilarity<N>& d, Init&& init, Term&& term) {
    const std::size_t n = d.len();
    std::vector<Loss<N>> acc(n);
    for (std::size_t i = 0; i < n; ++i) acc[i] = init(i);
    const MatrixView<N>& v = d.view;
    // A stop test per so many entries read, not per so many lines: a line
    // holds n entries, and n reaches hundreds of thousands.
    const std::size_t lines = rows_per_poll(n);
    // The row walk serves views whose columns are adjacent, and also those where neither stride is
    // a unit step. The column walk is left for a row stride of 1 or -1. Both add in rising j, so
    // floating-point rounding does not depend on the layout.
    if (v.col_stride == 1 || std::llabs(v.row_stride) != 1) {
        for_polled_blocks(n, lines, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                const N* row = &v.at(j, 0);
                for (std::size_t i = 0; i < n; ++i)
                    if (i != j) acc[i] = ladd(acc[i], term(j, i, row[static_cast<std::ptrdiff_t>(i) * v.col_stride]));
            }
        });
    } else {
        for_polled_blocks(n, lines, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const N* col = &v.at(0, i);
                Loss<N> a = acc[i];
                for (std::size_t j = 0; j < n; ++j)
                    if (i != j) a = ladd(a, term(j, i, col[static_cast<std::ptrdiff_t>(j) * v.row_stride]));
                acc[i] = a;
            }
        });
    }
    return acc;
}

// The first strictly smallest entry (entry 0 sets the best, so a NaN there stays).
template <class L>
std::size_t first_minimum(const std::vector<L>& v) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] < v[best]) best = i;
    return best;
}

}  // namespace

// The first medoid is the column with the smallest distance sum; each later one is the column with
// the most negative change against the current records. A round costs one pass over the matrix,
// then one over the objects to update the records and add up the loss afresh.
template <class N>
BuildResult<Loss<N>> pam_build(const SquareDissimilarity<N>& d, std::size_t k) {
    using L = Loss<N>;
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    const std::size_t n = d.len();
    check_n_and_k(n, k);
    BuildResult<L> out;
    out.medoids.reserve(std::min(k, n));
    const std::vector<L> sums = column_sums(d, [](std::size_t) { return L{}; },
                                            [](std::size_t, std::size_t, N e) { return widen(e); });
    const std::size_t m0 = first_minimum(sums);
    out.loss = sums[m0];
    out.medoids.push_back(m0);
    std::vector<TwoNearestMedoids<N>> records(n);
    for (std::size_t j = 0; j < n; ++j) records[j].first = {0, d.get(j, m0)};
    for (std::size_t l = 1; l < k; ++l) {
        // Change in loss if object i became a medoid: i stops paying its own nearest distance, and
        // another object j moves only if i is nearer. With i at 5 from its medoid and one other
        // object at 4 whose distance to i is 1, the change is -5 + (1 - 4) = -8.
        const std::vector<L> change = column_sums(
            d, [&](std::size_t i) { return lsub(L{}, widen(records[i].first.distance)); },
            [&](std::size_t j, std::size_t, N e) {
                const N f = records[j].first.distance;
                return e < f ? lsub(widen(e), widen(f)) : L{};
            });
        const std::size_t m = first_minimum(change);
        // An existing medoid with a zero diagonal entry scores 0, as nobody gains by its being
        // added again. A minimum of 0 or more therefore ends the build with fewer than k medoids
        // instead of adding one that gains nothing.
        if (change[m] >= L{}) break;
        const auto pos = static_cast<std::uint32_t>(l);
        L loss{};
        for (std::size_t j = 0; j < n; ++j) {
            TwoNearestMedoids<N>& r = records[j];
            // The new medoid gets distance zero without a look at the diagonal, and its former
            // nearest becomes its second. It is left out of the sum because it would add zero.
            if (j == m) {
                r.second = r.first;
                r.first = {pos, N(0)};
                continue;
            }
            const N e = d.get(j, m);
            // The old nearest has to move to second before it is overwritten. With first 3 and
            // second 7, an e of 2 gives 2 and 3, while an e of 5 gives 3 and 5. While second is
            // still kNoMedoid there is no distance to compare with, so e is taken whatever its
            // size.
            if (e < r.first.distance) {
                r.second = r.first;
                r.first = {pos, e};
            } else if (r.second.medoid == kNoMedoid || e < r.second.distance) {
                r.second = {pos, e};
            }
            loss = ladd(loss, widen(r.first.distance));
        }
        out.loss = loss;
        out.medoids.push_back(m);
    }
    out.labels = labels_of(records);
    return out;
}

namespace {

// The one-best-swap-per-iteration loop of PAM SWAP and FastPAM1; `search`
// returns the best (change, position, object) of an iteration, position k
// meaning none. Stops without a swap when the best change is not negative,
// and after a swap that did not lower the recomputed loss (returning the
// loss before it).
template <class N, class Search>
SwapResult<Loss<N>> best_swap_loop(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                   std::uint64_t max_iter, Search&& search) {
    using L = Loss<N>;
    auto [loss, records] = assign_two_nearest<N>(d, std::span<const std::uint64_t>(medoids));
    SwapResult<L> out;
    std::uint64_t t = 0;
    for (;;) {
        // t counts the swaps that were accepted. The limit is tested before the search, so a
        // max_iter of 0 returns the loss and labels of the medoids as given.
        if (t == max_iter) {
            out.n_iter = out.n_swap = max_iter;
            break;
        }
        const auto [best, i, j] = search(records);
        // The negated test also stops on a NaN change, and on the empty candidate, whose position
        // k must not reach apply_swap. The fruitless search still counts as an iteration: after
        // three swaps n_iter is 4 and n_swap is 3.
        if (!(best < L{})) {
            out.n_iter = t + 1;
            out.n_swap = t;
            break;
        }
        const L next = apply_swap<N>(d, std::span<std::uint64_t>(medoids), records, i, j);
        // The predicted change and the recomputed loss can differ by rounding, so progress is
        // judged on the latter; otherwise swaps that gain nothing could go round in circles. A NaN
        // on either side counts as progress and lets the loop go on.
        if (next < loss || next != next || loss != loss) {
            loss = next;
            t += 1;
            continue;
        }
        out.n_iter = out.n_swap = t + 1;
        break;
    }
    out.loss = loss;
    out.labels = labels_of(records);
    return out;
}

// A candidate swap: the object would replace the medoid at the position and alter the loss by the
// change. The searches start from change 0, position k and object n, both indices being one past
// the valid range.
template <class N>
struct Best {
    Loss<N> change;
    std::size_t position;
    std::size_t object;
};

}  // namespace

// For each candidate j the change at every position is summed from scratch, so one iteration takes
// about n * (n - k) * k additions. A single medoid leaves no second one to fall back on, so that
// case goes to single_medoid.
template <class N>
SwapResult<Loss<N>> pam_swap(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                             std::uint64_t max_iter) {
    using L = Loss<N>;
    if (medoids.size() == 1) {
        assign_two_nearest<N>(d, std::span<const std::uint64_t>(medoids));  // validates, as for every k
        return single_medoid<N>(d, std::span<std::uint64_t>(medoids));
    }
    const std::size_t n = d.len(), k = medoids.size();
    std::vector<L> change(k);
    return best_swap_loop<N>(d, medoids, max_iter, [&](const std::vector<TwoNearestMedoids<N>>& rec) {
        Best<N> best{L{}, k, n};
        for (std::size_t j = 0; j < n; ++j) {
            // A medoid is recognised by its record naming itself as nearest; it cannot be a
            // candidate to come in.
            if (medoids[rec[j].first.medoid] == j) continue;
            throw_if_interrupted();
            // Every position's change in one pass over the objects; each is
            // still summed in object order.
            std::fill(change.begin(), change.end(), lsub(L{}, widen(rec[j].first.distance)));
            for (std::size_t o = 0; o < n; ++o) {
                if (o == j) continue;
                const N e = d.get(o, j);
                const TwoNearestMedoids<N>& r = rec[o];
                // If o's nearest medoid is the one removed, o falls back on the closer of j and
                // its second; otherwise it moves only if j is nearer. With first 2, second 5 and e
                // 3, own is +1 and moved is 0; with e 1, both are -1.
                const L own = lsub(widen(e < r.second.distance ? e : r.second.distance), widen(r.first.distance));
                const L moved = e < r.first.distance ? lsub(widen(e), widen(r.first.distance)) : L{};
                for (std::size_t i = 0; i < k; ++i)
                    change[i] = ladd(change[i], i == r.first.medoid ? own : moved);
            }
            L best_j{};
            std::size_t pos = k;
            for (std::size_t i = 0; i < k; ++i)
                if (change[i] < best_j) {
                    best_j = change[i];
                    pos = i;
                }
            // Strict comparisons keep the lowest position, then the lowest object, among equal
            // changes.
            if (pos < k && best_j < best.change) best = {best_j, pos, j};
        }
        return best;
    });
}

template <class N>
SwapResult<Loss<N>> fastpam1(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                             std::uint64_t max_iter) {
    using L = Loss<N>;
    if (medoids.size() == 1) return single_medoid<N>(d, std::span<std::uint64_t>(medoids));
    const std::size_t n = d.len(), k = medoids.size();
    std::vector<L> removal_loss(k), totals;
    return best_swap_loop<N>(d, medoids, max_iter, [&](const std::vector<TwoNearestMedoids<N>>& rec) {
        // The removal losses derive from the records, which the previous swap altered, so they are
        // refilled at the head of each search and then shared by all candidates j.
        compute_removal_loss(rec, removal_loss);
        Best<N> best{L{}, k, n};
        for (std::size_t j = 0; j < n; ++j) {
            if (medoids[rec[j].first.medoid] == j) continue;
            throw_if_interrupted();
            const auto [i, change] = best_swap_for_object<N>(d, removal_loss, rec, j, totals);
            // Equal changes keep the earlier object. After a NaN the next change replaces it
            // whatever its value, since a comparison with NaN is false.
            if (!(change >= best.change)) best = {change, i, j};  // a NaN change replaces
        }
        return best;
    });
}

namespace {

// Each object's medoid position: the nearest (row = medoid, column =
// object), ties to the earlier position, an object that is a medoid to its
// own (last) position. Returns the loss in object order.
template <class N>
Loss<N> assign_nearest_medoid(const SquareDissimilarity<N>& d, std::span<const std::uint64_t> medoids,
                              std::vector<std::uint64_t>& assignment) {
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    const std::size_t n = d.len(), k = medoids.size();
    check_n_and_k(n, k);
    Loss<N> loss{};
    for_polled_blocks(n, rows_per_poll(k), &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            std::size_t b = 0;
            N bd = d.get(medoids[0], j);
            for (std::size_t i = 1; i < k; ++i) {
                const N dd = d.get(medoids[i], j);
                // The second condition matters on ties: if medoids 4 and 7 are at distance 0,
                // object 7 still goes to the position of 7. Without it that cluster could end up
                // with no members.
                if (bd > dd || medoids[i] == j) {
                    b = i;
                    bd = dd;
                }
            }
            assignment[j] = b;
            loss = ladd(loss, widen(bd));
        }
    });
    return loss;
}

}  // namespace

template <class N>
SwapResult<Loss<N>> alternating(const SquareDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                std::uint64_t max_iter) {
    SwapResult<Loss<N>> out;
    const std::size_t n = d.len(), k = medoids.size();
    // The passes over all n objects test for a stop between blocks: a
    // broadcast matrix holds any n.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    void (*const poll)() = n > kBlock ? &throw_if_interrupted : nullptr;
    out.labels = filled_vector_polled(n, std::numeric_limits<std::uint64_t>::max(), poll);
    out.loss = assign_nearest_medoid(d, medoids, out.labels);
    // Members of every cluster, in object order, in one flat array.
    std::vector<std::size_t> start(k + 1);
    std::vector<std::size_t> members = zeroed_vector_polled<std::size_t>(n, poll);
    while (out.n_iter < max_iter) {
        out.n_iter += 1;
        // A counting sort groups the objects by label. For labels 1, 0, 1 and k = 2 the counts
        // give start = 0, 1, 3 and members = 1, 0, 2, so cluster 1 is the slice from 1 to 3.
        std::fill(start.begin(), start.end(), 0);
        for_polled_blocks(n, kBlock, poll, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) ++start[out.labels[j] + 1];
        });
        for (std::size_t c = 0; c < k; ++c) start[c + 1] += start[c];
        // The write cursors are a copy because filling advances them, while start is still needed
        // to cut the slices.
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for_polled_blocks(n, kBlock, poll, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) members[fill[out.labels[j]]++] = j;
        });
        bool changed = false;
        for (std::size_t c = 0; c < k; ++c) {
            const std::span<const std::size_t> cluster(members.data() + start[c], start[c + 1] - start[c]);
            // The compound assignment does not short-circuit, so every cluster gets its update
            // even after an earlier one has changed.
            changed |= best_medoid_among<N>(d, cluster, medoids[c]).first;
        }
        // With no medoid changed, labels and loss already fit the medoids. After a change they are
        // recomputed before the limit is tested again, so they also match when max_iter ends the
        // loop.
        if (!changed) break;
        out.loss = assign_nearest_medoid(d, medoids, out.labels);
    }
    return out;
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// element types instantiated here.
#define VORQ_PAM_INSTANTIATE(N)                                                                                 \
    template BuildResult<Loss<N>> pam_build<N>(const SquareDissimilarity<N>&, std::size_t);                     \
    template SwapResult<Loss<N>> pam_swap<N>(const CondensedDissimilarity<N>&, std::vector<std::uint64_t>&,   \
                                             std::uint64_t);                                                   \
    template SwapResult<Loss<N>> fastpam1<N>(const CondensedDissimilarity<N>&, std::vector<std::uint64_t>&,   \
                                             std::uint64_t);                                                   \
    template SwapResult<Loss<N>> alternating<N>(const SquareDissimilarity<N>&, std::vector<std::uint64_t>&,   \
                                                std::uint64_t);
VORQ_PAM_INSTANTIATE(float)
VORQ_PAM_INSTANTIATE(double)
VORQ_PAM_INSTANTIATE(std::int32_t)
VORQ_PAM_INSTANTIATE(std::int64_t)
#undef VORQ_PAM_INSTANTIATE

}  // namespace vorq::kmedoids
