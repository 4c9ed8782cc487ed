// The entry of every k-means function with the signature (data, params):
// bind and convert the arguments, resolve and check the initialisation, run
// the body on an interruptible worker thread once the input is known to be
// finite, convert its result.
#pragma once

#include "binding/arrays.hpp"
#include "binding/runner.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "kmeans_common.hpp"

namespace vorq::py {

// Runs `body` (-> Result<KMeansResult<T>>) on the interruptible worker once
// the input has passed the finiteness check.
template <class T, class Body>
KMeansResult<T> run_kmeans(const KMeansWorkerInput<T>& input, Body&& body) {
    return run_interruptible([&]() -> Result<KMeansResult<T>> {
        if (Result<void> finite = require_finite_kmeans_input(input.data, input.init); !finite)
            return error_text(std::move(finite).error());
        return body();
    });
}

template <class T, KMeansBody<T> Body>
Ref kmeans_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const KMeansParamsObject& p = *params.params();
    KMeansWorkerInput<T> input{parse_kmeans_init<T>(p, data.view().n_cols), data.view(), p.max_iter,
                               static_cast<std::size_t>(p.k), static_cast<T>(p.tol)};
    validate_kmeans_k(input.init, p.k, data.view().n_rows);
    KMeansResult<T> result = run_kmeans(input, [&] { return Body(input); });
    return kmeans_result_to_python(std::move(result));
}

}  // namespace vorq::py

// A row of a (data, params) k-means function: VORQ_KMEANS("lloyd", lloyd_kmeans)
// makes lloyd_f32 and lloyd_f64.
#define VORQ_KMEANS(NAME, BODY)                                                              \
    VORQ_FUNCTION(NAME "_f32(data, params)", (&::vorq::py::kmeans_entry<float, &BODY<float>>)), \
        VORQ_FUNCTION(NAME "_f64(data, params)", (&::vorq::py::kmeans_entry<double, &BODY<double>>))
