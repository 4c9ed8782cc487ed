// The thirteen intrinsic-dimensionality estimators and their one calling
// form: (the call's searches, row, n) -> a 64-bit estimate, NaN where the
// neighbourhood cannot give one. Distances of float32 data are widened to
// double before any arithmetic (pwm's two-distance quotient alone is formed
// in the element type). A distance is usable when it is > 0 and finite.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "math/scaling.hpp"
#include "point_scores/neighborhoods.hpp"

namespace vorq {

enum class IdEstimator : std::uint8_t {
    hill,
    agg_hill,
    mom,
    lmoments,
    pwm,
    pwm2,
    rv,
    ged,
    tightlid,
    alid,
    zipf,
    rabid,
    abid,
};

// The estimator named by an already lower-cased name ("agg_hill" when
// absent), or the ValueError text that lists the valid names.
Result<IdEstimator> parse_id_estimator(std::optional<std::string_view> lowered);

// ---- distance-list forms: d holds the first n neighbour distances of a
// point in ascending order (the point itself first, at distance 0).
template <class T> double hill_of(std::span<const T> d);
template <class T> double agg_hill_of(std::span<const T> d);
template <class T> double mom_of(std::span<const T> d);
template <class T> double pwm_of(std::span<const T> d);
template <class T> double pwm2_of(std::span<const T> d);
template <class T> double lmoments_of(std::span<const T> d);
// Equal usable distances (two or more) give NaN: the slope is then 0 up to
// rounding and its reciprocal arbitrary.
template <class T> double zipf_of(std::span<const T> d);
template <class T> double rv_of(std::span<const T> d);
template <class T> double ged_of(std::span<const T> d);

// The median, selected in place (insertion sort up to 16 values, NaN
// stopping every move; NaN after every number beyond); an even length
// averages the value at length/2 with the largest non-NaN value before it.
// NaN for an empty vector.
double median_of(std::vector<double>& values);

// ---- the neighbourhood-geometry estimators
struct AngleStatistic {
    std::uint64_t k;  // kept neighbours at a positive distance
    double s;         // sum of squared cosines over their pairs
};
template <class T> double tightlid_estimate(const OutlierSearch<T>& search, std::size_t row, std::size_t n);
template <class T> double alid_estimate(const OutlierSearch<T>& search, std::size_t row, std::size_t n);
template <class T>
AngleStatistic neighbor_angle_statistic(const OutlierSearch<T>& search, std::size_t row, std::size_t n);
double abid_of(AngleStatistic a);   // k^2 / (2S + k)
double rabid_of(AngleStatistic a);  // k^2 / (2S)

// The estimate of one point by estimator E, with n neighbours asked for.
template <IdEstimator E, class T>
double id_estimate(const OutlierSearch<T>& search, std::size_t row, std::size_t n);

// Calls f.template operator()<E>() for the estimator chosen at run time, so
// per-point loops are instantiated once per estimator.
template <class F>
decltype(auto) with_id_estimator(IdEstimator e, F&& f) {
    switch (e) {
        case IdEstimator::hill: return f.template operator()<IdEstimator::hill>();
        case IdEstimator::agg_hill: return f.template operator()<IdEstimator::agg_hill>();
        case IdEstimator::mom: return f.template operator()<IdEstimator::mom>();
        case IdEstimator::lmoments: return f.template operator()<IdEstimator::lmoments>();
        case IdEstimator::pwm: return f.template operator()<IdEstimator::pwm>();
        case IdEstimator::pwm2: return f.template operator()<IdEstimator::pwm2>();
        case IdEstimator::rv: return f.template operator()<IdEstimator::rv>();
        case IdEstimator::ged: return f.template operator()<IdEstimator::ged>();
        case IdEstimator::tightlid: return f.template operator()<IdEstimator::tightlid>();
        case IdEstimator::alid: return f.template operator()<IdEstimator::alid>();
        case IdEstimator::zipf: return f.template operator()<IdEstimator::zipf>();
        case IdEstimator::rabid: return f.template operator()<IdEstimator::rabid>();
        case IdEstimator::abid: return f.template operator()<IdEstimator::abid>();
    }
    panic("unknown ID estimator");
}

// The estimate of one point by the estimator chosen at run time (tests).
template <class T>
double id_estimate(IdEstimator e, const OutlierSearch<T>& search, std::size_t row, std::size_t n);

// The value the callers keep: x when 0 < x < +inf, else 0.
inline double usable_estimate(double x) { return x > 0.0 && x < std::numeric_limits<double>::infinity() ? x : 0.0; }

}  // namespace vorq
