// spherical_lloyd_* and spherical_lloyd_sparse_*: spherical k-means on dense
// arrays and SciPy CSR matrices, run on the calling thread with the
// interpreter lock released (its passes on the pool).
#include <cstdint>
#include <utility>

#include "binding/arrays.hpp"
#include "binding/signals.hpp"
#include "binding/sparse.hpp"
#include "cluster/kmeans/spherical/elkan.hpp"
#include "cluster/kmeans/spherical/hamerly.hpp"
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

// Lloyd keeps the empty result of k = 0 without rows; the pruning bodies
// refuse k = 0 whatever n.
enum class KCheck { keeps_empty, strict };

template <class T>
SphericalParams<T> spherical_params(const KMeansParamsObject& p, std::size_t n, std::size_t d, KCheck check) {
    SphericalParams<T> out{parse_kmeans_init<T>(p, d), static_cast<std::size_t>(p.k), p.max_iter,
                           static_cast<T>(p.tol)};
    if (check == KCheck::keeps_empty)
        check_spherical_k(out.init, p.k, n);
    else
        validate_kmeans_k(out.init, p.k, n);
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

// A body over dense rows or over CSR rows.
template <class T>
using DenseBody = Result<KMeansResult<T>> (*)(const MatrixView<T>&, SphericalParams<T>&);
template <class T>
using CsrBody = Result<KMeansResult<T>> (*)(const CsrMatrixView<T>&, SphericalParams<T>&);

template <class T, DenseBody<T> Body, KCheck Check>
Ref dense_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const MatrixView<T> view = data.view();
    SphericalParams<T> sp = spherical_params<T>(*params.params(), view.n_rows, view.n_cols, Check);
    return run_spherical_body<T>([&] { return Body(view, sp); });
}

// The parameters are bound (and borrowed) before the matrix is read.
template <class T, CsrBody<T> Body, KCheck Check>
Ref sparse_entry(Arguments& a) {
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    CsrHandle<T> csr = csr_from_python<T>(a[0]);
    SphericalParams<T> sp = spherical_params<T>(*params.params(), csr.view.n_rows, csr.view.n_cols, Check);
    return run_spherical_body<T>([&] { return Body(csr.view, sp); });
}

#define VORQ_SPHERICAL(NAME, BODY, CHECK)                                                          \
    VORQ_FUNCTION(NAME "_f32(data, params)", (&dense_entry<float, &BODY<float>, CHECK>)),            \
        VORQ_FUNCTION(NAME "_f64(data, params)", (&dense_entry<double, &BODY<double>, CHECK>))
#define VORQ_SPHERICAL_SPARSE(NAME, BODY, CHECK)                                                   \
    VORQ_FUNCTION(NAME "_f32(data, params)", (&sparse_entry<float, &BODY<float>, CHECK>)),           \
        VORQ_FUNCTION(NAME "_f64(data, params)", (&sparse_entry<double, &BODY<double>, CHECK>))

const FunctionRow kSphericalFunctions[] = {
    VORQ_SPHERICAL("spherical_lloyd", spherical_lloyd, KCheck::keeps_empty),
    VORQ_SPHERICAL("spherical_elkan", spherical_elkan, KCheck::strict),
    VORQ_SPHERICAL("spherical_simp_elkan", spherical_simp_elkan, KCheck::strict),
    VORQ_SPHERICAL("spherical_hamerly", spherical_hamerly, KCheck::strict),
    VORQ_SPHERICAL("spherical_simp_hamerly", spherical_simp_hamerly, KCheck::strict),
    VORQ_SPHERICAL_SPARSE("spherical_lloyd_sparse", spherical_lloyd, KCheck::keeps_empty),
    VORQ_SPHERICAL_SPARSE("spherical_elkan_sparse", spherical_elkan, KCheck::strict),
    VORQ_SPHERICAL_SPARSE("spherical_simp_elkan_sparse", spherical_simp_elkan, KCheck::strict),
    VORQ_SPHERICAL_SPARSE("spherical_hamerly_sparse", spherical_hamerly, KCheck::strict),
    VORQ_SPHERICAL_SPARSE("spherical_simp_hamerly_sparse", spherical_simp_hamerly, KCheck::strict),
};

#undef VORQ_SPHERICAL
#undef VORQ_SPHERICAL_SPARSE

}  // namespace

Family spherical_kmeans_family() { return Family{kSphericalFunctions, {}}; }

}  // namespace vorq::py
