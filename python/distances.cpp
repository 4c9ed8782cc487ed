// The pairwise-distance functions: all distances of the rows of a data
// matrix, as the full square matrix or the condensed lower triangle.
#include <span>

#include "binding/arrays.hpp"
#include "binding/signals.hpp"
#include "binding/distance_args.hpp"
#include "binding/registry.hpp"
#include "families.hpp"
#include "math/condensed.hpp"

namespace vorq::py {
namespace {

// A new uninitialised array that the fill writes into: the result costs
// its own size and nothing more (no zero pass, no copy at the end).
template <class T>
Ref empty_array(int nd, npy_intp* dims, std::size_t count) {
    ensure_numpy();
    checked_mul(count, sizeof(T));
    return Ref::steal(check(PyArray_EMPTY(nd, dims, numpy_type_number<T>(), 0)));
}

template <class T>
std::span<T> array_values(const Ref& array, std::size_t count) {
    return {static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))), count};
}

// The rows of `data` as contiguous runs: borrowed when every row already is
// one, else one row-major copy.
template <class T>
struct DistanceRows {
    Matrix<T> copy;
    MatrixView<T> view;

    explicit DistanceRows(const MatrixView<T>& data) : view(data) {
        if (!data.is_row_contiguous()) {
            copy = DenseMatrixView<T>(data).to_owned_contiguous();
            view = copy.view();
        }
    }
};

template <class T>
Ref pairwise_square(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const Distance<T>* distance = distance_argument<T>(a[1]);
    const std::size_t n = data.view().n_rows;
    const std::size_t count = checked_mul(n, n);
    npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(n)};
    Ref out = empty_array<T>(2, dims, count);
    // The copy of rows that are not contiguous is made with the lock
    // released too, where its polls hear Ctrl-C.
    run_inline([&] {
        const DistanceRows<T> rows(data.view());
        fill_square_distances(rows.view, *distance, array_values<T>(out, count));
    });
    return out;
}

template <class T>
Ref pairwise_condensed(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    const Distance<T>* distance = distance_argument<T>(a[1]);
    const std::size_t count = condensed_length(data.view().n_rows);
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    Ref out = empty_array<T>(1, dims, count);
    run_inline([&] {
        const DistanceRows<T> rows(data.view());
        fill_condensed_distances(rows.view, *distance, array_values<T>(out, count));
    });
    return out;
}

const FunctionRow kDistanceFunctions[] = {
    VORQ_FUNCTION("_compute_pairwise_distances_f32(data, distance)", &pairwise_square<float>),
    VORQ_FUNCTION("_compute_pairwise_distances_f64(data, distance)", &pairwise_square<double>),
    VORQ_FUNCTION("_compute_pairwise_distances_condensed_f32(data, distance)", &pairwise_condensed<float>),
    VORQ_FUNCTION("_compute_pairwise_distances_condensed_f64(data, distance)", &pairwise_condensed<double>),
};

}  // namespace

Family distance_family() { return Family{kDistanceFunctions, {}}; }

}  // namespace vorq::py
