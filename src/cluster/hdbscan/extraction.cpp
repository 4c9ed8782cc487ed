#include "cluster/hdbscan/extraction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {
namespace {

constexpr std::size_t kNoNode = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kNoPoint = std::numeric_limits<std::uint64_t>::max();

// Every pass below visits each merge, node or point once, with the
// interpreter lock released: each counts its work and polls by it
// (count_work), so Ctrl-C stops an extraction of millions of rows. A plain
// pass counts its steps by blocks of 256 (one test of the index a step); a
// node or a merge that moves a list of members counts a unit and one per 16
// of them.
inline void count_steps_at(std::size_t i) {
    if ((i & 255) == 0) count_work(256);
}
inline void count_merge(std::size_t moved = 0) { count_work(1 + moved / 16); }
// step(i) for i = 0 .. n - 1, counted a unit a step before each block: the
// tight passes keep their loops as they are.
template <class F>
void counted_steps(std::size_t n, F&& step) {
    for (std::size_t begin = 0; begin < n;) {
        const std::size_t end = begin + std::min(kWorkPerPoll, n - begin);
        count_work(end - begin);
        for (std::size_t i = begin; i < end; ++i) step(i);
        begin = end;
    }
}

// An output node while it can still grow: its direct members, its child
// nodes, its distance. Stored flat (ExtractedHierarchy) once it is final.
template <class T>
struct OpenNode {
    std::vector<std::uint64_t> members;
    std::vector<std::uint64_t> children;
    T distance;
};

// The extraction of the selected clusters while its nodes can still grow.
template <class T>
struct OpenExtraction {
    std::vector<OpenNode<T>> nodes;
    std::vector<std::uint64_t> roots;
    std::vector<T> glosh;
};

// `nodes` stored flat, each freed once copied, by polled steps.
template <class T>
ExtractedHierarchy<T> flatten(std::vector<OpenNode<T>>&& nodes, std::vector<std::uint64_t>&& roots) {
    ExtractedHierarchy<T> out;
    for (OpenNode<T>& node : nodes) {
        count_merge(node.members.size() + node.children.size());
        out.push(node.members, node.children, node.distance);
        node = OpenNode<T>{};
    }
    out.roots = std::move(roots);
    return out;
}

// A candidate cluster of the condensed tree, stored flat: children are
// indices of earlier nodes, so every pass over the tree is a loop.
template <class T>
struct ClusterNode {
    std::vector<std::uint64_t> members;
    std::vector<std::size_t> children;
    std::uint64_t child_point_count = 0;
    T distance = T(0);
    T min_distance = T(0);
    T lambda_sum = T(0);
    std::uint64_t point_count() const { return members.size() + child_point_count; }
};

template <class T>
struct ClusterTree {
    std::vector<ClusterNode<T>> nodes;
    std::vector<std::size_t> tops;  // nodes no merge consumed, by ascending cluster id
};

template <class T>
ClusterTree<T> build_cluster_tree(const HdbscanHierarchy<T>& h, std::size_t mcs) {
    const MergeHistory<T>& history = h.history;
    const std::vector<T>& core = h.core_distances;
    const std::size_t n = core.size();
    const std::size_t m = history.size();
    ClusterTree<T> tree;
    std::vector<std::size_t> open = filled_vector_polled(m, kNoNode, &throw_if_interrupted);  // cluster id n + i -> node
    auto take = [&](std::uint64_t id) -> std::size_t {
        if (id < n) return kNoNode;
        const std::size_t node = open[id - n];
        if (node == kNoNode) panic("cluster must exist");
        open[id - n] = kNoNode;
        return node;
    };
    auto singleton = [&](std::uint64_t p) {
        ClusterNode<T> s;
        s.members.push_back(p);
        s.distance = core[p];
        s.min_distance = core[p];
        s.lambda_sum = T(1) / core[p];
        tree.nodes.push_back(std::move(s));
        return tree.nodes.size() - 1;
    };
    for (std::size_t i = 0; i < m; ++i) {
        count_steps_at(i);
        const std::uint64_t a = history.idx1()[i], b = history.idx2()[i];
        const T d = history.heights()[i];
        std::size_t na = take(a);
        std::size_t nb = take(b);
        auto is_cluster = [&](std::uint64_t id, std::size_t node) {
            if (node == kNoNode) return mcs == 1 && d >= core[id];
            const ClusterNode<T>& c = tree.nodes[node];
            return !c.children.empty() || c.members.size() >= mcs;
        };
        const bool ca = is_cluster(a, na), cb = is_cluster(b, nb);
        std::size_t result;
        if (ca && cb) {
            if (na == kNoNode) na = singleton(a);
            if (nb == kNoNode) nb = singleton(b);
            ClusterNode<T> joint;
            joint.children = {nb, na};
            joint.child_point_count =
                tree.nodes[na].point_count() + tree.nodes[nb].point_count();
            joint.distance = d;
            joint.min_distance = nan_min(tree.nodes[na].min_distance, tree.nodes[nb].min_distance);
            joint.lambda_sum = static_cast<T>(joint.child_point_count) / d;
            tree.nodes.push_back(std::move(joint));
            result = tree.nodes.size() - 1;
        } else if (ca || cb) {
            // A passing point meeting a fragment first becomes a singleton
            // node, which then absorbs the fragment.
            const std::uint64_t cid = ca ? a : b, fid = ca ? b : a;
            std::size_t cn = ca ? na : nb;
            const std::size_t fn = ca ? nb : na;
            if (cn == kNoNode) cn = singleton(cid);
            ClusterNode<T>& c = tree.nodes[cn];
            c.distance = d;
            if (fn == kNoNode) {
                c.lambda_sum += T(1) / d;
                c.members.push_back(fid);
                c.min_distance = nan_min(c.min_distance, d);
            } else {
                ClusterNode<T>& f = tree.nodes[fn];
                count_merge(f.members.size());
                c.min_distance = nan_min(c.min_distance, f.min_distance);
                c.lambda_sum += static_cast<T>(f.members.size()) / d;
                c.members.insert(c.members.end(), f.members.begin(), f.members.end());
                f.members.clear();
                f.members.shrink_to_fit();
            }
            result = cn;
        } else {
            if (nb != kNoNode) {
                ClusterNode<T>& base = tree.nodes[nb];
                if (na == kNoNode) {
                    base.members.push_back(a);
                } else {
                    ClusterNode<T>& f = tree.nodes[na];
                    count_merge(f.members.size());
                    base.members.insert(base.members.end(), f.members.begin(), f.members.end());
                    f.members.clear();
                    f.members.shrink_to_fit();
                }
                result = nb;
            } else if (na != kNoNode) {
                tree.nodes[na].members.push_back(b);
                result = na;
            } else {
                ClusterNode<T> leaf;
                leaf.members = {a, b};
                tree.nodes.push_back(std::move(leaf));
                result = tree.nodes.size() - 1;
            }
            ClusterNode<T>& base = tree.nodes[result];
            base.distance = d;
            base.min_distance = d;
            base.lambda_sum = static_cast<T>(base.point_count()) / d;
        }
        open[i] = result;
    }
    for (std::size_t i = 0; i < m; ++i) {
        count_steps_at(i);
        if (open[i] != kNoNode) tree.tops.push_back(open[i]);
    }
    return tree;
}

// best_stability of every node, children before parents (their indices are
// smaller), so no recursion is needed however deep the tree.
template <class T>
std::vector<T> best_stabilities(const ClusterTree<T>& tree) {
    std::vector<T> best = zeroed_vector_polled<T>(tree.nodes.size(), &throw_if_interrupted);
    for (std::size_t k = 0; k < tree.nodes.size(); ++k) {
        const ClusterNode<T>& node = tree.nodes[k];
        count_steps_at(k);
        T w = -T(0);
        for (const std::size_t c : node.children) w += std::abs(best[c]);
        const T v = node.lambda_sum - static_cast<T>(node.point_count()) / node.distance;
        best[k] = w < v ? v : -w;
    }
    return best;
}

// The stability-selected clusters and GLOSH scores of a hierarchy in which
// every point has a number or +inf as core distance (no NaN row).
template <class T>
OpenExtraction<T> extract_selected(const HdbscanHierarchy<T>& h, std::size_t mcs,
                                   bool hierarchical) {
    ClusterTree<T> tree = build_cluster_tree(h, mcs);
    const std::vector<T> best = best_stabilities(tree);
    OpenExtraction<T> out;
    out.glosh = zeroed_vector_polled<T>(h.core_distances.size(), &throw_if_interrupted);
    std::vector<OpenNode<T>>& nodes = out.nodes;
    std::vector<std::uint64_t>& roots = out.roots;

    struct Frame {
        std::size_t node;
        std::size_t target;  // the output node this tree node's points go to
        bool emitted;        // target was made for this node (finish it at the end)
        bool swallow;
        std::size_t next = 0;
        T f;
    };
    std::vector<Frame> stack;
    auto emit = [&](std::size_t node, std::optional<std::size_t> parent, bool swallow) {
        ClusterNode<T>& c = tree.nodes[node];
        const std::size_t k = nodes.size();
        nodes.push_back({std::move(c.members), {}, c.distance});
        if (hierarchical && parent) {
            nodes[*parent].children.push_back(k);
        } else {
            roots.push_back(k);
        }
        stack.push_back({node, k, true, swallow, 0, c.min_distance});
    };
    auto merge_into = [&](std::size_t node, std::size_t target, bool swallow) {
        ClusterNode<T>& c = tree.nodes[node];
        std::vector<std::uint64_t>& members = nodes[target].members;
        count_merge(c.members.size());
        members.insert(members.end(), c.members.begin(), c.members.end());
        stack.push_back({node, target, false, swallow, 0, c.min_distance});
    };
    auto finish = [&](std::size_t k, T f) {
        count_merge(nodes[k].members.size());
        for (const std::uint64_t x : nodes[k].members) {
            const T c = h.core_distances[x];
            const T hh = f > c ? f : c;
            out.glosh[x] = T(0) < hh ? T(1) - f / hh : T(0);
        }
    };
    for (const std::size_t top : tree.tops) {
        emit(top, std::nullopt, false);
        while (!stack.empty()) {
            Frame& fr = stack.back();
            const std::vector<std::size_t>& children = tree.nodes[fr.node].children;
            if (fr.next < children.size()) {
                const std::size_t c = children[fr.next++];
                const std::size_t target = fr.target;
                const bool swallow = fr.swallow;
                if (swallow) {
                    merge_into(c, target, true);
                } else if (best[c] < T(0)) {
                    merge_into(c, target, false);
                } else {
                    emit(c, target, true);
                }
                continue;
            }
            const Frame done = fr;
            stack.pop_back();
            if (done.emitted) finish(done.target, done.f);
            if (!stack.empty()) {
                Frame& up = stack.back();
                if (std::isnan(up.f) || done.f < up.f) up.f = done.f;
            }
        }
    }
    // The tree's nodes, as many as the merges, freed from the back in
    // blocks of 256 with their work counted.
    for (std::size_t end = tree.nodes.size(); end > 0;) {
        const std::size_t begin = end - std::min<std::size_t>(end, 256);
        count_work(256);
        tree.nodes.resize(begin);
        end = begin;
    }
    return out;
}

// The hierarchy of the rows with a core distance, NaN rows left out: a
// merge that joins only NaN rows to a group is dropped (the group keeps its
// id), so no group forms or closes where a NaN row is joined, at +inf.
template <class T>
struct RowsWithCore {
    HdbscanHierarchy<T> hierarchy;
    std::vector<std::uint64_t> points;  // its point -> the point of h
};

template <class T>
RowsWithCore<T> rows_with_core(const HdbscanHierarchy<T>& h) {
    const std::vector<T>& core = h.core_distances;
    const MergeHistory<T>& history = h.history;
    const std::size_t n = core.size(), m = history.size();
    constexpr std::uint64_t kNanRows = std::numeric_limits<std::uint64_t>::max();
    RowsWithCore<T> out;
    std::vector<std::uint64_t> id = filled_vector_polled(n + m, kNanRows, &throw_if_interrupted);  // id in h -> id in the result
    for (std::size_t p = 0; p < n; ++p) {
        count_steps_at(p);
        if (std::isnan(core[p])) continue;
        id[p] = out.points.size();
        out.points.push_back(p);
        out.hierarchy.core_distances.push_back(core[p]);
    }
    const std::uint64_t kept = out.points.size();
    out.hierarchy.history = MergeHistory<T>(kept > 0 ? kept - 1 : 0);
    MergeHistory<T>& reduced = out.hierarchy.history;
    auto size_of = [&](std::uint64_t x) { return x < kept ? 1 : reduced.sizes()[x - kept]; };
    for (std::size_t i = 0; i < m; ++i) {
        count_steps_at(i);
        const std::uint64_t a = id[history.idx1()[i]], b = id[history.idx2()[i]];
        if (a == kNanRows || b == kNanRows) {
            id[n + i] = a == kNanRows ? b : a;
            continue;
        }
        MergeRow<T> row;
        row.idx1 = a;
        row.idx2 = b;
        row.distance = history.heights()[i];
        row.size = size_of(a) + size_of(b);
        reduced.push(row);
        id[n + i] = kept + reduced.size() - 1;
    }
    return out;
}

}  // namespace

template <class T>
std::optional<std::string> extraction_mismatch(const HdbscanHierarchy<T>& h) {
    const std::size_t n = h.core_distances.size(), m = h.history.size();
    if (n != m + 1)
        return "core_distances length must match points: " + std::to_string(n) +
               " core distances for a history of " + std::to_string(m) +
               " merges (this hierarchy leaves points unjoined)";
    return std::nullopt;
}

template <class T>
HdbscanExtraction<T> extract_hdbscan(const HdbscanHierarchy<T>& h, std::size_t mcs,
                                     bool hierarchical) {
    const std::vector<T>& core = h.core_distances;
    const std::size_t n = core.size();
    if (n < 2 || std::none_of(core.begin(), core.end(), [](T c) { return std::isnan(c); })) {
        OpenExtraction<T> e = extract_selected(h, mcs, hierarchical);
        return {flatten(std::move(e.nodes), std::move(e.roots)), std::move(e.glosh)};
    }
    // A NaN row has no neighbourhood: the hierarchy joins it beyond every
    // cluster, at +inf, so it scores 1, as far out as a point can be, and is
    // noise. The other rows are extracted without it: were its join a merge,
    // it would close their group at +inf and set their reference level to
    // +inf, or let a group reach min_cluster_size only with it.
    const RowsWithCore<T> rows = rows_with_core(h);
    OpenExtraction<T> kept = extract_selected(rows.hierarchy, mcs, hierarchical);
    HdbscanExtraction<T> out;
    out.glosh = filled_vector_polled(n, T(1), &throw_if_interrupted);
    for (std::size_t k = 0; k < rows.points.size(); ++k) {
        count_steps_at(k);
        out.glosh[rows.points[k]] = kept.glosh[k];
    }
    const bool none_kept = kept.nodes.empty();
    if (none_kept) {
        // One row with a core distance (no merge among the rows): the top
        // node holds every point.
        kept.nodes.push_back({{}, {}, h.history.heights()[h.history.size() - 1]});
        kept.roots.push_back(0);
    } else {
        for (OpenNode<T>& node : kept.nodes) {
            count_merge(node.members.size());
            for (std::uint64_t& x : node.members) x = rows.points[x];
        }
    }
    // Node 0 is the top node: its members are the noise.
    std::vector<std::uint64_t>& noise = kept.nodes[0].members;
    if (none_kept) noise = rows.points;
    for (std::size_t p = 0; p < n; ++p) {
        count_steps_at(p);
        if (std::isnan(core[p])) noise.push_back(p);
    }
    out.hierarchy = flatten(std::move(kept.nodes), std::move(kept.roots));
    return out;
}

// An open node of the simplified tree: its members are a list through
// `next_member` (a merge joins two lists in one step, whatever their
// lengths), and it has at most two children, set when it forms.
template <class T>
struct SimplifiedNode {
    std::uint64_t head = kNoPoint, tail = kNoPoint;
    std::uint64_t size = 0;
    std::uint64_t child[2] = {0, 0};
    std::uint8_t children = 0;
    bool open = false;
    T distance = T(0);
};

template <class T>
ExtractedHierarchy<T> extract_simplified(const HdbscanHierarchy<T>& h, std::size_t mcs) {
    const MergeHistory<T>& history = h.history;
    const std::vector<T>& core = h.core_distances;
    const std::size_t n = core.size(), m = history.size();
    ExtractedHierarchy<T> out;
    std::vector<SimplifiedNode<T>> open = filled_vector_polled(m, SimplifiedNode<T>{}, &throw_if_interrupted);
    std::vector<std::uint64_t> next_member = filled_vector_polled<std::uint64_t>(n, kNoPoint, &throw_if_interrupted);
    std::vector<std::uint64_t> members;  // of the node being closed
    // A node closes once nothing can join it and is stored flat at once; a
    // point's own node is never a list.
    auto close = [&](const SimplifiedNode<T>& node) {
        count_merge(node.size);
        members.clear();
        for (std::uint64_t p = node.head; p != kNoPoint; p = next_member[p]) members.push_back(p);
        return out.push(members, std::span<const std::uint64_t>(node.child, node.children), node.distance);
    };
    auto close_point = [&](const std::uint64_t& p, T d) {
        return out.push(std::span<const std::uint64_t>(&p, 1), {}, d);
    };
    auto append_point = [&](SimplifiedNode<T>& node, std::uint64_t p) {
        if (node.size == 0) node.head = p;
        else next_member[node.tail] = p;
        node.tail = p;
        ++node.size;
    };
    auto append_members = [&](SimplifiedNode<T>& node, const SimplifiedNode<T>& from) {
        if (from.size == 0) return;
        if (node.size == 0) node.head = from.head;
        else next_member[node.tail] = from.head;
        node.tail = from.tail;
        node.size += from.size;
    };
    auto set_children = [](SimplifiedNode<T>& node, std::uint64_t first, std::uint64_t second) {
        node.child[0] = first;
        node.child[1] = second;
        node.children = 2;
    };
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t a = history.idx1()[i], b = history.idx2()[i];
        const T d = history.heights()[i];
        std::optional<SimplifiedNode<T>> ea, eb;
        count_steps_at(i);
        if (a >= n && open[a - n].open) ea = std::exchange(open[a - n], SimplifiedNode<T>{});
        if (b >= n && open[b - n].open) eb = std::exchange(open[b - n], SimplifiedNode<T>{});
        auto entry_cluster = [&](const SimplifiedNode<T>& e) { return e.children > 0 || e.size >= mcs; };
        auto point_cluster = [&](std::uint64_t p) { return mcs == 1 && core[p] <= d; };
        SimplifiedNode<T> next;
        if (ea && eb) {
            const bool ca = entry_cluster(*ea), cb = entry_cluster(*eb);
            if (ca && cb) {
                const std::uint64_t kb = close(*eb);
                const std::uint64_t ka = close(*ea);
                set_children(next, kb, ka);
            } else if (ca) {
                next = *ea;
                append_members(next, *eb);
            } else {
                next = *eb;
                append_members(next, *ea);
            }
        } else if (!ea && !eb) {
            for (const std::uint64_t p : {a, b}) {
                if (point_cluster(p)) {
                    next.child[next.children++] = close_point(p, d);
                } else {
                    append_point(next, p);
                }
            }
        } else {
            const std::uint64_t p = ea ? b : a;
            const SimplifiedNode<T>& c = ea ? *ea : *eb;
            if (!point_cluster(p)) {
                next = c;
                append_point(next, p);
            } else {
                // p passes only with min_cluster_size 1, where c is a cluster
                // too: both close, the second child's node first.
                if (p == a) {
                    const std::uint64_t k1 = close(c);
                    set_children(next, k1, close_point(p, d));
                } else {
                    const std::uint64_t k1 = close_point(p, d);
                    set_children(next, k1, close(c));
                }
            }
        }
        next.distance = d;
        next.open = true;
        open[i] = next;
    }
    for (std::size_t i = 0; i < m; ++i) {
        count_steps_at(i);
        if (open[i].open) out.roots.push_back(close(open[i]));
    }
    return out;
}

template <class T>
std::vector<std::int64_t> extract_clusters_with_noise(const MergeHistory<T>& history,
                                                      std::size_t k, std::size_t mcs) {
    const std::size_t m = history.size();
    const std::size_t n = m + 1;
    if (m == 0) return {0};
    auto size_of = [&](std::uint64_t id) -> std::uint64_t {
        return id < n ? 1 : history.sizes()[id - n];
    };
    auto large = [&](std::uint64_t s) -> std::int64_t { return s >= mcs ? 1 : 0; };
    // With min_cluster_size 1 every point already counts as a cluster.
    std::int64_t count = mcs == 1 ? static_cast<std::int64_t>(n) : 0;
    const std::int64_t want = static_cast<std::int64_t>(k);
    auto gap = [](std::int64_t x, std::int64_t y) -> std::uint64_t {
        return x > y ? static_cast<std::uint64_t>(x - y) : static_cast<std::uint64_t>(y - x);
    };
    std::uint64_t best = gap(static_cast<std::int64_t>(n), want);
    std::optional<std::size_t> cut;
    counted_steps(m, [&](std::size_t i) {
        count += large(history.sizes()[i]) - large(size_of(history.idx1()[i])) -
                 large(size_of(history.idx2()[i]));
        if (count == want) {
            cut = i;
            best = 0;
        } else if (gap(count, want) < best) {
            cut = i;
            best = gap(count, want);
        }
    });
    std::vector<std::int64_t> labels = filled_vector_polled<std::int64_t>(n, -1, &throw_if_interrupted);
    std::vector<std::int64_t> slot_of = filled_vector_polled<std::int64_t>(m, -2, &throw_if_interrupted);  // -2: not recorded; -1: noise
    std::int64_t next_label = 0;
    std::vector<std::uint8_t> merged = zeroed_vector_polled<std::uint8_t>(n, &throw_if_interrupted);
    if (cut) {
        for (std::size_t j = *cut + 1; j-- > 0;) {
            count_steps_at(j);
            std::int64_t slot = slot_of[j];
            if (slot == -2) slot = history.sizes()[j] >= mcs ? next_label++ : -1;
            for (const std::uint64_t c : {history.idx1()[j], history.idx2()[j]}) {
                if (c >= n) {
                    slot_of[c - n] = slot;
                } else {
                    labels[c] = slot;
                    merged[c] = 1;
                }
            }
        }
    }
    if (mcs == 1)
        counted_steps(n, [&](std::size_t p) {
            if (!merged[p]) labels[p] = next_label++;
        });
    return labels;
}

#define VORQ_INSTANTIATE(T)                                                                       \
    template std::optional<std::string> extraction_mismatch<T>(const HdbscanHierarchy<T>&);        \
    template HdbscanExtraction<T> extract_hdbscan<T>(const HdbscanHierarchy<T>&, std::size_t, bool); \
    template ExtractedHierarchy<T> extract_simplified<T>(const HdbscanHierarchy<T>&, std::size_t);  \
    template std::vector<std::int64_t> extract_clusters_with_noise<T>(const MergeHistory<T>&,      \
                                                                      std::size_t, std::size_t);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
