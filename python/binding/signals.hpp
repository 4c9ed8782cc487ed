// How a call learns of Ctrl-C: the interpreter poll behind
// check_python_signals, and the frame of computations that run inline on the
// calling thread with the interpreter lock released.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "core/interrupt.hpp"

namespace vorq::py {

// The interpreter poll behind check_python_signals. Only the calling Python
// thread asks the interpreter: directly while it holds the lock, or, inside
// an AllowThreads scope, by taking the lock back for the moment of the poll.
// Any other thread (the runner's worker, pool threads) returns at once. A
// raised exception is rendered as "QualifiedType: message".
std::optional<std::string> poll_python_signals();
// Installs it into the library (idempotent).
void install_python_signal_poller();

// The signal check of work done with the interpreter lock held and no
// computation running (result lists built row by row, the conversion of an
// argument): the interpreter's own check, which runs the handlers; the
// exception one raised (KeyboardInterrupt) ends the call. Nothing off the
// calling thread or without the lock.
void check_signals_holding_lock();

// Counts such work and checks once per kUnitsPerCheck units, about 50 µs
// of it: a unit is an element copied, a Python object built costs
// kObjectUnits. Rows of every size count, so a check never waits for a row
// of millions of elements, nor runs once per tiny row.
class LockedWork {
public:
    static constexpr std::size_t kUnitsPerCheck = std::size_t{1} << 16;
    static constexpr std::size_t kObjectUnits = 256;

    void add(std::size_t units) {
        done_ += units;
        if (done_ >= kUnitsPerCheck) {
            done_ = 0;
            check_signals_holding_lock();
        }
    }

private:
    std::size_t done_ = 0;
};

// A copy of `values` made with the lock held, checked between blocks.
template <class T>
std::vector<T> copy_holding_lock(std::span<const T> values) {
    std::vector<T> out;
    out.reserve(values.size());
    LockedWork work;
    for (std::size_t at = 0; at < values.size();) {
        const std::size_t end = at + std::min(LockedWork::kUnitsPerCheck, values.size() - at);
        out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(at),
                   values.begin() + static_cast<std::ptrdiff_t>(end));
        work.add(end - at);
        at = end;
    }
    return out;
}

// One inline call: its stop token, and the exception a signal handler raised
// during it, which the call raises itself once the computation has stopped.
class InlineCall {
public:
    // `holds_lock`: the computation runs with the interpreter lock held.
    explicit InlineCall(bool holds_lock = false);
    ~InlineCall();
    InlineCall(const InlineCall&) = delete;
    InlineCall& operator=(const InlineCall&) = delete;

    static InlineCall* current() noexcept;
    bool holds_lock() const noexcept { return holds_lock_; }
    // Whether an interpreter poll is due (at most one every 50 ms).
    bool poll_due();
    void stop(Raised raised);
    // Throws the exception that stopped the call, if one did.
    void raise_pending();

private:
    CancelToken token_;
    CancelScope scope_;
    InlineCall* outer_;
    std::optional<Raised> pending_;
    std::uint64_t last_poll_ms_ = 0;
    bool polled_ = false;
    bool holds_lock_ = false;
};

// Runs `f` on the calling thread with the lock released; the loops of `f`
// poll through check_python_signals (or throw_if_interrupted). When Ctrl-C
// stopped it, the call raises KeyboardInterrupt (whatever handler raised),
// not the computation's own outcome.
template <class F>
auto run_inline(F&& f) {
    using R = std::invoke_result_t<F&>;
    InlineCall call;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        {
            AllowThreads nogil;
            try {
                f();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        call.raise_pending();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        {
            AllowThreads nogil;
            try {
                result.emplace(f());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        call.raise_pending();
        if (failure) std::rethrow_exception(failure);
        return R(std::move(*result));
    }
}

// Runs `f` on the calling thread without releasing the interpreter lock (the
// calls whose pool threads never touch Python and that keep the lock as
// specified). Its loops poll through check_python_signals (or
// throw_if_interrupted), which asks the interpreter directly, at most every
// 50 ms; when a signal handler raised, the call raises that exception once
// `f` has stopped.
template <class F>
auto run_holding_lock(F&& f) {
    using R = std::invoke_result_t<F&>;
    InlineCall call(true);
    if constexpr (std::is_void_v<R>) {
        try {
            f();
        } catch (...) {
            call.raise_pending();
            throw;
        }
        call.raise_pending();
    } else {
        std::optional<R> result;
        try {
            result.emplace(f());
        } catch (...) {
            call.raise_pending();
            throw;
        }
        call.raise_pending();
        return R(std::move(*result));
    }
}

}  // namespace vorq::py
