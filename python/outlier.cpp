// The outlier detector entries: one VORQ_OUTLIER row per detector, all on
// the frame of outlier_frame.hpp.
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include "families.hpp"
#include "outlier/detectors.hpp"
#include "outlier_frame.hpp"

namespace vorq::py {
namespace {

// LOF and LoOP have no result for k = 0: refused before any work.
void require_positive_k(std::uint64_t k) {
    if (k == 0) throw value_error("k must be greater than 0");
}

struct Lof : KParam {
    // With k = 0 refused here, queries below can test n alone. A single row has no other point to
    // find, so searching starts at n = 2.
    static void check(const Params& k) { require_positive_k(k); }
    static bool queries(const Params&, std::size_t n) { return n >= 2; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& k) { return lof(s, k); }
};

struct SimplifiedLof : KParam {
    // There is no check on k in this struct, so k = 0 is handled here: n = 5 with k = 0 asks for
    // no search, n = 5 with k = 1 does.
    static bool queries(const Params& k, std::size_t n) { return n >= 2 && k >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& k) {
        return simplified_lof(s, k);
    }
};

// A detector that spells out its own Params. convert reads from a[1] on, as a[0] is the data;
// queries tells whether n rows call for a neighbour search; run passes the parameters to the
// algorithm for element type T.
struct FlexibleLof {
    struct Params {
        std::uint64_t krefer, kreach;
    };
    static Params convert(Arguments& a) {
        // Read into a local first, so that a bad krefer is reported before a bad kreach.
        const std::uint64_t krefer = u64_argument(a[1], "krefer");
        return {krefer, u64_argument(a[2], "kreach")};
    }
    // One non-zero neighbourhood size is enough to need the search: krefer = 0 with kreach = 3
    // still queries, and both at 0 do not.
    static bool queries(const Params& p, std::size_t n) { return n >= 2 && (p.krefer >= 1 || p.kreach >= 1); }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return flexible_lof(s, p.krefer, p.kreach);
    }
};

// (data, k, m, distance, *, index) with m held in 64 bits by both types.
struct KAndM {
    // Params and convert are shared by Loop and Inflo. The rules for k and n are left to them
    // because they differ: Loop refuses k = 0 and searches from two rows, Inflo accepts it and
    // searches from one.
    struct Params {
        std::uint64_t k;
        double m;
    };
    static Params convert(Arguments& a) {
        const std::uint64_t k = u64_argument(a[1], "k");
        return {k, f64_argument(a[2], "m")};
    }
};

struct Loop : KAndM {
    static void check(const Params& p) { require_positive_k(p.k); }
    static bool queries(const Params&, std::size_t n) { return n >= 2; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return local_outlier_probabilities(s, p.k, p.m);
    }
};

struct Inflo : KAndM {
    // Unlike Loop, the search runs for a lone row and for k = 0 too, so inflo can be handed a
    // search over a single point.
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return inflo(s, p.k, p.m);
    }
};

// A kernel name: a str now, lower-cased; resolved after the distance.
std::string kernel_name(PyObject* o) {
    // The type is checked first, so lowercase_option is handed a str. After lowering, "Gaussian"
    // and "gaussian" resolve alike.
    str_argument(o, "kernel");
    return lowercase_option(o);
}
DensityKernel resolve_kernel(const std::string& lowered) {
    // Expects the name already lowered by kernel_name. The parser's own error text becomes the
    // message of the value error.
    Result<DensityKernel> kernel = parse_density_kernel(lowered);
    if (!kernel) throw value_error(std::move(kernel).error());
    return kernel.value();
}

// The kernel takes two steps: convert stores the lowered name, and check turns it into the enum.
// That is why check takes Params by non-const reference, and why it must run before run, which
// reads p.kernel and not p.name.
struct Ldf {
    struct Params {
        std::uint64_t k;
        double h, c;
        std::string name;
        // Holds a placeholder until check overwrites it with the kernel that was asked for.
        DensityKernel kernel = DensityKernel::gaussian;
    };
    static Params convert(Arguments& a) {
        Params p;
        p.k = u64_argument(a[1], "k");
        p.h = f64_argument(a[2], "h");
        p.c = f64_argument(a[3], "c");
        p.name = kernel_name(a[4]);
        return p;
    }
    static void check(Params& p) { p.kernel = resolve_kernel(p.name); }
    static bool queries(const Params& p, std::size_t n) { return n >= 2 && p.k >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return local_density_factor(s, p.k, p.h, p.c, p.kernel);
    }
};

struct Kdlof {
    struct Params {
        std::uint64_t k;
        double h;  // converted, as the signature asks, and not used
        std::string name;
        DensityKernel kernel = DensityKernel::gaussian;
    };
    static Params convert(Arguments& a) {
        Params p;
        p.k = u64_argument(a[1], "k");
        p.h = f64_argument(a[2], "h");
        p.name = kernel_name(a[3]);
        return p;
    }
    // Same two steps as in Ldf: without this call run would use the gaussian default whatever the
    // name says.
    static void check(Params& p) { p.kernel = resolve_kernel(p.name); }
    static bool queries(const Params& p, std::size_t n) { return n >= 2 && p.k >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return simple_kernel_density_lof(s, p.k, p.kernel);
    }
};

struct Kdeos {
    struct Params {
        std::uint64_t kmin, kmax;
        // The defaults live here and not in the signature text: convert leaves a field alone when
        // its argument was omitted. A change to a default must be made here and in the kdeos row
        // of kFunctions.
        std::string name = "gaussian";
        double min_bandwidth = 0.0, scale = 1.0;
        std::optional<std::uint64_t> idim;
        DensityKernel kernel = DensityKernel::gaussian;
    };
    // kernel, min_bandwidth and scale may be omitted but not None.
    static Params convert(Arguments& a) {
        Params p;
        p.kmin = u64_argument(a[1], "kmin");
        p.kmax = u64_argument(a[2], "kmax");
        // A null pointer means the argument was omitted. None is a real object, so it goes on to
        // the conversion and is refused there.
        if (a[3] != nullptr) p.name = kernel_name(a[3]);
        if (a[4] != nullptr) p.min_bandwidth = f64_argument(a[4], "min_bandwidth");
        if (a[5] != nullptr) p.scale = f64_argument(a[5], "scale");
        // idim may be left empty, so no null test is needed here; the missing value travels on to
        // kdeos as an empty optional.
        p.idim = optional_u64_argument(a[6], "idim");
        return p;
    }
    // A bandwidth floor that is negative, NaN or infinite, or a scale that is
    // not positive and finite, has no meaning: the estimator would give
    // every point 0.5, or act as no floor.
    static void check(Params& p) {
        // The name is resolved before the numbers are tested, so an unknown kernel is reported
        // ahead of a bad min_bandwidth or scale. An omitted kernel goes through the same parser by
        // way of its default name.
        p.kernel = resolve_kernel(p.name);
        // Written as a negated "is valid" test so that NaN is caught: NaN >= 0.0 is false, so the
        // whole condition turns true. Zero passes and means no floor.
        if (!(p.min_bandwidth >= 0.0 && std::isfinite(p.min_bandwidth))) {
            std::ostringstream text;
            // A stream keeps small values readable: -1e-09 prints as -1e-09, where std::to_string
            // would give -0.000000.
            text << "min_bandwidth must be non-negative and finite, got " << p.min_bandwidth;
            throw value_error(text.str());
        }
        // The same negated form as above, but zero is refused here as well.
        if (!(p.scale > 0.0 && std::isfinite(p.scale))) {
            std::ostringstream text;
            text << "scale must be positive and finite, got " << p.scale;
            throw value_error(text.str());
        }
    }
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return kdeos(s, p.kmin, p.kmax, p.kernel, p.min_bandwidth, p.scale, p.idim);
    }
};

// A double in the element type, rounded to nearest (beyond the float range:
// the largest float or an infinity, as rounding decides).
template <class T>
T to_element(double x) {
    if constexpr (std::is_same_v<T, double>) {
        // For float64 data the value passes through unchanged; the rounding below is compiled for
        // the other element type alone.
        return x;
    } else {
        constexpr double top = std::numeric_limits<float>::max();
        // Values within the float range take the plain cast. NaN also leaves here, since NaN > top
        // is false. Beyond the range the cast has undefined behaviour in C++, so the steps below
        // work out the rounded value by hand.
        if (!(std::abs(x) > top)) return static_cast<float>(x);
        // The gap between the largest float, 2^128 - 2^104, and its lower neighbour, 2^128 -
        // 2^105, is 2^104, so half_ulp is 2^103.
        const double half_ulp =
            (top - static_cast<double>(std::nextafter(std::numeric_limits<float>::max(), 0.0f))) / 2;
        // At or above 2^128 - 2^103 the value rounds to infinity, below it to the largest float.
        // The tie goes up because the largest float has an odd last bit and ties round to even. So
        // 3.5e38 gives infinity and -3.5e38 gives minus infinity.
        const float mag = std::abs(x) >= top + half_ulp ? std::numeric_limits<float>::infinity()
                                                        : std::numeric_limits<float>::max();
        return x < 0 ? -mag : mag;
    }
}

struct Dwof {
    struct Params {
        std::uint64_t k;
        double delta;
    };
    static Params convert(Arguments& a) {
        const std::uint64_t k = u64_argument(a[1], "k");
        return {k, f64_argument(a[2], "delta")};
    }
    // While a point stays alone its window must grow, or the iterations
    // never end: delta <= 1 (in the element type) is refused.
    template <class T>
    static void check_for(const Params& p) {
        // Tested after rounding, since that is the value dwof will use. A delta of 1.00000001 is
        // above 1 as a double but rounds to 1.0f, so it is refused for float32 data and accepted
        // for float64. This dependence on T is why the method is a template, unlike the plain
        // check of other detectors.
        const T delta = to_element<T>(p.delta);
        if (delta <= T(1) && !std::isinf(delta)) {
            std::ostringstream text;
            text << "delta must be greater than 1, got " << p.delta;
            throw value_error(text.str());
        }
    }
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        // Must be the same conversion as in check_for, or the value that was tested would not be
        // the one that drives the window.
        return dwof(s, p.k, to_element<T>(p.delta));
    }
};

// The detectors that take `k` alone. Those without a result for k = 0
// refuse it before any work; the others define one and search only when a
// point has a neighbour to find (kNN, weighted kNN and the deviation query
// every point, even alone).
#define VORQ_K_DETECTOR(NAME, BODY, NEEDS_K, ALONE)                                       \
    struct NAME : KParam {                                                              \
        static void check(const Params& k) {                                            \
            if (NEEDS_K) require_positive_k(k);                                         \
        }                                                                               \
        static bool queries(const Params& k, std::size_t n) {                           \
            return ALONE ? n >= 1 : n >= 2 && k >= 1;                                   \
        }                                                                               \
        template <class T>                                                              \
        static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& k) { \
            return BODY(s, k);                                                          \
        }                                                                               \
    };
// The two flags after the algorithm name are NEEDS_K and ALONE. Cof (false, false) accepts k = 0
// and searches when n >= 2 and k >= 1; Odin (true, false) refuses k = 0; Knn (true, true) refuses
// k = 0 and searches from one row; Knndd (false, true) accepts k = 0 and searches whenever there
// is a row.
VORQ_K_DETECTOR(Cof, cof, false, false)
VORQ_K_DETECTOR(Odin, odin, true, false)
VORQ_K_DETECTOR(Lic, local_isolation_coefficient, false, false)
VORQ_K_DETECTOR(Ldof, ldof, false, false)
VORQ_K_DETECTOR(Knn, k_nearest_neighbors_outlier, true, true)
VORQ_K_DETECTOR(WeightedKnn, weighted_knn, true, true)
VORQ_K_DETECTOR(Knndd, k_nearest_neighbors_distance_deviation, false, true)
VORQ_K_DETECTOR(VarianceOfVolume, variance_of_volume, false, false)
#undef VORQ_K_DETECTOR

// Distance-based outliers: the radius `d` in the element type, the fraction
// `p` in 64 bits.
struct DbOutlierScore {
    using Params = double;
    // Asks for an index fit for radius queries, because the parameter is a distance and not a
    // neighbour count.
    static constexpr IndexUse index_use = IndexUse::range;
    static Params convert(Arguments& a) { return f64_argument(a[1], "d"); }
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& d) {
        // Rounding puts the radius on the same grid as float32 values: 0.1 becomes 0.1f, about
        // 0.1000000015. Left as a double, 0.1 would lie just below a float value of 0.1f and a
        // comparison at the border could change.
        return db_outlier_score(s, to_element<T>(d));
    }
};

struct DbOutlierDetection {
    struct Params {
        double d, p;
    };
    static constexpr IndexUse index_use = IndexUse::range;
    // d is read before p, so a bad d is reported first. Both stay doubles here because convert
    // does not know the element type.
    static Params convert(Arguments& a) {
        const double d = f64_argument(a[1], "d");
        return {d, f64_argument(a[2], "p")};
    }
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return db_outlier_detection(s, to_element<T>(p.d), p.p);
    }
};

// LOCI: (data, rmax, nmin, alpha, distance, *, index); rmax and alpha in
// the element type.
struct Loci {
    struct Params {
        double rmax;
        std::uint64_t nmin;
        double alpha;
    };
    static constexpr IndexUse index_use = IndexUse::range;
    static Params convert(Arguments& a) {
        Params p;
        p.rmax = f64_argument(a[1], "rmax");
        p.nmin = u64_argument(a[2], "nmin");
        p.alpha = f64_argument(a[3], "alpha");
        return p;
    }
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        // The narrowing waits until run, the first step here that knows T; Params holds the values
        // as they were given.
        return loci(s, to_element<T>(p.rmax), p.nmin, to_element<T>(p.alpha));
    }
};

// The baselines take no index: (data), (data, seed=None), (data, distance).
template <class T, class Body>
Ref baseline_entry(Body&& body) {
    // The explicit return type lets body return either a bare OutlierResult or a Result: both
    // convert to the one type the runner sees. The body is captured by reference, which holds
    // because the run ends before this function returns.
    return outlier_result_to_python(
        run_interruptible([&]() -> Result<OutlierResult<T>> { return body(); }));
}

// The same for a baseline that reads the values.
template <class T, class Body>
Ref finite_baseline_entry(const MatrixView<T>& data, Body&& body) {
    // finite_first wraps the body, so the values are checked inside the same run and the baseline
    // does not start on a NaN or an infinity.
    return outlier_result_to_python(
        run_interruptible(finite_first(data, [&]() -> Result<OutlierResult<T>> { return body(); })));
}

template <class T>
Ref zero_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    // Goes through baseline_entry, not finite_baseline_entry, so the values are not checked for
    // NaN on this path.
    return baseline_entry<T>([&] { return zero_scores(data.view()); });
}

template <class T>
Ref random_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    // A missing seed means 0 and not a fresh random one, so random_f32(x) and random_f32(x, 0)
    // pass the same seed.
    const std::uint64_t seed = optional_u64_argument(a[1], "seed").value_or(0);
    return baseline_entry<T>([&] { return random_scores(data.view(), seed); });
}

// Center picks the reference point at compile time, so one body serves both the center and the
// origin rows of the table.
template <class T, bool Center>
Ref distance_baseline_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    str_argument(a[1], "distance");
    // Resolved before the run starts, so an unknown distance is reported before the values are
    // looked at.
    const Distance<T>* metric = distance_argument<T>(a[1], "distance");
    return finite_baseline_entry<T>(data.view(), [&] {
        return Center ? distance_from_center(data.view(), *metric)
                      : distance_from_origin(data.view(), *metric);
    });
}

// Isolation forest runs on the calling thread with the lock released. Fewer
// than two subsample rows would leave every row without a score.
template <class T>
Ref isolation_forest_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const std::uint64_t num_trees = u64_argument(a[1], "num_trees");
    const std::uint64_t subsample_size = u64_argument(a[2], "subsample_size");
    const std::uint64_t seed = optional_u64_argument(a[3], "seed").value_or(0);
    // The limit applies when there are rows to score: 100 rows with a subsample of 1 are refused,
    // while an empty matrix goes on whatever the size.
    if (data.view().n_rows > 0 && subsample_size < 2)
        throw value_error("subsample_size must be at least 2, got " + std::to_string(subsample_size));
    Result<OutlierResult<T>> result = run_inline(finite_first(data.view(), [&]() -> Result<OutlierResult<T>> {
        return isolation_forest(data.view(), num_trees, subsample_size, seed);
    }));
    // run_inline returns the Result itself, so a failure has to be raised here, before value() is
    // taken.
    if (!result) throw runtime_error(std::move(result).error());
    return outlier_result_to_python(std::move(result).value());
}

// aLOCI: (data, nmin, alpha, g, seed=None, *, distance). The metric is
// checked but unused: every distance is Euclidean between cell centres.
template <class T>
Ref aloci_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const std::uint64_t nmin = u64_argument(a[1], "nmin");
    const std::uint64_t alpha = u64_argument(a[2], "alpha");
    const std::uint64_t g = u64_argument(a[3], "g");
    const std::uint64_t seed = optional_u64_argument(a[4], "seed").value_or(0);
    // Called for its error alone; the metric it returns is dropped.
    distance_argument<T>(a[5], "distance");
    const MatrixView<T> view = data.view();
    // The column limit is skipped for an empty matrix: 10 rows of 33 columns are refused, 0 rows
    // of 33 columns go on to aloci.
    if (view.n_rows > 0 && view.n_cols > 32) throw value_error("aLOCI quadtree supports up to 32 dimensions");
    return finite_baseline_entry<T>(view, [&] { return aloci(view, nmin, alpha, g, seed); });
}

// The order in a signature fixes the a[i] slots that the entry or convert reads, and the bare *
// takes no slot: in the approximate_local_correlation_integral rows seed is a[4] and distance is
// a[5]. Change both together. The parentheses around pointers such as
// &distance_baseline_entry<float, true> stop the preprocessor from splitting the argument at the
// template comma.
const FunctionRow kFunctions[] = {
    VORQ_OUTLIER("local_outlier_factor", "(data, k, distance, *, index)", Lof),
    VORQ_OUTLIER("simplified_lof", "(data, k, distance, *, index)", SimplifiedLof),
    VORQ_OUTLIER("flexible_lof", "(data, krefer, kreach, distance, *, index)", FlexibleLof),
    VORQ_OUTLIER("local_outlier_probabilities", "(data, k, m, distance, *, index)", Loop),
    VORQ_OUTLIER("local_density_factor", "(data, k, h, c, kernel, distance, *, index)", Ldf),
    VORQ_OUTLIER("simple_kernel_density_lof", "(data, k, h, kernel, distance, *, index)", Kdlof),
    VORQ_OUTLIER("kdeos",
                 "(data, kmin, kmax, kernel=\"gaussian\", min_bandwidth=0.0, scale=1.0, idim=None, *, "
                 "distance, index)",
                 Kdeos),
    VORQ_OUTLIER("dynamic_window_outlier_factor", "(data, k, delta, distance, *, index)", Dwof),
    VORQ_OUTLIER("influence_outlier", "(data, k, m, distance, *, index)", Inflo),
    VORQ_OUTLIER("connectivity_outlier_factor", "(data, k, distance, *, index)", Cof),
    VORQ_OUTLIER("outlier_detection_independence_neighbor", "(data, k, distance, *, index)", Odin),
    VORQ_OUTLIER("local_isolation_coefficient", "(data, k, distance, *, index)", Lic),
    VORQ_OUTLIER("local_density_outlier_factor", "(data, k, distance, *, index)", Ldof),
    VORQ_OUTLIER("k_nearest_neighbors_outlier", "(data, k, distance, *, index)", Knn),
    VORQ_OUTLIER("weighted_knn", "(data, k, distance, *, index)", WeightedKnn),
    VORQ_OUTLIER("k_nearest_neighbors_distance_deviation", "(data, k, distance, *, index)", Knndd),
    VORQ_OUTLIER("variance_of_volume", "(data, k, distance, *, index)", VarianceOfVolume),
    VORQ_FUNCTION("zero_f32(data)", &zero_entry<float>),
    VORQ_FUNCTION("zero_f64(data)", &zero_entry<double>),
    VORQ_FUNCTION("random_f32(data, seed=None)", &random_entry<float>),
    VORQ_FUNCTION("random_f64(data, seed=None)", &random_entry<double>),
    VORQ_FUNCTION("distance_from_center_f32(data, distance)", (&distance_baseline_entry<float, true>)),
    VORQ_FUNCTION("distance_from_center_f64(data, distance)", (&distance_baseline_entry<double, true>)),
    VORQ_FUNCTION("distance_from_origin_f32(data, distance)", (&distance_baseline_entry<float, false>)),
    VORQ_FUNCTION("distance_from_origin_f64(data, distance)", (&distance_baseline_entry<double, false>)),
    VORQ_FUNCTION("isolation_forest_f32(data, num_trees, subsample_size, seed)", &isolation_forest_entry<float>),
    VORQ_FUNCTION("isolation_forest_f64(data, num_trees, subsample_size, seed)", &isolation_forest_entry<double>),
    VORQ_FUNCTION("approximate_local_correlation_integral_f32(data, nmin, alpha, g, seed=None, *, distance)",
                  &aloci_entry<float>),
    VORQ_FUNCTION("approximate_local_correlation_integral_f64(data, nmin, alpha, g, seed=None, *, distance)",
                  &aloci_entry<double>),
    VORQ_OUTLIER("local_correlation_integral", "(data, rmax, nmin, alpha, distance, *, index)", Loci),
    VORQ_OUTLIER("db_outlier_score", "(data, d, distance, *, index)", DbOutlierScore),
    VORQ_OUTLIER("db_outlier_detection", "(data, d, p, distance, *, index)", DbOutlierDetection),
};

}  // namespace

Family outlier_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
