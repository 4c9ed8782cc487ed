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

// Serves the median-type k-means functions, which hand numbers beyond `params` to their bodies.
// Those numbers are converted before kmeans_worker_input runs, so a gamma of the wrong type is
// reported ahead of an unknown init or k = 0. kmedians has no such number and goes through the
// shared kmeans_entry, while the others use the two templates here, instantiated for float and
// double by the rows.
template <class T>
Ref kgmedians_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const double gamma = f64_argument(a[2], "gamma");
    const double alpha = f64_argument(a[3], "alpha");
    KMeansWorkerInput<T> input = kmeans_worker_input(data, params);
    const T g = static_cast<T>(gamma), al = static_cast<T>(alpha);
    return kmeans_result_to_python(run_kmeans_from_reference(input, [&] { return kgmedians(input, g, al); }));
}

// `Bounds` comes from the last argument of the row: `true` makes kgeometric_entry<float, true> and
// so kgeometric_sh_f32. The branch is settled at compile time, with `steps` passed on as given.
template <class T, bool Bounds>
Ref kgeometric_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const std::uint64_t steps = u64_argument(a[2], "steps");
    KMeansWorkerInput<T> input = kmeans_worker_input(data, params);
    return kmeans_result_to_python(run_kmeans_from_reference(input, [&] {
        if constexpr (Bounds) return kgeometric_sh(input, steps);
        else return kgeometric(input, steps);
    }));
}

const FunctionRow kFunctions[] = {
    VORQ_KMEANS("kmedians", ::vorq::kmedians)
    VORQ_TYPED_ROWS("kgmedians", "(data, params, gamma, alpha)", kgmedians_entry)
    VORQ_TYPED_ROWS("kgeometric", "(data, params, steps)", kgeometric_entry, false)
    VORQ_TYPED_ROWS("kgeometric_sh", "(data, params, steps)", kgeometric_entry, true)
};

}  // namespace

Family kmeans_medians_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
