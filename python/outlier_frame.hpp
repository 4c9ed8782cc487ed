// The frame of every outlier detector entry "name_f32(data, <params>,
// distance, *, index)": binding, the index borrow, the distance, the index
// check, the run of the detector body and the conversion of its result.
// A detector is a struct; its pair of functions is one VORQ_OUTLIER row:
//
//   struct Lof : KParam {          // converts a[1] .. a[size - 3] in order
//       static bool queries(const Params& k, std::size_t n);  // whether the body searches
//       template <class T>
//       static Result<OutlierResult<T>> run(const OutlierSearch<T>&, const Params&);
//   };
//   VORQ_OUTLIER("local_outlier_factor", "(data, k, distance, *, index)", Lof)
//
// Optional members: `static void check(Params&)` for value checks that
// follow the distance (option names: ValueError), `template <class T> static
// void check_for(Params&)` for checks that depend on the element type;
// `static constexpr IndexUse index_use` (default knn); `static constexpr
// const char* family` (default "outlier": the words that name the
// detector's search in the refusal of a plain linear scan); `static
// constexpr OutlierRun mode` (default worker). `run` may return the record
// of another element type (IDOS gives float64 scores from float32 data).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/distance_args.hpp"
#include "binding/finite.hpp"
#include "binding/registry.hpp"
#include "binding/runner.hpp"
#include "binding/signals.hpp"
#include "core/data.hpp"
#include "core/interrupt.hpp"
#include "point_scores/neighborhoods.hpp"
#include "point_scores/outlier_result.hpp"
#include "search_index.hpp"

namespace vorq::py {

// The 2-tuple (scores, meta): the scores array takes over the buffer; meta
// holds "label", "ascending", "baseline", "minimum", "maximum",
// "theoretical_minimum", "theoretical_maximum" in this order.
template <class T>
Ref outlier_result_to_python(OutlierResult<T>&& result);

// How the body runs: on the interruptible worker thread (the calling thread
// waits with the lock released and watches for Ctrl-C), or inline on the
// calling thread with the lock released; inline bodies see Ctrl-C through
// check_interrupt (which polls the interpreter on this thread at most every
// 50 ms) and their pool threads through the call's stop token.
enum class OutlierRun { worker, inline_released };

// The parameters of the many detectors that take `k` alone.
struct KParam {
    using Params = std::uint64_t;
    static Params convert(Arguments& a) { return u64_argument(a[1], "k"); }
};

// `body` (-> Result<R>) behind the refusal of non-finite data, for the
// runners. Every detector that reads data values goes through it: a NaN row
// would sit in the neighbourhoods of finite rows and change their scores,
// and would itself get a score that reads as an inlier.
template <class T, class Body>
auto finite_first(const MatrixView<T>& data, Body body) {
    return [data, body = std::move(body)]() mutable -> std::invoke_result_t<Body&> {
        if (Result<void> finite = require_finite(data, "data"); !finite) return error_text(std::move(finite).error());
        return body();
    };
}

namespace detail {
template <class D>
constexpr IndexUse index_use_of() {
    if constexpr (requires { D::index_use; }) return D::index_use;
    else return IndexUse::knn;
}
template <class D>
constexpr const char* family_of() {
    if constexpr (requires { D::family; }) return D::family;
    else return "outlier";
}
template <class D>
constexpr OutlierRun run_mode_of() {
    if constexpr (requires { D::mode; }) return D::mode;
    else return OutlierRun::worker;
}
}  // namespace detail

template <class T, class D>
Ref outlier_entry(Arguments& a) {
    // data, the detector's parameters, distance and index convert in
    // signature order, so the first TypeError names the first bad argument.
    const std::size_t distance_at = a.size() - 2;
    const std::size_t index_at = a.size() - 1;
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    typename D::Params params = D::convert(a);
    str_argument(a[distance_at], "distance");
    const SearchIndexArg index = search_index_argument(a[index_at], "index");
    const Distance<T>* metric = distance_argument<T>(a[distance_at], "distance");
    if constexpr (requires { D::check(params); }) D::check(params);
    if constexpr (requires { D::template check_for<T>(params); }) D::template check_for<T>(params);

    // An index the body cannot search would stop it inside the worker;
    // without a search the index is not looked at.
    const MatrixView<T>& view = data.view();
    if (D::queries(std::as_const(params), view.n_rows))
        require_index<T>(index, view, *metric, detail::index_use_of<D>(), "index",
                         detail::family_of<D>());

    auto body = finite_first(view, [&] {
        // Queries read rows as contiguous runs: one row-major copy per call
        // unless the array already is one.
        const ContiguousMatrix<T> rows = to_contiguous_rows(view);
        const OutlierSearch<T> search{&index.variant(), rows.view(), metric};
        return D::template run<T>(search, std::as_const(params));
    });
    if constexpr (detail::run_mode_of<D>() == OutlierRun::worker) {
        return outlier_result_to_python(run_interruptible(body));
    } else {
        enable_signal_checks();
        auto result = run_inline(body);
        if (!result) throw runtime_error(std::move(result).error());
        return outlier_result_to_python(std::move(result).value());
    }
}

}  // namespace vorq::py

// The _f32 and _f64 rows of a detector: VORQ_OUTLIER("simplified_lof",
// "(data, k, distance, *, index)", SimplifiedLof).
#define VORQ_OUTLIER(NAME, ARGS, DETECTOR)                                                 \
    VORQ_FUNCTION(NAME "_f32" ARGS, (&::vorq::py::outlier_entry<float, DETECTOR>)),        \
        VORQ_FUNCTION(NAME "_f64" ARGS, (&::vorq::py::outlier_entry<double, DETECTOR>))
