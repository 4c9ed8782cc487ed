// The angle, subspace and correlation detectors: ABOD, FastABOD, LB-ABOD
// (dot product and kernel forms), subspace outlier degree and correlation
// outlier probabilities. The searching ones sit on the outlier frame; exact
// ABOD and LB-ABOD take no index and have entries of their own.
#include <string>

#include "families.hpp"
#include "outlier/angle.hpp"
#include "outlier_frame.hpp"

namespace vorq::py {
namespace {

// A kernel name: a str now (an omitted one is "poly2"), lower-cased;
// resolved after the distance.
std::string abod_kernel_name(PyObject* o) {
    // The default is applied here, since an omitted argument arrives as a null pointer. The
    // kernel="poly2" in the signatures below has to name the same kernel.
    if (o == nullptr) return "poly2";
    str_argument(o, "kernel");
    return lowercase_option(o);
}
template <class T>
PolynomialKernel<T> resolve_abod_kernel(const std::string& lowered) {
    // Expects a lowered name. A name the parser does not know becomes a value error with the
    // parser's text.
    Result<PolynomialKernel<T>> kernel = parse_abod_kernel<T>(lowered);
    if (!kernel) throw value_error(std::move(kernel).error());
    return kernel.value();
}

// (data, kernel="poly2", *, distance): the distance is checked and unused.
template <class T>
Ref abod_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const std::string name = abod_kernel_name(a[1]);
    str_argument(a[2], "distance");
    // Called for its error alone. It stands before the kernel is resolved, so if both names are
    // unknown the distance is the one reported.
    distance_argument<T>(a[2], "distance");
    const PolynomialKernel<T> kernel = resolve_abod_kernel<T>(name);
    const MatrixView<T>& view = data.view();
    return outlier_result_to_python(run_interruptible(finite_first(view, [&]() -> Result<OutlierResult<T>> {
        // Made inside the closure, after the finite check, so a refused matrix is not laid out
        // again. rows must outlive the abod call, which works on a view of it.
        const ContiguousMatrix<T> rows = to_contiguous_rows(view);
        return abod(rows.view(), kernel);
    })));
}

// (data, k, l, distance) and (data, k, l, kernel="poly2", *, distance).
template <class T, bool WithKernel>
Ref lb_abod_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const std::uint64_t k = u64_argument(a[1], "k");
    const std::uint64_t l = u64_argument(a[2], "l");
    const std::string name = WithKernel ? abod_kernel_name(a[3]) : std::string();
    // The kernel argument shifts the distance by one slot: it is a[3] in (data, k, l, distance)
    // and a[4] in (data, k, l, kernel, *, distance).
    PyObject* distance = a[WithKernel ? 4 : 3];
    str_argument(distance, "distance");
    distance_argument<T>(distance, "distance");
    // Declared for both forms because the closure below names it, but it is filled and read in the
    // kernel form alone.
    PolynomialKernel<T> kernel;
    if constexpr (WithKernel) kernel = resolve_abod_kernel<T>(name);
    const MatrixView<T>& view = data.view();
    return outlier_result_to_python(run_interruptible(finite_first(view, [&]() -> Result<OutlierResult<T>> {
        const ContiguousMatrix<T> rows = to_contiguous_rows(view);
        // Decided at compile time, so each instantiation contains a single algorithm call: the
        // kernel form passes the resolved kernel, the other form just k and l.
        if constexpr (WithKernel) return lb_abod_kernel(rows.view(), k, l, kernel);
        else return lb_abod(rows.view(), k, l);
    })));
}

struct FastAbod {
    struct Params {
        std::uint64_t k;
        std::string name;
        std::uint64_t degree = 2;
    };
    static Params convert(Arguments& a) {
        Params p;
        p.k = u64_argument(a[1], "k");
        p.name = abod_kernel_name(a[2]);
        return p;
    }
    // check does not know the element type, so the name is parsed as double and the degree alone
    // is kept. The degree is an integer and loses nothing by this; run builds the kernel again in
    // T.
    static void check(Params& p) { p.degree = resolve_abod_kernel<double>(p.name).degree; }
    // An angle needs two neighbours besides the point itself, so the smallest case that searches
    // is n = 3 with k = 2.
    static bool queries(const Params& p, std::size_t n) { return n >= 3 && p.k >= 2; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        // The kernel takes its degree from check and the constants 1 and 0 for its other two
        // members, so names that differ in degree alone differ here.
        return fast_abod(s, p.k, PolynomialKernel<T>{p.degree, T(1), T(0)});
    }
};

struct Sod {
    struct Params {
        std::uint64_t k;
        double alpha;
    };
    static Params convert(Arguments& a) {
        const std::uint64_t k = u64_argument(a[1], "k");
        return {k, f64_argument(a[2], "alpha")};
    }
    // k = 0 is not refused, it just asks for no search, and the same holds for a lone row.
    static bool queries(const Params& p, std::size_t n) { return n >= 2 && p.k >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return subspace_outlier_degree(s, p.k, p.alpha);
    }
};

struct Cop {
    struct Params {
        std::uint64_t k;
        double expect;
        std::string name;
        CopDistribution dist = CopDistribution::chi_squared;
    };
    static Params convert(Arguments& a) {
        Params p;
        p.k = u64_argument(a[1], "k");
        p.expect = f64_argument(a[2], "expect");
        // dist has no default, so there is no null test as in abod_kernel_name; a value that is
        // not a str stops here, before it is lowered.
        str_argument(a[3], "dist");
        p.name = lowercase_option(a[3]);
        return p;
    }
    static void check(Params& p) {
        // Replaces the chi_squared placeholder with the distribution that was named. run reads
        // p.dist, so skipping this step would ignore the caller's choice.
        Result<CopDistribution> dist = parse_cop_distribution(p.name);
        if (!dist) throw value_error(std::move(dist).error());
        p.dist = dist.value();
    }
    static bool queries(const Params& p, std::size_t n) { return n >= 2 && p.k >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& p) {
        return correlation_outlier_probabilities(s, p.k, p.expect, p.dist);
    }
};

// Rows with VORQ_FUNCTION name one element type each and point at an entry above; rows with
// VORQ_OUTLIER hand a detector struct to the outlier frame.
const FunctionRow kFunctions[] = {
    VORQ_FUNCTION("angle_based_outlier_detection_f32(data, kernel=\"poly2\", *, distance)",
                  (&abod_entry<float>)),
    VORQ_FUNCTION("angle_based_outlier_detection_f64(data, kernel=\"poly2\", *, distance)",
                  (&abod_entry<double>)),
    VORQ_OUTLIER("fast_angle_based_outlier_detection", "(data, k, kernel=\"poly2\", *, distance, index)",
                 FastAbod),
    VORQ_FUNCTION("lb_abod_f32(data, k, l, distance)", (&lb_abod_entry<float, false>)),
    VORQ_FUNCTION("lb_abod_f64(data, k, l, distance)", (&lb_abod_entry<double, false>)),
    VORQ_FUNCTION("lb_abod_kernel_f32(data, k, l, kernel=\"poly2\", *, distance)",
                  (&lb_abod_entry<float, true>)),
    VORQ_FUNCTION("lb_abod_kernel_f64(data, k, l, kernel=\"poly2\", *, distance)",
                  (&lb_abod_entry<double, true>)),
    VORQ_OUTLIER("subspace_outlier_degree", "(data, k, alpha, distance, *, index)", Sod),
    VORQ_OUTLIER("correlation_outlier_probabilities", "(data, k, expect, dist, distance, *, index)", Cop),
};

}  // namespace

Family outlier_angle_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
