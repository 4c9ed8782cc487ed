// The set-linkage layer shared by every set-based agglomerative algorithm:
// the two dissimilarity sources, the working state (member lists, cluster
// states, the condensed table of linkage values, slot ids), the linkage
// values of a pair of slots, the init, and the common merge step.
//
// Slots never move. A merge keeps the lower slot, which takes the merged
// cluster; the higher slot becomes inactive for good. The merge kernels see
// the removed slot's members first (so where a kernel keeps the first of
// equal candidates, a member of the removed cluster wins) and the member
// lists are joined kept-first.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cluster/hierarchical/distance_source.hpp"
#include "cluster/hierarchical/initial.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/linkage/set_kernels.hpp"
#include "cluster/hierarchical/linkage/set_linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/finite.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "math/condensed.hpp"
#include "math/distance_rows.hpp"
#include "math/scaling.hpp"

namespace vorq {

inline constexpr std::uint32_t kInactiveSlot = std::numeric_limits<std::uint32_t>::max();

// Data rows with a metric: d(a, b) is the metric of row a (first) and row b,
// also for a = b. Rows are read row-major (a copy for other layouts). A NaN
// distance throws NanDistance where it is met: the init meets every pair in
// condensed order, so a NaN ends the run before any merge.
template <class T>
class SetDataSource {
public:
    explicit SetDataSource(const MetricData<T>& in)
        : rows_(to_contiguous_rows(in.data)),
          kernel_(rows_.view(), *in.distance),
          scratch_(rows_.n_rows()),
          distance_work_(row_work_units(rows_.n_cols())) {}
    SetDataSource(const SetDataSource&) = delete;
    SetDataSource& operator=(const SetDataSource&) = delete;

    std::size_t n() const { return rows_.n_rows(); }
    bool squared() const { return kernel_.distance().is_squared(); }
    // The work of one distance, a pass over two rows: polls count reads of
    // wide rows by their width.
    std::size_t distance_work() const { return distance_work_; }
    T d(std::uint32_t a, std::uint32_t b) const {
        VORQ_ASSERT(a < rows_.n_rows(), "assertion failed: index < dim");
        VORQ_ASSERT(b < rows_.n_rows(), "assertion failed: index < dim");
        T out;
        kernel_(a, b, std::size_t{b} + 1, &out);
        if (out != out) [[unlikely]]
            throw_nan_distance(a, b);
        return out;
    }
    // f(k, d(a, b[k])) for every k in order: one metric call per row a
    // instead of one per pair.
    template <class F>
    void scan(std::uint32_t a, std::span<const std::uint32_t> b, F&& f) const {
        VORQ_ASSERT(a < rows_.n_rows(), "assertion failed: index < dim");
        VORQ_ASSERT(b.size() <= scratch_.size(), "member list longer than the data");
        kernel_.gather(a, b.data(), b.size(), scratch_.data());
        for (std::size_t k = 0; k < b.size(); ++k) {
            const T v = scratch_[k];
            if (v != v) [[unlikely]]
                throw_nan_distance(a, b[k]);
            f(k, v);
        }
    }

private:
    ContiguousMatrix<T> rows_;
    RowDistances<T> kernel_;
    mutable std::vector<T> scratch_;  // one row of scan (single-threaded use)
    std::size_t distance_work_;
};

// Precomputed distances: 0 for a = b without reading, else the stored value.
template <class T>
class SetCondensedSource {
public:
    explicit SetCondensedSource(const CondensedDistanceMatrix<T>& m) : m_(&m) {}
    std::size_t n() const { return m_->n; }
    bool squared() const { return m_->squared; }
    std::size_t distance_work() const { return 1; }
    T d(std::uint32_t a, std::uint32_t b) const { return m_->get(a, b); }
    template <class F>
    void scan(std::uint32_t a, std::span<const std::uint32_t> b, F&& f) const {
        for (std::size_t k = 0; k < b.size(); ++k) f(k, m_->get(a, b[k]));
    }

private:
    const CondensedDistanceMatrix<T>* m_;
};

// The working state of one run. Cluster states: `sse` (the error sum of
// squares of the four SSE linkages), `cost` (the least distance sum of
// minimum_sum_increase, which can pass the largest number where the
// increase it yields does not) and `proto` (the prototype of the five
// prototype linkages); linkages that need none of them keep them empty.
template <class T>
struct SetLinkageState {
    std::vector<std::vector<std::uint32_t>> members;
    std::vector<T> sse;
    std::vector<ScaledValue<T>> cost;
    std::vector<std::uint32_t> proto;
    UninitVector<T> distances;  // condensed table of slot pairs
    std::vector<std::uint32_t> ids;

    bool active(std::size_t slot) const { return ids[slot] != kInactiveSlot; }
};

template <SetLinkage L>
inline constexpr bool kKeepsCost = L == SetLinkage::minimum_sum_increase;
template <SetLinkage L>
inline constexpr bool kKeepsPrototype = has_prototype(L);

// The linkage value of the clusters in slots i and j, slot i's members as
// the first set; `sums_fit` as with_set_sums_fit gives it. Where
// `count_rows`, the kernels that read every pair count each row of them as
// work (the kernels over a union poll by themselves).
template <SetLinkage L, bool sums_fit, bool count_rows = false, class T, class S>
T set_linkage_value(const S& s, const SetLinkageState<T>& st, std::size_t i, std::size_t j) {
    namespace k = set_kernels;
    VORQ_ASSERT(i < st.members.size() && j < st.members.size(), "slot index out of bounds");
    const std::span<const std::uint32_t> a = st.members[i], b = st.members[j];
    if constexpr (L == SetLinkage::single) {
        return k::single_of_sets<T, count_rows>(s, a, b);
    } else if constexpr (L == SetLinkage::complete) {
        return k::complete_linkage_of_sets<T, count_rows>(s, a, b).second;
    } else if constexpr (L == SetLinkage::group_average) {
        return k::group_average_of_sets<T, sums_fit, count_rows>(s, a, b);
    } else if constexpr (is_sse_linkage(L)) {
        const T cross = k::cross_sum_of_squares<T, count_rows>(s, a, b, s.squared());
        const T sa = st.sse[i], sb = st.sse[j];
        const T merged = k::merged_sse(sa, a.size(), sb, b.size(), cross);
        const T total = static_cast<T>(a.size()) + static_cast<T>(b.size());
        if constexpr (L == SetLinkage::ward) return (merged - sa) - sb;
        else if constexpr (L == SetLinkage::minimum_sum_squares) return merged;
        else if constexpr (L == SetLinkage::minimum_variance) return merged / total;
        else return ((merged - sa) - sb) / total;
    } else if constexpr (L == SetLinkage::minimax) {
        return k::minimax_of_union<T>(s, a, b).second;
    } else if constexpr (L == SetLinkage::hausdorff) {
        return k::hausdorff_linkage_of_sets<T, count_rows>(s, a, b);
    } else if constexpr (L == SetLinkage::medoid) {
        // One pair whatever the clusters' sizes: its read, a row's width,
        // is all the value's work.
        if constexpr (count_rows) count_work(s.distance_work());
        return s.d(st.proto[i], st.proto[j]);
    } else if constexpr (L == SetLinkage::minimum_sum) {
        return in_unit(k::minimum_sum_of_union<T>(s, a, b).second);
    } else {
        static_assert(L == SetLinkage::minimum_sum_increase);
        // S - (cost_i + cost_j), each step rounded once as in T.
        const ScaledValue<T> costs = plus_scaled(st.cost[i], st.cost[j]);
        return in_unit(plus_scaled(k::minimum_sum_of_union<T>(s, a, b).second, {-costs.value, costs.exponent}));
    }
}

// A merge whose new values may read more work than this (the kept
// cluster's members times all points, times a distance's work) counts it;
// below it the values are read with no count, as the many merges of small
// clusters are.
inline constexpr std::size_t kWorkOfASmallMerge = kWorkPerPoll * 16;

template <class T, class S>
bool merge_reads_many_pairs(const S& s, const SetLinkageState<T>& st, std::size_t kept) {
    return st.members[kept].size() * st.members.size() * s.distance_work() > kWorkOfASmallMerge;
}

// set_linkage_value with its pairs counted as work: at once where they are
// few, row by row where they alone pass a poll's worth (two large clusters).
template <SetLinkage L, bool sums_fit, class T, class S>
T counted_set_linkage_value(const S& s, const SetLinkageState<T>& st, std::size_t i, std::size_t j) {
    const std::size_t work = st.members[i].size() * st.members[j].size() * s.distance_work();
    if (work > kWorkPerPoll) return set_linkage_value<L, sums_fit, true>(s, st, i, j);
    count_work(work);
    return set_linkage_value<L, sums_fit>(s, st, i, j);
}

// Recomputes and stores the value of slots i and j (i > j in every caller),
// its pairs counted where `counted`.
template <SetLinkage L, bool sums_fit, bool counted = false, class T, class S>
void set_linkage_update(const S& s, SetLinkageState<T>& st, std::size_t i, std::size_t j) {
    const std::size_t at = condensed_index(i, j);
    VORQ_ASSERT(at < st.distances.size(), "linkage table index out of bounds");
    if constexpr (counted)
        st.distances[at] = counted_set_linkage_value<L, sums_fit>(s, st, i, j);
    else
        st.distances[at] = set_linkage_value<L, sums_fit>(s, st, i, j);
}

// The distances that the value of two points reads: the minimax kernel
// reads every member of the union against every member, Hausdorff both
// directions, every other linkage the one pair.
template <SetLinkage L>
inline constexpr std::size_t kReadsOfTwoPoints = L == SetLinkage::minimax     ? 4
                                                 : L == SetLinkage::hausdorff ? 2
                                                                              : 1;

// n singletons and the table of their values; a stop request throws
// Interrupted.
template <SetLinkage L, class T, class S>
SetLinkageState<T> set_linkage_init(const S& s) {
    const std::size_t n = s.n();
    SetLinkageState<T> st;
    // The table first: its size is the one that overflows or does not fit.
    // Huge pages make its release at the end, after the last stop test, a
    // few page-table entries rather than a walk over every small page.
    allocating_condensed_table<T>(n, [&] { reserve_huge_pages(st.distances, condensed_length(n)); });
    st.members.resize(n);
    st.ids.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        st.members[k].assign(1, static_cast<std::uint32_t>(k));
        st.ids[k] = static_cast<std::uint32_t>(k);
    }
    if constexpr (is_sse_linkage(L)) st.sse.assign(n, T(0));
    if constexpr (kKeepsCost<L>) st.cost.assign(n, ScaledValue<T>{T(0), 0});
    if constexpr (kKeepsPrototype<L>) {
        st.proto.resize(n);
        for (std::size_t k = 0; k < n; ++k) st.proto[k] = static_cast<std::uint32_t>(k);
    }
    // Row b holds b values, each a few distances of the data's width: the
    // rows count their values' work a block at a time, so that a row of
    // thousands of points, or of wide ones, is no longer between two stop
    // tests than a block.
    const std::size_t value_work = kReadsOfTwoPoints<L> * s.distance_work();
    const std::size_t block = std::max<std::size_t>(1, kWorkPerPoll / value_work);
    for (std::size_t b = 1; b < n; ++b) {
        for (std::size_t begin = 0; begin < b; begin += block) {
            const std::size_t end = std::min(b, begin + block);
            count_work((end - begin) * value_work);
            // Sums of one value: they pass no range that the value does not.
            for (std::size_t c = begin; c < end; ++c)
                st.distances.push_back(set_linkage_value<L, true>(s, st, b, c));
        }
    }
    // Moved out rather than built in the caller's slot: the metric is called
    // through a pointer, and a state that the caller could see would be read
    // again after every call of the fill.
    return SetLinkageState<T>(std::move(st));
}

// The start of every set-based run: the state of n >= 1 points (no points
// is an invariant failure); a stop request throws Interrupted.
template <SetLinkage L, class T, class S>
SetLinkageState<T> start_set_linkage(const S& s) {
    if (s.n() == 0) panic("number of points must be positive");
    return set_linkage_init<L, T>(s);
}

// Runs run.template operator()<sums_fit>() with sums_fit whether no sum a
// kernel of linkage L forms over the run's clusters can pass the largest
// number, judged from the starting values of n points (where none can, the
// kernel takes the plain sum with no check); or "interrupted".
// A group average sums at most n^2 / 4 values of magnitude m at most: with
// 4 n^2 m below the largest number, a factor 16 is left for the growth of
// the roundings of k additions, below e^(k u) < 16 where k u < 2.7 (u the
// unit roundoff); past that (float32 beyond 13,000 points) a running sum
// stops growing at 2^26 m, below a tenth of the largest number there. Only
// the group average checks its sums.
template <SetLinkage L, class T, class Run>
auto with_set_sums_fit(const UninitVector<T>& values, std::size_t n, Run&& run)
    -> decltype(run.template operator()<false>()) {
    if constexpr (L == SetLinkage::group_average) {
        Result<double> largest = largest_starting_value(values);
        if (!largest) return error_text(std::move(largest).error());
        const double points = static_cast<double>(n);
        if (4 * points * points * largest.value() <= static_cast<double>(std::numeric_limits<T>::max()))
            return run.template operator()<true>();
    }
    return run.template operator()<false>();
}

// The height of a merge whose stored value is v.
template <SetLinkage L, class T>
inline T set_linkage_height(T v, bool squared) {
    if constexpr (L == SetLinkage::ward || L == SetLinkage::minimum_sum_squares) {
        return height_of_scaled_square<1>(v, squared);
    } else if constexpr (L == SetLinkage::minimum_variance ||
                         L == SetLinkage::minimum_variance_increase) {
        return height_of_scaled_square<2>(v, squared);
    } else {
        return v;
    }
}

// The cluster half of the common merge step, for slots r (removed) and c
// (kept, c < r): the new cluster state and prototype from R = members of r
// (first set of every kernel) and K = members of c, then slot c holds K
// followed by R with the new state, and slot r is left empty. Returns the
// prototype to record (kNoPrototype for the seven linkages without one).
template <SetLinkage L, class T, class S>
std::uint64_t set_merge_clusters(const S& s, SetLinkageState<T>& st, std::size_t r, std::size_t c) {
    namespace k = set_kernels;
    std::vector<std::uint32_t> removed = std::move(st.members[r]);
    st.members[r] = {};
    std::vector<std::uint32_t>& kept = st.members[c];
    const std::span<const std::uint32_t> R = removed, K = kept;
    T new_sse = T(0);
    ScaledValue<T> new_cost{T(0), 0};
    std::uint32_t new_proto = 0;
    if constexpr (L == SetLinkage::complete) {
        new_proto = k::complete_linkage_of_sets<T, true>(s, R, K).first;
    } else if constexpr (is_sse_linkage(L)) {
        new_sse = k::merged_sse(st.sse[r], R.size(), st.sse[c], K.size(),
                                k::cross_sum_of_squares<T, true>(s, R, K, s.squared()));
    } else if constexpr (L == SetLinkage::minimax) {
        new_proto = k::minimax_of_union<T>(s, R, K).first;
    } else if constexpr (L == SetLinkage::medoid) {
        new_proto = k::medoid_linkage_of_sets<T>(s, st.proto[r], st.proto[c], R, K).first;
    } else if constexpr (L == SetLinkage::minimum_sum || L == SetLinkage::minimum_sum_increase) {
        const auto [m, sum] = k::minimum_sum_of_union<T>(s, R, K);
        new_proto = m;
        new_cost = sum;
    }
    kept.insert(kept.end(), removed.begin(), removed.end());
    if constexpr (is_sse_linkage(L)) st.sse[c] = new_sse;
    if constexpr (kKeepsCost<L>) st.cost[c] = new_cost;
    if constexpr (kKeepsPrototype<L>) {
        st.proto[c] = new_proto;
        return new_proto;
    } else {
        return kNoPrototype;
    }
}

// The common merge step over the state's own table and ids (set AGNES):
// removes slot r into slot c (c < r) at the stored value v, records the
// merge, and recomputes the kept slot's pairs with every other active slot
// below `end` in ascending order. Returns the new cluster id.
template <SetLinkage L, bool sums_fit, class T, class S>
std::uint32_t set_merge(const S& s, SetLinkageState<T>& st, MergeHistory<T>& history, std::size_t r,
                        std::size_t c, T v, std::size_t end) {
    const std::uint64_t prototype = set_merge_clusters<L>(s, st, r, c);
    const T height = set_linkage_height<L>(v, s.squared());
    const std::uint32_t a = st.ids[r], b = st.ids[c];
    const std::size_t n = st.ids.size();
    const std::uint32_t id = history.merge(n, std::min(a, b), std::max(a, b), prototype, height);
    st.ids[c] = id;
    st.ids[r] = kInactiveSlot;
    // The removed slot's values never count again: NaN is never a candidate.
    constexpr T nan = std::numeric_limits<T>::quiet_NaN();
    for (std::size_t q = 0; q < r; ++q) st.distances[condensed_index(r, q)] = nan;
    for (std::size_t q = r + 1; q < end; ++q) st.distances[condensed_index(q, r)] = nan;
    const auto update = [&]<bool counted>() {
        for (std::size_t q = 0; q < end; ++q) {
            // The values a merge recomputes are one per cluster left, most of
            // them small: a stop test every 64 of them.
            stop_if_cancelled<64>(q);
            if (q == c || !st.active(q)) continue;
            set_linkage_update<L, sums_fit, counted>(s, st, q < c ? c : q, q < c ? q : c);
        }
    };
    if (merge_reads_many_pairs(s, st, c)) [[unlikely]]
        update.template operator()<true>();
    else
        update.template operator()<false>();
    return id;
}

namespace detail {

// 16 bytes of T lanes (the attribute needs a concrete type).
template <class T>
struct Lanes16;
template <>
struct Lanes16<float> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct Lanes16<double> {
    typedef double type __attribute__((vector_size(16)));
};

// The smallest non-NaN value of p[0, len), +infinity when there is none; only
// compared and searched for, so the order of the lane minima is free. Four
// 16-byte vectors of lanes, each kept as `x < m ? x : m` (m when x is NaN).
template <class T>
inline T row_minimum(const T* p, std::size_t len) {
    constexpr std::size_t kLanes = 16 / sizeof(T);
    using Vec = typename Lanes16<T>::type;
    const auto load = [p](std::size_t at) {
        Vec v;
        std::memcpy(&v, p + at, sizeof v);
        return v;
    };
    const auto lower = [](Vec x, Vec m) { return x < m ? x : m; };
    const Vec inf = Vec{} + std::numeric_limits<T>::infinity();
    Vec m[4] = {inf, inf, inf, inf};
    std::size_t i = 0;
    for (; i + 4 * kLanes <= len; i += 4 * kLanes)
        for (std::size_t r = 0; r < 4; ++r) m[r] = lower(load(i + r * kLanes), m[r]);
    const Vec all = lower(lower(m[0], m[1]), lower(m[2], m[3]));
    T out = all[0];
    for (std::size_t k = 1; k < kLanes; ++k)
        if (all[k] < out) out = all[k];
    for (; i < len; ++i)
        if (p[i] < out) out = p[i];
    return out;
}

}  // namespace detail

// The first smallest value of the active pairs in row-major order (rows
// ascending, then columns), rows below `end`: (row, column). When nothing
// below +infinity is left, the first pair at +infinity; nothing when only
// NaN is. Values of inactive slots must be NaN (the merge step sets them),
// so only rows are tested for activity.
template <class T>
std::optional<std::pair<std::size_t, std::size_t>> closest_active_pair(const SetLinkageState<T>& st,
                                                                        std::size_t end) {
    constexpr T inf = std::numeric_limits<T>::infinity();
    T best = inf;
    std::optional<std::pair<std::size_t, std::size_t>> pair, infinite;
    const T* d = st.distances.data();
    for (std::size_t r = 1; r < end; ++r) {
        // The table grows as n^2 and is scanned once per merge: a stop test
        // every 64 rows.
        stop_if_cancelled<64>(r);
        if (!st.active(r)) continue;
        const T* row = d + r * (r - 1) / 2;
        const T m = detail::row_minimum(row, r);
        // The first column equal to the row minimum is the first one a
        // strict scan would take (-0 and +0 compare equal in both).
        if (m < best) {
            std::size_t c = 0;
            while (!(row[c] == m)) ++c;
            best = m;
            pair.emplace(r, c);
        } else if (!pair && !infinite) {
            for (std::size_t c = 0; c < r; ++c)
                if (row[c] == inf) {
                    infinite.emplace(r, c);
                    break;
                }
        }
    }
    return pair ? pair : infinite;
}

}  // namespace vorq
