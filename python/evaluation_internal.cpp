// Internal cluster validity and cophenetic measures. They run inline on the
// calling thread with the interpreter lock released once the arguments are
// converted (the silhouette's per-point sums go to the pool); their long
// loops poll for Ctrl-C.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "binding/arrays.hpp"
#include "binding/dict.hpp"
#include "binding/registry.hpp"
#include "binding/signals.hpp"
#include "evaluation/cluster/internal/cophenetic.hpp"
#include "evaluation/cluster/internal/internal.hpp"
#include "families.hpp"

namespace vorq::py {
namespace {

namespace ev = vorq::evaluation;

// (data, labels, noise_label=None, noise_handling="ignore", ...): the arrays
// stay borrowed, the noise-handling text is kept for parsing after the
// function's own further arguments are converted.
struct InternalCall {
    ArrayHandle<double> data;
    ArrayHandle<std::int64_t> labels;
    std::optional<std::int64_t> noise_label;
    PyObject* noise_handling = nullptr;  // borrowed str, or null for "ignore"
    ev::NoiseHandling handling = ev::NoiseHandling::Ignore;

    // Runs `measure` on the input with the lock released: the rows are read
    // in place when they are row-major and the labels when contiguous, else
    // from a copy made there.
    template <class Measure>
    auto compute(Measure&& measure) const {
        return run_inline([&] {
            const ContiguousMatrix<double> rows = to_contiguous_rows(data.view());
            std::vector<std::int64_t> copied;
            std::span<const std::int64_t> values;
            if (const auto span = labels.contiguous_span()) {
                values = *span;
            } else {
                // Strided labels: copied in polled blocks, a pass over every point.
                const MatrixView<std::int64_t> strided = labels.view();
                copied = vector_polled<std::int64_t>(labels.length(), &throw_if_interrupted,
                                                     [&](std::size_t i) { return strided.at(0, i); });
                values = copied;
            }
            return measure(ev::InternalInput{rows.view(), values, noise_label, handling});
        });
    }
};

InternalCall convert_data_and_labels(Arguments& a, bool with_noise) {
    ArrayHandle<double> data = array_argument<double>(a[0], "data", 2);
    ArrayHandle<std::int64_t> labels = array_argument<std::int64_t>(a[1], "labels", 1);
    InternalCall call{std::move(data), std::move(labels), std::nullopt};
    if (with_noise) {
        call.noise_label = optional_i64_argument(a[2], "noise_label");
        if (a.size() > 3 && a.present(3)) {
            str_argument(a[3], "noise_handling");
            call.noise_handling = a[3];
        }
    }
    return call;
}

// The steps after the further arguments: the noise-handling text, then the
// lengths.
void finish(InternalCall& call) {
    if (call.noise_handling != nullptr) {
        const std::string name = lowercase_option(call.noise_handling);
        const auto handling = ev::noise_handling_from_name(name);
        if (!handling)
            throw value_error("unknown noise_handling '" + name + "', valid: ignore, singletons, merge");
        call.handling = *handling;
    }
    const std::size_t rows = call.data.size(0), labels = call.labels.length();
    if (rows != labels)
        throw value_error("data and labels must have the same length: data has " + std::to_string(rows) +
                          " rows, labels has " + std::to_string(labels) + " entries");
}

bool penalize_argument(Arguments& a) {
    return a.present(4) ? bool_argument(a[4], "penalize") : false;
}

double p_argument(Arguments& a) { return a.present(4) ? f64_argument(a[4], "p") : 1.0; }

// A measure's result as Python: a float, or a dict of its named parts.
Ref to_python(double value) { return py_float(value); }
Ref to_python(const ev::SquaredErrors& r) {
    return ordered_dict({{"mean", py_float(r.mean)},
                         {"sum_of_squares", py_float(r.sum_of_squares)},
                         {"rmsd", py_float(r.rmsd)}});
}
Ref to_python(const ev::ClusterRadius& r) {
    return ordered_dict({{"weighted", py_float(r.weighted)}, {"unweighted", py_float(r.unweighted)}});
}
Ref to_python(const ev::Concordance& r) {
    return ordered_dict({{"gamma", py_float(r.gamma)}, {"tau", py_float(r.tau)}});
}
Ref to_python(ev::SilhouetteResult&& r) {
    return ordered_dict({{"mean", py_float(r.mean)},
                         {"stddev", py_float(r.stddev)},
                         {"values", array_from_vector(std::move(r.values))}});
}
Ref to_python(ev::NeighborConsistency&& r) {
    return ordered_dict({{"average", py_float(r.average)},
                         {"full", py_float(r.full)},
                         {"per_element_average", array_from_vector(std::move(r.per_element_average))},
                         {"per_element_full", array_from_vector(std::move(r.per_element_full))}});
}

// Every measure over (data, labels, noise_label=None, noise_handling="ignore")
// and the arguments of its own that `Own` convert: convert, finish, one call.
template <auto Measure, auto... Own>
Ref internal_entry(Arguments& a) {
    InternalCall call = convert_data_and_labels(a, true);
    const std::tuple own{Own(a)...};
    finish(call);
    return to_python(call.compute([&](const ev::InternalInput& in) {
        return std::apply([&](const auto&... v) { return Measure(in, v...); }, own);
    }));
}

// Without the noise arguments, and its k passed beside the labels.
Ref neighbor_consistency(Arguments& a) {
    InternalCall call = convert_data_and_labels(a, false);
    const std::uint64_t k = u64_argument(a[2], "k");
    finish(call);
    return to_python(call.compute(
        [&](const ev::InternalInput& in) { return ev::neighbor_consistency(in.rows, in.labels, k); }));
}

// A linkage matrix read into merge rows; a malformed one is a ValueError.
MergeHistory<double> linkage_rows(const ArrayHandle<double>& linkage) {
    Result<MergeHistory<double>> rows = ev::read_linkage_matrix(linkage.view());
    if (!rows) throw value_error(std::move(rows).error());
    return std::move(rows).value();
}

Ref cophenetic_distance_vector(Arguments& a) {
    ArrayHandle<double> linkage = array_argument<double>(a[0], "linkage", 2);
    return array_from_vector(run_inline([&] {
        const MergeHistory<double> rows = linkage_rows(linkage);
        return ev::cophenetic_distances(rows, linkage.size(0) + 1);
    }));
}

Ref cophenetic_corr(Arguments& a) {
    ArrayHandle<double> first = array_argument<double>(a[0], "linkage1", 2);
    ArrayHandle<double> second = array_argument<double>(a[1], "linkage2", 2);
    if (first.size(0) != second.size(0))
        throw value_error("linkage matrices must have the same number of rows");
    return py_float(run_inline([&] {
        const MergeHistory<double> x = linkage_rows(first);
        const MergeHistory<double> y = linkage_rows(second);
        return ev::cophenetic_correlation(x, y, first.size(0) + 1);
    }));
}

#define VORQ_INTERNAL_SIGNATURE(NAME, FURTHER) \
    NAME "(data, labels, noise_label=None, noise_handling=\"ignore\"" FURTHER ")"

const FunctionRow kInternalFunctions[] = {
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("silhouette_score", ", penalize=False"),
                  (&internal_entry<ev::silhouette, penalize_argument>)),
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("simplified_silhouette_score", ", penalize=False"),
                  (&internal_entry<ev::simplified_silhouette, penalize_argument>)),
    VORQ_FUNCTION("neighbor_consistency(data, labels, k)", &neighbor_consistency),
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("davies_bouldin", ", p=1.0"),
                  (&internal_entry<ev::davies_bouldin, p_argument>)),
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("variance_ratio", ", penalize=False"),
                  (&internal_entry<ev::variance_ratio, penalize_argument>)),
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("pbm", ""), &internal_entry<ev::pbm_index>),
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("squared_error_stats", ""), &internal_entry<ev::squared_errors>),
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("cluster_radius_stats", ""), &internal_entry<ev::cluster_radius>),
    VORQ_FUNCTION("dbcv_score(data, labels, noise_label=None)", &internal_entry<ev::dbcv>),
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("concordance", ""), &internal_entry<ev::concordance>),
    VORQ_FUNCTION(VORQ_INTERNAL_SIGNATURE("c_index_score", ""), &internal_entry<ev::c_index>),
    VORQ_FUNCTION_DOC("cophenetic_distance_vector(linkage)",
                      "Compute pairwise cophenetic distances from a scipy-style linkage matrix.\n"
                      "`linkage` is (n-1, 4): [idx1, idx2, distance, size].\n"
                      "Returns a condensed lower-triangular distance vector of length n*(n-1)/2.",
                      &cophenetic_distance_vector),
    VORQ_FUNCTION_DOC("cophenetic_corr(linkage1, linkage2)",
                      "Compute Pearson correlation between the cophenetic distances of two\n"
                      "scipy-style linkage matrices (each (n-1, 4)).",
                      &cophenetic_corr),
};

}  // namespace

Family evaluation_internal_family() { return Family{kInternalFunctions, {}}; }

}  // namespace vorq::py
