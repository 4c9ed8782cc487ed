// k-medians, k-geometric medians and both k-geometric forms: the (data,
// params[, extras]) entries. Each takes its arguments in signature order,
// resolves and checks the initialisation, and runs its body on the
// interruptible worker thread.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/registry.hpp"
#include "binding/runner.hpp"
#include "cluster/kmeans/kgeometric/kgeometric.hpp"
#include "cluster/kmeans/kgmedians/kgmedians.hpp"
#include "cluster/kmeans/kmedians/kmedians.hpp"
#include "families.hpp"
#include "kmeans_common.hpp"

namespace vorq::py {
namespace {

template <class T>
KMeansWorkerInput<T> worker_input(const ArrayHandle<T>& data, const KMeansParamsArg& params) {
    const KMeansParamsObject& p = *params.params();
    KMeansWorkerInput<T> input{parse_kmeans_init<T>(p, data.view().n_cols), data.view(), p.max_iter,
                               static_cast<std::size_t>(p.k), static_cast<T>(p.tol)};
    validate_kmeans_k(input.init, p.k, data.view().n_rows);
    return input;
}

// The first NaN or infinite value in row order, as (row, column).
template <class T>
std::optional<std::pair<std::size_t, std::size_t>> first_non_finite(const MatrixView<T>& v) {
    for (std::size_t i = 0; i < v.n_rows; ++i)
        for (std::size_t j = 0; j < v.n_cols; ++j)
            if (!std::isfinite(v.at(i, j))) return std::pair{i, j};
    return std::nullopt;
}

// A NaN leaves the median sort without an order and the bound-keeping
// assignment without a nearest centre, so these bodies take finite data only.
template <class T>
void require_finite(const MatrixView<T>& v) {
    std::optional<std::pair<std::size_t, std::size_t>> at;
    {
        AllowThreads unlocked;
        at = first_non_finite(v);
    }
    if (!at) return;
    const T value = v.at(at->first, at->second);
    throw value_error("data must contain only finite values, found " + std::to_string(value) + " at row " +
                      std::to_string(at->first) + ", column " + std::to_string(at->second));
}

template <class T>
Ref kmedians_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    KMeansWorkerInput<T> input = worker_input(data, params);
    require_finite(data.view());
    return kmeans_result_to_python(run_interruptible([&] { return kmedians(input); }));
}

template <class T>
Ref kgmedians_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const double gamma = f64_argument(a[2], "gamma");
    const double alpha = f64_argument(a[3], "alpha");
    KMeansWorkerInput<T> input = worker_input(data, params);
    const T g = static_cast<T>(gamma), al = static_cast<T>(alpha);
    return kmeans_result_to_python(run_interruptible([&] { return kgmedians(input, g, al); }));
}

template <class T, bool Bounds>
Ref kgeometric_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const std::uint64_t steps = u64_argument(a[2], "steps");
    KMeansWorkerInput<T> input = worker_input(data, params);
    if constexpr (Bounds) {
        require_finite(data.view());
        return kmeans_result_to_python(run_interruptible([&] { return kgeometric_sh(input, steps); }));
    } else {
        return kmeans_result_to_python(run_interruptible([&] { return kgeometric(input, steps); }));
    }
}

const FunctionRow kFunctions[] = {
    VORQ_FUNCTION("kmedians_f32(data, params)", &kmedians_entry<float>),
    VORQ_FUNCTION("kmedians_f64(data, params)", &kmedians_entry<double>),
    VORQ_FUNCTION("kgmedians_f32(data, params, gamma, alpha)", &kgmedians_entry<float>),
    VORQ_FUNCTION("kgmedians_f64(data, params, gamma, alpha)", &kgmedians_entry<double>),
    VORQ_FUNCTION("kgeometric_f32(data, params, steps)", (&kgeometric_entry<float, false>)),
    VORQ_FUNCTION("kgeometric_f64(data, params, steps)", (&kgeometric_entry<double, false>)),
    VORQ_FUNCTION("kgeometric_sh_f32(data, params, steps)", (&kgeometric_entry<float, true>)),
    VORQ_FUNCTION("kgeometric_sh_f64(data, params, steps)", (&kgeometric_entry<double, true>)),
};

}  // namespace

Family kmeans_medians_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
