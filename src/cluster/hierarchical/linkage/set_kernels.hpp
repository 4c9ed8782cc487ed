// The kernels of the set linkages: statistics of two member lists A and B
// read through a dissimilarity source `s`: `T d(a, b)`, `scan(a, B, f)`
// calling f(k, d(a, B[k])) for every k in order (the kernels without early
// abandoning use it, so a data source makes one metric call per row), and
// `distance_work()`, the work units of one d(a, b) (row_work_units of the
// data's width), by which the kernels that poll count their reads.
//
// Every kernel walks A then B, list order within each, and keeps the first
// of equal candidates; sums are single running sums in that pair order
// (early abandoning and ties depend on it, so nothing is vectorised or
// widened). Comparisons are ordered: a NaN never wins and never abandons.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "math/scaling.hpp"

namespace vorq::set_kernels {

using Members = std::span<const std::uint32_t>;

template <class T>
inline constexpr T kInf = std::numeric_limits<T>::infinity();

// The distances of `read_work` units each that one poll's worth holds (at
// least one).
inline std::size_t reads_per_poll(std::size_t read_work) {
    return read_work >= kWorkPerPoll ? 1 : kWorkPerPoll / read_work;
}

// f(begin, end) over the reads [0, total), a poll's worth of reads of
// `read_work` units each at a time, each piece counted before it runs;
// stops at the first piece for which f returns true, and says whether one did.
template <class F>
bool for_counted_pieces(std::size_t total, std::size_t read_work, F&& f) {
    const std::size_t piece = reads_per_poll(read_work);
    for (std::size_t at = 0; at < total; at += piece) {
        const std::size_t end = std::min(total, at + piece);
        count_work((end - at) * read_work);
        if (f(at, end)) return true;
    }
    return false;
}

// s.scan(x, b, f) with its reads counted as work: the row at once where it
// fits a poll's worth, else a piece of a poll's worth at a time, so that a
// row of points hundreds of thousands of columns wide (each read a
// millisecond) is no longer between two stop tests than a piece.
template <class S, class F>
void counted_scan(const S& s, std::uint32_t x, Members b, F&& f) {
    const std::size_t work = s.distance_work();
    if (b.size() * work <= kWorkPerPoll) [[likely]] {
        count_work(b.size() * work);
        s.scan(x, b, f);
        return;
    }
    for_counted_pieces(b.size(), work, [&](std::size_t at, std::size_t end) {
        s.scan(x, b.subspan(at, end - at), [&](std::size_t k, auto d) { f(at + k, d); });
        return false;
    });
}

// The scan kernels read a row of B per member of A; where `count_rows` each
// row counts as work (the merge of two large clusters, whose pairs alone
// pass many polls' worth).
template <class T, bool count_rows = false, class S>
T single_of_sets(const S& s, Members a, Members b) {
    T v = kInf<T>;
    const auto read = [&](std::size_t, T d) {
        if (d < v) v = d;
    };
    for (const std::uint32_t x : a) {
        if constexpr (count_rows) counted_scan(s, x, b, read);
        else s.scan(x, b, read);
    }
    return v;
}

// (prototype, max(0, largest pair value)): the member of B in the first pair
// reaching the maximum, or A[0] when no pair exceeds 0.
template <class T, bool count_rows = false, class S>
std::pair<std::uint32_t, T> complete_linkage_of_sets(const S& s, Members a, Members b) {
    VORQ_ASSERT(!a.empty(), "index out of bounds: the len is 0 but the index is 0");
    std::uint32_t p = a[0];
    T v = T(0);
    const auto read = [&](std::size_t k, T d) {
        if (d > v) {
            v = d;
            p = b[k];
        }
    };
    for (const std::uint32_t x : a) {
        if constexpr (count_rows) counted_scan(s, x, b, read);
        else s.scan(x, b, read);
    }
    return {p, v};
}


// The squared pair term: d * d, or d itself when the source's values are
// squared already.
template <class T, class S>
inline T squared_term(const S& s, std::uint32_t x, std::uint32_t y, bool squared) {
    const T d = s.d(x, y);
    return squared ? d : d * d;
}

// C(A, B): the sum of squared pair terms over A x B.
template <class T, bool count_rows = false, class S>
T cross_sum_of_squares(const S& s, Members a, Members b, bool squared) {
    T sum = T(0);
    const auto read = [&](std::size_t, T d) { sum = sum + (squared ? d : d * d); };
    for (const std::uint32_t x : a) {
        if constexpr (count_rows) counted_scan(s, x, b, read);
        else s.scan(x, b, read);
    }
    return sum;
}

// W(X): the sum of squared pair terms over the unordered pairs of X, the
// later member first.
template <class T, class S>
T within_sum_of_squares(const S& s, Members x, bool squared) {
    VORQ_ASSERT(!x.empty(), "index out of bounds: the len is 0 but the index is 0");
    T sum = T(0);
    for (std::size_t i = 1; i < x.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) sum = sum + squared_term<T>(s, x[i], x[j], squared);
    return sum;
}

// S(A, B): the error sum of squares of A united with B from their own SSEs
// and the cross sum.
template <class T>
inline T merged_sse(T sse_a, std::size_t n_a, T sse_b, std::size_t n_b, T cross) {
    const T na = static_cast<T>(n_a), nb = static_cast<T>(n_b);
    return ((sse_a * na + sse_b * nb) + cross) / (na + nb);
}

// The kernels over a union of members visit a candidate per member, each
// reading up to every member: quadratic in a merge of two large clusters, so
// there each candidate counts the members it may read as work (`read_work`
// units each). A union whose pairs all fit in one poll's worth, as most a
// merge meets do, is read without the count.
inline bool reads_past_a_poll(std::size_t total, std::size_t read_work) {
    return total * total * read_work > kWorkPerPoll;
}

// Whether one candidate's reads of a union of `total` members pass a poll's
// worth by themselves (rows of tens of thousands of columns, a few
// milliseconds a candidate): its reads then count a piece at a time
// instead (counted_fold_until_bound).
inline bool candidate_reads_past_a_poll(std::size_t total, std::size_t read_work) {
    return total * read_work > kWorkPerPoll;
}

// The member at position k of A followed by B.
inline std::uint32_t joined_at(Members a, Members b, std::size_t k) {
    return k < a.size() ? a[k] : b[k - a.size()];
}

// Folds d(c, x) for x in `list`, in order, into `acc` with `step(acc, d)`,
// which tells whether acc has reached the bound: then the fold stops
// early and says so (the candidate c is abandoned).
template <class Acc, class S, class Step>
bool fold_until_bound(const S& s, std::uint32_t c, Members list, Acc& acc, Step&& step) {
    for (const std::uint32_t x : list)
        if (step(acc, s.d(c, x))) return true;
    return false;
}

// fold_until_bound with its reads counted as work, a poll's worth at a
// time: for candidates whose reads alone pass one.
template <class Acc, class S, class Step>
bool counted_fold_until_bound(const S& s, std::uint32_t c, Members list, Acc& acc, Step&& step) {
    return for_counted_pieces(list.size(), s.distance_work(), [&](std::size_t at, std::size_t end) {
        return fold_until_bound(s, c, list.subspan(at, end - at), acc, step);
    });
}

// fold_until_bound, counted a piece at a time where `by_piece`.
template <bool by_piece, class Acc, class S, class Step>
bool fold_until_bound_counted_if(const S& s, std::uint32_t c, Members list, Acc& acc, Step&& step) {
    if constexpr (by_piece) return counted_fold_until_bound(s, c, list, acc, step);
    else return fold_until_bound(s, c, list, acc, step);
}

template <class T, bool by_piece, class S>
std::pair<std::uint32_t, T> minimax_of_members(const S& s, Members a, Members b);

// minimax_of_members over a union whose candidates each read past a poll's
// worth: a copy of its own, which leaves the loop of the small unions as it is.
template <class T, class S>
[[gnu::noinline]] std::pair<std::uint32_t, T> minimax_of_wide_union(const S& s, Members a, Members b) {
    return minimax_of_members<T, true>(s, a, b);
}

// (minimax centre, radius) of A united with B, candidates and scan targets
// in the order A then B; a candidate is abandoned once its running maximum
// reaches the best radius. Where `by_piece` every candidate's reads count
// a piece at a time, else each candidate counts the members it may read
// where the union's pairs pass a poll's worth.
template <class T, bool by_piece, class S>
std::pair<std::uint32_t, T> minimax_of_members(const S& s, Members a, Members b) {
    VORQ_ASSERT(!a.empty(), "index out of bounds: the len is 0 but the index is 0");
    std::uint32_t proto = a[0];
    T best = kInf<T>;
    const std::size_t total = a.size() + b.size();
    const auto raise = [&](T& acc, T d) {
        if (!(d > acc)) return false;
        acc = d;
        return acc >= best;
    };
    const std::size_t candidate_work = total * s.distance_work();
    const bool polled = !by_piece && reads_past_a_poll(total, s.distance_work());
    if (polled && candidate_reads_past_a_poll(total, s.distance_work())) [[unlikely]]
        return minimax_of_wide_union<T>(s, a, b);
    for (std::size_t k = 0; k < total; ++k) {
        if (polled) count_work(candidate_work);
        const std::uint32_t c = joined_at(a, b, k);
        T m = T(0);
        if (fold_until_bound_counted_if<by_piece>(s, c, a, m, raise) || !(m < best)) continue;
        if (!fold_until_bound_counted_if<by_piece>(s, c, b, m, raise) && m < best) {
            proto = c;
            best = m;
        }
    }
    return {proto, best};
}

template <class T, class S>
std::pair<std::uint32_t, T> minimax_of_union(const S& s, Members a, Members b) {
    return minimax_of_members<T, false>(s, a, b);
}

// The two ways of keeping a sum of distances (a medoid's, a group
// average's). The sum of a cluster's distances passes the largest number
// long before any distance does (80 distances at a fortieth of it already
// do), where the medoid, the cost a merge adds and the mean are still there
// to find. A kernel sums in T
// first (PlainSums), which keeps the bits and is all a sum in range needs;
// once a T sum has passed the largest number it starts again with
// ScaledSums: the same sums, rounded alike, moved to the unit of their
// largest term where they would leave the range (plus_scaled), compared
// exactly across units. Either way the additions, the early abandoning and
// the ties are those of T sums with an unbounded exponent.
template <class T>
struct PlainSums {
    using Sum = T;
    static Sum zero() { return T(0); }
    static Sum none() { return kInf<T>; }
    static void add(Sum& sum, T d) { sum = sum + d; }
    static bool reaches(Sum sum, Sum best) { return sum >= best; }
    static bool below(Sum sum, Sum best) { return sum < best; }
    // Whether a sum is +-inf. An abandoned candidate at +inf, or a best at
    // -inf (only negative dissimilarities give one), is the only trace a
    // partial sum past the largest number leaves (an infinite distance, from
    // a metric that overflowed, leaves it too; the scaled pass then gives
    // the same answer). Without one, no T sum left the range, and each is
    // the sum with an unbounded exponent.
    static bool passed(Sum sum) { return std::isinf(sum); }
    static ScaledValue<T> scaled(Sum sum) { return {sum, 0}; }
};

template <class T>
struct ScaledSums {
    using Sum = ScaledValue<T>;
    static Sum zero() { return {T(0), 0}; }
    static Sum none() { return {kInf<T>, 0}; }
    static void add(Sum& sum, T d) { sum = plus_scaled(sum, Sum{d, 0}); }
    static bool reaches(const Sum& sum, const Sum& best) {
        const int c = compare_scaled(sum, best);
        return c == 0 || c == 1;
    }
    static bool below(const Sum& sum, const Sum& best) { return scaled_below(sum, best); }
    static bool passed(const Sum&) { return false; }
    static ScaledValue<T> scaled(const Sum& sum) { return sum; }
    // The sum over count, rounded once.
    static T mean(const Sum& sum, std::size_t count) {
        return quotient_times_power_of_two(sum.value, static_cast<T>(count), sum.exponent);
    }
};

// kernel<PlainSums<T>>(), or, where it reports a T sum past the largest
// number (nullopt), kernel<ScaledSums<T>>().
template <class T, class Kernel>
auto with_sums_in_range(Kernel&& kernel) {
    if (auto plain = kernel.template operator()<PlainSums<T>>()) [[likely]]
        return *plain;
    return *kernel.template operator()<ScaledSums<T>>();
}

// group_average_of_sets where the T sum has passed the largest number:
// the sum again, kept in units where it would leave the range.
template <class T, class S>
[[gnu::cold, gnu::noinline]] T group_average_in_units(const S& s, Members a, Members b) {
    using P = ScaledSums<T>;
    typename P::Sum sum = P::zero();
    for (const std::uint32_t x : a) s.scan(x, b, [&](std::size_t, T d) { P::add(sum, d); });
    return P::mean(sum, a.size() * b.size());
}

// The mean of the distances over A x B. A far row's distances beside 35
// ordinary rows pass the largest float32 in their sum where their mean is
// finite: a sum at +inf is formed again in units (one at -inf, which only
// negative values give, is kept). Where `sums_fit` (the run's values lie
// so far below the largest number that no sum of them reaches it) the
// plain mean is taken with no check.
template <class T, bool sums_fit = false, bool count_rows = false, class S>
T group_average_of_sets(const S& s, Members a, Members b) {
    T sum = T(0);
    std::size_t count = 0;
    const auto read = [&](std::size_t, T d) { sum = sum + d; };
    for (const std::uint32_t x : a) {
        count += b.size();
        if constexpr (count_rows) counted_scan(s, x, b, read);
        else s.scan(x, b, read);
    }
    if (sums_fit || sum < kInf<T>) [[likely]]
        return sum / static_cast<T>(count);
    return group_average_in_units<T>(s, a, b);
}

template <class P, bool skip_self, class S, class Member>
[[gnu::noinline]] std::optional<std::pair<std::uint32_t, typename P::Sum>> least_sum_member_of_wide_rows(
    const S& s, std::size_t total, Member member);

// The first of `total` members (member(k) for k < total) with the least sum
// of distances to the members, the pair of a member with itself skipped
// where `skip_self`, with that sum; each candidate's sum given up once it
// reaches the least so far. Nothing where a sum passes what P holds.
// Where `by_piece` each candidate's reads count a piece of a poll's worth
// at a time (candidates that read past one alone), else each candidate
// counts the members it may read where the pairs pass a poll's worth.
template <class P, bool skip_self, bool by_piece = false, class S, class Member>
std::optional<std::pair<std::uint32_t, typename P::Sum>> least_sum_member(const S& s, std::size_t total,
                                                                         Member member) {
    std::uint32_t medoid = member(0);
    typename P::Sum best = P::none();
    const std::size_t candidate_work = total * s.distance_work();
    const bool polled = !by_piece && reads_past_a_poll(total, s.distance_work());
    if (polled && candidate_reads_past_a_poll(total, s.distance_work())) [[unlikely]]
        return least_sum_member_of_wide_rows<P, skip_self>(s, total, member);
    for (std::size_t k = 0; k < total; ++k) {
        if (polled) count_work(candidate_work);
        const std::uint32_t c = member(k);
        typename P::Sum sum = P::zero();
        // Whether the sum, with members [begin, end) added, reached best.
        const auto adds_to_best = [&](std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q) {
                const std::uint32_t x = member(q);
                if constexpr (skip_self)
                    if (x == c) continue;
                P::add(sum, s.d(c, x));
                if (P::reaches(sum, best)) return true;
            }
            return false;
        };
        bool abandoned = false;
        if constexpr (by_piece) {
            abandoned = for_counted_pieces(total, s.distance_work(), adds_to_best);
        } else {
            abandoned = adds_to_best(0, total);
        }
        if (abandoned) {
            if (P::passed(sum)) return std::nullopt;
        } else if (P::below(sum, best)) {
            medoid = c;
            best = sum;
        }
    }
    if (P::passed(best)) return std::nullopt;
    return std::pair{medoid, best};
}

// least_sum_member where each candidate's reads pass a poll's worth: a copy
// of its own, which leaves the loop of the small unions as it is.
template <class P, bool skip_self, class S, class Member>
[[gnu::noinline]] std::optional<std::pair<std::uint32_t, typename P::Sum>> least_sum_member_of_wide_rows(
    const S& s, std::size_t total, Member member) {
    return least_sum_member<P, skip_self, true>(s, total, member);
}

// The medoid of A followed by B: the first member with the least sum of
// distances to the other members (the self pair skipped).
template <class T, class S>
std::uint32_t medoid_of_set(const S& s, Members a, Members b = {}) {
    const std::size_t total = a.size() + b.size();
    VORQ_ASSERT(total > 0, "index out of bounds: the len is 0 but the index is 0");
    return with_sums_in_range<T>([&]<class P>() -> std::optional<std::uint32_t> {
        // The member lists by value: the compiler keeps them in registers.
        const auto found =
            least_sum_member<P, true>(s, total, [a, b](std::size_t k) { return joined_at(a, b, k); });
        if (!found) return std::nullopt;
        return found->first;
    });
}

// (medoid of A followed by B, d(prototype_a, prototype_b)).
template <class T, class S>
std::pair<std::uint32_t, T> medoid_linkage_of_sets(const S& s, std::uint32_t proto_a,
                                                   std::uint32_t proto_b, Members a, Members b) {
    const T value = s.d(proto_a, proto_b);
    return {medoid_of_set<T>(s, a, b), value};
}

// The larger of the two directed Hausdorff distances; an inner scan stops
// at an exact 0.
template <class T, bool count_rows = false, class S>
T hausdorff_linkage_of_sets(const S& s, Members a, Members b) {
    if (a.empty() && b.empty()) return T(0);
    if (a.empty() || b.empty()) return kInf<T>;
    const auto directed = [&](Members from, Members to) {
        T h = T(0);
        // Whole rows are taken: a member whose nearest distance reaches 0
        // cannot raise h, whatever smaller value follows.
        for (const std::uint32_t x : from) {
            T m = kInf<T>;
            const auto read = [&](std::size_t, T d) {
                if (d < m) m = d;
            };
            if constexpr (count_rows) counted_scan(s, x, to, read);
            else s.scan(x, to, read);
            if (m > h) h = m;
        }
        return h;
    };
    const T ab = directed(a, b);
    const T ba = directed(b, a);
    return ba > ab ? ba : ab;
}

// (medoid, least sum of distances to all members, self pair included) of X.
template <class T, class S>
std::pair<std::uint32_t, ScaledValue<T>> minimum_sum_of_set(const S& s, Members x) {
    VORQ_ASSERT(!x.empty(), "index out of bounds: the len is 0 but the index is 0");
    using Result = std::pair<std::uint32_t, ScaledValue<T>>;
    return with_sums_in_range<T>([&]<class P>() -> std::optional<Result> {
        const auto found = least_sum_member<P, false>(s, x.size(), [x](std::size_t k) { return x[k]; });
        if (!found) return std::nullopt;
        return Result{found->first, P::scaled(found->second)};
    });
}

// minimum_sum_of_union of a union of more than one member; its candidates
// count their reads where `counted`, a piece of a poll's worth at a time
// where also `by_piece`.
template <class T, bool counted, bool by_piece = false, class S>
std::pair<std::uint32_t, ScaledValue<T>> minimum_sum_of_members(const S& s, Members a, Members b) {
    VORQ_ASSERT(!a.empty(), "index out of bounds: the len is 0 but the index is 0");
    using Result = std::pair<std::uint32_t, ScaledValue<T>>;
    return with_sums_in_range<T>([&]<class P>() -> std::optional<Result> {
        std::uint32_t medoid = a[0];
        typename P::Sum best = P::none();
        // Whether no abandoned candidate of `own` passed the range.
        const auto candidates = [&](Members own, Members other) {
            // A local copy, so that the folds compare against a slot of
            // their own frame.
            typename P::Sum bound = best;
            const auto add = [&](typename P::Sum& acc, T d) {
                P::add(acc, d);
                return P::reaches(acc, bound);
            };
            for (const std::uint32_t c : own) {
                if constexpr (counted && !by_piece) count_work((a.size() + b.size()) * s.distance_work());
                typename P::Sum sum = P::zero();
                if (fold_until_bound_counted_if<by_piece>(s, c, other, sum, add) || P::reaches(sum, bound) ||
                    fold_until_bound_counted_if<by_piece>(s, c, own, sum, add)) {
                    if (P::passed(sum)) return false;
                } else if (P::below(sum, bound)) {
                    medoid = c;
                    bound = sum;
                }
            }
            best = bound;
            return true;
        };
        if (!candidates(a, b) || !candidates(b, a) || P::passed(best)) return std::nullopt;
        return Result{medoid, P::scaled(best)};
    });
}

// The large unions, whose candidates count their reads: a copy of its own,
// so that the count leaves the loop of the many small unions as it is (it
// costs that loop several per cent).
template <class T, class S>
[[gnu::noinline]] std::pair<std::uint32_t, ScaledValue<T>> minimum_sum_of_large_union(const S& s, Members a,
                                                                                    Members b) {
    if (candidate_reads_past_a_poll(a.size() + b.size(), s.distance_work()))
        return minimum_sum_of_members<T, true, true>(s, a, b);
    return minimum_sum_of_members<T, true>(s, a, b);
}

// (medoid, sum) of A united with B, never built: each candidate sums the
// other list's distances before its own list's.
template <class T, class S>
std::pair<std::uint32_t, ScaledValue<T>> minimum_sum_of_union(const S& s, Members a, Members b) {
    if (a.size() == 1 && b.size() == 1) return {a[0], {s.d(a[0], b[0]), 0}};
    if (reads_past_a_poll(a.size() + b.size(), s.distance_work())) [[unlikely]]
        return minimum_sum_of_large_union<T>(s, a, b);
    return minimum_sum_of_members<T, false>(s, a, b);
}

}  // namespace vorq::set_kernels
