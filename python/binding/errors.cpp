#include "binding/errors.hpp"

#include <new>
#include <stdexcept>

#include "core/error.hpp"

namespace vorq::py {

void Error::restore() const { PyErr_SetString(type_, message_.c_str()); }

Raised Raised::fetch() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (t == nullptr) {
        t = PyExc_SystemError;
        Py_INCREF(t);
        v = PyUnicode_FromString("error return without exception set");
    }
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    Raised r;
    r.type_ = Ref::steal(t);
    r.value_ = Ref::steal(v);
    r.traceback_ = Ref::steal(tb);
    return r;
}

void Raised::restore() {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool Raised::matches(PyObject* exception_type) const {
    return type_ && PyErr_GivenExceptionMatches(type_.get(), exception_type);
}

void throw_raised() { throw Raised::fetch(); }

PyObject* internal_error_type() {
    static PyObject* type = [] {
        PyObject* t = PyErr_NewExceptionWithDoc(
            "_vorq.InternalError",
            "An internal invariant of the module failed (a bug, not a user error).",
            PyExc_BaseException, nullptr);
        if (t == nullptr) PyErr_Clear();
        return t;
    }();
    return type != nullptr ? type : PyExc_SystemError;
}

int& gil_count() {
    static thread_local int count = 0;
    return count;
}

AllowThreads::AllowThreads() : saved_count_(gil_count()) {
    gil_count() = 0;
    state_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() {
    PyEval_RestoreThread(state_);
    gil_count() = saved_count_;
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (Raised& e) {
        e.restore();
    } catch (const Error& e) {
        e.restore();
    } catch (const vorq::Panic& e) {
        PyErr_SetString(internal_error_type(), e.message().c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(internal_error_type(), e.what());
    } catch (...) {
        PyErr_SetString(internal_error_type(), "unknown internal failure");
    }
}

}  // namespace vorq::py
