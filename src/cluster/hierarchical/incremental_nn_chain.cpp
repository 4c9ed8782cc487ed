#include "cluster/hierarchical/incremental_nn_chain.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "cluster/hierarchical/component_filters.hpp"
#include "cluster/hierarchical/nn_chain_loop.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/union_find.hpp"
#include "math/distance.hpp"
#include "math/kernels.hpp"
#include "math/scalar.hpp"
#include "math/scaling.hpp"
#include "search/query.hpp"

namespace vorq {
namespace {

// The linkage quantities (values, statistics, skip radii) multiply squared
// distances by cluster sizes and by one another (the ward skip radius holds
// a fourth power of the data), so at either end of the range they leave it
// where the distances do not; and data whose parts lie hundreds of binades
// apart have no one unit in which the squares of the small parts and of the
// large ones are both representable. So each quantity is formed in a unit of
// its own, a power of two 2^e chosen from what it is made of: a pair of
// clusters from the largest difference of their centres and the statistics
// its value adds, a skip radius from the best value. A pair whose squared
// distance lies in a window around 1, so wide that nothing formed from it
// can leave the range, is taken in the data's own unit (e = 0, the common
// case, and the plain arithmetic of the rules); any other is taken in the
// unit that brings its largest part to the window's edge. Every formula only
// multiplies, divides and takes square roots, so a pair's arithmetic over
// data times a power of two is the same arithmetic times that power,
// wherever its main terms stay in range; parts that fall out of range in
// the chosen unit are smaller than the rounding of the largest one.
// Centres, the query and the searcher's distances stay in the data's unit,
// so a row's distance to itself is still exactly 0.
template <class T>
struct LinkageWindow {
    int h = 0;           // a pair's largest part in [2^-h, 2^(h+1)) keeps e = 0
    T low{}, high{};     // 2^-2h and 2^2h: the squared distances taken as they stand
    T radius_low{};      // the least best value a ward radius is formed from as it stands

    LinkageWindow(std::size_t n, std::size_t d) {
        // With every part below 2^h: a squared distance below 4d 2^2h, a
        // value times sizes below n^3 d 2^2h, the ward radius' product below
        // n^2 d^2 2^4h, with room to spare.
        const int top = std::numeric_limits<T>::max_exponent - 1;
        const int bn = log2_above(n), bd = log2_above(d);
        h = std::max(0, std::min((top - 3 * bn - bd - 8) / 2, (top - 2 * bn - 2 * bd - 8) / 4));
        low = times_power_of_two(T(1), -2 * h);
        high = times_power_of_two(T(1), 2 * h);
        // The ward radius takes the square root of the product of t (at
        // least best 2^(2-bn)) and the candidate's statistic; a product among
        // the subnormal numbers is off by the root of half the least of them,
        // which must stay far below the radius' rounding slack.
        constexpr int digits = std::numeric_limits<T>::digits;
        constexpr int least = std::numeric_limits<T>::min_exponent - digits - 1;
        radius_low = times_power_of_two(T(1), (least >> 1) + digits + 5 + bn);
    }
    // The unit exponent of a pair whose largest part lies in [2^at, 2^(at+1)).
    int unit_of(int at) const { return at - std::clamp(at, -h, h); }
};

// A quantity in squared units formed in the unit 2^e: value 2^exponent with
// exponent 2e, always even. The chain loop orders values with < and ==,
// which here are the toolkit's exact order across units (0 and the
// infinities are the same in every unit; NaN is neither below nor equal).
template <class T>
struct Squared : ScaledValue<T> {
    friend bool operator<(const Squared& a, const Squared& b) { return compare_scaled<T>(a, b) < 0; }
    friend bool operator==(const Squared& a, const Squared& b) { return compare_scaled<T>(a, b) == 0; }
};

// Whether every Euclidean distance the index's cursor can meet stays below
// the largest number: the tree's own, between rows, taken at its build, and
// those from a cluster's centre to a row. A centre lies in the rows'
// bounding box up to the rounding of the merges that formed it, a few units
// in the last place of its column's largest magnitude per merge, so each
// column's span is widened by n 2^3 such units; the kernels sum the squares
// in other orders, some fused, and the factor 4 left to spare covers their
// rounding many times over. Past this a distance may overflow to +inf, and
// the cursor never yields a point at +inf within a finite limit, though the
// point may lie within it (and the tree's bounds, taken at its build, are
// then bounds of infinities). `rows` holds n >= 1 rows of d values,
// row-major.
template <class T>
bool index_distances_in_range(const T* rows, std::size_t n, std::size_t d) {
    constexpr T inf = std::numeric_limits<T>::infinity();
    // A row counts by its columns: rows of thousands of them would
    // otherwise make a poll's worth of rows tens of milliseconds. Each pass
    // over the columns alone counts as a row too: at hundreds of thousands
    // of columns the few of them between the rows' passes take milliseconds.
    const std::size_t units = row_work_units(d);
    count_work(2 * units);  // low and high
    std::vector<T> low(d, inf), high(d, -inf);
    for (std::size_t i = 0; i < n; ++i) {
        const T* row = rows + i * d;
        for (std::size_t j = 0; j < d; ++j) {
            low[j] = std::min(low[j], row[j]);
            high[j] = std::max(high[j], row[j]);
        }
        count_work(units);
    }
    const int rounding = log2_above(n) + 3 - std::numeric_limits<T>::digits;
    count_work(units);
    std::vector<T> reach(d);
    for (std::size_t j = 0; j < d; ++j) {
        const T largest = std::max(std::abs(low[j]), std::abs(high[j]));
        reach[j] = (high[j] - low[j]) + times_power_of_two(largest, rounding);
        if (!std::isfinite(reach[j])) return false;
    }
    count_work(2 * units);  // the largest reach and the sum
    const int e = largest_unit_exponent(reach);
    const PowerOfTwo<T> in(-e);
    T sum = T(0);
    for (const T r : reach) {
        const T x = in(r);
        sum += x * x;
    }
    return compare_scaled(ScaledValue<T>{sum, 2 * std::int64_t{e}},
                          ScaledValue<T>{std::numeric_limits<T>::max() * T(0.25), 0}) <= 0;
}

// How far the index's Euclidean distances may lie from the true ones
// beyond their relative rounding: each of the d squares (or fused products)
// of a squared distance that falls among the subnormal numbers rounds by up
// to half the least of them, q, so the squared distance is off by up to
// d q / 2 and its root by up to the root of that, below sqrt(d + 1) 2^e with
// 2^e the power of two just above or at sqrt(q). Where the squares are
// normal numbers it lies below their rounding and changes nothing.
template <class T>
T euclidean_distance_error(std::size_t d) {
    constexpr int least = std::numeric_limits<T>::min_exponent - std::numeric_limits<T>::digits;
    return times_power_of_two(std::sqrt(static_cast<T>(d) + T(1)), least / 2);
}

// The incremental form: chain entries are points standing for the cluster
// their union-find root holds, so an entry never retires; a link whose two
// ends have become one cluster is dropped. Centres and statistics are kept
// by cluster id (the points', then one per merge), each statistic with the
// exponent of the unit it was formed in; a cluster's nearest is found by a
// best-first search of the index from its centre, or, where the index's own
// distances could pass the largest number, by a scan of every cluster.
template <GeometricLinkage L, class T>
struct IncrementalChain {
    using Rules = IncrementalRules<L, T>;
    using Cluster = typename Rules::Cluster;
    using Value = Squared<T>;

    // A cluster as kept: its statistic is c.s 2^exponent (exponent even).
    struct Held {
        Cluster c;
        std::int64_t exponent;
    };
    // Two clusters in one unit 2^e: their centres' squared distance and
    // their statistics in that unit.
    struct Pair {
        T sq;
        Cluster q, c;
        int e;
    };

    // The buffers by cluster id are filled, and the rows copied, with stop
    // tests: at hundreds of thousands of rows of many columns they take tens
    // of milliseconds, and the polled fills' huge pages keep the centres'
    // release after the last stop test short.
    IncrementalChain(const IndexVariantRef& index, const MatrixView<T>& rows)
        : n(rows.n_rows),
          d(rows.n_cols),
          centres(zeroed_vector_polled<T>(checked_mul(2 * n - 1, d), &throw_if_interrupted)),
          statistics(zeroed_vector_polled<T>(2 * n - 1, &throw_if_interrupted)),
          statistic_exponents(zeroed_vector_polled<std::int64_t>(2 * n - 1, &throw_if_interrupted)),
          first_row(vector_polled<std::uint32_t>(
              2 * n - 1, &throw_if_interrupted,
              [n = n](std::size_t i) { return static_cast<std::uint32_t>(i < n ? i : 0); })),
          history(n - 1),
          uf(n),
          root_ids(vector_polled<std::size_t>(n, &throw_if_interrupted, [](std::size_t i) { return i; })),
          flags(zeroed_vector_polled<std::uint8_t>(2 * n - 1, &throw_if_interrupted)),
          cache(make_leaf_cache(n)),
          searcher(priority_searcher_euclidean<T>(index)),
          filter(uf, root_ids, flags, cache, row_work_units(d)),
          query(d),
          window(n, d),
          scaled_difference(L == GeometricLinkage::centroid ? d : 0),
          origin(L == GeometricLinkage::centroid ? d : 0, T(0)),
          search{std::span<const T>(query), rows, &distance_of<T>(Metric::euclidean), 0,
                 euclidean_distance_error<T>(d)},
          roots(n),
          scan_from(zeroed_vector_polled<std::uint8_t>(2 * n - 1, &throw_if_interrupted)) {
        const std::size_t units = row_work_units(d);
        // The query and the centroid's operands: a pass over the columns each.
        count_work(3 * units);
        for (std::size_t p = 0; p < n; ++p) {
            const std::span<const T> row = indexed_row(rows, p);
            std::copy(row.begin(), row.end(), centres.begin() + p * d);
            count_work(units);
        }
        search.require_contiguous_rows();
        scan = !index_distances_in_range(centres.data(), n, d);
        // The search measures from the centre to the rows less m, over the
        // bounds the index took of the rows as given: where every move was
        // exact, their differences, and so the distances between rows, are
        // those the index took, bit for bit (and the search that of the rows
        // at 0 wherever m is the offset). Elsewhere each distance between
        // rows may lie off by the moves' rounding, at most half a unit in
        // the last place of values below twice the rows' largest magnitude
        // in each of the d coordinates of both rows; the search's pruning
        // allows for twice that.
        const ReferencePoint<T> moved = move_to_reference_point(centres, n, d);
        if (moved.moved) {
            search.data = MatrixView<T>::row_major(centres.data(), n, d);
            if (!moved.exact) {
                T largest = T(0);
                for (std::size_t p = 0; p < n; ++p) {
                    const std::span<const T> row = indexed_row(rows, p);
                    for (const T v : row) largest = std::max(largest, std::abs(v));
                    count_work(units);
                }
                const int unit = unit_exponent(largest) + 3 - std::numeric_limits<T>::digits;
                search.distance_error += times_power_of_two(std::sqrt(static_cast<T>(d) + T(1)), unit);
            }
        }
    }

    Held held(std::uint32_t root) const {
        const std::size_t id = root_ids[root];
        const std::uint64_t size = history.cluster_size(n, id);
        return Held{Cluster{centres.data() + id * d, size, static_cast<T>(size), statistics[id]},
                    statistic_exponents[id]};
    }
    void flag(std::size_t id) {
        if (!flags[id]) {
            flags[id] = 1;
            flagged.push_back(id);
        }
    }

    // Whether a pair's value reads a cluster's statistic, given the other
    // cluster's size: ward and centroid read none, minimum_variance_increase
    // weighs each by the other's size less one, the others read both.
    static bool reads_statistic(std::uint64_t other_size) {
        if constexpr (L == GeometricLinkage::ward || L == GeometricLinkage::centroid) {
            return false;
        } else if constexpr (L == GeometricLinkage::minimum_variance_increase) {
            return other_size > 1;
        } else {
            return true;
        }
    }

    // The pair of q and c in its unit: the data's own where their squared
    // distance lies in the window and both statistics are kept in it.
    Pair pair(const Held& q, const Held& c) {
        if (q.exponent == 0 && c.exponent == 0) {
            const T sq = centre_sq_distance<L>(q.c.centre, c.c.centre, d);
            constexpr bool statistics_read = L != GeometricLinkage::ward && L != GeometricLinkage::centroid;
            if (sq >= window.low && sq <= window.high &&
                (!statistics_read || (q.c.s <= window.high && c.c.s <= window.high)))
                return Pair{sq, q.c, c.c, 0};
        }
        return pair_in_unit(q, c);
    }
    [[gnu::noinline]] Pair pair_in_unit(const Held& q, const Held& c) {
        constexpr std::int64_t none = std::numeric_limits<int>::min();
        T largest = T(0);
        for (std::size_t i = 0; i < d; ++i) largest = std::max(largest, std::abs(q.c.centre[i] - c.c.centre[i]));
        std::int64_t at = largest > T(0) && std::isfinite(largest) ? unit_exponent(largest) : none;
        const auto half_exponent = [](T s, std::int64_t exponent) {
            return s > T(0) && std::isfinite(s) ? (unit_exponent(s) + exponent) >> 1 : none;
        };
        const bool reads_q = reads_statistic(c.c.size), reads_c = reads_statistic(q.c.size);
        if (reads_q) at = std::max(at, half_exponent(q.c.s, q.exponent));
        if (reads_c) at = std::max(at, half_exponent(c.c.s, c.exponent));
        const int e = at == none ? 0 : window.unit_of(static_cast<int>(at));
        Pair p{T(0), q.c, c.c, e};
        // A statistic the value weighs by 0 is 0 in the pair's unit, where
        // it could overflow; an infinite one stays, as 0 times it is NaN.
        const std::int64_t unit = 2 * std::int64_t{e};
        const auto in_pair = [unit](bool reads, T s, std::int64_t exponent) {
            return reads ? in_unit(ScaledValue<T>{s, exponent}, unit) : std::isfinite(s) ? T(0) : s;
        };
        p.q.s = in_pair(reads_q, q.c.s, q.exponent);
        p.c.s = in_pair(reads_c, c.c.s, c.exponent);
        if (e == 0) {
            p.sq = centre_sq_distance<L>(q.c.centre, c.c.centre, d);
            return p;
        }
        // The differences in the pair's unit: the centroid's kernel over them,
        // the others' sum in index order.
        const PowerOfTwo<T> in(-e);
        if constexpr (L == GeometricLinkage::centroid) {
            for (std::size_t i = 0; i < d; ++i) scaled_difference[i] = in(q.c.centre[i] - c.c.centre[i]);
            p.sq = squared_distance<T>(std::span<const T>(scaled_difference), std::span<const T>(origin));
        } else {
            T acc = T(0);
            for (std::size_t i = 0; i < d; ++i) {
                const T diff = in(q.c.centre[i] - c.c.centre[i]);
                acc = acc + diff * diff;
            }
            p.sq = acc;
        }
        return p;
    }
    static Value value_of(const Pair& p) {
        return Value{{Rules::value_from(p.sq, p.q, p.c), 2 * std::int64_t{p.e}}};
    }

    // Whether a point of c at distance r from q's centre lies beyond the skip
    // radius of best: formed as it stands where best and the statistics are
    // kept in the data's unit (and, for ward, best is not so small that the
    // radius' product could fall among the subnormal numbers), else in a unit
    // in which best lies in [1, 4).
    bool beyond_radius(const Value& best, const Held& q, const Held& c, T r) const {
        const T least = L == GeometricLinkage::ward ? window.radius_low : T(0);
        if (best.exponent == 0 && q.exponent == 0 && c.exponent == 0 && best.value >= least) {
            const T radius = Rules::skip_radius(best.value, q.c, c.c);
            return r * r > radius + rounding_slack(radius);
        }
        return beyond_radius_in_unit(best, q, c, r);
    }
    [[gnu::noinline]] bool beyond_radius_in_unit(const Value& best, const Held& q, const Held& c, T r) const {
        const std::int64_t e = best.exponent / 2 + (unit_exponent(best.value) >> 1);
        Cluster qu = q.c, cu = c.c;
        qu.s = in_unit(ScaledValue<T>{q.c.s, q.exponent}, 2 * e);
        cu.s = in_unit(ScaledValue<T>{c.c.s, c.exponent}, 2 * e);
        const T radius = Rules::skip_radius(in_unit(best, 2 * e), qu, cu);
        const T x = times_power_of_two(r, -e);
        return x * x > radius + rounding_slack(radius);
    }

    std::pair<std::uint32_t, std::uint32_t> first_pair() const {
        const std::vector<std::uint32_t>& parent = uf.parents();
        std::size_t r1 = 0;
        while (r1 < n && parent[r1] != r1) ++r1;
        std::size_t r2 = r1 + 1;
        while (r2 < n && parent[r2] != r2) ++r2;
        if (r2 >= n) panic("no active cluster found");
        return {static_cast<std::uint32_t>(r1), static_cast<std::uint32_t>(r2)};
    }
    std::uint32_t resolve(std::uint32_t p) { return uf.find(p); }
    bool live(std::uint32_t) const { return true; }
    bool stale(std::uint32_t a, std::uint32_t b) const { return a == b; }
    Value value(std::uint32_t a, std::uint32_t b) { return value_of(pair(held(a), held(b))); }
    // Whether cluster `root` at value v takes the place of the winner at
    // best. Among equal values b stays preferred, then the cluster with the
    // smallest row wins, as in the geometric form, so the answer does not
    // depend on the order in which clusters are met.
    bool better(const Value& v, const Value& best, std::uint32_t root, std::uint32_t winner,
                std::uint32_t b) const {
        return v < best ||
               (v == best && winner != b && first_row[root_ids[root]] < first_row[root_ids[winner]]);
    }
    // The clusters already seen are switched off for the search's filter;
    // the cursor's limit shrinks with each better value. The limits allow
    // for the rounding of their square roots and squares and for the
    // index's absolute distance error (which its pruning allows for too), so
    // that no cluster at exactly the best value is cut off.
    //
    // A search that meets at least half the live clusters costs more than
    // a scan of them all, which finds the same cluster: a centre far from
    // every row (one stray row, say) lies at distances from the others
    // that differ by less than their rounding, so its search opens the
    // whole tree before it hands out a point and meets every cluster. A
    // cluster's centre never moves, so a later search from it meets as
    // many again: it scans instead. Only ward and average take this path:
    // minimum_variance_increase's search is not the scan's argmin bit for
    // bit on every tie, and the other linkages are not measured here.
    static constexpr bool scan_shortcut = L == GeometricLinkage::ward || L == GeometricLinkage::average;
    std::uint32_t nearest(std::uint32_t a, std::uint32_t b, Value& best) {
        if (scan || scan_from[root_ids[a]]) return nearest_by_scan(a, b, best);
        for (const std::size_t id : flagged) flags[id] = 0;
        flagged.clear();
        const Held q = held(a);
        flag(root_ids[a]);
        flag(root_ids[b]);
        const T factor = Rules::limit_factor(q.c.size);
        const T error = search.distance_error;
        // best's exponent is even: the root of factor times it is the root
        // of factor times its value, in half that exponent.
        const auto limit = [factor, error](const Value& v) {
            const T r = times_power_of_two(std::sqrt(factor * v.value), v.exponent / 2);
            return (r + rounding_slack(r)) + error;
        };
        searcher->restart(limit(best), T(0));
        std::copy(q.c.centre, q.c.centre + d, query.begin());
        std::uint32_t winner = b;
        std::size_t met = 0;
        while (const std::optional<PriorityHit<T>> hit = searcher->next_filtered(search, filter)) {
            ++met;
            const std::uint32_t root = uf.find(static_cast<std::uint32_t>(hit->point));
            const Held c = held(root);
            flag(root_ids[root]);
            // The point is at least this far from the centre.
            const T near = hit->distance - error;
            if (beyond_radius(best, q, c, near > T(0) ? near : T(0))) continue;
            const Value v = value_of(pair(q, c));
            if (better(v, best, root, winner, b)) {
                if (v < best) searcher->set_max(limit(v));
                best = v;
                winner = root;
            }
        }
        if (scan_shortcut && 2 * met >= live_count) scan_from[root_ids[a]] = 1;
        return winner;
    }
    // Every live cluster's value, where the index cannot be searched: the
    // nearest under the same rule, as an exact search of the index finds it.
    [[gnu::noinline]] std::uint32_t nearest_by_scan(std::uint32_t a, std::uint32_t b, Value& best) {
        const Held q = held(a);
        std::uint32_t winner = b;
        // A value reads both centres: the width counts.
        const std::size_t units = row_work_units(d);
        for (std::size_t p = roots.first(); p < n; p = roots.next(p)) {
            const auto root = static_cast<std::uint32_t>(p);
            if (root == a || root == b) continue;
            count_work(units);
            const Value v = value_of(pair(q, held(root)));
            if (better(v, best, root, winner, b)) {
                best = v;
                winner = root;
            }
        }
        return winner;
    }
    std::uint32_t merge(std::uint32_t x, std::uint32_t y, const Value&) {
        VORQ_ASSERT(x != y, "merge of a cluster with itself");
        // The pair's value, the centres' comparison, their mean and its
        // copy: passes over a row each.
        count_work(4 * row_work_units(d));
        const Held hx = held(x), hy = held(y);
        const Cluster &cx = hx.c, &cy = hy.c;
        const std::size_t id_x = root_ids[x], id_y = root_ids[y];
        const Pair p = pair(hx, hy);
        const T height = times_power_of_two(Rules::height_from(p.sq, p.q, p.c),
                                            L == GeometricLinkage::average ? 2 * p.e : p.e);
        const std::uint32_t id = history.merge(n, static_cast<std::uint32_t>(std::min(id_x, id_y)),
                                               static_cast<std::uint32_t>(std::max(id_x, id_y)),
                                               kNoPrototype, height);
        T* const centre = centres.data() + std::size_t{id} * d;
        // Copies keep their point as their centre: the weights' rounding
        // would move it off by a few units in the last place, so that copies
        // met again at a leftover above 0 instead of at 0, where the tie
        // rule decides among them.
        if (std::equal(cx.centre, cx.centre + d, cy.centre)) {
            std::copy(cx.centre, cx.centre + d, centre);
        } else {
            const std::vector<T> merged = weighted_mean_of_two<T>(
                std::span<const T>(cx.centre, d), cx.size, std::span<const T>(cy.centre, d), cy.size);
            std::copy(merged.begin(), merged.end(), centre);
        }
        statistics[id] = Rules::statistic_from(p.sq, p.q, p.c);
        statistic_exponents[id] = 2 * std::int64_t{p.e};
        first_row[id] = std::min(first_row[id_x], first_row[id_y]);
        const std::uint32_t root = uf.unite(x, y).root;
        root_ids[root] = id;
        roots.retire(root == x ? y : x);
        --live_count;
        return root;
    }

    std::size_t n, d;
    std::vector<T> centres;  // by cluster id, less the reference point (move_to_reference_point)
    std::vector<T> statistics;
    std::vector<std::int64_t> statistic_exponents;  // by cluster id: 2e of its statistic's unit 2^e
    std::vector<std::uint32_t> first_row;  // by cluster id: its smallest row
    MergeHistory<T> history;
    UnionFind32 uf;
    std::vector<std::size_t> root_ids;
    std::vector<std::uint8_t> flags;
    std::vector<std::size_t> flagged;  // the flags the current search set
    LeafCache cache;
    std::unique_ptr<PrioritySearcher<T>> searcher;
    FlaggedClusterFilter filter;
    std::vector<T> query;
    LinkageWindow<T> window;
    std::vector<T> scaled_difference, origin;  // the centroid's kernel's operands
    SearchQuery<T> search;
    bool scan = false;  // whether nearest clusters are found by a scan, not the index
    LiveSlots roots;    // the union-find roots, the live clusters
    std::size_t live_count = n;  // the live clusters
    std::vector<std::uint8_t> scan_from;  // by cluster id: whether its nearest is found by a scan
};

template <GeometricLinkage L, class T>
Result<MergeHistory<T>> run(const IndexVariantRef& index, const MatrixView<T>& rows) {
    const std::size_t n = rows.n_rows;
    if (n == 0) panic("number of points must be positive");
    VORQ_ASSERT(n < kLeafCacheMaxPoints, "too many points for the incremental NN-chain");
    IncrementalChain<L, T> form(index, rows);
    return run_nn_chain(n, form);
}

}  // namespace

template <class T>
Result<MergeHistory<T>> incremental_nn_chain(const IndexVariantRef& index, const MatrixView<T>& rows,
                                             GeometricLinkage linkage) {
    return with_geometric_linkage(linkage,
                                  [&]<GeometricLinkage L>() { return run<L, T>(index, rows); });
}

#define VORQ_INSTANTIATE(T, ...)                                                                      \
    template Result<MergeHistory<T>> incremental_nn_chain<T>(const IndexVariantRef&, const MatrixView<T>&, \
                                                             GeometricLinkage);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
