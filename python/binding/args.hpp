// Argument extraction by name and the converters of scalar arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/errors.hpp"

namespace vorq::py {

// The parameters of a function, read from its signature line
// "name(a, b, c=None, *, d, e=None)": parameters before a "*" are
// positional-or-keyword, those after it keyword-only; a parameter without a
// default is required. A leading "$self" is skipped.
struct Signature {
    std::string name;
    std::vector<std::string> params;
    std::size_t required = 0;      // leading positional parameters without a default
    std::size_t positional = 0;    // parameters before the "*"
    std::vector<bool> keyword_required;  // per keyword-only parameter

    static Signature parse(std::string_view signature_line);
};

// The objects given for each parameter (borrowed; null when not given).
class Arguments {
public:
    explicit Arguments(std::size_t n) : values_(n, nullptr) {}
    PyObject* operator[](std::size_t i) const { return values_[i]; }
    // Given and not None: optional parameters treat None as absent.
    bool present(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }
    PyObject*& slot(std::size_t i) { return values_[i]; }
    std::size_t size() const { return values_.size(); }

private:
    std::vector<PyObject*> values_;
};

// Binds positional and keyword values to the parameters (and makes the
// signature's name this thread's current_function_name). Missing, surplus,
// unknown and repeated arguments raise TypeError in the interpreter's wording.
Arguments extract_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

// The same for the (args tuple, kwargs dict) form of a type's constructor.
// `storage` keeps the flattened values alive while the Arguments are used.
Arguments extract_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                            std::vector<PyObject*>& storage, Ref& kwnames);

// Qualified name of an object's type ("ndarray", "list", ...).
std::string type_qualname(PyObject* o);
// "'{type}' object is not an instance of '{expected}'"; for None
// "'None' is not an instance of '{expected}'".
std::string not_an_instance(PyObject* o, std::string_view expected);

// An exception raised with a note (BaseException.add_note) that says what
// was expected and what was given. It travels as the Python object itself,
// so the note survives the argument prefix; the text stays the contracted one.
class NotedError : public Raised {
public:
    explicit NotedError(Raised&& r) : Raised(std::move(r)) {}
};
[[noreturn]] void throw_with_note(PyObject* type, std::string_view message, std::string_view note);

// Runs a conversion of parameter `name`: a TypeError or OverflowError it
// raises gets the prefix "argument 'NAME': " (the original error becomes its
// cause); other errors pass unchanged.
template <class F>
auto convert_argument(const char* name, F&& f) -> decltype(f());
[[noreturn]] void rethrow_with_argument_name(const char* name);

template <class F>
auto convert_argument(const char* name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Error&) {
        rethrow_with_argument_name(name);
    } catch (const Raised&) {
        rethrow_with_argument_name(name);
    }
}

// Unprefixed conversions.
std::uint64_t as_u64(PyObject* o);
std::int64_t as_i64(PyObject* o);
double as_f64(PyObject* o);
bool as_bool(PyObject* o);
std::string_view as_str(PyObject* o);  // UTF-8, valid while o lives

// Conversions of parameter `name` (TypeErrors prefixed).
std::uint64_t u64_argument(PyObject* o, const char* name);
double f64_argument(PyObject* o, const char* name);
bool bool_argument(PyObject* o, const char* name);
std::string_view str_argument(PyObject* o, const char* name);

// Optional parameters: absent when not given or None.
std::optional<std::uint64_t> optional_u64_argument(PyObject* o, const char* name);
// A signed 64-bit integer (through the index protocol); OverflowError unchanged.
std::optional<std::int64_t> optional_i64_argument(PyObject* o, const char* name);
std::optional<double> optional_f64_argument(PyObject* o, const char* name);
std::optional<bool> optional_bool_argument(PyObject* o, const char* name);
std::optional<std::string_view> optional_str_argument(PyObject* o, const char* name);

// Lower-cases an option name with the full Unicode mapping (str.lower()).
std::string lowercase_option(PyObject* str_object);

}  // namespace vorq::py
