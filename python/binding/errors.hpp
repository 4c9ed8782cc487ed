// How errors cross the Python boundary: C++ exceptions that carry a Python
// exception, the per-thread interpreter-lock count, and the call boundary
// that every entry runs inside.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace vorq::py {

// A Python exception to raise: an exception type and its message.
class Error : public std::exception {
public:
    Error(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    PyObject* type() const noexcept { return type_; }
    const std::string& message() const noexcept { return message_; }
    void restore() const;

private:
    PyObject* type_;  // one of the interpreter's static exception types
    std::string message_;
};

inline Error type_error(std::string m) { return Error(PyExc_TypeError, std::move(m)); }
inline Error value_error(std::string m) { return Error(PyExc_ValueError, std::move(m)); }
inline Error runtime_error(std::string m) { return Error(PyExc_RuntimeError, std::move(m)); }
inline Error index_error(std::string m) { return Error(PyExc_IndexError, std::move(m)); }
inline Error overflow_error(std::string m) { return Error(PyExc_OverflowError, std::move(m)); }

// An exception object taken out of the interpreter, raised again at the
// boundary. Holding it (rather than leaving the error indicator set) keeps it
// safe from code that runs while the C++ stack unwinds.
class Raised : public std::exception {
public:
    // Takes the interpreter's current exception (there must be one).
    static Raised fetch();
    const char* what() const noexcept override { return "Python exception"; }
    void restore();
    PyObject* type() const { return type_.get(); }
    PyObject* value() const { return value_.get(); }
    bool matches(PyObject* exception_type) const;

private:
    Ref type_, value_, traceback_;
};

// Throws the interpreter's current exception as Raised.
[[noreturn]] void throw_raised();

// The exception a signal handler raised at a poll made with the lock held
// outside any inline call (a copy made while an argument is converted): the
// library can only stop with Interrupted there, and the boundary raises this
// exception in its place rather than RuntimeError "interrupted". Kept per
// thread; the first one kept stays until the boundary takes it.
void keep_unclaimed_signal(Raised raised);
// For CPython calls that return null or -1 on failure.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw_raised();
    return result;
}
inline int check_status(int status) {
    if (status < 0) throw_raised();
    return status;
}

// The module's exception for internal invariant failures: derived from
// BaseException, so `except Exception` does not swallow a bug.
PyObject* internal_error_type();

// Per-thread count of entries into the interpreter through this layer: >= 1
// while the thread holds the interpreter lock inside a call, 0 after it
// released the lock, -1 where entering is forbidden.
int& gil_count();

// Releases the interpreter lock for a scope (the count is set aside).
class AllowThreads {
public:
    AllowThreads();
    ~AllowThreads();
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

    // The innermost scope of this thread (null when it released nothing).
    static AllowThreads* current() noexcept;
    // Holds the lock again for `f`, then releases it: the signal poll of a
    // calling thread that computes inline.
    template <class F>
    void reacquired(F&& f) {
        Hold hold(*this);
        f();
    }

private:
    struct Hold {
        explicit Hold(AllowThreads& scope);
        ~Hold();
        AllowThreads& scope;
    };
    PyThreadState* state_;
    int saved_count_;
    AllowThreads* outer_;
};

// PyEval_RestoreThread that never unwinds: a daemon thread that comes back
// while the interpreter shuts down is ended by a forced unwind, which no
// noexcept frame on our side may see. Such a thread parks instead; the
// process exits around it.
void restore_thread(PyThreadState* state) noexcept;

// The name of the function whose call this thread is in, as its signature
// line gives it: set when the arguments are bound, restored when the call
// leaves the boundary (so a nested call leaves no name behind); empty
// outside a call. The notes of rejected arguments read it.
std::string_view& current_function_name();

// Sets the Python exception for the C++ exception being handled.
void set_python_error_from_current_exception() noexcept;

// Runs an entry: counts the thread as holding the lock, turns any C++
// exception into the matching Python exception and returns null then.
template <class F>
PyObject* call_boundary(F&& f) noexcept {
    int& count = gil_count();
    const int saved = count;
    count = saved < 0 ? 1 : saved + 1;
    std::string_view& name = current_function_name();
    const std::string_view saved_name = name;
    PyObject* result = nullptr;
    try {
        result = f();
    } catch (...) {
        set_python_error_from_current_exception();
        result = nullptr;
    }
    count = saved;
    name = saved_name;
    return result;
}

}  // namespace vorq::py
