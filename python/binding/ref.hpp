// Owned references to Python objects.
#pragma once

#include <utility>

#include "binding/python.hpp"

namespace vorq::py {

class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null).
    static Ref steal(PyObject* o) { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
    Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(o_, other.o_);
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }

    PyObject* get() const { return o_; }
    PyObject* release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    explicit Ref(PyObject* o) : o_(o) {}
    PyObject* o_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }

}  // namespace vorq::py
