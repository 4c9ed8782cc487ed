// spherical_lloyd_* and spherical_lloyd_sparse_*, and the Elkan and Hamerly
// forms: spherical k-means on dense arrays and SciPy CSR matrices, run on the
// calling thread with the interpreter lock released (its passes on the pool).
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "binding/arrays.hpp"
#include "binding/signals.hpp"
#include "binding/sparse.hpp"
#include "cluster/kmeans/spherical/elkan.hpp"
#include "cluster/kmeans/spherical/hamerly.hpp"
#include "cluster/kmeans/spherical/lloyd.hpp"
#include "cluster/kmeans/spherical/unit_rows.hpp"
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

// Lloyd takes rows as they are and keeps the empty result of k = 0 without
// rows; the pruning bodies refuse k = 0 whatever n, and rows that are
// neither zero nor of unit length, on which their bounds fail.
enum class Form { lloyd, pruning };

template <class T>
SphericalParams<T> spherical_params(const KMeansParamsObject& p, std::size_t n, std::size_t d, Form form) {
    SphericalParams<T> out{parse_kmeans_init<T>(p, d), static_cast<std::size_t>(p.k), p.max_iter,
                           static_cast<T>(p.tol)};
    if (form == Form::lloyd)
        check_spherical_k(out.init, p.k, n);
    else
        validate_kmeans_k(out.init, p.k, n);
    return out;
}

// Made inline before the body, so that Ctrl-C stops a long scan too.
template <class Rows>
void require_unit_rows(const Rows& data) {
    const std::optional<NonUnitRow> bad = first_non_unit_row(data);
    if (!bad) return;
    // In double where it is a positive finite double, as most are.
    const long double length = bad->squared_length;
    const double shown = static_cast<double>(length);
    const bool fits = shown > 0.0 && std::isfinite(shown);
    throw value_error("row " + std::to_string(bad->row) + " of data has squared length " +
                      (fits || std::isnan(length) ? shortest_text(shown) : shortest_text(length)) +
                      ": the Elkan and Hamerly forms of spherical k-means need rows of unit length (or zero "
                      "rows); normalise the rows first, for example with sklearn.preprocessing.normalize");
}

// Runs a body inline; its only error text is a stop the poll saw, which
// run_inline has already turned into the exception that stopped the call.
// Every form first refuses non-finite data and init (a NaN row would make
// every centre NaN), the pruning forms then check their rows.
template <class T, Form F, class Rows, class Body>
Ref run_spherical_body(const Rows& rows, const KMeansInit<T>& init, Body&& body) {
    Result<KMeansResult<T>> result = run_inline([&]() -> Result<KMeansResult<T>> {
        if (Result<void> finite = require_finite_kmeans_input(rows, init); !finite)
            return error_text(std::move(finite).error());
        if constexpr (F == Form::pruning) require_unit_rows(rows);
        return body();
    });
    if (!result) panic(std::move(result).error());
    return kmeans_result_to_python(std::move(result).value());
}

// A body over dense rows or over CSR rows.
template <class T>
using DenseBody = Result<KMeansResult<T>> (*)(const MatrixView<T>&, SphericalParams<T>&);
template <class T>
using CsrBody = Result<KMeansResult<T>> (*)(const CsrMatrixView<T>&, SphericalParams<T>&);

template <class T, DenseBody<T> Body, Form F>
Ref dense_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const MatrixView<T> view = data.view();
    SphericalParams<T> sp = spherical_params<T>(*params.params(), view.n_rows, view.n_cols, F);
    return run_spherical_body<T, F>(view, sp.init, [&] { return Body(view, sp); });
}

// The parameters are bound (and borrowed) before the matrix is read.
template <class T, CsrBody<T> Body, Form F>
Ref sparse_entry(Arguments& a) {
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    CsrHandle<T> csr = csr_from_python<T>(a[0]);
    SphericalParams<T> sp = spherical_params<T>(*params.params(), csr.view.n_rows, csr.view.n_cols, F);
    return run_spherical_body<T, F>(csr.view, sp.init, [&] { return Body(csr.view, sp); });
}

// The dense and the CSR function of one body.
#define VORQ_SPHERICAL(NAME, BODY, FORM)                                 \
    VORQ_BODY_ROWS(NAME, "(data, params)", dense_entry, BODY, FORM)      \
    VORQ_BODY_ROWS(NAME "_sparse", "(data, params)", sparse_entry, BODY, FORM)

const FunctionRow kSphericalFunctions[] = {
    VORQ_SPHERICAL("spherical_lloyd", spherical_lloyd, Form::lloyd)
    VORQ_SPHERICAL("spherical_elkan", spherical_elkan, Form::pruning)
    VORQ_SPHERICAL("spherical_simp_elkan", spherical_simp_elkan, Form::pruning)
    VORQ_SPHERICAL("spherical_hamerly", spherical_hamerly, Form::pruning)
    VORQ_SPHERICAL("spherical_simp_hamerly", spherical_simp_hamerly, Form::pruning)
};

#undef VORQ_SPHERICAL

}  // namespace

Family spherical_kmeans_family() { return Family{kSphericalFunctions, {}}; }

}  // namespace vorq::py
