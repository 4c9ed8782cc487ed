#include <cmath>
#include <limits>

#include "search/covertree/covertree.hpp"
#include "search/tree_distance.hpp"

namespace vorq {
namespace {

// Nearest-first: candidate nodes wait in one queue by their lower bound,
// measured points in another by distance, and a point leaves only when no
// candidate can hold a nearer one, so results come in ascending distance.
template <class T, CursorDistance Kind>
class CoverCursor final : public PrioritySearcher<T> {
public:
    explicit CoverCursor(const CoverTree<T>& tree) : tree_(tree) { reset(); }

    void reset() override {
        candidates_.clear();
        points_.clear();
        max_ = std::numeric_limits<T>::infinity();
        min_ = T(0);
        candidates_.offer({T(0), std::numeric_limits<T>::infinity(), 0, true}, max_);
        query_checked_ = false;
        aside_next_ = 0;
    }
    void restart(T max, T min) override {
        reset();
        max_ = max;
        min_ = min;
    }

    std::optional<PriorityHit<T>> next(const SearchQuery<T>& query) override {
        return advance(query, nullptr);
    }

    std::optional<PriorityHit<T>> next_filtered(const SearchQuery<T>& query,
                                                ComponentFilter& filter) override {
        for (;;) {
            std::optional<PriorityHit<T>> hit = advance(query, &filter);
            if (!hit || !filter.rejects(hit->point)) return hit;
        }
    }

    T lower_bound() const override {
        const T a = candidates_.lower_bound();
        const T b = points_.empty() ? std::numeric_limits<T>::infinity() : points_.front().distance;
        return b < a ? b : a;
    }

    void set_max(T max) override {
        max_ = max;
        candidates_.drop_beyond(max);
        // No NaN distance is ever queued: once the nearest is beyond, all are.
        if (!points_.empty() && points_.front().distance > max) points_.clear();
    }

private:
    bool within(T d) const { return max_ >= d && (min_ == T(0) || d >= min_); }

    // Bounds prune only when they provably exceed the limit: one that knows
    // nothing (see bound_gap) is -infinity, so its node is opened before any
    // point is handed out.
    // With a filter, a node whose points it rejects all is dropped whole.
    std::optional<PriorityHit<T>> advance(const SearchQuery<T>& query, ComponentFilter* filter) {
        query.require_contiguous_rows();
        allowance_ = T(4) * query.distance_error;  // up to four distances per bound
        const std::span<const T> point = query.query_point();
        // A query at NaN from every row (holding a NaN, say) has nothing to
        // hand out: a row at NaN never is.
        if (!query_checked_) {
            query_checked_ = true;
            if (query_at_nan(query)) {
                candidates_.clear();
                aside_next_ = tree_.aside_at_infinity;
            }
        }
        // The tree's distance (widened where the metric overflows, as the
        // tree's own distances are: see Widening), so that rows past the
        // overflow still bound their nodes; points are handed out at the
        // metric's (widening.measured). Looked up once a metric, not at
        // every call: a cursor hands out a point or two a call.
        const Distance<T>* const measure =
            Kind == CursorDistance::euclidean ? euclidean_ : query.metric;
        if (measure != metric_) {
            metric_ = measure;
            widening_ = widening_of(*measure);
        }
        const Distance<T>& metric = *metric_;
        const Widening<T> widening = widening_;
        auto dist = [&](std::uint64_t row) {
            const std::span<const T> r = query.row(row);
            return widening(metric.distance(point, r), point, r);
        };
        for (;;) {
            const bool take_point =
                candidates_.empty() ||
                (!points_.empty() && candidates_.front().bound >= points_.front().distance);
            if (take_point) {
                std::optional<Neighbor<T>> p = points_.pop_nearest();
                if (!p) return aside(query, point, filter);
                if (p->distance > max_) return std::nullopt;
                if (min_ != T(0) && p->distance < min_) continue;
                return PriorityHit<T>{static_cast<std::size_t>(p->index), p->distance};
            }
            const std::optional<CoverCandidate<T>> taken = candidates_.take(max_);
            if (!taken) continue;  // none was within max: every one is dropped
            const CoverCandidate<T>& cand = *taken;
            const CoverNode<T>& node = tree_.nodes[cand.node];
            if (filter != nullptr) {
                const std::span<const std::uint32_t> below = tree_.subtree(cand.node);
                if (!below.empty() && filter->all_rejected(below)) continue;
            }
            T a = cand.distance;
            if (std::isinf(a)) a = dist(node.routing_point);
            if (cand.report && within(widening.measured(a)))
                points_.push({widening.measured(a), node.routing_point});
            // What the triangle inequality or the filter excludes is not
            // measured: it could never be handed out.
            for (const Neighbor<T>& e : tree_.elements(node)) {
                const T lower = bound_separation(a, e.distance);
                if (lower - (rounding_slack(std::abs(a) + std::abs(e.distance)) + allowance_) > max_)
                    continue;
                if (filter != nullptr && filter->rejects(e.index)) continue;
                const T d = widening.measured(dist(e.index));
                if (within(d)) points_.push({d, e.index});
            }
            for (std::size_t k = node.children_begin; k < node.children_end; ++k) {
                const auto& cb = tree_.child_bounds[k];
                const T free_lower = bound_gap(bound_separation(a, cb.parent_distance), cb.radius);
                const T free_slack =
                    rounding_slack(std::abs(a) + std::abs(cb.parent_distance) + cb.radius) + allowance_;
                if (free_lower - free_slack > max_) continue;
                const std::uint32_t child = tree_.child_list[k];
                const CoverNode<T>& cn = tree_.nodes[child];
                if (filter != nullptr) {
                    const std::span<const std::uint32_t> below = tree_.subtree(child);
                    if (!below.empty() && filter->all_rejected(below)) continue;
                }
                // A self child shares its parent's routing point and distance.
                const T b = cn.routing_point == node.routing_point ? a : dist(cn.routing_point);
                candidates_.offer({cover_candidate_bound(b, cn, allowance_), b, child,
                                   cn.routing_point != node.routing_point},
                                  max_);
            }
        }
    }

    // The rows set aside that may lie at +inf (at +inf or NaN from every
    // query), once the tree is drained: those at +inf in row order, where
    // the limits take +inf.
    std::optional<PriorityHit<T>> aside(const SearchQuery<T>& query, std::span<const T> point,
                                        ComponentFilter* filter) {
        const std::span<const std::uint32_t> rows = tree_.aside_rows_at_infinity();
        if (!within(std::numeric_limits<T>::infinity())) aside_next_ = rows.size();
        while (aside_next_ < rows.size()) {
            const std::uint32_t r = rows[aside_next_++];
            if (filter != nullptr && filter->rejects(r)) continue;
            const T d = Kind == CursorDistance::euclidean
                            ? distance_of<T>(Metric::euclidean).distance(point, query.row(r))
                            : query.metric->distance(point, query.row(r));
            if (within(d)) return PriorityHit<T>{r, d};
        }
        return std::nullopt;
    }

    const CoverTree<T>& tree_;
    CoverCandidateQueue<T> candidates_;
    NeighborQueue<T> points_;
    T max_, min_;
    T allowance_ = T(0);  // for the distance error of the current query
    bool query_checked_ = false;  // whether the query was tested for a NaN since the reset
    const Distance<T>* const euclidean_ =
        Kind == CursorDistance::euclidean ? &distance_of<T>(Metric::euclidean) : nullptr;
    // The distance of the last call and its widening.
    const Distance<T>* metric_ = nullptr;
    Widening<T> widening_;
    std::size_t aside_next_ = 0;  // the next row set aside to hand out
};

}  // namespace

template <class T>
std::unique_ptr<PrioritySearcher<T>> cover_cursor_new(const CoverTree<T>& tree,
                                                      CursorDistance kind) {
    VORQ_ASSERT(!tree.nodes.empty(), "cover tree without a root");
    if (kind == CursorDistance::euclidean)
        return std::make_unique<CoverCursor<T, CursorDistance::euclidean>>(tree);
    return std::make_unique<CoverCursor<T, CursorDistance::query_metric>>(tree);
}

template std::unique_ptr<PrioritySearcher<float>> cover_cursor_new<float>(const CoverTree<float>&,
                                                                         CursorDistance);
template std::unique_ptr<PrioritySearcher<double>> cover_cursor_new<double>(
    const CoverTree<double>&, CursorDistance);

}  // namespace vorq
