/*
 * Resolves a Python string to a Distance: str_argument checks the type before lowercase_option
 * reads the text, and a parse_distance failure is thrown as ValueError.
 */
#include "binding/distance_args.hpp"

#include <string>

#include "binding/args.hpp"

namespace vorq::py {

template <class T>
const Distance<T>* distance_argument(PyObject* o, const char* name) {
    str_argument(o, name);
    const std::string lowered = lowercase_option(o);
    Result<const Distance<T>*> d = parse_distance<T>(lowered);
    if (!d) throw value_error(std::move(d).error());
    return d.value();
}

template const Distance<float>* distance_argument<float>(PyObject*, const char*);
template const Distance<double>* distance_argument<double>(PyObject*, const char*);

}  // namespace vorq::py
