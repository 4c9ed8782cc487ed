// What the linkage enumerations share: a table of accepted names, and the
// run-time value turned into a compile-time one once per call.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace vorq {

template <class E>
struct NamedValue {
    std::string_view name;
    E value;
};

// The value of `name` in `table`, compared byte for byte; nothing for any
// other name.
template <class E, std::size_t N>
constexpr std::optional<E> value_named(const NamedValue<E> (&table)[N], std::string_view name) {
    for (const NamedValue<E>& e : table)
        if (e.name == name) return e.value;
    return std::nullopt;
}

// Runs f.template operator()<v>() for v of an enumeration whose values are
// 0 .. Last.
template <auto Last, std::size_t I = 0, class F>
decltype(auto) with_enum_value(decltype(Last) v, F&& f) {
    using E = decltype(Last);
    if constexpr (I < static_cast<std::size_t>(Last)) {
        if (v != static_cast<E>(I)) return with_enum_value<Last, I + 1>(v, f);
    } else {
        if (v != static_cast<E>(I)) panic("internal error: entered unreachable code: validated above");
    }
    return f.template operator()<static_cast<E>(I)>();
}

}  // namespace vorq
