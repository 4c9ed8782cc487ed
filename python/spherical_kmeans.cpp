// spherical_lloyd_* and spherical_lloyd_sparse_*: spherical k-means on dense
// arrays and SciPy CSR matrices, run on the calling thread with the
// interpreter lock released (its passes on the pool).
#include <cstdint>
#include <utility>

#include "binding/arrays.hpp"
#include "binding/signals.hpp"
#include "binding/sparse.hpp"
#include "cluster/kmeans/spherical/lloyd.hpp"
#include "families.hpp"
#include "kmeans_common.hpp"

namespace vorq::py {
namespace {

// The k checks of every k-means entry, except that no rows and k = 0 keep
// their empty result where the initialisation can give one (no drawing).
template <class T>
void check_spherical_k(const KMeansInit<T>& init, std::uint64_t k, std::size_t n) {
    const bool seeds = init.kind == InitKind::KMeansPlusPlus || init.kind == InitKind::KGeometricPlusPlus;
    if (k == 0 && n == 0 && !seeds) return;
    validate_kmeans_k(init, k, n);
}

template <class T>
SphericalParams<T> spherical_params(const KMeansParamsObject& p, std::size_t n, std::size_t d) {
    SphericalParams<T> out{parse_kmeans_init<T>(p, d), static_cast<std::size_t>(p.k), p.max_iter,
                           static_cast<T>(p.tol)};
    check_spherical_k(out.init, p.k, n);
    return out;
}

// Runs a body inline; its only error text is a stop the poll saw, which
// run_inline has already turned into the exception that stopped the call.
template <class T, class Body>
Ref run_spherical_body(Body&& body) {
    Result<KMeansResult<T>> result = run_inline(std::forward<Body>(body));
    if (!result) panic(std::move(result).error());
    return kmeans_result_to_python(std::move(result).value());
}

template <class T>
Ref spherical_lloyd_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const MatrixView<T> view = data.view();
    SphericalParams<T> sp = spherical_params<T>(*params.params(), view.n_rows, view.n_cols);
    return run_spherical_body<T>([&] { return spherical_lloyd(view, sp); });
}

// The parameters are bound (and borrowed) before the matrix is read.
template <class T>
Ref spherical_lloyd_sparse_entry(Arguments& a) {
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    CsrHandle<T> csr = csr_from_python<T>(a[0]);
    SphericalParams<T> sp = spherical_params<T>(*params.params(), csr.view.n_rows, csr.view.n_cols);
    return run_spherical_body<T>([&] { return spherical_lloyd(csr.view, sp); });
}

const FunctionRow kSphericalFunctions[] = {
    VORQ_FUNCTION("spherical_lloyd_f32(data, params)", &spherical_lloyd_entry<float>),
    VORQ_FUNCTION("spherical_lloyd_f64(data, params)", &spherical_lloyd_entry<double>),
    VORQ_FUNCTION("spherical_lloyd_sparse_f32(data, params)", &spherical_lloyd_sparse_entry<float>),
    VORQ_FUNCTION("spherical_lloyd_sparse_f64(data, params)", &spherical_lloyd_sparse_entry<double>),
};

}  // namespace

Family spherical_kmeans_family() { return Family{kSphericalFunctions, {}}; }

}  // namespace vorq::py
