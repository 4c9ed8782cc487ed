#include "search/tree_distance.hpp"

#include <algorithm>
#include <limits>

#include "math/scaling.hpp"

namespace vorq {
namespace {

// What every row must satisfy for the tree's distance to be a metric.
// A NaN coordinate makes every distance of its row NaN, in every metric, so
// no condition needs to exclude it.
enum class RowCondition : std::uint8_t {
    any,
    nonnegative,
    never,
};

RowCondition condition_of(Metric m) {
    switch (m) {
        case Metric::euclidean:
        case Metric::sqeuclidean:
        case Metric::manhattan:
        case Metric::canberra:
        case Metric::clark:
        case Metric::hellinger:  // negative values count as 0
        case Metric::chebyshev:
        // Rows of every magnitude are measured accurately, a row with an
        // infinite coordinate is NaN from every row, and a zero row is
        // orthogonal to every other row, as a point off the sphere at a
        // right angle (chord sqrt(2)) from all of it would be.
        case Metric::cosine:
        case Metric::arccosine:
            return RowCondition::any;
        case Metric::braycurtis:
        case Metric::chi:
        case Metric::chi_squared:
        case Metric::jensen_shannon:
        case Metric::histogram_intersection:
            return RowCondition::nonnegative;
        case Metric::jeffrey:
            return RowCondition::never;
    }
    return RowCondition::never;
}

template <class T>
class MappedDistance final : public Distance<T> {
public:
    MappedDistance(Metric base, PruneMap map) : base_(distance_of<T>(base)), map_(map) {}
    T distance(std::span<const T> a, std::span<const T> b) const override {
        return apply_prune_map(map_, base_.distance(a, b));
    }
    bool is_metric() const override { return true; }
    bool is_squared() const override { return false; }
    Metric metric() const override { return base_.metric(); }

private:
    const Distance<T>& base_;
    PruneMap map_;
};

}  // namespace

PruneMap prune_map_of(Metric m) {
    switch (m) {
        case Metric::sqeuclidean:
        case Metric::chi_squared:
        case Metric::jensen_shannon:
            return PruneMap::root;
        case Metric::cosine:
            return PruneMap::chord;
        case Metric::braycurtis:
            return PruneMap::steinhaus;
        case Metric::jeffrey:
            return PruneMap::none;
        default:
            return PruneMap::identity;
    }
}

template <class T>
const Distance<T>& pruning_distance(Metric m) {
    static const MappedDistance<T> chord(Metric::cosine, PruneMap::chord);
    static const MappedDistance<T> steinhaus(Metric::braycurtis, PruneMap::steinhaus);
    static const MappedDistance<T> js_root(Metric::jensen_shannon, PruneMap::root);
    switch (m) {
        case Metric::sqeuclidean: return distance_of<T>(Metric::euclidean);
        case Metric::chi_squared: return distance_of<T>(Metric::chi);
        case Metric::cosine: return chord;
        case Metric::braycurtis: return steinhaus;
        case Metric::jensen_shannon: return js_root;
        default: return distance_of<T>(m);
    }
}

template <class T>
RowCheck<T> check_row(Metric m, std::span<const T> row) {
    RowCheck<T> out;
    switch (condition_of(m)) {
        case RowCondition::any:
            break;
        case RowCondition::never:
            out.meets = false;
            break;
        case RowCondition::nonnegative:
            out.meets = std::none_of(row.begin(), row.end(), [](T x) { return x < T(0); });
            break;
    }
    if (m == Metric::hellinger || m == Metric::jensen_shannon) {
        T s = T(0);
        for (const T x : row) s = s + (x > T(0) ? x : T(0));  // NaN adds nothing
        out.scale = s;
    }
    return out;
}

template <class T>
RowCheck<T> check_rows(Metric m, const MatrixView<T>& data) {
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    const MatrixView<T>& view = rows.view();
    RowCheck<T> out;
    for (std::size_t i = 0; i < view.n_rows; ++i) {
        const RowCheck<T> r = check_row(m, view.row(i));
        out.meets = out.meets && r.meets;
        if (!(r.scale <= out.scale)) out.scale = r.scale;
    }
    return out;
}

template <class T>
T pruning_distance_error(Metric m, std::size_t n_cols, T scale) {
    const T eps = std::numeric_limits<T>::epsilon();
    // Rounding of sums over the coordinates grows with their number.
    const T terms = static_cast<T>(n_cols) + T(8);
    switch (m) {
        case Metric::cosine:
        case Metric::arccosine:
            // The similarity is good to about `terms` units of 1; near 1 the
            // square root of the chord and the arc cosine turn an error e of
            // it into about sqrt(2e).
            return T(2) * std::sqrt(terms * eps);
        case Metric::jensen_shannon:
            // Its sum cancels to an error of about `terms` units of the
            // rows' mass, seen through the square root.
            return T(2) * std::sqrt(terms * eps * scale);
        case Metric::hellinger:
            // Each difference of square roots is good to about one unit of
            // sqrt(mass), whatever its size.
            return terms * eps * std::sqrt(scale);
        case Metric::braycurtis:
        case Metric::histogram_intersection:
            // One minus a ratio, or 2 - 2 / (1 + d): a few units of 1.
            return T(2) * terms * eps;
        default:
            return T(0);
    }
}

namespace {

// The Euclidean distance of a and b in the unit of their largest difference
// (one binade lower in the top binade, see below): the squares of the scaled
// differences stay below 16 each, and the root goes back by the same power
// of two. A difference that is itself infinite
// (the rows hold values of opposite sign past half the largest number) or
// NaN gives that.
template <class T>
T euclidean_in_unit(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
    T largest = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        const T x = std::abs(a[i] - b[i]);
        if (!(x - x == T(0))) return x;  // +inf or NaN
        if (x > largest) largest = x;
    }
    // In the top binade 2^-e is not a normal number, and PowerOfTwo would
    // scale every difference through ldexp (most of a far row's cost): one
    // binade lower the factor is normal. The scaling is exact either way,
    // so the distance keeps its bits.
    const int e = std::min(unit_exponent(largest), std::numeric_limits<T>::max_exponent - 2);
    const PowerOfTwo<T> down(-static_cast<std::int64_t>(e));
    T sum = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        const T x = down(a[i] - b[i]);
        sum += x * x;
    }
    return times_power_of_two(std::sqrt(sum), e);
}

}  // namespace

template <class T>
Widening<T> widening_of(const Distance<T>& distance) {
    if (&distance != &distance_of<T>(Metric::euclidean)) return {};
    static const T top = std::sqrt(std::numeric_limits<T>::max());
    return {top, &euclidean_in_unit<T>};
}

#define VORQ_TREE_DISTANCE_INSTANTIATE(T)                                            \
    template const Distance<T>& pruning_distance<T>(Metric);                         \
    template RowCheck<T> check_row<T>(Metric, std::span<const T>);                   \
    template RowCheck<T> check_rows<T>(Metric, const MatrixView<T>&);                \
    template T pruning_distance_error<T>(Metric, std::size_t, T);                     \
    template Widening<T> widening_of<T>(const Distance<T>&);
VORQ_TREE_DISTANCE_INSTANTIATE(float)
VORQ_TREE_DISTANCE_INSTANTIATE(double)
#undef VORQ_TREE_DISTANCE_INSTANTIATE

}  // namespace vorq
