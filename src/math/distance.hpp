// Metrics chosen by name: the Distance interface that matrices, trees,
// cursors and algorithm bodies call for every pair of points they compare.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace vorq {

// The fifteen metrics, in the order of the registry's error message.
enum class Metric : std::uint8_t {
    euclidean,
    sqeuclidean,
    manhattan,
    chebyshev,
    cosine,
    arccosine,
    canberra,
    braycurtis,
    hellinger,
    clark,
    chi,
    chi_squared,
    jensen_shannon,
    jeffrey,
    histogram_intersection,
};

// A stateless metric over element type T. `distance` reads the common
// prefix of the two runs (unequal lengths are no error); it never fails and
// never allocates.
template <class T>
class Distance {
public:
    virtual ~Distance() = default;
    virtual T distance(std::span<const T> a, std::span<const T> b) const = 0;
    virtual bool is_metric() const = 0;
    virtual bool is_squared() const = 0;
    virtual Metric metric() const = 0;
};

// The one shared immutable instance of a metric.
template <class T>
const Distance<T>& distance_of(Metric m);

// Resolves an already lower-cased name (full Unicode mapping, done by the
// caller) to its metric, or fails with the registry's ValueError text.
Result<Metric> parse_metric(std::string_view lowered);

// The registry per element type: the metric object or the error text.
template <class T>
Result<const Distance<T>*> parse_distance(std::string_view lowered) {
    Result<Metric> m = parse_metric(lowered);
    if (!m) return error_text(std::move(m).error());
    return &distance_of<T>(m.value());
}

// True for an 11-byte text equal to "precomputed" ignoring ASCII case.
bool is_precomputed_metric(std::string_view text);

}  // namespace vorq
