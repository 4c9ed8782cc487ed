/*
 * Carries errors and the interpreter lock between C++ and Python. A failed CPython call is fetched
 * into a Raised, travels as a C++ exception and is put back by
 * set_python_error_from_current_exception, which call_boundary runs in its catch block.
 * AllowThreads scopes form a per-thread stack through t_released and outer_, with gil_count at 0
 * while the lock is released.
 */
#include "binding/errors.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <stdexcept>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq::py {

void Error::restore() const {
    // Built with its full length: the text may quote a user string that holds
    // a NUL, which a C string would cut.
    PyObject* text = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()),
                                          "replace");
    if (text == nullptr) return;  // the interpreter's error (MemoryError) stays set
    PyErr_SetObject(type_, text);
    Py_DECREF(text);
}

Raised Raised::fetch() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (t == nullptr) {
        t = PyExc_SystemError;
        Py_INCREF(t);
        v = PyUnicode_FromString("error return without exception set");
    }
    PyErr_NormalizeException(&t, &v, &tb);
    // Normalizing does not attach the traceback to the exception object, so this does.
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    Raised r;
    r.type_ = Ref::steal(t);
    r.value_ = Ref::steal(v);
    r.traceback_ = Ref::steal(tb);
    return r;
}

void Raised::restore() {
    // PyErr_Restore takes over all three references, which leaves this Raised empty: matches then
    // returns false.
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool Raised::matches(PyObject* exception_type) const {
    return type_ && PyErr_GivenExceptionMatches(type_.get(), exception_type);
}

void throw_raised() { throw Raised::fetch(); }

namespace {
thread_local std::optional<Raised> t_unclaimed_signal;
}

void keep_unclaimed_signal(Raised raised) {
    if (!t_unclaimed_signal) t_unclaimed_signal.emplace(std::move(raised));
}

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

std::string_view& current_function_name() {
    static thread_local std::string_view name;
    return name;
}

namespace {
thread_local AllowThreads* t_released = nullptr;

[[noreturn]] void park_forever() noexcept {
    // pause returns whenever a signal handler has run, hence the loop.
    for (;;) ::pause();
}
}  // namespace

void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
}

// The lock must be held here. A count of 2 is saved, reads 0 during the scope and is 2 again after
// the destructor.
AllowThreads::AllowThreads() : saved_count_(gil_count()), outer_(t_released) {
    gil_count() = 0;
    state_ = PyEval_SaveThread();
    t_released = this;
}

AllowThreads::~AllowThreads() {
    t_released = outer_;
    restore_thread(state_);
    gil_count() = saved_count_;
}

AllowThreads* AllowThreads::current() noexcept { return t_released; }

// During a Hold, current() gives the outer scope, since this one has the lock back. The destructor
// stores the thread state anew for the next restore.
AllowThreads::Hold::Hold(AllowThreads& s) : scope(s) {
    restore_thread(scope.state_);
    gil_count() = 1;
    t_released = scope.outer_;
}

AllowThreads::Hold::~Hold() {
    t_released = &scope;
    gil_count() = 0;
    scope.state_ = PyEval_SaveThread();
}

void set_python_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception in flight, so a handler must be active or the process terminates.
        // The std::exception clause comes late because Raised, Error and std::bad_alloc derive
        // from it.
        throw;
    } catch (Raised& e) {
        e.restore();
    } catch (const Error& e) {
        e.restore();
    } catch (const vorq::Interrupted& e) {
        if (t_unclaimed_signal) {
            Raised raised = std::move(*t_unclaimed_signal);
            // Emptied so that a later Interrupted on this thread does not raise the same signal
            // exception again.
            t_unclaimed_signal.reset();
            raised.restore();
        } else {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    } catch (const vorq::Panic& e) {
        PyErr_SetString(internal_error_type(), e.message().c_str());
    } catch (const vorq::NamedAllocationError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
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
