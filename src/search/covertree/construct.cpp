#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "search/covertree/covertree.hpp"
#include "search/tree_distance.hpp"

namespace vorq {
namespace {

std::int32_t saturating_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

// base^e by repeated squaring; a negative exponent takes the reciprocal of
// the positive power at the end.
double power_by_squaring(double base, std::int64_t e) {
    const bool reciprocal = e < 0;
    std::uint64_t m = reciprocal ? 0 - static_cast<std::uint64_t>(e) : static_cast<std::uint64_t>(e);
    double r = 1.0;
    for (;;) {
        if (m & 1u) r *= base;
        m >>= 1;
        if (m == 0) break;
        base *= base;
    }
    return reciprocal ? 1.0 / r : r;
}

template <class T>
class CoverBuilder {
public:
    CoverBuilder(CoverTree<T>& tree, const MatrixView<T>& data, const Distance<T>& metric,
                 Widening<T> widening)
        : tree_(tree), data_(data), metric_(metric), widening_(widening),
          log_expansion_(std::log(tree.expansion)) {}

    // Builds the subtree of `root` over its entries. Subtrees are built
    // depth first from an explicit stack of frames, one per inner node
    // whose children are still to build, so the numbering is the pre-order
    // the recursive formulation gives.
    void build(std::uint64_t root, std::vector<Neighbor<T>> entries) {
        start({root, std::numeric_limits<std::int32_t>::max(), std::move(entries), T(0)});
        std::size_t steps = 0;
        while (!stack_.empty()) {
            if (++steps % 64 == 0) throw_if_interrupted();
            Frame& f = stack_.back();
            if (f.next == f.tasks.size()) {
                stack_.pop_back();
                continue;
            }
            Task task = std::move(f.tasks[f.next++]);
            const std::size_t slot = f.slot++;
            const std::uint32_t id = start(std::move(task));  // may push a frame
            tree_.child_list[slot] = id;
        }
    }

    std::uint32_t push_leaf(std::uint64_t p, const std::vector<Neighbor<T>>& entries, T radius,
                            T parent_distance) {
        const std::uint32_t id = push_node(p, radius, parent_distance);
        CoverNode<T>& node = tree_.nodes[id];
        node.elements_begin = tree_.element_list.size();
        tree_.element_list.insert(tree_.element_list.end(), entries.begin(), entries.end());
        node.elements_end = tree_.element_list.size();
        return id;
    }

private:
    struct Task {
        std::uint64_t point;
        std::int64_t max_scale;
        std::vector<Neighbor<T>> entries;
        T parent_distance;
    };
    struct Frame {
        std::vector<Task> tasks;  // children to build, in child order
        std::size_t next = 0;
        std::size_t slot = 0;     // position of the next child number in child_list
    };
    struct Group {
        T parent_distance;
        std::uint64_t point;
        std::vector<Neighbor<T>> members;
        std::vector<Neighbor<T>> pending;
    };

    // Counted: near the root one group scans most points.
    T dist(std::uint64_t a, std::uint64_t b) const {
        count_work(row_work_);
        const std::span<const T> ra = indexed_row(data_, a), rb = indexed_row(data_, b);
        return widening_(metric_.distance(ra, rb), ra, rb);
    }
    T cover(std::int64_t s) const {
        return static_cast<T>(power_by_squaring(tree_.expansion, s));
    }

    std::uint32_t push_node(std::uint64_t p, T radius, T parent_distance) {
        if (tree_.nodes.size() >= std::numeric_limits<std::uint32_t>::max())
            panic("cover tree needs more nodes than 32-bit node numbers allow");
        const auto id = static_cast<std::uint32_t>(tree_.nodes.size());
        CoverNode<T> node{p, radius, parent_distance};
        node.children_begin = node.children_end = tree_.child_list.size();
        node.elements_begin = node.elements_end = tree_.element_list.size();
        tree_.nodes.push_back(node);
        return id;
    }

    // When no entry is beyond the cover distance at scale s, the node is
    // built at the next lower scale that has a far entry. Scales whose
    // cover distance overflows to infinity can hold no far entry and are
    // skipped at once; the others are tried one by one against the largest
    // distance, which is what rebuilding at each of them would find.
    // Returns the scale, or nothing when the lowest scale is reached first.
    std::optional<std::int64_t> next_split_scale(const std::vector<Neighbor<T>>& entries,
                                                 std::int64_t s) const {
        bool any = false;
        T largest = T(0);
        for (const Neighbor<T>& e : entries)
            if (!std::isnan(e.distance) && (!any || e.distance > largest)) {
                largest = e.distance;
                any = true;
            }
        for (std::int64_t t = s - 1;; --t) {
            if (t <= tree_.scale_limit) return std::nullopt;
            const T c = cover(t);
            if (std::isinf(c)) {
                std::int64_t finite = static_cast<std::int64_t>(
                    std::floor(std::log(static_cast<double>(std::numeric_limits<T>::max())) /
                               log_expansion_));
                finite = std::min(finite, t);
                while (finite > tree_.scale_limit && std::isinf(cover(finite))) --finite;
                while (finite < t && !std::isinf(cover(finite + 1))) ++finite;
                t = finite + 1;  // the loop steps to `finite` next
                continue;
            }
            if (any && largest > c) return t;
        }
    }

    std::uint32_t start(Task&& task) {
        const std::uint64_t p = task.point;
        const T parent_distance = task.parent_distance;
        std::vector<Neighbor<T>>& entries = task.entries;
        std::int64_t max_scale = task.max_scale;
        for (;;) {
            if (entries.empty()) return push_leaf(p, entries, T(0), parent_distance);
            // The scales follow the largest number; the node's radius is NaN
            // (bounding nothing) when any entry's distance is NaN, since
            // that entry may still be near a query.
            bool unknown = false;
            T r = std::numeric_limits<T>::quiet_NaN();
            for (const Neighbor<T>& e : entries) {
                if (std::isnan(e.distance))
                    unknown = true;
                else if (!(r > e.distance))
                    r = e.distance;
            }
            const T radius = unknown ? std::numeric_limits<T>::quiet_NaN() : r;
            if (r <= T(0)) return push_leaf(p, entries, radius, parent_distance);
            std::int64_t s =
                std::int64_t{saturating_i32(std::ceil(std::log(static_cast<double>(r)) /
                                                      log_expansion_))} -
                1;
            s = std::min(s, max_scale);
            if (s <= tree_.scale_limit) return push_leaf(p, entries, radius, parent_distance);
            const T c = cover(s);
            std::vector<Neighbor<T>> far;
            for (std::size_t i = 0; i < entries.size();) {
                if (entries[i].distance > c) {
                    far.push_back(entries[i]);
                    entries[i] = entries.back();
                    entries.pop_back();
                } else {
                    ++i;
                }
            }
            if (far.empty()) {
                const std::optional<std::int64_t> lower = next_split_scale(entries, s);
                if (!lower) return push_leaf(p, entries, radius, parent_distance);
                max_scale = *lower;
                continue;
            }
            return split(p, s, radius, parent_distance, std::move(entries), std::move(far));
        }
    }

    std::uint32_t split(std::uint64_t p, std::int64_t s, T r, T parent_distance,
                        std::vector<Neighbor<T>> near, std::vector<Neighbor<T>> far) {
        const std::uint32_t v = push_node(p, r, parent_distance);
        const T c = cover(s - 1);
        // Groups: the last far entry routes a group and claims every far
        // entry within the cover distance of the lower scale.
        std::vector<Group> groups;
        while (!far.empty()) {
            throw_if_interrupted();  // near the root, every group scans most points
            const Neighbor<T> head = far.back();
            far.pop_back();
            Group g{head.distance, head.index, {}, {}};
            for (std::size_t i = 0; i < far.size();) {
                const T e = dist(head.index, far[i].index);
                if (e <= c) {
                    g.members.push_back({e, far[i].index});
                    far[i] = far.back();
                    far.pop_back();
                } else {
                    ++i;
                }
            }
            groups.push_back(std::move(g));
        }
        // Members farther than half the cover distance move to the nearest
        // other routing point that covers them. The last group's members
        // were beyond every earlier routing point when claimed, so it is
        // not examined.
        const T half = c / T(2);
        for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
            throw_if_interrupted();
            std::vector<Neighbor<T>>& list = groups[g].members;
            for (std::size_t i = list.size(); i-- > 0;) {
                const Neighbor<T> entry = list[i];
                if (entry.distance <= half) continue;
                T best = entry.distance;
                std::size_t target = groups.size();
                for (std::size_t h = 0; h < groups.size(); ++h) {
                    if (h == g) continue;
                    const T e = dist(groups[h].point, entry.index);
                    if (e < best && e <= c) {
                        best = e;
                        target = h;
                    }
                }
                if (target == groups.size()) continue;
                list[i] = list.back();
                list.pop_back();
                groups[target].pending.push_back({best, entry.index});
            }
        }
        std::size_t n_children = near.empty() ? 0 : 1;
        for (Group& g : groups) {
            g.members.insert(g.members.end(), g.pending.begin(), g.pending.end());
            if (!g.members.empty()) ++n_children;
        }
        CoverNode<T>& node = tree_.nodes[v];
        node.elements_begin = tree_.element_list.size();
        for (const Group& g : groups)
            if (g.members.empty()) tree_.element_list.push_back({g.parent_distance, g.point});
        node.elements_end = tree_.element_list.size();
        node.children_begin = tree_.child_list.size();
        tree_.child_list.resize(node.children_begin + n_children);
        node.children_end = tree_.child_list.size();

        Frame frame;
        frame.slot = node.children_begin;
        frame.tasks.reserve(n_children);
        if (!near.empty()) frame.tasks.push_back({p, s - 1, std::move(near), T(0)});
        for (Group& g : groups)
            if (!g.members.empty())
                frame.tasks.push_back({g.point, s - 1, std::move(g.members), g.parent_distance});
        stack_.push_back(std::move(frame));
        return v;
    }

    CoverTree<T>& tree_;
    const MatrixView<T>& data_;
    const Distance<T>& metric_;
    Widening<T> widening_;
    double log_expansion_;
    std::size_t row_work_ = row_work_units(data_.n_cols);
    std::vector<Frame> stack_;
};

}  // namespace

double cover_tree_expansion(double intrinsic_dim) {
    if (!(std::isnormal(intrinsic_dim) && intrinsic_dim > 0))
        panic("intrinsic_dim must be positive finite");
    return std::pow(1.5, 1.0 / std::sqrt(intrinsic_dim));
}

// Lays out the subtree runs (see CoverTree::subtree_points) and the child
// bounds; nodes are in
// pre-order, so a subtree's nodes are contiguous and end after its last
// child's subtree.
template <class T>
void index_subtrees(CoverTree<T>& tree, std::size_t n) {
    // Each pass over the nodes counts them as work: with one node per point
    // or so, they are passes over millions.
    const std::size_t m = tree.nodes.size();
    tree.subtree_end = zeroed_vector_polled<std::uint32_t>(m, &throw_if_interrupted);
    for (std::size_t i = m; i-- > 0;) {
        count_work(1);
        std::uint32_t end = static_cast<std::uint32_t>(i + 1);
        for (const std::uint32_t c : tree.children(tree.nodes[i]))
            end = std::max(end, tree.subtree_end[c]);
        tree.subtree_end[i] = end;
    }
    std::vector<std::uint8_t> self_child = zeroed_vector_polled<std::uint8_t>(m, &throw_if_interrupted);
    for (std::size_t i = 0; i < m; ++i) {
        count_work(1);
        for (const std::uint32_t c : tree.children(tree.nodes[i]))
            if (tree.nodes[c].routing_point == tree.nodes[i].routing_point) self_child[c] = 1;
    }
    tree.subtree_points.clear();
    tree.subtree_points.reserve(n);
    tree.own_begin = zeroed_vector_polled<std::uint32_t>(m + 1, &throw_if_interrupted);
    for (std::size_t i = 0; i < m; ++i) {
        count_work(1);
        tree.own_begin[i] = static_cast<std::uint32_t>(tree.subtree_points.size());
        const CoverNode<T>& node = tree.nodes[i];
        if (!self_child[i]) tree.subtree_points.push_back(static_cast<std::uint32_t>(node.routing_point));
        for (const Neighbor<T>& e : tree.elements(node))
            tree.subtree_points.push_back(static_cast<std::uint32_t>(e.index));
    }
    tree.own_begin[m] = static_cast<std::uint32_t>(tree.subtree_points.size());
    tree.child_bounds = zeroed_vector_polled<typename decltype(tree.child_bounds)::value_type>(
        tree.child_list.size(), &throw_if_interrupted);
    for (std::size_t k = 0; k < tree.child_list.size(); ++k) {
        count_work(1);
        const CoverNode<T>& c = tree.nodes[tree.child_list[k]];
        tree.child_bounds[k] = {c.parent_distance, c.radius};
    }
    VORQ_ASSERT(tree.subtree_points.size() == n, "cover tree rows not covered once");
}

template <class T>
CoverTree<T> cover_tree_new(const MatrixView<T>& data, const Distance<T>& metric,
                            std::size_t root, double expansion) {
    const std::size_t n = data.n_rows;
    if (n == 0) panic("Data set must contain at least one point.");
    if (!(expansion > 1.0)) panic("Expansion must be > 1");
    if (root >= n) panic("root_idx must be in [0, size)");
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    const MatrixView<T>& view = rows.view();

    CoverTree<T> tree;
    const RowSplit<std::uint32_t> split = tree_rows<std::uint32_t>(view, metric.metric(), tree.aside_at_infinity);
    const std::span<const std::uint32_t> kept = split.kept_rows();
    tree.aside_rows.assign(split.aside_rows().begin(), split.aside_rows().end());
    if (!std::binary_search(kept.begin(), kept.end(), static_cast<std::uint32_t>(root))) root = kept.front();

    tree.reach = largest_magnitude(view, kept);
    Widening<T> widening = widening_of(metric);
    if (!widening.needed(tree.reach, tree.reach, view.n_cols)) widening = {};  // the identity
    std::vector<Neighbor<T>> entries;
    entries.reserve(kept.size() - 1);
    for (const std::uint32_t j : kept)
        if (j != root) {
            const std::span<const T> a = indexed_row(view, root), b = indexed_row(view, j);
            entries.push_back({widening(metric.distance(a, b), a, b), j});
            count_row_work(a.size());
        }

    tree.expansion = expansion;
    // ln(2^-1022): no node is split at a scale whose cover distance would
    // fall below the smallest normal double.
    tree.scale_limit = saturating_i32(std::ceil(-708.3964185322641 / std::log(expansion)));
    CoverBuilder<T> builder(tree, view, metric, widening);
    if (entries.empty())
        builder.push_leaf(root, entries, T(0), T(0));
    else
        builder.build(root, std::move(entries));
    index_subtrees(tree, kept.size());
    return tree;
}

template CoverTree<float> cover_tree_new<float>(const MatrixView<float>&, const Distance<float>&,
                                                std::size_t, double);
template CoverTree<double> cover_tree_new<double>(const MatrixView<double>&,
                                                  const Distance<double>&, std::size_t, double);

}  // namespace vorq
