/*
 * Binds the objects of a Python call to named parameters, converts them to C++ values and words
 * the errors for bad calls. Signature::parse turns a signature line into names and counts,
 * extract_arguments fills one slot per parameter from them, and the converters then read a slot
 * each. A conversion that throws passes through convert_argument into rethrow_with_argument_name,
 * which rebuilds type and overflow errors with the parameter's name in front. Extraction has to
 * come before conversion: it also sets current_function_name(), which the array errors read for
 * their advice.
 */
#include "binding/args.hpp"

#include <string>

namespace vorq::py {

// The line must hold a '(' and a later ')'. The list ends at the first ')' and splits at each
// comma, so a default may contain neither. For "f(a, b=None, *, c)" the result is params {a, b,
// c}, required 1, positional 2 and keyword_required {true}.
Signature Signature::parse(std::string_view line) {
    Signature sig;
    const auto open = line.find('(');
    const auto close = line.find(')', open);
    sig.name = std::string(line.substr(0, open));
    std::string_view list = line.substr(open + 1, close - open - 1);
    bool seen_default = false;
    bool keyword_only = false;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // Without the npos case, comma + 1 would wrap to 0 and the last item would be parsed
        // forever.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // The "*" only flips the mode; the next line skips it, so it takes no slot in params.
        if (item == "*") keyword_only = true;
        if (item.empty() || item == "$self" || item == "$cls" || item == "/" || item == "*") continue;
        auto eq = item.find('=');
        std::string_view pname = item.substr(0, eq);
        while (!pname.empty() && pname.back() == ' ') pname.remove_suffix(1);
        sig.params.emplace_back(pname);
        if (keyword_only) {
            // One flag per keyword-only parameter, in order: flag j belongs to params[positional +
            // j].
            sig.keyword_required.push_back(eq == std::string_view::npos);
        } else if (eq == std::string_view::npos && !seen_default) {
            // Holds the length of the leading run without defaults, not a running count, so it
            // stops growing at the first default.
            sig.required = sig.params.size();
        } else {
            seen_default = true;
        }
    }
    sig.positional = sig.params.size() - sig.keyword_required.size();
    return sig;
}

namespace {
// Gives "'a'", "'a' and 'b'" or "'a', 'b', and 'c'": two names take no comma, three or more take
// one before the "and" too.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// The full text, embedded NULs included: error texts quote user strings.
std::string str_of(PyObject* o) {
    // Runs while another error's text is being built, so a failing __str__, or a string with lone
    // surrogates that UTF-8 can't encode, is cleared and replaced by a placeholder instead of
    // displacing that error.
    Ref s = Ref::steal(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t size = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s.get(), &size);
    if (u == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return {u, static_cast<std::size_t>(size)};
}

// With "replace", invalid UTF-8 becomes U+FFFD, so a malformed message still yields an exception.
Ref text_object(std::string_view text) {
    return Ref::steal(check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                 "replace")));
}

// A new exception of `type` with the single argument `text`.
Ref new_exception(PyObject* type, std::string_view text) {
    Ref arg = text_object(text);
    return Ref::steal(check(PyObject_CallOneArg(type, arg.get())));
}

[[noreturn]] void raise_object(PyObject* type, const Ref& exception) {
    PyErr_SetObject(type, exception.get());
    throw_raised();
}
}  // namespace

// The exception is built as an object first because add_note needs an instance. It is then set as
// the pending error and fetched back, so what travels through C++ is that same object with its
// note.
void throw_with_note(PyObject* type, std::string_view message, std::string_view note) {
    Ref exception = new_exception(type, message);
    Ref note_text = text_object(note);
    Ref added = Ref::steal(
        check(PyObject_CallMethod(exception.get(), "add_note", "O", note_text.get())));
    PyErr_SetObject(type, exception.get());
    throw NotedError(Raised::fetch());
}

// Uses the vectorcall layout: args holds nargs positional values, then one value per name in
// kwnames, in the same order. Surplus positionals are reported first, then unknown or repeated
// keywords, then missing positionals and last missing keyword-only values. The result borrows its
// objects, so the caller's arguments must outlive it.
Arguments extract_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    // Signatures live as long as the module.
    current_function_name() = sig.name;
    const std::size_t n = sig.params.size();
    const std::size_t np = sig.positional;
    const auto given = static_cast<std::size_t>(nargs);
    // For "f(a, b=None)", three positional values give "f() takes from 1 to 2 positional arguments
    // but 3 were given".
    if (given > np) {
        std::string takes;
        if (sig.required == np) {
            takes = std::to_string(np) + (np == 1 ? " positional argument" : " positional arguments");
        } else {
            takes = "from " + std::to_string(sig.required) + " to " + std::to_string(np) +
                    " positional arguments";
        }
        // The interpreter's wording, which also counts keyword-only values given.
        std::size_t keyword_given = 0;
        // For "f(a, *, b)", the call f(1, 2, b=3) counts b here and reports "2 positional
        // arguments (and 1 keyword-only argument) were given".
        if (kwnames != nullptr) {
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
                for (std::size_t i = np; i < n; ++i)
                    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k),
                                                         sig.params[i].c_str()) == 0)
                        ++keyword_given;
        }
        std::string count = std::to_string(given);
        if (keyword_given > 0) {
            count += std::string(given == 1 ? " positional argument" : " positional arguments") +
                     " (and " + std::to_string(keyword_given) + " keyword-only argument" +
                     (keyword_given == 1 ? ")" : "s)");
        }
        throw type_error(sig.name + "() takes " + takes + " but " + count +
                         (given == 1 && keyword_given == 0 ? " was" : " were") + " given");
    }
    Arguments out(n);
    // given is at most np here, so positional values can't spill into keyword-only slots.
    for (std::size_t i = 0; i < given; ++i) out.slot(i) = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // n is no valid index and stands for "no such parameter".
            std::size_t found = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, sig.params[i].c_str()) == 0) {
                    found = i;
                    break;
                }
            }
            if (found == n) {
                throw type_error(sig.name + "() got an unexpected keyword argument '" +
                                 str_of(key) + "'");
            }
            // A slot may already be filled by position: with "f(a)", the call f(1, a=2) ends here.
            if (out[found] != nullptr) {
                throw type_error(sig.name + "() got multiple values for argument '" +
                                 sig.params[found] + "'");
            }
            out.slot(found) = args[nargs + k];
        }
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig.required; ++i)
        if (out[i] == nullptr) missing.push_back(sig.params[i]);
    if (!missing.empty()) {
        throw type_error(sig.name + "() missing " + std::to_string(missing.size()) +
                         " required positional argument" + (missing.size() == 1 ? "" : "s") +
                         ": " + quoted_list(missing));
    }
    // missing is still empty at this point, since any missing positional has already thrown; the
    // two kinds are never mixed in one message.
    for (std::size_t j = 0; j < sig.keyword_required.size(); ++j)
        if (sig.keyword_required[j] && out[np + j] == nullptr) missing.push_back(sig.params[np + j]);
    if (!missing.empty()) {
        throw type_error(sig.name + "() missing " + std::to_string(missing.size()) +
                         " required keyword-only argument" + (missing.size() == 1 ? "" : "s") +
                         ": " + quoted_list(missing));
    }
    return out;
}

// Flattens the tuple and dict into the vectorcall layout and delegates. storage holds plain
// pointers without references of its own, so args and kwargs must stay alive as long as the
// result. kwnames must come in empty, because it is assigned only when there are keywords.
Arguments extract_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                            std::vector<PyObject*>& storage, Ref& kwnames) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    storage.assign(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = Ref::steal(check(PyTuple_New(PyDict_GET_SIZE(kwargs))));
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        // Names and values are appended in the same pass, which keeps value nargs + i paired with
        // name i. PyDict_Next lends its key while PyTuple_SET_ITEM steals one, hence the extra
        // reference given away.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) throw type_error("keywords must be strings");
            PyTuple_SET_ITEM(kwnames.get(), i++, Ref::borrow(key).release());
            storage.push_back(value);
        }
    }
    return extract_arguments(sig, storage.data(), nargs, kwnames.get());
}

// The fallback tp_name may include a module path, unlike the qualified name.
std::string type_qualname(PyObject* o) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return str_of(name.get());
}

std::string not_an_instance(PyObject* o, std::string_view expected) {
    if (o == Py_None) return "'None' is not an instance of '" + std::string(expected) + "'";
    return "'" + type_qualname(o) + "' object is not an instance of '" + std::string(expected) +
           "'";
}

// Call it only inside a catch handler: the bare throw re-raises the exception being handled, and
// with none active the program terminates. The NotedError handler has to precede the one for its
// base Raised, or notes would be lost and a cause added.
void rethrow_with_argument_name(const char* name) {
    const std::string prefix = std::string("argument '") + name + "': ";
    try {
        throw;
    } catch (const Error& e) {
        if (e.type() != PyExc_TypeError && e.type() != PyExc_OverflowError) throw;
        throw Error(e.type(), prefix + e.message());
    } catch (NotedError& r) {
        if (!r.matches(PyExc_TypeError)) throw;
        // Our own error: the prefixed text replaces it (no cause, as for
        // Error above) and keeps its notes.
        Ref wrapped = new_exception(PyExc_TypeError, prefix + str_of(r.value()));
        // An exception without notes has no __notes__, and the AttributeError from the lookup must
        // not stay pending.
        Ref notes = Ref::steal(PyObject_GetAttrString(r.value(), "__notes__"));
        if (!notes) PyErr_Clear();
        if (notes) check_status(PyObject_SetAttrString(wrapped.get(), "__notes__", notes.get()));
        PyErr_SetObject(PyExc_TypeError, wrapped.get());
        throw NotedError(Raised::fetch());
    } catch (Raised& r) {
        // A negative or too large integer is as much the caller's mistake
        // as a wrong type: both name the argument.
        PyObject* type = r.matches(PyExc_TypeError)       ? PyExc_TypeError
                         : r.matches(PyExc_OverflowError) ? PyExc_OverflowError
                                                          : nullptr;
        if (type == nullptr) throw;
        // A new error of the same kind with the prefix, caused by the original one.
        Ref wrapped = new_exception(type, prefix + str_of(r.value()));
        // PyException_SetCause steals a reference, so it gets a new one and r keeps its own.
        PyException_SetCause(wrapped.get(), Ref::borrow(r.value()).release());
        raise_object(type, wrapped);
    }
}

// PyLong_AsUnsignedLongLong doesn't use __index__, so other types, such as NumPy integers, go
// through PyNumber_Index first; floats fail there with a TypeError. index owns the converted
// integer until it has been read.
std::uint64_t as_u64(PyObject* o) {
    Ref index;
    PyObject* value = o;
    if (!PyLong_Check(o)) {
        index = Ref::steal(check(PyNumber_Index(o)));
        value = index.get();
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(value);
    // All ones is both the error value and the valid 2^64 - 1; the pending error tells them apart.
    // The same holds for -1 in as_i64 and as_f64.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_raised();
    return static_cast<std::uint64_t>(v);
}

std::int64_t as_i64(PyObject* o) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw_raised();
    return static_cast<std::int64_t>(v);
}

// Besides floats this takes integers and objects with __float__; an integer too large for a double
// raises OverflowError.
double as_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw_raised();
    return v;
}

// Stricter than Python's truth test: 1, "yes" or an empty list raise TypeError.
bool as_bool(PyObject* o) {
    if (PyBool_Check(o)) return o == Py_True;
    // NumPy's bool scalar converts by its truth value.
    PyTypeObject* t = Py_TYPE(o);
    // Recognised by module and type name, so no NumPy API is needed here. Two spellings are
    // accepted because NumPy releases differ in the name.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!module) PyErr_Clear();
    if (module && PyUnicode_Check(module.get()) &&
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
        (std::string_view(t->tp_name) == "numpy.bool_" || std::string_view(t->tp_name) == "numpy.bool")) {
        return check_status(PyObject_IsTrue(o)) != 0;
    }
    throw type_error(not_an_instance(o, "bool"));
}

// The view points into the UTF-8 form cached inside the str object, so nothing is copied.
std::string_view as_str(PyObject* o) {
    if (!PyUnicode_Check(o)) throw type_error(not_an_instance(o, "str"));
    Py_ssize_t size = 0;
    const char* u = PyUnicode_AsUTF8AndSize(o, &size);
    if (u == nullptr) throw_raised();
    return {u, static_cast<std::size_t>(size)};
}

std::uint64_t u64_argument(PyObject* o, const char* name) {
    return convert_argument(name, [&] { return as_u64(o); });
}
double f64_argument(PyObject* o, const char* name) {
    return convert_argument(name, [&] { return as_f64(o); });
}
bool bool_argument(PyObject* o, const char* name) {
    return convert_argument(name, [&] { return as_bool(o); });
}
std::string_view str_argument(PyObject* o, const char* name) {
    return convert_argument(name, [&] { return as_str(o); });
}

// Null is an unfilled slot and None an explicit "absent"; a given 0 counts as a value. The other
// optional converters follow the same rule.
std::optional<std::uint64_t> optional_u64_argument(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return u64_argument(o, name);
}
std::optional<std::int64_t> optional_i64_argument(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return convert_argument(name, [&] { return as_i64(o); });
}
std::optional<double> optional_f64_argument(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return f64_argument(o, name);
}
std::optional<bool> optional_bool_argument(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return bool_argument(o, name);
}
std::optional<std::string_view> optional_str_argument(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return str_argument(o, name);
}

// The copy is needed: as_str's view points into lower, which is released on return.
std::string lowercase_option(PyObject* str_object) {
    Ref lower = Ref::steal(check(PyObject_CallMethod(str_object, "lower", nullptr)));
    return std::string(as_str(lower.get()));
}

}  // namespace vorq::py
