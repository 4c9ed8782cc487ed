// Results returned as dicts: keys inserted in a fixed order (Python dicts
// keep insertion order), values Python floats, ints or arrays.
#pragma once

#include <cstdint>
#include <string_view>

#include "binding/errors.hpp"

namespace vorq::py {

Ref new_dict();
// Sets `key` (UTF-8) to the value; an interpreter failure is raised.
void dict_set_item(const Ref& dict, std::string_view key, const Ref& value);
void dict_set_item(const Ref& dict, std::string_view key, double value);
void dict_set_item(const Ref& dict, std::string_view key, std::uint64_t value);

}  // namespace vorq::py
