// The distance registry and the thirty metric objects (fifteen metrics, two
// element types).
#include "math/distance.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "math/metric_kernels.hpp"

namespace vorq {
namespace {

// These satisfy the triangle inequality. Squared Euclidean does not: for the points 0, 1 and 2 on
// a line it gives 4 from end to end, but 1 + 1 through the middle. A metric added to the
// enumeration answers false until it is listed here.
constexpr bool is_true_metric(Metric m) {
    switch (m) {
        case Metric::euclidean:
        case Metric::manhattan:
        case Metric::chebyshev:
        case Metric::arccosine:
        case Metric::canberra:
        case Metric::clark:
            return true;
        default:
            return false;
    }
}

// The metric is a template argument and the object holds no data, so one shared instance can serve
// all callers at once.
template <class T, Metric M>
class MetricDistance final : public Distance<T> {
public:
    T distance(std::span<const T> a, std::span<const T> b) const override {
        // The kernel gets bare pointers and one length, so this minimum keeps it inside both runs:
        // lengths 3 and 5 compare the first 3 values.
        const std::size_t n = std::min(a.size(), b.size());
        // The path arrives as a template argument, so each path has its own kernel instantiation.
        // The row loops in distance_rows.cpp choose through the same with_path, which keeps their
        // values equal to this one's.
        return kernels::with_path(M, [&]<kernels::Path P>() {
            return kernels::metric_kernel<M, P>(a.data(), b.data(), n);
        });
    }
    bool is_metric() const override { return is_true_metric(M); }
    bool is_squared() const override { return M == Metric::sqeuclidean; }
    Metric metric() const override { return M; }
};

// Gives the table that distance_of indexes by enumeration value. The statics are built once per
// element type, on the first call, and their addresses never change; RowDistances relies on this
// when it recognises a registry object by its address.
template <class T>
const Distance<T>* const* metric_instances() {
    static const MetricDistance<T, Metric::euclidean> euclidean;
    static const MetricDistance<T, Metric::sqeuclidean> sqeuclidean;
    static const MetricDistance<T, Metric::manhattan> manhattan;
    static const MetricDistance<T, Metric::chebyshev> chebyshev;
    static const MetricDistance<T, Metric::cosine> cosine;
    static const MetricDistance<T, Metric::arccosine> arccosine;
    static const MetricDistance<T, Metric::canberra> canberra;
    static const MetricDistance<T, Metric::braycurtis> braycurtis;
    static const MetricDistance<T, Metric::hellinger> hellinger;
    static const MetricDistance<T, Metric::clark> clark;
    static const MetricDistance<T, Metric::chi> chi;
    static const MetricDistance<T, Metric::chi_squared> chi_squared;
    static const MetricDistance<T, Metric::jensen_shannon> jensen_shannon;
    static const MetricDistance<T, Metric::jeffrey> jeffrey;
    static const MetricDistance<T, Metric::histogram_intersection> histogram_intersection;
    // In the order of the enumeration.
    static const Distance<T>* const all[] = {
        &euclidean, &sqeuclidean, &manhattan, &chebyshev, &cosine,
        &arccosine, &canberra, &braycurtis, &hellinger, &clark,
        &chi, &chi_squared, &jensen_shannon, &jeffrey, &histogram_intersection,
    };
    return all;
}

// One accepted spelling; several entries may lead to the same metric.
struct NameEntry {
    std::string_view name;
    Metric metric;
};

// Exactly the accepted names; there is no other alias.
constexpr NameEntry kNames[] = {
    {"euclidean", Metric::euclidean},
    {"l2", Metric::euclidean},
    {"sqeuclidean", Metric::sqeuclidean},
    {"squared_euclidean", Metric::sqeuclidean},
    {"manhattan", Metric::manhattan},
    {"cityblock", Metric::manhattan},
    {"l1", Metric::manhattan},
    {"chebyshev", Metric::chebyshev},
    {"chessboard", Metric::chebyshev},
    {"linf", Metric::chebyshev},
    {"cosine", Metric::cosine},
    {"arccosine", Metric::arccosine},
    {"angular", Metric::arccosine},
    {"canberra", Metric::canberra},
    {"braycurtis", Metric::braycurtis},
    {"bray_curtis", Metric::braycurtis},
    {"hellinger", Metric::hellinger},
    {"clark", Metric::clark},
    {"chi", Metric::chi},
    {"chi_squared", Metric::chi_squared},
    {"chi2", Metric::chi_squared},
    {"chisquared", Metric::chi_squared},
    {"jensen_shannon", Metric::jensen_shannon},
    {"jensenshannon", Metric::jensen_shannon},
    {"js", Metric::jensen_shannon},
    {"jeffrey", Metric::jeffrey},
    {"jeffreys", Metric::jeffrey},
    {"histogram_intersection", Metric::histogram_intersection},
    {"intersection", Metric::histogram_intersection},
};

// One name per metric, with the aliases left out. The text is written by hand, so a new metric
// must be added here as well as to kNames.
constexpr std::string_view kValidOptions =
    "euclidean, sqeuclidean, manhattan, chebyshev, cosine, arccosine, canberra, braycurtis, "
    "hellinger, clark, chi, chi_squared, jensen_shannon, jeffrey, histogram_intersection";

}  // namespace

template <class T>
const Distance<T>& distance_of(Metric m) {
    // The bound is the last enumerator, 14, which is also the last slot of the table. A metric
    // added after it needs this bound and the table extended together.
    const auto index = static_cast<std::size_t>(m);
    VORQ_ASSERT(index <= static_cast<std::size_t>(Metric::histogram_intersection), "unknown metric");
    return *metric_instances<T>()[index];
}

// Compares whole names exactly, so "l2" is found while "L2" is not, and an empty text matches
// nothing and gets the error.
Result<Metric> parse_metric(std::string_view lowered) {
    for (const NameEntry& e : kNames)
        if (e.name == lowered) return e.metric;
    // For "foo" the text begins: unknown distance 'foo', valid options are: euclidean,
    // sqeuclidean.
    std::string message = "unknown distance '";
    message.append(lowered);
    message.append("', valid options are: ");
    message.append(kValidOptions);
    return error_text(std::move(message));
}

bool is_precomputed_metric(std::string_view text) {
    constexpr std::string_view kPrecomputed = "precomputed";
    // Equal sizes are settled first, so the loop can index both texts with the same i.
    if (text.size() != kPrecomputed.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Folds only A to Z, independent of the locale: 'P' becomes 'p', and other bytes must
        // match as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrecomputed[i]) return false;
    }
    return true;
}

// The template's body is in this file only, so other files link to these two instantiations; a
// further element type needs its own line.
template const Distance<float>& distance_of<float>(Metric);
template const Distance<double>& distance_of<double>(Metric);

}  // namespace vorq
