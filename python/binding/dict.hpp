// Results returned as dicts: keys inserted in a fixed order (Python dicts
// keep insertion order), values Python floats, ints, bools, texts or arrays.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "binding/errors.hpp"

namespace vorq::py {

Ref new_dict();
// Sets `key` (UTF-8) to the value; an interpreter failure is raised.
void dict_set_item(const Ref& dict, std::string_view key, const Ref& value);
void dict_set_item(const Ref& dict, std::string_view key, double value);
void dict_set_item(const Ref& dict, std::string_view key, std::uint64_t value);

// A key made once for the many dicts of one result (a dict per node):
// interned, with its hash kept, so setting it decodes and hashes nothing.
Ref dict_key(const char* key);
void dict_set_item(const Ref& dict, const Ref& key, const Ref& value);

struct DictItem {
    const char* key;
    Ref value;  // must not be null
};

// A new dict holding `items` in order.
Ref ordered_dict(std::initializer_list<DictItem> items);

// Value objects for dict entries (and tuples).
Ref py_float(double value);
Ref py_u64(std::uint64_t value);
Ref py_bool(bool value);
Ref py_text(std::string_view utf8);

}  // namespace vorq::py
