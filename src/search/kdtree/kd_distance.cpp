/*
 * Puts the compile-time axis operations behind the virtual KdDistance interface and picks one at
 * run time. A name resolves to a Metric, and that to one shared object per metric and element
 * type, which callers borrow and must not delete.
 */
#include "search/kdtree/kd_distance.hpp"

#include <string>

namespace vorq {
namespace {

template <class T, class Axis>
class KdMetric final : public KdDistance<T> {
public:
    T distance(std::span<const T> a, std::span<const T> b) const override {
        // Whole distances come from the general metric; only the per-axis and reduced forms come
        // from Axis.
        return distance_of<T>(Axis::metric).distance(a, b);
    }
    // Squared Euclidean breaks the triangle inequality: for 0, 1 and 2 on a line, 4 exceeds 1 + 1.
    bool is_metric() const override { return Axis::metric != Metric::sqeuclidean; }
    bool is_squared() const override { return Axis::metric == Metric::sqeuclidean; }
    Metric metric() const override { return Axis::metric; }
    T axis_term(T x) const override { return Axis::axis_term(x); }
    T to_reduced(T d) const override { return Axis::to_reduced(d); }
    T from_reduced(T r) const override {
        // Undoes the squaring in to_reduced: a distance of 3 reduces to 9 and comes back as 3. The
        // other two metrics reduce to themselves.
        if constexpr (Axis::metric == Metric::euclidean) return std::sqrt(r);
        return r;
    }
};

}  // namespace

template <class T>
const KdDistance<T>& kd_distance_of(Metric m) {
    // Function-local statics are initialised once even under concurrent first calls, and the
    // objects hold no state, so threads can share them.
    static const KdMetric<T, KdEuclidean> euclidean;
    static const KdMetric<T, KdSqEuclidean> sqeuclidean;
    static const KdMetric<T, KdManhattan> manhattan;
    switch (m) {
        case Metric::euclidean: return euclidean;
        case Metric::sqeuclidean: return sqeuclidean;
        case Metric::manhattan: return manhattan;
        default: panic("KdTree does not support this metric");
    }
}

template <class T>
Result<const KdDistance<T>*> parse_kd_distance(std::string_view lowered) {
    // The match is exact, so "L2" in upper case falls through to the error.
    if (lowered == "euclidean" || lowered == "l2") return &kd_distance_of<T>(Metric::euclidean);
    if (lowered == "sqeuclidean" || lowered == "squared_euclidean")
        return &kd_distance_of<T>(Metric::sqeuclidean);
    if (lowered == "manhattan" || lowered == "cityblock" || lowered == "l1")
        return &kd_distance_of<T>(Metric::manhattan);
    // An unknown name is a returned error, unlike the panic in kd_distance_of, which the names
    // accepted above never reach.
    return error_text("KdTree does not support distance '" + std::string(lowered) +
                      "'; supported: euclidean, sqeuclidean, manhattan");
}

template const KdDistance<float>& kd_distance_of<float>(Metric);
template const KdDistance<double>& kd_distance_of<double>(Metric);
template Result<const KdDistance<float>*> parse_kd_distance<float>(std::string_view);
template Result<const KdDistance<double>*> parse_kd_distance<double>(std::string_view);

}  // namespace vorq
