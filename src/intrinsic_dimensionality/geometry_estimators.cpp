// The estimators that look beyond one sorted distance list: TightLID (pair
// terms), ALID (second-level queries) and the angle statistic behind ABID
// and RABID; the registry and the dispatch of the calling form.
#include <cmath>
#include <limits>
#include <string>

#include "intrinsic_dimensionality/estimators.hpp"

namespace vorq {
namespace {

// Estimates the dimensionality around one data row from its nearest neighbours, by a method chosen
// at compile time or at run time. A run-time choice is turned into a template argument, and the
// compile-time form then either hands the search to a geometry estimator or copies out a plain
// distance list for the distance-only ones. The two pair-based computations share one path: a kept
// list, its power-of-two unit, and metric distances between neighbours in that same unit. Names
// given as text are mapped to estimators separately, before any of this.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The metric between two data rows, widened and in the list's unit.
template <class T>
double pair_distance(const OutlierSearch<T>& search, std::uint64_t a, std::uint64_t b,
                     const PowerOfTwo<double>& to_unit) {
    const std::span<const T> ra = indexed_row(search.data, static_cast<std::size_t>(a));
    const std::span<const T> rb = indexed_row(search.data, static_cast<std::size_t>(b));
    // The same factor as for the list's own distances: callers add and subtract the squares of
    // both, which must not mix units. With a metric that obeys the triangle inequality the result
    // is at most twice the largest list distance, so its square stays in range too.
    return to_unit(static_cast<double>(search.metric->distance(ra, rb)));
}

// The scaling into the kept list's unit: TightLID's and the angle
// statistic's terms are fourth powers of distances over fourth powers, so
// the distances are taken relative to the largest by a power of two
// (exactly) before any product.
template <class T>
PowerOfTwo<double> kept_unit(const NeighborList<T>& kept) {
    // The exponent is negated because distances are multiplied by the result. The unit cancels in
    // the final terms, which are ratios of equal powers.
    return PowerOfTwo<double>(-largest_unit_exponent(kept, [](const Neighbor<T>& e) { return e.distance; }));
}

// The first n distances of the answer for `row` (ties beyond them dropped).
template <class T>
std::vector<T> first_distances(const OutlierSearch<T>& search, std::size_t row, std::size_t n) {
    const NeighborList<T> list = search.knn(row, n);
    // The list can also be shorter than n: for n = 10 and 6 entries, 6 distances are returned.
    const std::size_t len = std::min(n, list.size());
    std::vector<T> d(len);
    for (std::size_t i = 0; i < len; ++i) d[i] = list[i].distance;
    return d;
}

}  // namespace

// Each neighbour strictly inside the radius w, the last kept distance, adds a term of its own, and
// pairs of such neighbours add terms for the second point and for its mirror image through the
// query row. The estimate is the negated count over the sum of logarithms.
template <class T>
double tightlid_estimate(const OutlierSearch<T>& search, std::size_t row, std::size_t n) {
    if (n < 2) return kNaN;
    const NeighborList<T> kept = knn_list(search, row, n + 1, false, n);
    if (kept.size() < 2) return kNaN;
    const PowerOfTwo<double> to_unit = kept_unit(kept);
    const double w = to_unit(static_cast<double>(kept.back().distance));
    // Zero when the kept neighbours all coincide with the row. The negated comparison, here and
    // below, also turns away NaN.
    if (!(w > 0.0)) return kNaN;
    const double ww = w * w;
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t ia = 0; ia < kept.size(); ++ia) {
        const double da = to_unit(static_cast<double>(kept[ia].distance));
        // Distances of 0 would give log(0), and a distance of w would make dd zero.
        if (!(da > 0.0 && da < w)) continue;
        const double aa = da * da;
        const double dd = 2.0 * (ww - aa);
        if (!(dd > 0.0)) continue;
        const double rr = 1.0 / dd;
        for (std::size_t ib = ia + 1; ib < kept.size(); ++ib) {
            const double db = to_unit(static_cast<double>(kept[ib].distance));
            if (!(db > 0.0 && db < w)) continue;
            const double p = pair_distance(search, kept[ia].index, kept[ib].index, to_unit);
            if (!(p > 0.0)) continue;
            const double bb = db * db;
            const double pp = p * p;
            const double l1 = (aa + pp) - bb;
            // t1 is the positive root of (ww - aa) t^2 + l1 t - pp = 0. With w = 1 and a, b at 0.5
            // on opposite sides of the row, p = 1, dd = 1.5 and l1 = 1, so t1 = (2 - 1) / 1.5 =
            // 2/3.
            const double t1 = (std::sqrt((2.0 * pp) * dd + l1 * l1) - l1) * rr;
            if (!(t1 > 0.0)) continue;
            // The squared distance from a to the mirror image of b, by the parallelogram law for
            // Euclidean distances. In the example above it is 0.5 + 0.5 - 1 = 0, so t2 is 0 and
            // the pair is dropped whole. Rounding below zero can make the root NaN, which the test
            // on t2 drops as well.
            const double mm = ((2.0 * bb) + (2.0 * aa)) - pp;
            const double l2 = (aa + mm) - bb;
            const double t2 = (std::sqrt((2.0 * mm) * dd + l2 * l2) - l2) * rr;
            if (!(t2 > 0.0)) continue;
            sum += 2.0 * (std::log(t1) + std::log(t2));
            count += 2;
        }
        // Added even when every pair of this neighbour was skipped, since those skips leave only
        // the inner loop.
        sum += std::log(aa / ww);
        count += 1;
    }
    if (sum < 0.0) return -static_cast<double>(count) / sum;
    return 1.0;
}

// For a list with distances 1 and 4 besides the row itself, w is 4. The nearer neighbour adds
// log(1/4) and searches within r = 3; one second-level distance of 1.5 there adds log(1/2). The
// farther one adds 0 but is counted, giving 3 / 2.079, about 1.44. Only ratios enter, so no common
// unit is needed.
template <class T>
double alid_estimate(const OutlierSearch<T>& search, std::size_t row, std::size_t n) {
    const NeighborList<T> list = search.knn(row, n);
    if (list.empty()) return kNaN;
    const double w = list.back().distance;
    if (!(std::isfinite(w) && w > 0.0)) return kNaN;
    double sum = 0.0;
    double count = 0.0;
    for (const Neighbor<T>& entry : list) {
        const double e = entry.distance;
        if (!(std::isfinite(e) && e > 0.0) || entry.index == row) continue;
        sum += e < w / 2.0 ? std::log(e / w) : std::log1p((e - w) / w);
        count += 1.0;
        // The ball of radius r around this neighbour stays inside the ball of radius w around the
        // row, given the triangle inequality.
        const double r = w - e;
        if (!(r > 0.0)) continue;
        const std::size_t p = static_cast<std::size_t>(entry.index);
        // One further query per neighbour with r > 0. Only the neighbour itself is excluded by
        // index, so the original row counts here when it lies within r.
        for (const Neighbor<T>& second : search.knn(p, n)) {
            const double o = second.distance;
            if (!(std::isfinite(o) && o > 0.0 && o <= r) || second.index == p) continue;
            sum += o < r / 2.0 ? std::log(o / r) : std::log1p((o - r) / r);
            count += 1.0;
        }
    }
    // A zero sum means that each counted distance equalled its radius, which leaves nothing to
    // divide by.
    if (count == 0.0 || sum == 0.0) return kNaN;
    return -count / sum;
}

template <class T>
AngleStatistic neighbor_angle_statistic(const OutlierSearch<T>& search, std::size_t row,
                                        std::size_t n) {
    const NeighborList<T> kept = knn_list(search, row, n + 1, false, n);
    const PowerOfTwo<double> to_unit = kept_unit(kept);
    AngleStatistic stat{0, 0.0};
    for (std::size_t ia = 0; ia < kept.size(); ++ia) {
        const double da = to_unit(static_cast<double>(kept[ia].distance));
        if (!(da > 0.0)) continue;
        stat.k += 1;
        const double aa = da * da;
        const double four_aa = 4.0 * aa;
        for (std::size_t ib = ia + 1; ib < kept.size(); ++ib) {
            const double db = to_unit(static_cast<double>(kept[ib].distance));
            if (!(db > 0.0)) continue;
            const double p = pair_distance(search, kept[ia].index, kept[ib].index, to_unit);
            // Coinciding neighbours add nothing to s, though both still count in k.
            if (!(p > 0.0)) continue;
            const double bb = db * db;
            const double num = (aa + bb) - p * p;
            // The law of cosines, squared so that no root is needed: for da = db = p = 1, num is 1
            // and the term 1/4, the squared cosine of 60 degrees.
            stat.s += (num * num) / (bb * four_aa);
        }
    }
    return stat;
}

// Doubling s counts each pair in both orders, and k stands for each neighbour paired with itself
// at cosine 1. Three neighbours at 60 degrees to each other have s = 0.75, giving 9 / 4.5 = 2. A
// zero s gives NaN although the denominator would still be k.
double abid_of(AngleStatistic a) {
    if (a.k == 0 || a.s == 0.0) return kNaN;
    const double k = static_cast<double>(a.k);
    return (k * k) / ((a.s + a.s) + k);
}

// Without the self-pairs the same three neighbours give 9 / 1.5 = 6. Here a zero s would divide by
// zero.
double rabid_of(AngleStatistic a) {
    if (a.k == 0 || a.s == 0.0) return kNaN;
    const double k = static_cast<double>(a.k);
    return (k * k) / (a.s + a.s);
}

// The last branch takes whatever is left, so a new enumerator without a branch of its own would
// silently run zipf_of.
template <IdEstimator E, class T>
double id_estimate(const OutlierSearch<T>& search, std::size_t row, std::size_t n) {
    if constexpr (E == IdEstimator::tightlid) return tightlid_estimate(search, row, n);
    else if constexpr (E == IdEstimator::alid) return alid_estimate(search, row, n);
    else if constexpr (E == IdEstimator::abid) return abid_of(neighbor_angle_statistic(search, row, n));
    else if constexpr (E == IdEstimator::rabid) return rabid_of(neighbor_angle_statistic(search, row, n));
    else {
        const std::vector<T> d = first_distances(search, row, n);
        const std::span<const T> s(d);
        if constexpr (E == IdEstimator::hill) return hill_of(s);
        else if constexpr (E == IdEstimator::agg_hill) return agg_hill_of(s);
        else if constexpr (E == IdEstimator::mom) return mom_of(s);
        else if constexpr (E == IdEstimator::lmoments) return lmoments_of(s);
        else if constexpr (E == IdEstimator::pwm) return pwm_of(s);
        else if constexpr (E == IdEstimator::pwm2) return pwm2_of(s);
        else if constexpr (E == IdEstimator::rv) return rv_of(s);
        else if constexpr (E == IdEstimator::ged) return ged_of(s);
        else return zipf_of(s);
    }
}

template <class T>
double id_estimate(IdEstimator e, const OutlierSearch<T>& search, std::size_t row, std::size_t n) {
    return with_id_estimator(e, [&]<IdEstimator E>() { return id_estimate<E, T>(search, row, n); });
}

// Matching is exact, and only an absent name takes the default. The error text is written by hand
// and leaves out the aliases, so a new estimator must be added both to the table and to it.
Result<IdEstimator> parse_id_estimator(std::optional<std::string_view> lowered) {
    static constexpr std::pair<std::string_view, IdEstimator> kNames[] = {
        {"hill", IdEstimator::hill},
        {"hill_id", IdEstimator::hill},
        {"agg_hill", IdEstimator::agg_hill},
        {"aggregated_hill", IdEstimator::agg_hill},
        {"mom", IdEstimator::mom},
        {"method_of_moments", IdEstimator::mom},
        {"lmoments", IdEstimator::lmoments},
        {"lmoments_estimator", IdEstimator::lmoments},
        {"pwm", IdEstimator::pwm},
        {"probability_weighted_moments", IdEstimator::pwm},
        {"pwm2", IdEstimator::pwm2},
        {"probability_weighted_moments_2", IdEstimator::pwm2},
        {"rv", IdEstimator::rv},
        {"regularly_varying", IdEstimator::rv},
        {"ged", IdEstimator::ged},
        {"generalized_expansion_dimension", IdEstimator::ged},
        {"tightlid", IdEstimator::tightlid},
        {"tight_lid", IdEstimator::tightlid},
        {"alid", IdEstimator::alid},
        {"zipf", IdEstimator::zipf},
        {"zipf_id", IdEstimator::zipf},
        {"rabid", IdEstimator::rabid},
        {"abid", IdEstimator::abid},
    };
    const std::string_view name = lowered.value_or("agg_hill");
    for (const auto& [text, e] : kNames)
        if (name == text) return e;
    return error_text("unknown ID estimator '" + std::string(name) +
                      "', valid values are: hill, agg_hill, mom, lmoments, pwm, pwm2, rv, ged, "
                      "tightlid, alid, zipf, rabid, abid");
}

// The template bodies live in this source file, so other files can link only to the combinations
// instantiated here. A new enumerator needs its own VORQ_ONE entry.
#define VORQ_ONE(T, E) template double id_estimate<IdEstimator::E, T>(const OutlierSearch<T>&, std::size_t, std::size_t);
#define VORQ_INSTANTIATE(T)                                                                        \
    template double tightlid_estimate<T>(const OutlierSearch<T>&, std::size_t, std::size_t);       \
    template double alid_estimate<T>(const OutlierSearch<T>&, std::size_t, std::size_t);           \
    template AngleStatistic neighbor_angle_statistic<T>(const OutlierSearch<T>&, std::size_t,      \
                                                        std::size_t);                              \
    template double id_estimate<T>(IdEstimator, const OutlierSearch<T>&, std::size_t, std::size_t); \
    VORQ_ONE(T, hill) VORQ_ONE(T, agg_hill) VORQ_ONE(T, mom) VORQ_ONE(T, lmoments) VORQ_ONE(T, pwm) \
    VORQ_ONE(T, pwm2) VORQ_ONE(T, rv) VORQ_ONE(T, ged) VORQ_ONE(T, tightlid) VORQ_ONE(T, alid)      \
    VORQ_ONE(T, zipf) VORQ_ONE(T, rabid) VORQ_ONE(T, abid)
// A further element type would also need instantiating where the distance-list estimators are
// defined.
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE
#undef VORQ_ONE

}  // namespace vorq
