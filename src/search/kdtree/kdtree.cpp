#include "search/kdtree/kdtree.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/polled_sort.hpp"
#include "core/radix_sort.hpp"
#include "math/inner_range.hpp"
#include "math/metric_kernels.hpp"
#include "math/scaling.hpp"

namespace vorq {
namespace {

template <class T>
std::vector<KdNode<T>> packed_nodes(const KdTree<T>& tree) {
    return vector_polled<KdNode<T>>(tree.size(), &throw_if_interrupted, [&](std::size_t i) {
        return KdNode<T>{tree.split_values[i], tree.split_dims[i], tree.indices[i]};
    });
}

}  // namespace

template <class T>
KdTree<T> kd_tree_build(const MatrixView<T>& data) {
    const std::size_t n = data.n_rows;
    if (n > std::numeric_limits<std::uint32_t>::max()) panic("data size exceeds kdsize capacity");
    VORQ_ASSERT(data.n_cols <= std::numeric_limits<std::uint32_t>::max(),
                "data has too many columns for a kd-tree");
    KdTree<T> tree;
    // Zeroed in polled blocks, like every pass of the build over all rows.
    tree.indices = zeroed_vector_polled<std::uint32_t>(n, &throw_if_interrupted);
    tree.split_dims = zeroed_vector_polled<std::uint32_t>(n, &throw_if_interrupted);
    tree.split_values = zeroed_vector_polled<T>(n, &throw_if_interrupted);
    if (n == 0) return tree;
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    // The tree serves any of its metrics, which all measure a row holding an
    // infinity at +inf or NaN.
    RowSplit<std::uint64_t> split =
        tree_rows<std::uint64_t>(rows.view(), Metric::euclidean, tree.aside_at_infinity);
    const std::size_t m = split.kept;
    kd_tree_build_node(tree, rows.view(), std::span<std::uint64_t>(split.rows), 0, m);
    for (std::size_t p = m; p < n; ++p) {
        tree.indices[p] = static_cast<std::uint32_t>(split.rows[p]);
        tree.split_values[p] = std::numeric_limits<T>::quiet_NaN();
    }
    tree.aside_count = n - m;
    tree.nodes = packed_nodes(tree);
    return tree;
}

namespace {

// The rows are moved along with the permutation in a working copy, so that
// every pass over a node's range reads contiguous memory. The selection runs
// over (coordinate, position) pairs: it compares exactly the coordinates the
// permutation's own selection would compare and moves its elements the same
// way, so the arrangement it produces is the same.
// Every scratch list is indexed by position, so disjoint subtrees touch
// disjoint memory: once the top levels are split, the subtrees below are
// built on the pool, and the tree is the one the sequential walk builds.
template <class T>
struct KdBuilder {
    KdTree<T>& tree;
    const MatrixView<T>& data;
    std::span<std::uint64_t> perm;
    std::size_t base;                   // the first position of the working copy
    std::vector<T> rows;                // row of perm[p] at (p - base) * d
    std::vector<std::pair<T, std::uint32_t>> keys;
    std::vector<std::uint64_t> perm_scratch;
    std::vector<T> row_scratch;
    // Rows a block of the polled copies back: a row and its position, kCopyBytesPerPoll.
    std::size_t copy_block;

    // Per axis, the least and the greatest value of one group and the
    // spread's two ends, reused by every node of one walk.
    struct SpreadScratch {
        std::vector<T> least, greatest, lo, hi;
        explicit SpreadScratch(std::size_t d) : least(d), greatest(d), lo(d), hi(d) {}
    };

    KdBuilder(KdTree<T>& t, const MatrixView<T>& v, std::span<std::uint64_t> p, std::size_t start,
              std::size_t end)
        : tree(t), data(v), perm(p), base(start),
          copy_block(std::max<std::size_t>(1, kCopyBytesPerPoll / (sizeof(std::uint64_t) + v.n_cols * sizeof(T)))) {
        const std::size_t d = v.n_cols, m = end - start;
        // The scratch lists are zeroed in polled blocks: at the root they
        // hold every row.
        rows = zeroed_vector_polled<T>(checked_mul(m, d), &throw_if_interrupted);
        for (std::size_t q = start; q < end; ++q) {
            poll(q - start);
            const std::span<const T> row = indexed_row(data, perm[q]);
            std::copy(row.begin(), row.end(), rows.begin() + static_cast<std::ptrdiff_t>((q - start) * d));
        }
        keys = zeroed_vector_polled<std::pair<T, std::uint32_t>>(m, &throw_if_interrupted);
        perm_scratch = zeroed_vector_polled<std::uint64_t>(m, &throw_if_interrupted);
        row_scratch = zeroed_vector_polled<T>(rows.size(), &throw_if_interrupted);
    }

    const T* row_at(std::size_t p) const { return rows.data() + (p - base) * data.n_cols; }

    // The passes over a large node (the top levels hold millions of rows)
    // test for Ctrl-C every 2^16 rows, so a big build stops promptly.
    static void poll(std::size_t i) {
        if ((i & 0xFFFF) == 0xFFFF) throw_if_interrupted();
    }

    // The axis of the widest inner spread of the node's rows (inner_ends,
    // over at most kInnerSample rows spread evenly over the node): no
    // far row picks it, where a variance, which one row far out in every
    // column dominates alike (and whose sum of squares overflows past about
    // 1e154), would let that row pick the axis at every node on its path. Half of each end is taken, so the
    // difference cannot overflow. Only the tree's shape depends on it, never
    // an answer. The tree's rows are finite.
    std::size_t split_axis(std::size_t start, std::size_t end, SpreadScratch& sc) const {
        const std::size_t d = data.n_cols, m = end - start;
        if (d == 1 || m == 1) return 0;
        const std::size_t s = inner_sample_size(m);
        T* lo = sc.lo.data();
        T* hi = sc.hi.data();
        inner_ends<T>([&](std::size_t i) { return row_at(start + inner_sample_row(i, m, s)); }, s, d, lo, hi,
                      sc.least.data(), sc.greatest.data());
        const PowerOfTwo<T> half(-1);
        std::size_t best = 0;
        T best_spread = T(0);
        for (std::size_t j = 0; j < d; ++j) {
            const T spread = half(hi[j]) - half(lo[j]);
            if (j == 0 || spread > best_spread) {  // ties keep the lower axis
                best = j;
                best_spread = spread;
            }
        }
        return best;
    }

    void select(std::size_t start, std::size_t mid, std::size_t end, std::size_t axis) {
        const std::size_t d = data.n_cols, m = end - start, off = start - base;
        auto* key = keys.data() + off;
        for (std::size_t i = 0; i < m; ++i) {
            poll(i);
            key[i] = {row_at(start + i)[axis], static_cast<std::uint32_t>(i)};
        }
        polled_nth_element(key, key + (mid - start), key + m,
                           [](const std::pair<T, std::uint32_t>& a, const std::pair<T, std::uint32_t>& b) {
                               return distance_before(a.first, b.first);
                           });
        for (std::size_t i = 0; i < m; ++i) {
            poll(i);
            const std::size_t from = start + key[i].second;
            perm_scratch[off + i] = perm[from];
            std::copy_n(row_at(from), d, row_scratch.begin() + static_cast<std::ptrdiff_t>((off + i) * d));
        }
        if (m > copy_block) {
            copy_back_polled(off, start, m);
            return;
        }
        std::copy_n(perm_scratch.begin() + static_cast<std::ptrdiff_t>(off), m,
                    perm.begin() + static_cast<std::ptrdiff_t>(start));
        std::copy_n(row_scratch.begin() + static_cast<std::ptrdiff_t>(off * d), m * d,
                    rows.begin() + static_cast<std::ptrdiff_t>(off * d));
    }

    // The copies back of a node of millions of rows (the top levels), in
    // blocks of about kCopyBytesPerPoll with a poll between: tens of milliseconds at
    // ten million rows. Out of line: the millions of small nodes below copy
    // at once.
    [[gnu::noinline]] void copy_back_polled(std::size_t off, std::size_t start, std::size_t m) {
        const std::size_t d = data.n_cols;
        for (std::size_t b = 0; b < m; b += copy_block) {
            if (b > 0) throw_if_interrupted();
            const std::size_t e = std::min(m, b + copy_block);
            std::copy_n(perm_scratch.begin() + static_cast<std::ptrdiff_t>(off + b), e - b,
                        perm.begin() + static_cast<std::ptrdiff_t>(start + b));
            std::copy_n(row_scratch.begin() + static_cast<std::ptrdiff_t>((off + b) * d), (e - b) * d,
                        rows.begin() + static_cast<std::ptrdiff_t>((off + b) * d));
        }
    }

    // Splits one node and records its point; returns its midpoint.
    std::size_t split(std::size_t start, std::size_t end, SpreadScratch& mo) {
        if (end - start >= 256) throw_if_interrupted();
        const std::size_t axis = split_axis(start, end, mo);
        const std::size_t mid = start + (end - start) / 2;
        select(start, mid, end, axis);
        const std::uint64_t p = perm[mid];
        tree.indices[mid] = static_cast<std::uint32_t>(p);
        tree.split_dims[mid] = static_cast<std::uint32_t>(axis);
        tree.split_values[mid] = row_at(mid)[axis];
        return mid;
    }

    void node(std::size_t start, std::size_t end, SpreadScratch& mo) {
        if (start >= end) return;
        const std::size_t mid = split(start, end, mo);
        node(start, mid, mo);
        node(mid + 1, end, mo);
    }

    void build(std::size_t start, std::size_t end, std::size_t threads) {
        if (data.n_cols == 0) panic("cannot split zero-dimensional data");
        SpreadScratch mo(data.n_cols);
        if (threads == 0) threads = pool_size();
        if (in_parallel_region()) threads = 1;
        constexpr std::size_t kSerialBelow = 4096;
        if (threads <= 1 || end - start < 2 * kSerialBelow) {
            node(start, end, mo);
            return;
        }
        // Split level by level until there are several subtrees per thread.
        std::vector<std::pair<std::size_t, std::size_t>> frontier{{start, end}}, next;
        while (frontier.size() < 4 * threads) {
            next.clear();
            bool split_any = false;
            for (auto [a, b] : frontier) {
                if (b - a < kSerialBelow) {
                    next.emplace_back(a, b);
                    continue;
                }
                const std::size_t mid = split(a, b, mo);
                next.emplace_back(a, mid);
                next.emplace_back(mid + 1, b);
                split_any = true;
            }
            frontier.swap(next);
            if (!split_any) break;
        }
        parallel_for(
            frontier.size(),
            [&](std::size_t i) {
                SpreadScratch local(data.n_cols);
                node(frontier[i].first, frontier[i].second, local);
            },
            1);
    }
};

// The body of a recursive walk compiled for the vector path P, so that the
// metric kernel of that path inlines into it; the processor is tested once
// per query, when the path is chosen.
template <kernels::Path P>
struct PathTarget;
template <>
struct PathTarget<kernels::Path::base> {
    template <class Walk, class... A>
    [[gnu::flatten]] static void visit(Walk& w, A... args) { w.step(args...); }
};
template <>
struct PathTarget<kernels::Path::avx> {
    template <class Walk, class... A>
    [[gnu::flatten]] VORQ_TARGET_AVX static void visit(Walk& w, A... args) { w.step(args...); }
};
template <>
struct PathTarget<kernels::Path::avx_fma> {
    template <class Walk, class... A>
    [[gnu::flatten]] VORQ_TARGET_AVX_FMA static void visit(Walk& w, A... args) { w.step(args...); }
};

// Where a search reads the point of tree position `pos` (row `row`): the
// call's own rows by row number, or a copy of them laid out in position
// order, so that a subtree's points lie side by side.
template <class T>
struct KdRows {
    const T* base = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t n_rows = 0;
    bool by_position = false;

    static KdRows of(const MatrixView<T>& data) {
        return {data.ptr, data.row_stride, data.n_rows, false};
    }
    [[gnu::always_inline]] const T* at(std::size_t pos, std::uint32_t row) const {
        if (by_position) return base + static_cast<std::ptrdiff_t>(pos) * stride;
        VORQ_ASSERT(row < n_rows, "assertion failed: index < dim");
        return base + static_cast<std::ptrdiff_t>(row) * stride;
    }
};

// The searches of one query at a time, with the metric's axis operations
// and its kernel path resolved at compile time. `D` is the row width when
// it is known at compile time (0: read at run time); the kernels then run
// the same operations on a constant length. One instance serves any number
// of queries in turn (set_point), so a batch allocates nothing per query.
template <class T, class Axis, kernels::Path P, std::size_t D = 0>
struct KdSearch {
    // Subtrees of at most this many points are scanned whole by the
    // k-nearest search over the build rows.
    static constexpr std::size_t kBucket = 16;
    std::size_t n;  // tree positions, the rows set aside excluded
    std::size_t n_all;  // every position
    std::size_t n_infinite;  // the positions after n of the rows set aside that may lie at +inf
    KdRows<T> rows;
    std::span<const T> point;
    std::size_t width = 0;  // the kernels' length: min(point, row width)
    std::size_t row_width;
    std::vector<T> offsets;
    T slack_scale;  // the cell sum and the distance round in different orders
    std::vector<KdNode<T>> own_nodes;  // only for a tree built without its records
    const KdNode<T>* nodes;

    KdSearch(const KdTree<T>& t, const KdRows<T>& r, std::size_t d)
        : n(t.aside_begin()), n_all(t.size()), n_infinite(t.aside_at_infinity), rows(r), row_width(d),
          offsets(d, T(0)),
          slack_scale(static_cast<T>(d + 1)) {
        if (t.nodes.size() != t.size()) own_nodes = packed_nodes(t);
        nodes = own_nodes.empty() ? t.nodes.data() : own_nodes.data();
    }
    KdSearch(const KdTree<T>& t, const KdSearchQuery<T>& q, std::size_t d)
        : KdSearch(t, KdRows<T>::of(q.data), d) {
        set_point(q.query_point());
    }

    void set_point(std::span<const T> p) {
        point = p;
        width = std::min(point.size(), row_width);
        if constexpr (D != 0) VORQ_ASSERT(width == D, "kd-tree row width mismatch");
    }
    std::size_t len() const {
        if constexpr (D != 0) return D;
        return width;
    }

    // The reduced bound a cell must exceed to be pruned.
    T reach(T reduced) const { return reduced + rounding_slack(reduced * slack_scale); }

    T coordinate(std::uint32_t axis) const {
        VORQ_ASSERT(axis < point.size(), "split axis beyond the query point");
        return point[axis];
    }

    // The metric's distance to a row, the same kernel and path as its
    // `distance`.
    [[gnu::always_inline]] T reduced_of(const T* row) const
        requires(Axis::metric == Metric::euclidean) {
        return kernels::metric_kernel<Metric::sqeuclidean, P>(point.data(), row, len());
    }
    [[gnu::always_inline]] T distance_to(const T* row) const {
        return kernels::metric_kernel<Axis::metric, P>(point.data(), row, len());
    }

    // Starts loading the points of both children while this node is
    // measured: reading them is most of the cost of a walk in few
    // dimensions.
    [[gnu::always_inline]] void prefetch_children(std::size_t start, std::size_t mid,
                                                  std::size_t end) const {
        auto fetch = [&](std::size_t lo, std::size_t hi) {
            if (lo >= hi) return;
            const std::size_t c = lo + (hi - lo) / 2;
            if (rows.by_position) {
                __builtin_prefetch(rows.base + static_cast<std::ptrdiff_t>(c) * rows.stride);
                return;
            }
            const std::uint32_t q = nodes[c].index;
            if (q < rows.n_rows)
                __builtin_prefetch(rows.base + static_cast<std::ptrdiff_t>(q) * rows.stride);
        };
        fetch(start, mid);
        fetch(mid + 1, end);
    }

    // ---- k nearest ----------------------------------------------------------

    std::size_t bucket = 0;  // kBucket over the build rows, else 0
    KnnHeap<T>* heap = nullptr;
    T bound = std::numeric_limits<T>::infinity();  // the heap's current bound
    T bound_reach = std::numeric_limits<T>::infinity();  // reach(to_reduced(bound))
    // Euclidean only: a squared distance from which on the square root
    // exceeds the bound; such a point cannot enter the heap, so its root is
    // never taken. NaN (nothing skipped) while the bound is not finite.
    T skip_from = std::numeric_limits<T>::quiet_NaN();

    static T root_exceeds_from(T b) {
        constexpr T inf = std::numeric_limits<T>::infinity();
        if (!(b >= T(0) && b < inf)) return std::numeric_limits<T>::quiet_NaN();
        // Neighbouring non-negative values differ by one in their bit patterns.
        using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        T t = b * b;
        while (!(std::sqrt(t) > b)) t = std::bit_cast<T>(std::bit_cast<Bits>(t) + 1);
        for (;;) {  // t > 0 here, since sqrt(t) > b >= 0
            const T lower = std::bit_cast<T>(std::bit_cast<Bits>(t) - 1);
            if (!(std::sqrt(lower) > b)) return t;
            t = lower;
        }
    }

    // A value at or above root_exceeds_from(b), so that what it skips the
    // heap would refuse as well; points between the two reach the heap and
    // are refused there. Where b * b is a normal number, b * b * (1 + 8 eps)
    // is one: its rounding errors stay below 3 units of 2^-p, and its root
    // exceeds b by about 6; otherwise the exact search answers.
    static T skip_threshold(T b) {
        if (!(b >= T(0) && b < std::numeric_limits<T>::infinity()))
            return std::numeric_limits<T>::quiet_NaN();
        const T sq = b * b;
        if (sq >= std::numeric_limits<T>::min())
            return sq * (T(1) + T(8) * std::numeric_limits<T>::epsilon());
        return root_exceeds_from(b);
    }

    [[gnu::always_inline]] void offer(std::uint32_t p, const T* row) {
        T dist;
        if constexpr (Axis::metric == Metric::euclidean) {
            const T r = reduced_of(row);
            if (r >= skip_from) return;  // beyond the k-th: the heap would not change
            dist = std::sqrt(r);
        } else {
            dist = distance_to(row);
        }
        const T b = heap->insert(p, dist);
        if (b != bound) {
            bound = b;
            bound_reach = reach(Axis::to_reduced(b));
            if constexpr (Axis::metric == Metric::euclidean) skip_from = skip_threshold(b);
        }
    }

    // A non-empty range [start, end) with reduced rectangle distance rd.
    [[gnu::always_inline]] void step(std::size_t start, std::size_t end, T rd) {
        if (rd > bound_reach) return;
        if (end - start <= bucket) {
            // A small subtree is offered whole: its cells would prune few of
            // its points, and over the build rows the points a cell prunes
            // lie beyond the bound, where the heap refuses them (so the
            // answer is the same). Over other rows the cells bound nothing,
            // and only the node-by-node walk gives its answer.
            count_work(end - start);
            for (std::size_t q = start; q < end; ++q) offer(nodes[q].index, rows.at(q, nodes[q].index));
            return;
        }
        const std::size_t mid = start + (end - start) / 2;
        prefetch_children(start, mid, end);
        const KdNode<T>& node = nodes[mid];
        const std::uint32_t p = node.index;
        count_work(1);  // one query may visit most of the tree: poll by the points
        offer(p, rows.at(mid, p));
        const std::uint32_t a = node.split_dim;
        const T diff = coordinate(a) - node.split_value;
        const T term = Axis::axis_term(diff);
        std::size_t near_lo = start, near_hi = mid, far_lo = mid + 1, far_hi = end;
        if (!(diff <= T(0))) std::swap(near_lo, far_lo), std::swap(near_hi, far_hi);
        // The entry test of the child, made here to spare the call.
        if (near_lo < near_hi && !(rd > bound_reach)) PathTarget<P>::visit(*this, near_lo, near_hi, rd);
        // Every point of the far cell is at least |diff| away on axis a, and
        // rounding keeps that order: an infinite term there makes each of
        // their distances +inf, which only fill_in_row_order offers.
        if (far_lo < far_hi && term < std::numeric_limits<T>::infinity()) {
            const T old = offsets[a];
            const T wider = term > old ? term : old;
            offsets[a] = wider;
            // An infinite cell distance makes rd - old NaN, which bounds
            // nothing: only a bound beyond the reach prunes.
            const T rd_far = (rd - old) + wider;
            if (!(rd_far > bound_reach)) PathTarget<P>::visit(*this, far_lo, far_hi, rd_far);
            offsets[a] = old;
        }
    }

    // Whether the current point holds a NaN: every distance is then NaN.
    bool point_holds_nan() const { return holds_nan(point.first(len())); }
    // Whether it holds a NaN or an infinity: every distance is then +inf or
    // NaN (at_no_number, under each of the tree's metrics).
    bool point_at_no_number() const { return holds_non_finite(point.first(len())); }

    // The rows at +inf or NaN in row order, as fill_in_row_order offers
    // them (read from `by_row`, the call's rows, since the search's own may
    // be laid out by position), measured as the walk measures its points.
    struct RowOrder {
        KnnHeap<T>* heap;
        KdRows<T> by_row;
    };
    [[gnu::always_inline]] void step(RowOrder fill) {
        fill_in_row_order(*fill.heap, n_all, [&](std::size_t i) {
            const T* row = fill.by_row.at(i, static_cast<std::uint32_t>(i));
            if constexpr (Axis::metric == Metric::euclidean)
                return std::sqrt(reduced_of(row));
            else
                return distance_to(row);
        });
    }

    // The first rows by row number (read from `by_row`, the call's rows,
    // since the search's own may be laid out by position), measured as the
    // walk measures its points.
    struct FirstRows {
        std::vector<Neighbor<T>>* out;
        std::size_t count;
        KdRows<T> by_row;
    };
    [[gnu::always_inline]] void step(FirstRows first) {
        std::vector<Neighbor<T>>& out = *first.out;
        out.resize(first.count);
        count_work(first.count);
        for (std::uint32_t p = 0; p < first.count; ++p) {
            const T* row = first.by_row.at(p, p);
            if constexpr (Axis::metric == Metric::euclidean)
                out[p] = {std::sqrt(reduced_of(row)), p};
            else
                out[p] = {distance_to(row), p};
        }
    }

    // Fills `h` (empty, of the search's k) with the nearest of the current
    // point: the tree, then the rows at +inf or NaN in row order where the
    // answer is not full of numbers (`by_row` as for RowOrder).
    void knn(KnnHeap<T>& h, const KdRows<T>& by_row) {
        heap = &h;
        bound = h.bound();
        bound_reach = reach(Axis::to_reduced(bound));
        skip_from = std::numeric_limits<T>::quiet_NaN();
        if (n > 0 && !point_at_no_number()) PathTarget<P>::visit(*this, std::size_t{0}, n, T(0));
        if (!h.settled()) PathTarget<P>::visit(*this, RowOrder{&h, by_row});
    }

    // The answer of a point holding a NaN (k >= 1) over `by_row`, the
    // call's rows by row number: every distance is NaN, so every row ties
    // with the k-th; the first k in row order answer (nan_point_neighbors),
    // with no walk.
    void nan_point_neighbors(std::vector<Neighbor<T>>& out, std::size_t k, const KdRows<T>& by_row) {
        PathTarget<P>::visit(*this, FirstRows{&out, std::min(k, n_all), by_row});
    }

    // ---- radius ---------------------------------------------------------------

    [[gnu::always_inline]] void step(std::vector<Neighbor<T>>& out, std::size_t start,
                                     std::size_t end, T radius, T reduced_radius) {
        T rd = T(0);
        for (const T o : offsets) rd = (rd - T(0)) + o;
        if (rd > reach(reduced_radius)) return;
        const std::size_t mid = start + (end - start) / 2;
        const KdNode<T>& node = nodes[mid];
        const std::uint32_t p = node.index;
        count_work(1);
        const T dist = distance_to(rows.at(mid, p));
        if (dist <= radius) out.push_back({dist, p});
        const std::uint32_t a = node.split_dim;
        const T diff = coordinate(a) - node.split_value;
        const T term = Axis::axis_term(diff);
        std::size_t near_lo = start, near_hi = mid, far_lo = mid + 1, far_hi = end;
        if (!(diff <= T(0))) std::swap(near_lo, far_lo), std::swap(near_hi, far_hi);
        if (near_lo < near_hi)
            PathTarget<P>::template visit<KdSearch, std::vector<Neighbor<T>>&>(
                *this, out, near_lo, near_hi, radius, reduced_radius);
        if (far_lo < far_hi) {
            const T old = offsets[a];
            const T wider = term > old ? term : old;
            offsets[a] = wider;
            const T rd_far = (rd - old) + wider;
            if (!(rd_far > reach(reduced_radius)))  // as in the k-nearest search
                PathTarget<P>::template visit<KdSearch, std::vector<Neighbor<T>>&>(
                    *this, out, far_lo, far_hi, radius, reduced_radius);
            offsets[a] = old;
        }
    }

    // The rows set aside are within a radius of +inf only (where they lie at
    // +inf), and so is everything of a point holding an infinity; nothing
    // is within a radius of a point holding a NaN.
    void range(std::vector<Neighbor<T>>& out, T radius, const KdSearchQuery<T>& query) {
        if (point_holds_nan()) return;
        if (radius < std::numeric_limits<T>::infinity() && point_at_no_number()) return;
        if (n > 0)
            PathTarget<P>::template visit<KdSearch, std::vector<Neighbor<T>>&>(
                *this, out, std::size_t{0}, n, radius, Axis::to_reduced(radius));
        if (n_infinite > 0 && radius == std::numeric_limits<T>::infinity()) {
            std::vector<std::uint32_t> aside(n_infinite);
            for (std::size_t q = 0; q < n_infinite; ++q) aside[q] = nodes[n + q].index;
            offer_aside_rows_within(out, query, std::span<const std::uint32_t>(aside), radius);
        }
    }
};

// Runs f(Axis{}, path) with the metric's axis operations and the kernel path
// it takes on this processor.
template <class T, class F>
auto with_kd_axis(const KdDistance<T>& metric, F&& f) {
    auto on = [&]<class Axis>(Axis) {
        return kernels::with_path(Axis::metric, [&]<kernels::Path P>() {
            return f.template operator()<Axis, P>();
        });
    };
    switch (metric.metric()) {
        case Metric::euclidean: return on(KdEuclidean{});
        case Metric::sqeuclidean: return on(KdSqEuclidean{});
        case Metric::manhattan: return on(KdManhattan{});
        default: panic("KdTree does not support this metric");
    }
}

// The query rows ordered by the leaf each falls into (the node where the
// walk down its near sides ends), ties by row: consecutive searches of a
// batch then start in the same subtree and find its points in cache.
template <class T>
std::vector<std::uint32_t> leaf_order(const KdNode<T>* nodes, std::size_t n,
                                      const MatrixView<T>& queries) {
    const std::size_t nq = queries.n_rows;
    // Every pass polls: a batch of tens of millions of queries takes a good
    // part of a second in each. The keys are left unset for their fill.
    UninitVector<std::uint64_t> keys = large_uninit_vector<std::uint64_t>(nq);
    parallel_for(nq, [&](std::size_t i) {
        stop_if_cancelled(i);
        const T* q = queries.ptr + static_cast<std::ptrdiff_t>(i) * queries.row_stride;
        std::size_t start = 0, end = n, mid = 0;
        while (start < end) {
            mid = start + (end - start) / 2;
            const KdNode<T>& node = nodes[mid];
            if (q[node.split_dim] - node.split_value <= T(0))
                end = mid;
            else
                start = mid + 1;
        }
        keys[i] = (static_cast<std::uint64_t>(mid) << 32) | i;
    });
    radix_sort(keys, &throw_if_interrupted);
    return vector_polled<std::uint32_t>(nq, &throw_if_interrupted,
                                        [&](std::size_t s) { return static_cast<std::uint32_t>(keys[s]); });
}

}  // namespace

template <class T>
void kd_tree_build_node(KdTree<T>& tree, const MatrixView<T>& data,
                        std::span<std::uint64_t> permutation, std::size_t start, std::size_t end,
                        std::size_t threads) {
    if (start >= end) return;
    VORQ_ASSERT(data.is_row_contiguous(), "kd-tree rows must be contiguous");
    KdBuilder<T> b(tree, data, permutation, start, end);
    b.build(start, end, threads);
}

template <class T>
std::vector<Neighbor<T>> kd_tree_knn(const KdTree<T>& tree, const KdSearchQuery<T>& query,
                                     std::size_t k, bool build_rows) {
    if (k == 0 || tree.size() == 0) return {};
    query.require_contiguous_rows();
    return with_kd_axis(*query.metric, [&]<class Axis, kernels::Path P>() {
        KdSearch<T, Axis, P> s(tree, query, query.data.n_cols);
        if (s.point_holds_nan()) {
            std::vector<Neighbor<T>> out;
            s.nan_point_neighbors(out, k, KdRows<T>::of(query.data));
            return out;
        }
        if (build_rows) s.bucket = s.kBucket;
        KnnHeap<T> heap(k, tree.size());
        s.knn(heap, KdRows<T>::of(query.data));
        return finish_neighbors(std::move(heap));
    });
}

template <class T>
bool kd_tree_knn_batch(const KdTree<T>& tree, const KdDistance<T>& metric,
                       const MatrixView<T>& data, const MatrixView<T>& queries, std::size_t k,
                       std::span<const std::uint32_t> order, KdKnnTake<T> take,
                       bool build_rows) {
    const std::size_t n = tree.size(), nq = queries.n_rows, d = data.n_cols;
    if (k == 0 || n == 0 || nq == 0) return true;
    VORQ_ASSERT(data.n_rows == n && data.is_row_contiguous() && queries.is_row_contiguous() &&
                    queries.n_cols == d,
                "kd-tree batch over data of another shape");
    VORQ_ASSERT(order.empty() || order.size() == nq, "kd-tree batch order of another length");
    std::vector<KdNode<T>> own_nodes;
    if (tree.nodes.size() != n) own_nodes = packed_nodes(tree);
    const KdNode<T>* nodes = own_nodes.empty() ? tree.nodes.data() : own_nodes.data();

    // A search reads its rows in the tree's position order: a copy in that
    // order puts the points of every subtree side by side, and the scanned
    // subtrees become runs of memory. Taken from this call's rows (the tree
    // only knows row numbers), it costs one pass over the data, which a
    // batch of n / 8 queries or more repays.
    constexpr std::size_t kBlock = 4096;
    std::unique_ptr<T[]> by_pos;
    KdRows<T> rows = KdRows<T>::of(data);
    if (nq >= n / 8 && d > 0) {
        by_pos.reset(new T[checked_mul(n, d)]);
        parallel_for((n + kBlock - 1) / kBlock, [&](std::size_t b) {
            const std::size_t end = std::min(n, (b + 1) * kBlock);
            for (std::size_t p = b * kBlock; p < end; ++p)
                std::copy_n(data.ptr + static_cast<std::ptrdiff_t>(nodes[p].index) * data.row_stride,
                            d, by_pos.get() + p * d);
        });
        rows = {by_pos.get(), static_cast<std::ptrdiff_t>(d), n, true};
    }

    std::vector<std::uint32_t> own_order;
    if (order.empty() && nq >= 1024 && nq <= std::numeric_limits<std::uint32_t>::max()) {
        own_order = leaf_order(nodes, tree.aside_begin(), queries);
        order = own_order;
    }

    std::atomic<bool> stopped{false};
    constexpr std::size_t kQueries = 64;  // rows per task: one collector serves them all
    with_kd_axis(metric, [&]<class Axis, kernels::Path P>() {
        auto run = [&]<std::size_t D>() {
            parallel_for((nq + kQueries - 1) / kQueries, [&](std::size_t b) {
                if (stopped.load(std::memory_order_relaxed)) return;
                KdSearch<T, Axis, P, D> s(tree, rows, d);
                if (build_rows) s.bucket = s.kBucket;
                KnnHeap<T> heap(k, n);
                std::vector<Neighbor<T>> list;
                const std::size_t end = std::min(nq, (b + 1) * kQueries);
                for (std::size_t q = b * kQueries; q < end; ++q) {
                    if (interrupt_flag_set() || cancel_requested()) {
                        stopped.store(true, std::memory_order_relaxed);
                        return;
                    }
                    const std::size_t i = order.empty() ? q : order[q];
                    s.set_point(queries.row(i));
                    if (s.point_holds_nan()) {
                        s.nan_point_neighbors(list, k, KdRows<T>::of(data));
                    } else {
                        heap.reset();
                        s.knn(heap, KdRows<T>::of(data));
                        heap.finish_into(list);
                    }
                    take(i, list);
                }
            });
        };
        if (d == 3)
            run.template operator()<3>();
        else
            run.template operator()<0>();
    });
    return !stopped.load();
}

template <class T>
std::vector<Neighbor<T>> kd_tree_range(const KdTree<T>& tree, const KdSearchQuery<T>& query,
                                       T radius) {
    if (tree.size() == 0 || std::signbit(radius)) return {};
    query.require_contiguous_rows();
    return with_kd_axis(*query.metric, [&]<class Axis, kernels::Path P>() {
        KdSearch<T, Axis, P> s(tree, query, query.data.n_cols);
        std::vector<Neighbor<T>> out;
        s.range(out, radius, query);
        std::stable_sort(out.begin(), out.end(), neighbor_before<T>);
        return out;
    });
}

template <class T>
std::vector<Neighbor<T>> knn_with_cache(const KdTree<T>& tree,
                                        std::span<const std::vector<Neighbor<T>>> cache,
                                        std::size_t m, const KdSearchQuery<T>& query,
                                        std::size_t k) {
    if (k == 0) return {};
    if (k > m || cache.empty() || query.index >= cache.size()) return kd_tree_knn(tree, query, k);
    const std::vector<Neighbor<T>>& list = cache[static_cast<std::size_t>(query.index)];
    if (list.empty()) return {};
    return knn_with_ties(k, list);
}

#define VORQ_KD_INSTANTIATE(T)                                                                  \
    template KdTree<T> kd_tree_build<T>(const MatrixView<T>&);                                  \
    template void kd_tree_build_node<T>(KdTree<T>&, const MatrixView<T>&,                       \
                                        std::span<std::uint64_t>, std::size_t, std::size_t,     \
                                        std::size_t);                                           \
    template std::vector<Neighbor<T>> kd_tree_knn<T>(const KdTree<T>&, const KdSearchQuery<T>&, \
                                                     std::size_t, bool);                        \
    template bool kd_tree_knn_batch<T>(const KdTree<T>&, const KdDistance<T>&,                  \
                                       const MatrixView<T>&, const MatrixView<T>&, std::size_t,  \
                                       std::span<const std::uint32_t>, KdKnnTake<T>, bool);      \
    template std::vector<Neighbor<T>> kd_tree_range<T>(const KdTree<T>&,                        \
                                                       const KdSearchQuery<T>&, T);             \
    template std::vector<Neighbor<T>> knn_with_cache<T>(                                        \
        const KdTree<T>&, std::span<const std::vector<Neighbor<T>>>, std::size_t,               \
        const KdSearchQuery<T>&, std::size_t);
VORQ_KD_INSTANTIATE(float)
VORQ_KD_INSTANTIATE(double)
#undef VORQ_KD_INSTANTIATE

}  // namespace vorq
