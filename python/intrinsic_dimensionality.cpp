// local_intrinsic_dimensionality_* and intrinsic_dimensionality_outlier_score_*:
// the outlier frame's inline form (the lock released while the pool works,
// Ctrl-C polled), the estimator named after the distance.
#include <optional>
#include <string>

#include "families.hpp"
#include "intrinsic_dimensionality/lid.hpp"
#include "outlier/idos.hpp"
#include "outlier_frame.hpp"

namespace vorq::py {
namespace {

// The estimator argument: omitted or None is the default; else a str,
// lower-cased now and resolved after the distance.
std::optional<std::string> estimator_name(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    str_argument(o, "estimator");
    return lowercase_option(o);
}

IdEstimator resolve_estimator(const std::optional<std::string>& name) {
    Result<IdEstimator> e = parse_id_estimator(name ? std::optional<std::string_view>(*name) : std::nullopt);
    if (!e) throw value_error(std::move(e).error());
    return e.value();
}

struct Lid {
    struct Params {
        std::uint64_t k;
        std::optional<std::string> name;
        IdEstimator estimator = IdEstimator::agg_hill;
    };
    static constexpr OutlierRun mode = OutlierRun::inline_released;
    static constexpr const char* family = "intrinsic dimensionality";
    static Params convert(Arguments& a) { return {u64_argument(a[1], "k"), estimator_name(a[2])}; }
    static void check(Params& p) { p.estimator = resolve_estimator(p.name); }
    // TightLID asks nothing of the index below two neighbours.
    static bool queries(const Params& p, std::size_t n) {
        return n >= 1 && !(p.estimator == IdEstimator::tightlid && p.k + 1 < 2);
    }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& search, const Params& p) {
        return lid_scores(p.estimator, search, p.k);
    }
};

struct Idos {
    struct Params {
        std::uint64_t k_c;
        std::uint64_t k_r;
        std::optional<std::string> name;
        IdEstimator estimator = IdEstimator::agg_hill;
    };
    static constexpr OutlierRun mode = OutlierRun::inline_released;
    static Params convert(Arguments& a) {
        const std::uint64_t k_c = u64_argument(a[1], "k_c");
        const std::uint64_t k_r = u64_argument(a[2], "k_r");
        return {k_c, k_r, estimator_name(a[3])};
    }
    static void check(Params& p) { p.estimator = resolve_estimator(p.name); }
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<double>> run(const OutlierSearch<T>& search, const Params& p) {
        return idos_scores(p.estimator, search, p.k_c, p.k_r);
    }
};

const FunctionRow kFunctions[] = {
    VORQ_OUTLIER("local_intrinsic_dimensionality", "(data, k, estimator=None, *, distance, index)", Lid),
    VORQ_OUTLIER("intrinsic_dimensionality_outlier_score",
                 "(data, k_c, k_r, estimator=None, *, distance, index)", Idos),
};

}  // namespace

Family intrinsic_dimensionality_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
