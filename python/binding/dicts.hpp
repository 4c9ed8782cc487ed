// Dictionaries with fixed keys (result meta data, measure tables): the keys
// are inserted in the order given, which Python dicts keep.
#pragma once

#include <initializer_list>
#include <string_view>

#include "binding/ref.hpp"

namespace vorq::py {

struct DictItem {
    const char* key;
    Ref value;  // must not be null
};

// A new dict holding `items` in order; a failed insertion raises its
// Python error.
Ref ordered_dict(std::initializer_list<DictItem> items);

// Value objects for dict entries (and tuples).
Ref py_float(double value);
Ref py_bool(bool value);
Ref py_text(std::string_view utf8);

}  // namespace vorq::py
