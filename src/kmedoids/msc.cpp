/*
 * Refines a caller's medoid list in place by exchanging a medoid for another object. The loss is
 * the sum over objects of nearest over second-nearest distance, and 1 minus its mean is the medoid
 * silhouette. In the general case an object's record holds its three nearest medoids as positions
 * in the list, not object numbers, so a candidate can be priced without rescanning the medoids.
 * The fast loops go from assignment through removal gains and candidate evaluation to the swap,
 * which repairs the records and makes the removal gains stale. With two medoids a lighter state of
 * two distances per object mostly replaces the records. pamsil_swap instead recomputes the average
 * silhouette for every candidate, and dynmsc reruns the eager loop while shrinking the list.
 */
#include "kmedoids/msc.hpp"

#include <algorithm>
#include <tuple>

#include "core/blocks.hpp"
#include "kmedoids/silhouette.hpp"

namespace vorq::kmedoids {

namespace {

template <class N>
using Record = NearestMedoids<N>;

// The third entry of a record is unset while there are just two medoids. Callers test this before
// comparing distances, because the distance held by an unset entry says nothing about how far a
// medoid is.
template <class N>
inline bool unset(const MedoidDistance<N>& m) {
    return m.medoid == kNoMedoid;
}

inline std::uint32_t pos32(std::size_t p) { return static_cast<std::uint32_t>(p); }

// The three nearest medoids of object o (strict comparisons; an object that
// is the medoid of a position p >= 1 takes p); returns its d1/d2 term.
template <class N, class D>
double msc_assign_object(const D& d, std::span<const std::uint64_t> m, std::size_t o, Record<N>& r) {
    const std::size_t k = m.size();
    // Entries that find no medoid stay unset: the third with k = 2, the second and third with k =
    // 1. The list must hold at least one medoid, since position 0 is read unconditionally.
    r = Record<N>{};
    r.first = {0, d.get(o, m[0])};
    if (k >= 2) {
        const N u = d.get(o, m[1]);
        // The identity test matters when another medoid lies at distance 0 from o: a strict
        // comparison alone would leave the earlier position first, and the loops that skip a j
        // equal to the medoid of its own first position would not recognise o as a medoid.
        if (o == m[1] || r.first.distance > u) {
            r.second = r.first;
            r.first = {1, u};
        } else {
            r.second = {1, u};
        }
    }
    // Insertion into a sorted triple, where a closer medoid pushes the farther ones down.
    // Distances 5, 3, 4 to positions 0, 1, 2 give first = (1, 3) and second = (0, 5) before the
    // loop, then position 2 lands between them: second = (2, 4), third = (0, 5), and the term is
    // 3/4.
    for (std::size_t p = 2; p < k; ++p) {
        const N u = d.get(o, m[p]);
        if (o == m[p] || r.first.distance > u) {
            r.third = r.second;
            r.second = r.first;
            r.first = {pos32(p), u};
        } else if (unset(r.second) || r.second.distance > u) {
            r.third = r.second;
            r.second = {pos32(p), u};
        } else if (unset(r.third) || r.third.distance > u) {
            r.third = {pos32(p), u};
        }
    }
    return msc_ratio(r.first.distance, r.second.distance);
}

// Checks the shape of the input, then builds all records and sums their terms into the starting
// loss. The work is cut into blocks so that an interrupt is noticed between them, with the block
// size depending on the k distances read per object.
template <class N, class D>
std::pair<double, std::vector<Record<N>>> msc_initial_assignment(const D& d, std::span<const std::uint64_t> m) {
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    check_n_and_k(d.len(), m.size());
    std::vector<Record<N>> records(d.len());
    double loss = 0.0;
    for_polled_blocks(records.size(), rows_per_poll(m.size()), &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t o = begin; o < end; ++o) loss += msc_assign_object(d, m, o, records[o]);
    });
    return {loss, std::move(records)};
}

// Fills gain[i] with the amount the loss falls if position i is dropped with no replacement; a
// negative value means the loss rises. It needs a set third entry, hence k >= 3, and must be rerun
// after any change to the records.
template <class N>
void msc_removal_gain(const std::vector<Record<N>>& records, std::vector<double>& gain) {
    std::fill(gain.begin(), gain.end(), 0.0);
    for (const Record<N>& r : records) {
        const N d1 = r.first.distance, d2 = r.second.distance, d3 = r.third.distance;
        VORQ_ASSERT(r.first.medoid < gain.size() && r.second.medoid < gain.size(), "invalid medoid number");
        // Dropping the nearest leaves the pair (d2, d3), dropping the second leaves (d1, d3), and
        // dropping any other position leaves the term as it is. With distances 1, 2, 4 the first
        // gains 1/2 - 2/4 = 0 and the second 1/2 - 1/4 = 0.25.
        gain[r.first.medoid] += msc_ratio(d1, d2) - msc_ratio(d2, d3);
        gain[r.second.medoid] += msc_ratio(d1, d2) - msc_ratio(d1, d3);
    }
}

// The position whose replacement by j gains most (lowest on ties) and that gain.
template <class N, class D>
std::pair<std::size_t, double> msc_find_best_swap(const D& d, const std::vector<double>& removal_gain,
                                                  const std::vector<Record<N>>& records, std::size_t j,
                                                  std::vector<double>& corrected) {
    // Starts from the removal gains, so that one pass over the objects prices j against all
    // positions at once. An object changes `shared`, which counts for every position, and at most
    // the two entries of its own first and second medoid.
    corrected.assign(removal_gain.begin(), removal_gain.end());
    double shared = 0.0;
    for (std::size_t o = 0; o < records.size(); ++o) {
        const Record<N>& r = records[o];
        const N x = d.get(o, j);
        const N d1 = r.first.distance, d2 = r.second.distance, d3 = r.third.distance;
        double& cf = corrected[r.first.medoid];
        double& cs = corrected[r.second.medoid];
        if (x < d1) {
            // `shared` assumes that both d1 and d2 stay, which is wrong if j replaces one of those
            // two, so cf and cs cancel the shared and removal parts and put the true change in
            // their place.
            shared += msc_ratio(d1, d2) - msc_ratio(x, d1);
            // Two ratios over d2 are folded into (x + d1)/d2. With x = 1 and distances 2, 4, 8,
            // shared is 1/2 - 1/2 = 0, the first's removal gain is 2/4 - 4/8 = 0 and cf is (1/2 +
            // 1/2) - 3/4 = 0.25, which is exactly 2/4 - 1/4, the change when the pair becomes (x,
            // d2).
            cf += (msc_ratio(d2, d3) + msc_ratio(x, d1)) - msc_ratio(static_cast<N>(x + d1), d2);
            // Exactly undoes the second's removal gain: once j is nearer than d2, losing the
            // second medoid gives the same pair as keeping it, so `shared` alone is right.
            cs += msc_ratio(d1, d3) - msc_ratio(d1, d2);
        } else if (x < d2) {
            shared += msc_ratio(d1, d2) - msc_ratio(d1, x);
            cf += (msc_ratio(d2, d3) + msc_ratio(d1, x)) - msc_ratio(static_cast<N>(x + d1), d2);
            cs += msc_ratio(d1, d3) - msc_ratio(d1, d2);
        } else if (x < d3) {
            cf += msc_ratio(d2, d3) - msc_ratio(d2, x);
            cs += msc_ratio(d1, d3) - msc_ratio(d1, x);
        }
    }
    std::size_t b = 0;
    for (std::size_t i = 1; i < corrected.size(); ++i)
        if (corrected[i] > corrected[b]) b = i;
    // The result is a fall of the loss, so a positive value is an improvement; the k = 2
    // evaluation returns a whole loss instead, and the two must not be compared.
    return {b, shared + corrected[b]};
}

// The nearest medoid of o among the positions other than e1, e2 and the
// start's, starting from `start` (which wins ties).
template <class N, class D>
MedoidDistance<N> msc_rescan_third(const D& d, std::span<const std::uint64_t> m, std::size_t o, std::size_t e1,
                                   std::size_t e2, MedoidDistance<N> start) {
    MedoidDistance<N> best = start;
    for (std::size_t p = 0; p < m.size(); ++p) {
        // The start's position is the one just overwritten by the swap, whose distance the caller
        // has already read, so looking it up again would be wasted.
        if (p == e1 || p == e2 || p == start.medoid) continue;
        const N u = d.get(o, m[p]);
        if (best.distance > u) best = {pos32(p), u};
    }
    return best;
}

// Repairs object o's record after position b was given to j, and returns its new term. m[b] must
// already hold j, because the rescan reads distances through m. The full list is searched only
// where a medoid outside the record might now be among the three nearest.
template <class N, class D>
double msc_update_object(const D& d, std::span<const std::uint64_t> m, std::size_t o, Record<N>& r, std::size_t b,
                         std::size_t j) {
    const std::uint32_t bb = pos32(b);
    if (o == j) {
        // j becomes the medoid of b at distance 0, and the entries ahead of b's old place slide
        // down one. If b was first nothing slides, if it was second the third entry stays, and
        // otherwise the old third falls out.
        if (r.first.medoid != bb) {
            if (r.second.medoid != bb) r.third = r.second;
            r.second = r.first;
        }
        r.first = {bb, N(0)};
        return 0.0;
    }
    const N x = d.get(o, j);
    if (r.first.medoid == bb) {
        if (r.second.distance > x) {
            // The replaced medoid was nearest and j is still nearer than the second, so the
            // position and the order of the record stay and just the distance changes.
            r.first.distance = x;
        } else if (unset(r.third) || r.third.distance > x) {
            r.first = r.second;
            r.second = {bb, x};
        } else {
            // j is no nearer than the old third, so both remaining entries move up. With distances
            // 1, 2, 3 and x = 5 the record becomes 2, 3 and the nearest of j and the unlisted
            // medoids. The shifts must come first, since the rescan excludes the new first and
            // second positions.
            r.first = r.second;
            r.second = r.third;
            r.third = msc_rescan_third(d, m, o, r.first.medoid, r.second.medoid, MedoidDistance<N>{bb, x});
        }
    } else if (r.second.medoid == bb) {
        if (r.first.distance > x) {
            r.second = r.first;
            r.first = {bb, x};
        } else if (unset(r.third) || r.third.distance > x) {
            r.second = {bb, x};
        } else {
            r.second = r.third;
            r.third = msc_rescan_third(d, m, o, r.first.medoid, r.second.medoid, MedoidDistance<N>{bb, x});
        }
    } else if (r.first.distance > x) {
        // Position b was third or not in the record at all. A closer j pushes the others down and
        // the old third drops out, which is right even if that third was b itself.
        r.third = r.second;
        r.second = r.first;
        r.first = {bb, x};
    } else if (r.second.distance > x) {
        r.third = r.second;
        r.second = {bb, x};
    } else if (unset(r.third) || r.third.distance > x) {
        r.third = {bb, x};
    } else if (r.third.medoid == bb) {
        // The old third is gone and j is no nearer than it was, so an unlisted medoid may now come
        // before j. If b was not in the record either, no branch applies and the record is still
        // correct.
        r.third = msc_rescan_third(d, m, o, r.first.medoid, r.second.medoid, MedoidDistance<N>{bb, x});
    }
    return msc_ratio(r.first.distance, r.second.distance);
}

template <class N, class D>
double msc_do_swap(const D& d, std::span<std::uint64_t> m, std::vector<Record<N>>& records, std::size_t b,
                   std::size_t j) {
    VORQ_ASSERT(b < m.size(), "invalid medoid number");
    VORQ_ASSERT(j < d.len(), "invalid object number");
    // The list is written before any record is updated because the updates read it. The loss is
    // then summed afresh rather than adjusted by the predicted gain, so rounding errors do not
    // pile up from swap to swap.
    m[b] = j;
    double loss = 0.0;
    for (std::size_t o = 0; o < records.size(); ++o) loss += msc_update_object(d, m, o, records[o], b, j);
    return loss;
}

// The two-medoid form: each object's distances to the medoids at positions 0
// and 1 and the position of the nearer (ties and NaN: 1).
template <class N>
struct TwoMedoidDistances {
    N to_first, to_second;
};

// The state for exactly two medoids. Distances are kept by position rather than by rank, so a swap
// overwrites one slot per object and needs no rescan; labels[o] tells which slot is the nearer.
// `loss` is the sum of the ratio terms, and msc_do_swap_k2 leaves it to the caller to update.
template <class N>
struct K2State {
    std::vector<std::uint64_t> labels;
    double loss = 0.0;
    std::vector<TwoMedoidDistances<N>> pairs;
};

// `checks` may be false when the same input has already passed the general assignment, as in
// dynmsc. The list must hold at least two positions.
template <class N, class D>
K2State<N> msc_initial_assignment_k2(const D& d, std::span<const std::uint64_t> m, bool checks = true) {
    if (checks) {
        VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
        if (d.len() > 0xFFFFFFFFULL) panic("N is too large");
    }
    const std::size_t n = d.len();
    K2State<N> s;
    s.labels.resize(n);
    s.pairs.resize(n);
    for (std::size_t o = 0; o < n; ++o) {
        const N a = d.get(o, m[0]), b = d.get(o, m[1]);
        s.pairs[o] = {a, b};
        s.labels[o] = a < b ? 0 : 1;
        s.loss += s.labels[o] == 0 ? msc_ratio(a, b) : msc_ratio(b, a);
    }
    return s;
}

// The smaller-over-larger ratio of x and a stored distance (the stored one
// counts as the smaller unless strictly greater than x).
template <class N>
inline double pair_ratio(N x, N stored) {
    return stored > x ? msc_ratio(x, stored) : msc_ratio(stored, x);
}

template <class N, class D>
std::pair<std::size_t, double> msc_swap_losses_k2(const D& d, const std::vector<TwoMedoidDistances<N>>& pairs,
                                                  std::size_t j) {
    // loss0 is the total if j takes position 0, loss1 if it takes position 1. Replacing one
    // position leaves the distance to the other, which is why loss1 is built from to_first and
    // loss0 from to_second.
    double loss0 = 0.0, loss1 = 0.0;
    for (std::size_t o = 0; o < pairs.size(); ++o) {
        const N x = d.get(o, j);
        loss1 += pair_ratio(x, pairs[o].to_first);
        loss0 += pair_ratio(x, pairs[o].to_second);
    }
    // For a single object at distances 2 and 4 with x = 1, loss1 is 1/2 and loss0 is 1/4, so
    // position 0 is returned with 0.25. Equal losses also choose position 0.
    if (loss0 > loss1) return {1, loss1};
    return {0, loss0};
}

// Writes j at position b, refreshes that slot and the label of each object, and returns the new
// loss without storing it in s.loss.
template <class N, class D>
double msc_do_swap_k2(const D& d, std::span<std::uint64_t> m, K2State<N>& s, std::size_t b, std::size_t j) {
    VORQ_ASSERT(b <= 1, "invalid medoid number");
    VORQ_ASSERT(j < d.len(), "invalid object number");
    m[b] = j;
    double loss = 0.0;
    for (std::size_t o = 0; o < s.pairs.size(); ++o) {
        N& own = b == 0 ? s.pairs[o].to_first : s.pairs[o].to_second;
        const N other = b == 0 ? s.pairs[o].to_second : s.pairs[o].to_first;
        if (o == j) {
            // The new medoid is at distance 0 from itself, so its term adds nothing to the loss.
            own = N(0);
            s.labels[o] = b;
            continue;
        }
        const N x = d.get(o, j);
        own = x;
        // On equal distances the label stays as it was; the term is the same either way, and
        // objects do not change cluster without reason.
        if (x < other)
            s.labels[o] = b;
        else if (x > other)
            s.labels[o] = 1 - b;
        else if (!(x == other))  // NaN
            s.labels[o] = 1 - b;
        const bool mine = s.labels[o] == b;
        loss += mine ? msc_ratio(own, other) : msc_ratio(other, own);
    }
    return loss;
}

template <class N>
std::vector<std::uint64_t> first_labels(const std::vector<Record<N>>& records) {
    std::vector<std::uint64_t> labels(records.size());
    for (std::size_t o = 0; o < records.size(); ++o) labels[o] = records[o].first.medoid;
    return labels;
}

// With one medoid there is no second distance to divide by, so the work goes to the plain
// single-medoid search. The loss returned here is that search's cost, not a silhouette as for
// larger k.
template <class N, class D>
SwapResult<double> msc_single_medoid(const D& d, std::vector<std::uint64_t>& medoids) {
    SwapResult<Loss<N>> r = single_medoid<N>(d, std::span<std::uint64_t>(medoids));
    SwapResult<double> out;
    out.loss = static_cast<double>(r.loss);
    out.labels = std::move(r.labels);
    out.n_iter = r.n_iter;
    out.n_swap = r.n_swap;
    return out;
}

// A lower loss means a higher silhouette: a loss of 30 over 100 objects gives 0.7.
inline double silhouette_of_loss(double loss, std::size_t n) { return 1.0 - loss / static_cast<double>(n); }

// The eager k = 2 loop of FasterMSC (shared with DynMSC's last phase).
template <class N, class D>
void fastermsc_k2_loop(const D& d, std::span<std::uint64_t> m, K2State<N>& s, std::uint64_t max_iter,
                       std::uint64_t& n_iter, std::uint64_t& n_swap) {
    const std::size_t n = d.len();
    // n is no valid object, so the first pass cannot stop early.
    std::size_t last = n;
    while (n_iter < max_iter) {
        n_iter += 1;
        const std::uint64_t swaps_at_start = n_swap;
        const double loss_at_start = s.loss;
        for (std::size_t j = 0; j < n; ++j) {
            // All objects after the last swap, and in this pass all those before it, have been
            // tried against the present medoids without a swap, so going on would repeat the same
            // evaluations.
            if (j == last) break;
            if (j == m[s.labels[j]]) continue;
            throw_if_interrupted();
            const auto [pos, loss] = msc_swap_losses_k2(d, s.pairs, j);
            if (!(loss >= s.loss)) {
                s.loss = msc_do_swap_k2(d, m, s, pos, j);
                n_swap += 1;
                last = j;
            }
        }
        if (n_swap == swaps_at_start) break;
        // A pass must lower the loss strictly, otherwise swaps between equally good medoid sets
        // could go on until max_iter.
        if (s.loss >= loss_at_start) break;
    }
}

// The eager k >= 3 loop of FasterMSC (shared with DynMSC's stages);
// removal_gain must be current on entry and is kept current.
template <class N, class D>
void fastermsc_loop(const D& d, std::span<std::uint64_t> m, std::vector<Record<N>>& records, double& loss,
                    std::vector<double>& removal_gain, std::uint64_t max_iter, std::uint64_t& n_iter,
                    std::uint64_t& n_swap) {
    const std::size_t n = d.len();
    std::size_t last = n;
    std::vector<double> corrected;
    while (n_iter < max_iter) {
        n_iter += 1;
        const std::uint64_t swaps_at_start = n_swap;
        const double loss_at_start = loss;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == last) break;
            if (j == m[records[j].first.medoid]) continue;
            throw_if_interrupted();
            const auto [b, gain] = msc_find_best_swap(d, removal_gain, records, j, corrected);
            // A gain of exactly 0 is rejected too, so medoid sets of equal loss are not exchanged
            // for one another.
            if (gain <= 0.0) continue;
            loss = msc_do_swap(d, m, records, b, j);
            n_swap += 1;
            last = j;
            // The swap may have altered any record, so the next candidate in this same pass would
            // be priced from stale values without this. dynmsc also reads the gains after the loop
            // returns.
            msc_removal_gain(records, removal_gain);
        }
        if (n_swap == swaps_at_start) break;
        if (loss >= loss_at_start) break;
    }
}

// The best-swap k = 2 loop of FastMSC; s.loss ends as the loss before a
// last swap that did not lower it.
template <class N, class D>
void fastmsc_k2_loop(const D& d, std::span<std::uint64_t> m, K2State<N>& s, std::uint64_t max_iter,
                     std::uint64_t& n_iter, std::uint64_t& n_swap) {
    const std::size_t n = d.len();
    // The current loss lives in a local because msc_do_swap_k2 does not touch s.loss; it is
    // written back once at the end.
    double loss = s.loss;
    while (n_iter < max_iter) {
        bool have = false;
        double best_loss = 0.0;
        std::size_t best_pos = 0, best_j = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == m[s.labels[j]]) continue;
            throw_if_interrupted();
            const auto [pos, l] = msc_swap_losses_k2(d, s.pairs, j);
            // The first candidate is taken whatever its loss, and the comparison with the current
            // loss waits until all candidates are seen. Unlike the eager loop, a pass makes at
            // most one swap.
            if (!have || best_loss > l) {
                have = true;
                best_loss = l;
                best_pos = pos;
                best_j = j;
            }
        }
        n_iter += 1;
        if (!have || !(best_loss < loss)) break;
        const double next = msc_do_swap_k2(d, m, s, best_pos, best_j);
        n_swap += 1;
        if (!(next < loss)) break;
        loss = next;
    }
    s.loss = loss;
}

// The best-swap k >= 3 loop of FastMSC; loss ends as the loss before a last
// swap that did not lower it.
template <class N, class D>
void fastmsc_loop(const D& d, std::span<std::uint64_t> m, std::vector<Record<N>>& records, double& loss,
                  std::uint64_t max_iter, std::uint64_t& n_iter, std::uint64_t& n_swap) {
    const std::size_t n = d.len(), k = m.size();
    std::vector<double> removal_gain(k), corrected;
    while (n_iter < max_iter) {
        // One refill per pass is enough, since the records change only at the swap that ends the
        // pass.
        msc_removal_gain(records, removal_gain);
        n_iter += 1;
        double best_gain = 0.0;
        std::size_t best_b = k, best_j = n;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == m[records[j].first.medoid]) continue;
            throw_if_interrupted();
            const auto [b, gain] = msc_find_best_swap(d, removal_gain, records, j, corrected);
            if (!(best_gain >= gain)) {
                best_gain = gain;
                best_b = b;
                best_j = j;
            }
        }
        // Also covers a pass that found nothing, so the out-of-range starting values k and n never
        // reach the swap.
        if (!(best_gain > 0.0)) break;
        const double next = msc_do_swap(d, m, records, best_b, best_j);
        n_swap += 1;
        // The recomputed loss decides, not the predicted gain, as rounding can make a tiny gain
        // vanish.
        if (next >= loss) break;
        loss = next;
    }
}

// FasterMSC's k >= 3 loop from freshly assigned records.
template <class N, class D>
void fastermsc_fresh_loop(const D& d, std::span<std::uint64_t> m, std::vector<Record<N>>& records, double& loss,
                          std::uint64_t max_iter, std::uint64_t& n_iter, std::uint64_t& n_swap) {
    // Meets the eager loop's requirement of current removal gains, and gives it the same parameter
    // list as the FastMSC loop so that msc_swaps can call either.
    std::vector<double> removal_gain(m.size());
    msc_removal_gain(records, removal_gain);
    fastermsc_loop(d, m, records, loss, removal_gain, max_iter, n_iter, n_swap);
}

// What FastMSC and FasterMSC share around their loops: one medoid alone, else
// the two-medoid state or the general records swapped by `k2_loop` or `loop`,
// the final loss turned into the medoid silhouette.
template <class N, class K2Loop, class Loop>
SwapResult<double> msc_swaps(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                             std::uint64_t max_iter, K2Loop k2_loop, Loop loop) {
    const std::size_t n = d.len(), k = medoids.size();
    // One medoid has no ratio, and two have no third distance for the removal gains, so both leave
    // before the general records are built.
    if (k == 1) return msc_single_medoid<N>(d, medoids);
    // A view of the caller's vector: swaps made through it are the caller's final medoids.
    const std::span<std::uint64_t> m(medoids);
    SwapResult<double> out;
    if (k == 2) {
        K2State<N> s = msc_initial_assignment_k2<N>(d, m);
        k2_loop(d, m, s, max_iter, out.n_iter, out.n_swap);
        out.loss = silhouette_of_loss(s.loss, n);
        out.labels = std::move(s.labels);
        return out;
    }
    auto [loss, records] = msc_initial_assignment<N>(d, std::span<const std::uint64_t>(medoids));
    loop(d, m, records, loss, max_iter, out.n_iter, out.n_swap);
    out.loss = silhouette_of_loss(loss, n);
    out.labels = first_labels(records);
    return out;
}

}  // namespace

// Searches all candidates and makes the best swap of each pass, with separate loops for k = 2 and
// k >= 3.
template <class N>
SwapResult<double> fastmsc(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                           std::uint64_t max_iter) {
    using D = CondensedDissimilarity<N>;
    return msc_swaps(d, medoids, max_iter, &fastmsc_k2_loop<N, D>, &fastmsc_loop<N, D>);
}

// Swaps as soon as a candidate improves the loss, so one pass can make many swaps where fastmsc
// makes one.
template <class N>
SwapResult<double> fastermsc(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                             std::uint64_t max_iter) {
    using D = CondensedDissimilarity<N>;
    return msc_swaps(d, medoids, max_iter, &fastermsc_k2_loop<N, D>, &fastermsc_fresh_loop<N, D>);
}

// Finds the best swap of each pass as fastmsc does, but adds every object's change to all k
// positions directly instead of using removal gains. That costs a factor of about k more per pass,
// and lets the same code serve k = 2.
template <class N>
SwapResult<double> pammedsil_swap(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                  std::uint64_t max_iter) {
    const std::span<std::uint64_t> m(medoids);
    auto [loss, records] = msc_initial_assignment<N>(d, std::span<const std::uint64_t>(medoids));
    if (medoids.size() == 1) return msc_single_medoid<N>(d, medoids);
    const std::size_t n = d.len(), k = medoids.size();
    SwapResult<double> out;
    std::vector<double> gain(k);
    // A missing third medoid (k = 2) is farther than any distance.
    auto beyond_third = [](const Record<N>& r, N x) { return unset(r.third) || r.third.distance > x; };
    while (out.n_iter < max_iter) {
        double best = 0.0;
        std::size_t best_i = k, best_j = n;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == m[records[j].first.medoid]) continue;
            throw_if_interrupted();
            // If j becomes a medoid its own term drops to 0, so its whole present term is gained
            // at whichever position it enters. This is why the loop below passes over o == j.
            std::fill(gain.begin(), gain.end(), msc_ratio(records[j].first.distance, records[j].second.distance));
            for (std::size_t o = 0; o < n; ++o) {
                if (o == j) continue;
                const Record<N>& r = records[o];
                const N x = d.get(o, j);
                const N d1 = r.first.distance, d2 = r.second.distance, d3 = r.third.distance;
                const double now = msc_ratio(d1, d2);
                // Each value is the present term minus the term of the new pair. With distances 2,
                // 4, 8 and x = 6, losing the first gives 2/4 - 4/6, about -0.17, losing the second
                // gives 2/4 - 2/6, about 0.17, and losing neither gives 0 because j is farther
                // than both.
                const double if_first = r.second.distance > x   ? now - msc_ratio(x, d2)
                                        : beyond_third(r, x)    ? now - msc_ratio(d2, x)
                                                                : now - msc_ratio(d2, d3);
                const double if_second = d1 > x                ? now - msc_ratio(x, d1)
                                         : beyond_third(r, x)  ? now - msc_ratio(d1, x)
                                                               : now - msc_ratio(d1, d3);
                const double if_neither = d1 > x ? now - msc_ratio(x, d1) : d2 > x ? now - msc_ratio(d1, x) : 0.0;
                for (std::size_t i = 0; i < k; ++i)
                    gain[i] += i == r.first.medoid ? if_first : i == r.second.medoid ? if_second : if_neither;
            }
            double best_j_gain = 0.0;
            std::size_t pos = k;
            for (std::size_t i = 0; i < k; ++i)
                if (gain[i] > best_j_gain) {
                    best_j_gain = gain[i];
                    pos = i;
                }
            if (pos < k && best_j_gain > best) {
                best = best_j_gain;
                best_i = pos;
                best_j = j;
            }
        }
        out.n_iter += 1;
        // best_i is still k when no candidate had a gain above 0, which means convergence; the
        // pass has been counted all the same.
        if (best_i == k) break;
        const double next = msc_do_swap(d, m, records, best_i, best_j);
        out.n_swap += 1;
        if (next >= loss) break;
        loss = next;
    }
    out.loss = silhouette_of_loss(loss, n);
    out.labels = first_labels(records);
    return out;
}

namespace {

// Each object's nearest medoid position (ties to the earlier position, an
// object that is a medoid to its own, last, position).
template <class N, class D>
void nearest_medoid_labels(const D& d, std::span<const std::uint64_t> m, std::vector<std::uint64_t>& labels) {
    for_polled_blocks(labels.size(), rows_per_poll(m.size()), &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t o = begin; o < end; ++o) {
            std::size_t best = 0;
            N bd = d.get(o, m[0]);
            for (std::size_t p = 1; p < m.size(); ++p) {
                const N u = d.get(o, m[p]);
                if (o == m[p] || bd > u) {
                    best = p;
                    bd = u;
                }
            }
            labels[o] = best;
        }
    });
}

// The average silhouette of a label vector over the condensed input.
template <class N>
double condensed_silhouette(const CondensedDissimilarity<N>& d, const std::vector<std::uint64_t>& labels,
                            std::vector<std::pair<std::uint32_t, double>>& table) {
    const LabelTable t = label_table(labels);
    // A silhouette compares an object's own cluster with another one, so a single cluster is given
    // 0.
    if (t.size == 1) return 0.0;
    double total = 0.0;
    // Each object reads a row of n entries.
    const std::size_t n = labels.size();
    for_polled_blocks(n, rows_per_poll(n), &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) total += silhouette_of_object<N>(d, t, i, table);
    });
    return total / static_cast<double>(labels.size());
}

}  // namespace

// Tries every non-medoid at every position, relabelling all objects and computing the full average
// silhouette each time. One pass makes up to k * (n - k) evaluations that each read about n * n
// distances, so this suits small inputs. The returned loss is the silhouette itself, where higher
// is better.
template <class N>
SwapResult<double> pamsil_swap(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                               std::uint64_t max_iter) {
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    const std::size_t n = d.len(), k = medoids.size();
    check_n_and_k(n, k);
    SwapResult<double> out;
    out.labels.assign(n, 0);
    nearest_medoid_labels<N>(d, medoids, out.labels);
    if (k == 1) return msc_single_medoid<N>(d, medoids);
    std::vector<std::pair<std::uint32_t, double>> table;
    double sw = condensed_silhouette(d, out.labels, table);
    // How often each object stands in the medoid list: a current medoid is
    // never a candidate.
    std::vector<std::uint32_t> in_list(n, 0);
    // Counts rather than flags, because a list that names an object twice must still block it
    // after one of the two is replaced. The entries must be below n.
    for (std::uint64_t x : medoids) in_list[x] += 1;
    while (out.n_iter < max_iter) {
        double best = 0.0;
        std::size_t best_p = k, best_j = n;
        for (std::size_t p = 0; p < k; ++p) {
            const std::uint64_t old = medoids[p];
            for (std::size_t j = 0; j < n; ++j) {
                if (in_list[j] != 0) continue;
                throw_if_interrupted();
                // The candidate is tried in the real list and the old medoid is put back after the
                // inner loop, so the next position is tested against an unchanged list.
                medoids[p] = j;
                nearest_medoid_labels<N>(d, medoids, out.labels);
                const double s = condensed_silhouette(d, out.labels, table);
                if (!(best >= s)) {
                    best = s;
                    best_p = p;
                    best_j = j;
                }
            }
            medoids[p] = old;
        }
        out.n_iter += 1;
        if (sw >= best) break;
        if (best_p == k) break;  // no candidate above 0 while sw is negative or NaN: converged
        in_list[medoids[best_p]] -= 1;
        in_list[best_j] += 1;
        medoids[best_p] = best_j;
        sw = best;
        out.n_swap += 1;
    }
    // The labels were scratch space for the candidates and hold those of the last one tried, so
    // they are rebuilt from the final medoids.
    nearest_medoid_labels<N>(d, medoids, out.labels);
    out.loss = sw;
    return out;
}

namespace {

// Object o's record after position r was removed and the last position q
// moved into it; returns its new d1/d2 term.
template <class N, class D>
double msc_remove_medoid(const D& d, std::span<const std::uint64_t> m, std::size_t o, Record<N>& rec,
                         std::uint32_t r, std::uint32_t q) {
    // Renames the moved position. If position 1 of 5 was removed, the medoid at 4 now sits at 1,
    // so an entry naming 4 must name 1. The branches look for r before renaming anything, since
    // afterwards a renamed entry would look like the removed one.
    auto moved = [&](MedoidDistance<N>& x) {
        if (x.medoid == q) x.medoid = r;
    };
    // Finds the third medoid in the shortened list. It must run after the renaming and shifting,
    // because it excludes the first and second by their new positions.
    auto rescan = [&] {
        MedoidDistance<N> best{};
        for (std::size_t p = 0; p < m.size(); ++p) {
            if (p == rec.first.medoid || p == rec.second.medoid) continue;
            const N u = d.get(o, m[p]);
            if (unset(best) || u < best.distance) best = {pos32(p), u};
        }
        rec.third = best;  // unset when only two positions remain
    };
    if (rec.first.medoid == r) {
        moved(rec.second);
        moved(rec.third);
        rec.first = rec.second;
        rec.second = rec.third;
        rescan();
    } else if (rec.second.medoid == r) {
        moved(rec.first);
        moved(rec.third);
        rec.second = rec.third;
        rescan();
    } else if (rec.third.medoid == r) {
        moved(rec.first);
        moved(rec.second);
        rescan();
    } else {
        // None of the three nearest was removed, so the distances and their order stand and no
        // distance is read.
        moved(rec.first);
        moved(rec.second);
        moved(rec.third);
    }
    return msc_ratio(rec.first.distance, rec.second.distance);
}

}  // namespace

// Runs the eager loop at k_max medoids, drops one, and continues from the repaired records down to
// the smallest k asked for, keeping the best silhouette. The caller's vector shrinks on the way,
// so the chosen medoids are to be read from out.medoids.
template <class N>
DynMscResult dynmsc(const SquareDissimilarity<N>& d, std::vector<std::uint64_t>& medoids, std::uint64_t minimum_k,
                    std::uint64_t max_iter) {
    const std::size_t n = d.len(), k_max = medoids.size();
    const std::size_t mink = std::min<std::size_t>(std::max<std::uint64_t>(minimum_k, 1), k_max);
    DynMscResult out;
    for (std::uint64_t k = minimum_k; k <= k_max; ++k) out.ks.push_back(k);
    if (k_max == 1) {
        std::vector<std::size_t> everyone(n);
        for (std::size_t o = 0; o < n; ++o) everyone[o] = o;
        const auto [changed, cost] = best_medoid_among<N>(d, everyone, medoids[0]);
        out.loss = cost;
        out.labels.assign(n, 0);
        out.medoids = medoids;
        out.best_k = 1;
        out.losses = {cost};
        out.n_iter = 1;
        out.n_swap = changed ? 1 : 0;
        return out;
    }
    // Indexed by k - mink: with k_max = 5 and mink = 2 there are four entries, and k = 5 is at
    // index 3. No stage runs for k = 1 here, so with mink = 1 the entry at index 0 keeps 0.0.
    out.losses.assign(k_max - mink + 1, 0.0);
    out.labels.assign(n, 0);
    out.medoids = medoids;
    out.best_k = k_max;
    std::span<std::uint64_t> m(medoids);
    auto [loss, records] = msc_initial_assignment<N>(d, std::span<const std::uint64_t>(medoids));
    auto consider = [&](double s, std::vector<std::uint64_t>&& labels, std::size_t k) {
        // k goes downwards, so on equal silhouettes the larger k stays. The medoids are copied
        // because later stages change the vector, which means this must be called before a medoid
        // is removed.
        if (s > out.loss) {
            out.loss = s;
            out.labels = std::move(labels);
            out.medoids.assign(medoids.begin(), medoids.end());
            out.best_k = k;
        }
    };
    std::size_t k = k_max;
    std::vector<double> removal_gain(k);
    while (k >= 3 && k >= mink) {
        msc_removal_gain(records, removal_gain);
        std::uint64_t n_iter = 0, n_swap = 0;
        fastermsc_loop(d, m, records, loss, removal_gain, max_iter, n_iter, n_swap);
        std::size_t r = 0;
        for (std::size_t i = 1; i < k; ++i)
            if (removal_gain[i] < removal_gain[r]) r = i;
        const double s = silhouette_of_loss(loss, n);
        out.losses[k - mink] = s;
        consider(s, first_labels(records), k);
        const std::size_t q = k - 1;
        // The last medoid fills the gap so that at most one position needs renaming in the
        // records. The span is then made anew because the old one still has the former length.
        medoids[r] = medoids[q];
        medoids.pop_back();
        m = std::span<std::uint64_t>(medoids);
        // Removal changes the terms, and the next stage needs the loss of the shortened list to
        // start from.
        loss = 0.0;
        for (std::size_t o = 0; o < n; ++o)
            loss += msc_remove_medoid(d, std::span<const std::uint64_t>(medoids), o, records[o], pos32(r), pos32(q));
        // What counts here is the length, which must equal the new k, as the evaluation takes its
        // number of positions from it; the values are refilled at the start of the next stage.
        removal_gain.erase(removal_gain.begin() + static_cast<std::ptrdiff_t>(r));
        out.n_iter += n_iter;
        out.n_swap += n_swap;
        k -= 1;
    }
    if (mink <= 2 && medoids.size() == 2) {
        // The records are not used for the last stage: the two-distance state is built from the
        // medoids that remain, without repeating the checks made at the start.
        K2State<N> st = msc_initial_assignment_k2<N>(d, m, false);
        std::uint64_t n_iter = 0, n_swap = 0;
        fastermsc_k2_loop(d, m, st, max_iter, n_iter, n_swap);
        const double s = silhouette_of_loss(st.loss, n);
        out.losses[2 - mink] = s;
        consider(s, std::move(st.labels), 2);
        out.n_iter += n_iter;
        out.n_swap += n_swap;
    }
    return out;
}

// The template bodies live in this source file, so other units can link only to the element types
// instantiated here, float and double.
#define VORQ_MSC_INSTANTIATE(N)                                                                                \
    template SwapResult<double> fastmsc<N>(const CondensedDissimilarity<N>&, std::vector<std::uint64_t>&,     \
                                           std::uint64_t);                                                     \
    template SwapResult<double> fastermsc<N>(const CondensedDissimilarity<N>&, std::vector<std::uint64_t>&,   \
                                             std::uint64_t);                                                   \
    template SwapResult<double> pammedsil_swap<N>(const CondensedDissimilarity<N>&,                           \
                                                  std::vector<std::uint64_t>&, std::uint64_t);                 \
    template SwapResult<double> pamsil_swap<N>(const CondensedDissimilarity<N>&, std::vector<std::uint64_t>&, \
                                               std::uint64_t);                                                 \
    template DynMscResult dynmsc<N>(const SquareDissimilarity<N>&, std::vector<std::uint64_t>&, std::uint64_t, \
                                    std::uint64_t);
VORQ_MSC_INSTANTIATE(float)
VORQ_MSC_INSTANTIATE(double)
#undef VORQ_MSC_INSTANTIATE

}  // namespace vorq::kmedoids
