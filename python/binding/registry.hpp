// Declarative entry rows: one row per Python function (its signature line,
// the C++ it calls). Argument binding runs once, from the signature line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "binding/args.hpp"
#include "binding/errors.hpp"

namespace vorq::py {

// A function of the module: its documentation (first line the signature),
// entry point and calling convention.
struct FunctionRow {
    const char* doc;
    PyCFunction entry;
    int flags;
};

// A class of the module: its name and its type object (created on first use;
// null with a Python exception set on failure).
struct ClassRow {
    const char* name;
    PyTypeObject* (*type)();
};

// What one family contributes to the module.
struct Family {
    std::span<const FunctionRow> functions;
    std::span<const ClassRow> classes;
};

template <std::size_t N>
struct FixedString {
    char data[N];
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
};

// The entry of a function whose implementation is `Impl(Arguments&) -> Ref`;
// `Doc` is its documentation in text-signature form.
template <FixedString Doc, auto Impl>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> PyObject* {
        static const Signature sig = Signature::parse(Doc.data);
        Arguments a = extract_arguments(sig, args, nargs, kwnames);
        return Impl(a).release();
    });
}

inline constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

template <FixedString Doc, auto Impl>
constexpr FunctionRow function_row() {
    return FunctionRow{Doc.data,
                       reinterpret_cast<PyCFunction>(
                           reinterpret_cast<void (*)()>(&fastcall_entry<Doc, Impl>)),
                       kFastcallFlags};
}

// Methods of the module's classes: `Impl(Object*, Arguments&) -> Ref`, the
// receiver cast to the class's instance struct (the method descriptor has
// checked its type already).
template <class F>
struct MethodReceiver;
template <class O>
struct MethodReceiver<Ref (*)(O*, Arguments&)> {
    using Object = O;
};

template <FixedString Doc, auto Impl>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&]() -> PyObject* {
        static const Signature sig = Signature::parse(Doc.data);
        Arguments a = extract_arguments(sig, args, nargs, kwnames);
        using Object = typename MethodReceiver<decltype(Impl)>::Object;
        return Impl(reinterpret_cast<Object*>(self), a).release();
    });
}

template <FixedString Doc, auto Impl>
constexpr PyMethodDef method_def(const char* name) {
    return PyMethodDef{name,
                       reinterpret_cast<PyCFunction>(
                           reinterpret_cast<void (*)()>(&method_entry<Doc, Impl>)),
                       METH_FASTCALL | METH_KEYWORDS, Doc.data};
}

}  // namespace vorq::py

// A method table entry for `NAME` with signature `SIG` ("row($self, idx)").
#define VORQ_METHOD_DEF(NAME, SIG, IMPL) (::vorq::py::method_def<SIG "\n--\n\n", IMPL>(NAME))

// A row for the function `SIG` ("name(a, b=None)"), with an optional
// description after the signature.
#define VORQ_FUNCTION(SIG, IMPL) (::vorq::py::function_row<SIG "\n--\n\n", IMPL>())
#define VORQ_FUNCTION_DOC(SIG, DESC, IMPL) (::vorq::py::function_row<SIG "\n--\n\n" DESC, IMPL>())
