// Stochastic outlier selection entries: SOS, kNN-SOS and ISOS on the
// outlier frame.
#include <optional>
#include <string>

#include "families.hpp"
#include "outlier/sos.hpp"
#include "outlier_frame.hpp"

namespace vorq::py {
namespace {

// Adapts three detector bodies to outlier_entry, which calls convert, then check where a struct
// has one, then queries, and run last. The Params value made by convert passes through all these
// steps, and here only Isos changes it on the way. queries decides whether the index is checked
// against the data, so it must be true whenever the body searches.
struct Sos {
    using Params = double;  // the perplexity, 64-bit in both element types
    static Params convert(Arguments& a) { return f64_argument(a[1], "perplexity"); }
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& perplexity) {
        return stochastic_outlier_selection(s, perplexity);
    }
};

struct KnnSos : KParam {
    // With a single row or k = 0 this is false and require_index is skipped; n = 2 with k = 1 is
    // the smallest call that has its index checked.
    static bool queries(const Params& k, std::size_t n) { return n >= 2 && k >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& k) { return knn_sos(s, k); }
};

struct Isos {
    struct Params {
        std::uint64_t k;
        std::optional<std::string> name;  // lower-cased; absent or None: the default
        IdEstimator estimator = IdEstimator::agg_hill;
    };
    // The signature has five arguments, so the frame reads a[3] as distance and a[4] as index,
    // which leaves a[1] and a[2] to this function.
    static Params convert(Arguments& a) {
        Params p;
        p.k = u64_argument(a[1], "k");
        if (a.present(2)) {
            str_argument(a[2], "estimator");
            p.name = lowercase_option(a[2]);
        }
        return p;
    }
    // Runs after the distance is resolved, so a bad distance is reported before an unknown
    // estimator name; convert tests only that the name is a string.
    static void check(Params& p) {
        Result<IdEstimator> e = parse_id_estimator(p.name ? std::optional<std::string_view>(*p.name) : std::nullopt);
        if (!e) throw value_error(std::move(e).error());
        p.estimator = e.value();
    }
    static bool queries(const Params& p, std::size_t n) { return n >= 2 && p.k >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return intrinsic_sos(p.estimator, s, p.k);
    }
};

const FunctionRow kFunctions[] = {
    VORQ_OUTLIER("stochastic_outlier_selection", "(data, perplexity, distance, *, index)", Sos),
    VORQ_OUTLIER("k_nearest_neighbors_sos", "(data, k, distance, *, index)", KnnSos),
    VORQ_OUTLIER("intrinsic_stochastic_outlier_selection", "(data, k, estimator=None, *, distance, index)",
                 Isos),
};

}  // namespace

// The empty braces stand where search_family passes its class rows.
Family outlier_sos_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
