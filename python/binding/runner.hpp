// Runs a computation on one worker thread while the calling Python thread
// waits with the interpreter lock released and watches for signals.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/errors.hpp"
#include "core/error.hpp"

namespace vorq::py {

namespace detail {
// The type-erased part: the worker thread, the polling loop and the
// mapping of outcomes. `body` runs on the worker and must not throw.
class WorkerJob {
public:
    virtual ~WorkerJob() = default;
    // Runs the task; returns normally or reports a C++ exception.
    virtual void run() = 0;
};
// Returns normally when the task finished; throws the Python exception to
// raise otherwise (interrupt, worker failure).
void run_job(WorkerJob& job);

// The worker stack size: VORQ_MIN_STACK (decimal bytes, optional '+'),
// else 2 MiB; read once per process.
std::size_t worker_stack_size();
}  // namespace detail

// The computation returns Result<T>: its value, or an error text that
// becomes RuntimeError with that text. An internal invariant failure on the
// worker becomes RuntimeError "worker thread panicked"; Ctrl-C ends the call
// with KeyboardInterrupt once the worker has stopped.
template <class Task>
auto run_interruptible(Task&& task) {
    using R = std::invoke_result_t<Task&>;
    using T = std::remove_cvref_t<decltype(std::declval<R&>().value())>;
    struct Job final : detail::WorkerJob {
        Task& task;
        std::optional<R> outcome;
        explicit Job(Task& t) : task(t) {}
        void run() override { outcome.emplace(task()); }
    };
    Job job(task);
    detail::run_job(job);
    R& r = *job.outcome;
    if (!r.ok()) throw runtime_error(std::move(r).error());
    if constexpr (!std::is_void_v<T>) return T(std::move(r).value());
}

}  // namespace vorq::py
