// The `distance` argument of the entries: a metric name resolved through
// the registry.
#pragma once

#include "binding/errors.hpp"
#include "math/distance.hpp"

namespace vorq::py {

// `o` must be a str (TypeError "argument 'NAME': ..." otherwise); it is
// lower-cased like str.lower() and resolved, an unknown name raising the
// registry's ValueError that lists the valid names.
template <class T>
const Distance<T>* distance_argument(PyObject* o, const char* name = "distance");

}  // namespace vorq::py
