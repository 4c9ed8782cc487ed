/*
 * Turns a detector's result into the Python pair (scores, meta): the score vector is moved into an
 * array, and the remaining fields go into an ordered dict.
 */
#include "outlier_frame.hpp"

#include "binding/dict.hpp"

namespace vorq::py {

template <class T>
Ref outlier_result_to_python(OutlierResult<T>&& result) {
    Ref scores = array_from_vector(std::move(result.scores));
    // A float32 value widens to double exactly.
    Ref meta = ordered_dict({
        {"label", py_text(result.label)},
        {"ascending", py_bool(result.ascending)},
        {"baseline", py_float(static_cast<double>(result.baseline))},
        {"minimum", py_float(static_cast<double>(result.minimum))},
        {"maximum", py_float(static_cast<double>(result.maximum))},
        {"theoretical_minimum", py_float(static_cast<double>(result.theoretical_minimum))},
        {"theoretical_maximum", py_float(static_cast<double>(result.theoretical_maximum))},
    });
    // PyTuple_Pack takes references of its own, so scores and meta can still drop theirs on
    // return.
    return Ref::steal(check(PyTuple_Pack(2, scores.get(), meta.get())));
}

template Ref outlier_result_to_python<float>(OutlierResult<float>&&);
template Ref outlier_result_to_python<double>(OutlierResult<double>&&);

}  // namespace vorq::py
