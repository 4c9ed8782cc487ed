// The entry of every k-means function with the signature (data, params) or
// (data, params, x) with one float x: bind and convert the arguments, resolve
// and check the initialisation, run the body on an interruptible worker
// thread once the input is known to be finite, convert its result.
#pragma once

#include <type_traits>
#include <utility>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/runner.hpp"
#include "cluster/kmeans/reference.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "kmeans_common.hpp"

namespace vorq::py {

// Runs `body` (-> Result<R>) on the interruptible worker once the input has
// passed the finiteness check, which also sets input.far_values; returns
// the R.
template <class T, class Body>
auto run_kmeans(KMeansWorkerInput<T>& input, Body&& body) {
    using R = std::invoke_result_t<Body&>;
    return run_interruptible([&]() -> R {
        if (Result<void> finite = require_finite_kmeans_input(input.data, input.init, &input.far_values); !finite)
            return error_text(std::move(finite).error());
        return body();
    });
}

// The same for the bodies whose centres are means of the rows (or their
// medians): float rows away from the origin run from a reference point
// among them (run_from_reference), which rewrites `input` for the body.
template <class T, class Body>
auto run_kmeans_from_reference(KMeansWorkerInput<T>& input, Body&& body) {
    return run_kmeans(input, [&] { return run_from_reference(input, body); });
}

// The initialisation of `params` resolved for `data`, and k checked.
template <class T>
KMeansWorkerInput<T> kmeans_worker_input(const ArrayHandle<T>& data, const KMeansParamsArg& params) {
    const KMeansParamsObject& p = *params.params();
    KMeansWorkerInput<T> input{parse_kmeans_init<T>(p, data.view().n_cols), data.view(), p.max_iter,
                               static_cast<std::size_t>(p.k), static_cast<T>(p.tol)};
    validate_kmeans_k(input.init, p.k, data.view().n_rows);
    return input;
}

template <class T, KMeansBody<T> Body>
Ref kmeans_entry(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    KMeansWorkerInput<T> input = kmeans_worker_input(data, params);
    KMeansResult<T> result = run_kmeans_from_reference(input, [&] { return Body(input); });
    return kmeans_result_to_python(std::move(result));
}

// A (data, params, x) function. `Param` names x and turns it into what the
// body takes:
//   static constexpr const char* name;           the argument's name
//   template <class T> static V convert(double, const KMeansWorkerInput<T>&)
//                                                rounds x, ValueError when the
//                                                body cannot take it for this
//                                                input
//   template <class T> static auto run(KMeansWorkerInput<T>&, V) -> Result<R>
//   template <class T> static Ref to_python(R&&)
// x is read after params; it is converted once the initialisation is
// resolved and k checked, before the worker starts.
template <class T, class Param>
Ref kmeans_entry_with(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    KMeansParamsArg params = kmeans_params_argument(a[1]);
    const double x = f64_argument(a[2], Param::name);
    KMeansWorkerInput<T> input = kmeans_worker_input(data, params);
    const auto value = Param::template convert<T>(x, input);
    auto result = run_kmeans_from_reference(input, [&] { return Param::run(input, value); });
    return Param::to_python(std::move(result));
}

}  // namespace vorq::py

// A row of a (data, params) k-means function: VORQ_KMEANS("lloyd", lloyd_kmeans)
// makes lloyd_f32 and lloyd_f64.
#define VORQ_KMEANS(NAME, BODY) VORQ_BODY_ROWS(NAME, "(data, params)", ::vorq::py::kmeans_entry, BODY)

// The same for a (data, params, x) function: VORQ_KMEANS_WITH("tkmeans", "alpha", TrimParam).
#define VORQ_KMEANS_WITH(NAME, X, PARAM) \
    VORQ_TYPED_ROWS(NAME, "(data, params, " X ")", ::vorq::py::kmeans_entry_with, PARAM)
