// What every k-means entry shares: the KMeansParams class, the resolution of
// its init and seed, the checks of k and of finite input, and the conversion
// of results.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "binding/borrow.hpp"
#include "cluster/kmeans/driver/state.hpp"
#include "binding/errors.hpp"
#include "binding/ref.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/result.hpp"
#include "core/csr.hpp"

namespace vorq::py {

struct KMeansParamsObject {
    PyObject_HEAD
    std::uint64_t k;
    std::uint64_t max_iter;
    double tol;
    bool has_seed;
    std::uint64_t seed;
    PyObject* init;  // strong reference, or null when absent
    BorrowFlag borrow;
};

PyTypeObject* kmeans_params_type();

// The parameters as an entry reads them, with the instance borrowed for the
// call (setters then fail with "Already borrowed").
struct KMeansParamsArg {
    Ref object;
    std::optional<SharedBorrow> borrow;
    KMeansParamsObject* params() const {
        return reinterpret_cast<KMeansParamsObject*>(object.get());
    }
};
// `params` must be a KMeansParams, else TypeError
// "argument 'params': '{type}' object is not an instance of 'KMeansParams'".
KMeansParamsArg kmeans_params_argument(PyObject* o);

// The initialisation choice of `params` for data of d columns; ValueError on
// an unknown name or a fixed array of the wrong shape or layout.
template <class T>
KMeansInit<T> parse_kmeans_init(const KMeansParamsObject& params, std::size_t d);

// Every k-means entry calls this before any work: k = 0, and k larger than
// the number of points for an initialisation that draws or takes rows, are
// ValueErrors. A fixed array keeps its own checks.
template <class T>
void validate_kmeans_k(const KMeansInit<T>& init, std::uint64_t k, std::size_t n);

// Every k-means body needs finite numbers: the first NaN or infinite value
// in row-major order of the data, then of a fixed init array, is ValueError
// "data must contain only finite values, found nan at row 7, column 2" (init
// named instead of data; inf and -inf as such). Made on the worker before the
// body, so Ctrl-C stops a long scan: "interrupted" then. CSR data: the
// first stored entry that is not finite, with its row and column. With
// `far_values`, the same scan of the data sets it to whether some value
// reaches kFarMagnitude (where the means bodies form centres from members).
template <class T>
Result<void> require_finite_kmeans_input(const MatrixView<T>& data, const KMeansInit<T>& init,
                                         std::optional<bool>* far_values = nullptr);
template <class T>
Result<void> require_finite_kmeans_input(const CsrMatrixView<T>& data, const KMeansInit<T>& init);

// The shortest text that reads back as x ("0.1", "nan", "inf"), for the
// values that error texts quote.
template <class F>
std::string shortest_text(F x) {
    char buffer[48];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
    return std::string(buffer, end);
}

// (centers, labels, n_iter, value_a, value_b)
template <class T>
Ref kmeans_result_to_python(KMeansResult<T>&& result);

}  // namespace vorq::py

// The element types of the k-means, spherical k-means and EM entries: each a
// suffix of the Python name and the C++ type. Adding a type is one line here;
// every row below then gains its function.
#define VORQ_KMEANS_TYPES(ROW, ...) \
    ROW(f32, float, __VA_ARGS__)    \
    ROW(f64, double, __VA_ARGS__)

// One row per element type of the function NAME with the argument list ARGS
// (a string such as "(data, params)"), served by ENTRY<T, extras...>:
// VORQ_TYPED_ROWS("kmedians", "(data, params)", kmedians_entry) makes
// kmedians_f32 and kmedians_f64. Rows end in a comma: list them without one.
#define VORQ_TYPED_ROWS(NAME, ARGS, ...) VORQ_KMEANS_TYPES(VORQ_TYPED_ROW, NAME, ARGS, __VA_ARGS__)
#define VORQ_TYPED_ROW(SUFFIX, T, NAME, ARGS, ENTRY, ...) \
    VORQ_FUNCTION(NAME "_" #SUFFIX ARGS, (&ENTRY<T __VA_OPT__(, ) __VA_ARGS__>)),

// The same where ENTRY takes the body BODY<T> as its second argument:
// VORQ_BODY_ROWS("lloyd", "(data, params)", kmeans_entry, lloyd_kmeans).
#define VORQ_BODY_ROWS(NAME, ARGS, ENTRY, ...) \
    VORQ_KMEANS_TYPES(VORQ_BODY_ROW, NAME, ARGS, ENTRY, __VA_ARGS__)
#define VORQ_BODY_ROW(SUFFIX, T, NAME, ARGS, ENTRY, BODY, ...) \
    VORQ_FUNCTION(NAME "_" #SUFFIX ARGS, (&ENTRY<T, &BODY<T> __VA_OPT__(, ) __VA_ARGS__>)),
