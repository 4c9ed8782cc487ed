// Descriptions of the module's functions, classes and methods, kept apart
// from the entry rows so that a row stays one line. Registration puts a
// description after the signature line, or after the row's own text.
#pragma once

#include <span>
#include <string_view>

namespace vorq::py::docs {

// `name` is a function's record name without its element-type suffix
// ("lloyd" serves lloyd_f32 and lloyd_f64), a class name without
// "F32"/"F64", or "Class.method". `text` follows the signature line.
struct DocText {
    const char* name;
    const char* text;
};

// Every family's table, in one list.
std::span<const DocText> all();

// The text for a function record ("lloyd_f64"), a class ("MergeHistoryF32")
// or a method ("MergeHistoryF32.row"); null where no table has one.
const char* find(std::string_view name);

}  // namespace vorq::py::docs
