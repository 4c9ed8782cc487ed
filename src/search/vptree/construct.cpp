#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/polled_sort.hpp"
#include "search/tree_distance.hpp"
#include "search/vptree/vptree.hpp"

namespace vorq {
namespace {

template <class T, class Widen>
struct VpBuilder {
    VPTree<T>& tree;
    const MatrixView<T>& data;
    const Distance<T>& metric;
    Widen widening;
    Pcg32& rng;
    std::vector<std::size_t> work;
    std::vector<std::pair<T, std::size_t>> pairs;  // scratch, positions as in `work`
    std::size_t row_work = row_work_units(data.n_cols);

    T dist(std::size_t a, std::size_t b) const {
        count_work(row_work);
        const std::span<const T> ra = indexed_row(data, a), rb = indexed_row(data, b);
        return widening(metric.distance(ra, rb), ra, rb);
    }

    // Of five sampled candidates, the one whose distances to the other four
    // spread most around their median.
    std::size_t choose_vantage(std::size_t start, std::size_t m) {
        const std::vector<std::size_t> offsets = sample_distinct_indices(rng, m, 5);
        std::size_t cand[5];
        for (std::size_t i = 0; i < 5; ++i) cand[i] = work[start + offsets[i]];
        std::size_t best_point = cand[0];
        T best = -std::numeric_limits<T>::infinity();
        for (std::size_t c : cand) {
            // The candidates are distinct rows, so each has four others:
            // sorted as a whole array, whose size the compiler then knows
            // (a sort over a run of unknown length drew a false
            // out-of-bounds warning).
            std::array<T, 4> ds;
            std::size_t u = 0;
            for (std::size_t o : cand)
                if (o != c) ds[u++] = dist(c, o);
            VORQ_ASSERT(u == ds.size(), "vantage candidates must be distinct");
            std::sort(ds.begin(), ds.end(), distance_before<T>);
            const T med = ds[u / 2];
            T sum = T(0);
            for (std::size_t i = 0; i < u; ++i) sum += (ds[i] - med) * (ds[i] - med);
            const T score = sum / static_cast<T>(u);
            if (score > best) {
                best_point = c;
                best = score;
            }
        }
        return best_point;
    }

    void node(std::size_t start, std::size_t end, T lo, T hi) {
        VORQ_ASSERT(start < end, "assertion failed: left < right");
        tree.bounds[start] = {lo, hi};
        const std::size_t m = end - start;
        if (m >= 256) throw_if_interrupted();
        if (m == 1) {
            tree.indices[start] = static_cast<std::uint32_t>(work[start]);
            return;
        }
        const std::size_t v = m <= 5 ? work[start] : choose_vantage(start, m);
        const auto q = std::find(work.begin() + static_cast<std::ptrdiff_t>(start),
                                 work.begin() + static_cast<std::ptrdiff_t>(end), v);
        std::iter_swap(work.begin() + static_cast<std::ptrdiff_t>(start), q);
        tree.indices[start] = static_cast<std::uint32_t>(v);
        const auto first = pairs.begin() + static_cast<std::ptrdiff_t>(start + 1);
        const auto last = pairs.begin() + static_cast<std::ptrdiff_t>(end);
        // Near the root one node measures and sorts millions of points: both
        // poll by the points done, not once per node.
        for (std::size_t p = start + 1; p < end; ++p) {
            pairs[p] = {dist(v, work[p]), work[p]};
        }
        polled_stable_sort(first, last, [](const auto& a, const auto& b) {
            return distance_before(a.first, b.first);
        });
        for (std::size_t p = start + 1; p < end; ++p) work[p] = pairs[p].second;
        const std::size_t mid = start + m / 2;
        // A child holding a point at NaN distance from the vantage point
        // gets the whole line: that point's distance to a query may still
        // be a number, which no interval of the others bounds.
        auto interval = [&](std::size_t b, std::size_t e) {
            T l = std::numeric_limits<T>::infinity(), h = -std::numeric_limits<T>::infinity();
            for (std::size_t p = b; p < e; ++p) {
                const T d = pairs[p].first;
                if (std::isnan(d)) return VpBounds<T>{-std::numeric_limits<T>::infinity(),
                                                      std::numeric_limits<T>::infinity()};
                if (d < l) l = d;
                if (d > h) h = d;
            }
            return VpBounds<T>{l, h};
        };
        const VpBounds<T> near = interval(start + 1, mid);
        const VpBounds<T> far = interval(mid, end);
        if (start + 1 < mid) node(start + 1, mid, near.lo, near.hi);
        node(mid, end, far.lo, far.hi);
    }
};

}  // namespace

template <class T>
VPTree<T> vp_tree_build(const MatrixView<T>& data, const Distance<T>& metric, Pcg32& rng) {
    const std::size_t n = data.n_rows;
    if (n == 0) panic("Data set must contain at least one point.");
    if (n > std::numeric_limits<std::uint32_t>::max()) panic("Data set size exceeds vpsize capacity");
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    VPTree<T> tree;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Filled in polled blocks, like every pass of the build over all rows.
    tree.indices = zeroed_vector_polled<std::uint32_t>(n, &throw_if_interrupted);
    tree.bounds = filled_vector_polled<VpBounds<T>>(n, VpBounds<T>{nan, nan}, &throw_if_interrupted);
    const RowSplit<std::size_t> split =
        tree_rows<std::size_t>(rows.view(), metric.metric(), tree.aside_at_infinity);
    const std::size_t m = split.kept;
    tree.aside_count = n - m;
    for (std::size_t p = m; p < n; ++p) tree.indices[p] = static_cast<std::uint32_t>(split.rows[p]);
    std::vector<std::size_t> work =
        vector_polled<std::size_t>(m, &throw_if_interrupted, [&](std::size_t i) { return split.rows[i]; });
    tree.reach = largest_magnitude(rows.view(), std::span<const std::size_t>(work));
    with_widening(metric, tree.reach, tree.reach, data.n_cols, [&](auto widening) {
        VpBuilder<T, decltype(widening)> b{tree, rows.view(), metric, widening, rng, std::move(work),
                                           zeroed_vector_polled<std::pair<T, std::size_t>>(m, &throw_if_interrupted)};
        b.node(0, m, nan, nan);
    });
    return tree;
}

template VPTree<float> vp_tree_build<float>(const MatrixView<float>&, const Distance<float>&, Pcg32&);
template VPTree<double> vp_tree_build<double>(const MatrixView<double>&, const Distance<double>&,
                                              Pcg32&);

}  // namespace vorq
