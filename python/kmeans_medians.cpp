// k-medians, k-geometric medians and both k-geometric forms: the (data,
// params[, extras]) entries. Each takes its arguments in signature order,
// resolves and checks the initialisation, and runs its body on the
// interruptible worker thread.
#include <cstdint>

#include "binding/args.hpp"
#include "binding/registry.hpp"
#include "cluster/kmeans/kgeometric/kgeometric.hpp"
#include "cluster/kmeans/kgmedians/kgmedians.hpp"
#include "cluster/kmeans/kmedians/kmedians.hpp"
#include "families.hpp"
#include "kmeans_entry.hpp"

namespace vorq::py {
namespace {

template <class T>
Ref kmedians_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    KMeansWorkerInput<T> input = kmeans_worker_input(data, params);
    return kmeans_result_to_python(run_kmeans(input, [&] { return kmedians(input); }));
}

template <class T>
Ref kgmedians_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const double gamma = f64_argument(a[2], "gamma");
    const double alpha = f64_argument(a[3], "alpha");
    KMeansWorkerInput<T> input = kmeans_worker_input(data, params);
    const T g = static_cast<T>(gamma), al = static_cast<T>(alpha);
    return kmeans_result_to_python(run_kmeans(input, [&] { return kgmedians(input, g, al); }));
}

template <class T, bool Bounds>
Ref kgeometric_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const std::uint64_t steps = u64_argument(a[2], "steps");
    KMeansWorkerInput<T> input = kmeans_worker_input(data, params);
    return kmeans_result_to_python(run_kmeans(input, [&] {
        if constexpr (Bounds) return kgeometric_sh(input, steps);
        else return kgeometric(input, steps);
    }));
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
