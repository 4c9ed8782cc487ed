#include <cmath>
#include <limits>

#include "search/vptree/vptree.hpp"

namespace vorq {
namespace {

// Positions fit 32 bits (the tree refuses more rows): 16 bytes an entry
// for double, 12 for float.
template <class T>
struct VpQueueEntry {
    // No point of the node has a smaller computed distance: the triangle
    // inequality's bound net of its own rounding slack (see CursorQueue).
    T bound;
    std::uint32_t start, end;
};

// Best-first over the nodes: a node's vantage point is handed out when the
// node leaves the queue, and its children are queued with the bound the
// triangle inequality gives them.
template <class T, CursorDistance Kind>
class VpCursor final : public PrioritySearcher<T> {
public:
    explicit VpCursor(const VPTree<T>& tree) : tree_(tree) { reset(); }

    void reset() override {
        max_ = std::numeric_limits<T>::infinity();
        min_ = T(0);
        queue_.clear();
        queue_.offer({T(0), 0, static_cast<std::uint32_t>(tree_.aside_begin())}, max_);
        query_checked_ = false;
        aside_next_ = 0;
    }
    void restart(T max, T min) override {
        reset();
        max_ = max;
        min_ = min;
    }

    std::optional<PriorityHit<T>> next(const SearchQuery<T>& query) override {
        const std::span<const T> point = prepare(query);
        for (;;) {
            std::optional<VpQueueEntry<T>> node = queue_.take(max_);
            if (!node) return aside(query, point, nullptr);
            if (auto hit = visit(query, point, *node)) return hit;
        }
    }

    std::optional<PriorityHit<T>> next_filtered(const SearchQuery<T>& query,
                                                ComponentFilter& filter) override {
        const std::span<const T> point = prepare(query);
        for (;;) {
            std::optional<VpQueueEntry<T>> node = queue_.take(max_);
            if (!node) return aside(query, point, &filter);
            const std::span<const std::uint32_t> members(tree_.indices.data() + node->start,
                                                         node->end - node->start);
            if (filter.all_rejected(members)) continue;  // the whole subtree is skipped
            if (filter.rejects(tree_.indices[node->start])) {
                // Its distance still bounds the children.
                expand(*node, measure(query, point, tree_.indices[node->start]));
                continue;
            }
            if (auto hit = visit(query, point, *node)) return hit;
        }
    }

    // Callers resume from this value as a lower limit, so it must never
    // exceed a distance still to come.
    T lower_bound() const override { return queue_.lower_bound(); }

    void set_max(T max) override {
        max_ = max;
        queue_.drop_beyond(max_);
    }

private:
    std::span<const T> prepare(const SearchQuery<T>& query) {
        query.require_contiguous_rows();
        allowance_ = T(3) * query.distance_error;  // three distances per bound
        const std::span<const T> point = query.query_point();
        // A query at NaN from every row (holding a NaN, say) has nothing to
        // hand out: a row at NaN never is.
        if (!query_checked_) {
            query_checked_ = true;
            if (query_at_nan(query)) {
                queue_.clear();
                aside_next_ = tree_.aside_at_infinity;
            }
        }
        return point;
    }

    // The rows set aside that may lie at +inf (at +inf or NaN from every
    // query), once the tree is drained: those at +inf in row order, where
    // the limits take +inf.
    std::optional<PriorityHit<T>> aside(const SearchQuery<T>& query, std::span<const T> point,
                                        ComponentFilter* filter) {
        const std::span<const std::uint32_t> rows = tree_.aside_rows_at_infinity();
        const T inf = std::numeric_limits<T>::infinity();
        if (!(inf <= max_ && (min_ == T(0) || inf >= min_))) aside_next_ = rows.size();
        while (aside_next_ < rows.size()) {
            const std::uint32_t r = rows[aside_next_++];
            if (filter != nullptr && filter->rejects(r)) continue;
            const T d = measure(query, point, r);
            if (d <= max_ && (min_ == T(0) || d >= min_)) return PriorityHit<T>{r, d};
        }
        return std::nullopt;
    }

    T measure(const SearchQuery<T>& query, std::span<const T> point, std::size_t row) const {
        if constexpr (Kind == CursorDistance::euclidean)
            return distance_of<T>(Metric::euclidean).distance(point, query.row(row));
        else
            return query.metric->distance(point, query.row(row));
    }

    std::optional<PriorityHit<T>> visit(const SearchQuery<T>& query, std::span<const T> point,
                                        const VpQueueEntry<T>& node) {
        const std::uint32_t v = tree_.indices[node.start];
        const T d = measure(query, point, v);
        expand(node, d);
        if (d <= max_ && (min_ == T(0) || d >= min_)) return PriorityHit<T>{v, d};
        return std::nullopt;
    }

    // Queues the children that can hold a point within [min, max]. Without
    // a usable vantage distance (a rejected vantage point, a NaN or an
    // infinite distance) the children inherit the node's bound unlimited,
    // and so does a child whose own bounds know nothing.
    void expand(const VpQueueEntry<T>& node, std::optional<T> vantage) {
        if (node.end - node.start == 1) return;
        const std::size_t mid = node.start + (node.end - node.start) / 2;
        auto child = [&](std::size_t b, std::size_t e) {
            const VpBounds<T>& bounds = tree_.bounds[b];
            T c = node.bound;
            T u = std::numeric_limits<T>::infinity();
            if (vantage && std::isfinite(*vantage)) {
                const T d = *vantage;
                const T inner =
                    net_of_slack(vp_lower_bound(bounds, d), vp_bound_magnitude(bounds, d), allowance_);
                if (inner > c) c = inner;
                if (std::isfinite(bounds.hi)) u = bounds.hi + d;
            }
            // The upper bound u holds for true distances; a computed one may
            // overflow to infinity above it, so u prunes only when max
            // excludes infinite distances anyway.
            const T u_slack = rounding_slack(u) + allowance_;
            const bool below_min = std::isfinite(max_) && min_ > u + u_slack;
            if (!below_min)
                queue_.offer({c, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)}, max_);
        };
        if (node.start + 1 < mid) child(node.start + 1, mid);
        child(mid, node.end);
    }

    const VPTree<T>& tree_;
    CursorQueue<VpQueueEntry<T>> queue_;
    T max_, min_;
    T allowance_ = T(0);  // for the distance error of the current query
    bool query_checked_ = false;  // whether the query was tested for a NaN since the reset
    std::size_t aside_next_ = 0;  // the next row set aside to hand out
};

}  // namespace

template <class T>
std::unique_ptr<PrioritySearcher<T>> vp_cursor_new(const VPTree<T>& tree, CursorDistance kind) {
    if (kind == CursorDistance::euclidean)
        return std::make_unique<VpCursor<T, CursorDistance::euclidean>>(tree);
    return std::make_unique<VpCursor<T, CursorDistance::query_metric>>(tree);
}

template std::unique_ptr<PrioritySearcher<float>> vp_cursor_new<float>(const VPTree<float>&,
                                                                      CursorDistance);
template std::unique_ptr<PrioritySearcher<double>> vp_cursor_new<double>(const VPTree<double>&,
                                                                        CursorDistance);

}  // namespace vorq
