/*
 * Runs a job on a new pthread while the calling thread waits in slices of up to 10 ms and gives
 * Python's signal handlers a turn between them. The two threads share a Slot on the caller's
 * stack, so run_job joins the worker before it leaves by a result, a failure or an interrupt. An
 * exception caught on the worker travels back through the Slot and is translated on the calling
 * thread.
 */
#include "binding/runner.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "core/interrupt.hpp"

namespace vorq::py::detail {

std::size_t worker_stack_size() {
    static const std::size_t size = [] {
        constexpr std::size_t fallback = 2u * 1024u * 1024u;
        const char* text = std::getenv("VORQ_MIN_STACK");
        if (text == nullptr) return fallback;
        std::string_view s(text);
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return fallback;
        std::size_t value = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return fallback;
            // The builtins return true when the result does not fit, so an overlong number falls
            // back instead of wrapping. "4096" builds up as 4, 40, 409, 4096; "2M" falls back at
            // the M.
            if (__builtin_mul_overflow(value, std::size_t{10}, &value) ||
                __builtin_add_overflow(value, static_cast<std::size_t>(c - '0'), &value))
                return fallback;
        }
        return value;
    }();
    return size;
}

namespace {

// Shared by the calling thread and the worker for one call.
struct Slot {
    WorkerJob* job;
    vorq::CancelToken token;  // this call's stop request
    std::exception_ptr failure;  // set when the task ended by an exception
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
};

void* worker_main(void* arg) {
    auto* slot = static_cast<Slot*>(arg);
    vorq::CancelScope scope(&slot->token);
    try {
        slot->job->run();
    } catch (...) {
        slot->failure = std::current_exception();
    }
    // Publish the outcome, then wake the caller.
    {
        // Setting woken under the mutex closes the gap between the caller's test of it and its
        // sleep, where a notification would be lost.
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->finished.store(true, std::memory_order_release);
        slot->woken = true;
    }
    slot->wake.notify_one();
    return nullptr;
}

pthread_t spawn(Slot& slot) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    std::size_t stack = worker_stack_size();
    // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, so a setting such as 0 is
    // raised to that minimum.
    if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &worker_main, &slot);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) vorq::panic(std::string("failed to spawn thread: ") + std::strerror(rc));
    return thread;
}

// Maps how the task ended to the exception the call raises.
[[noreturn]] void raise_worker_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const vorq::Panic&) {
        throw runtime_error("worker thread panicked");
    } catch (const vorq::Interrupted& e) {
        throw runtime_error(e.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error&) {
        // A container asked to grow past its maximum size throws length_error; it is reported like
        // exhausted memory.
        throw std::bad_alloc();
    } catch (const Error&) {
        throw;
    } catch (const Raised&) {
        throw;
    } catch (...) {
        throw runtime_error("worker thread panicked");
    }
}

}  // namespace

void run_job(WorkerJob& job) {
    vorq::reset_interrupt_state();
    Slot slot;
    slot.job = &job;
    const pthread_t thread = spawn(slot);
    for (;;) {
        {
            // Declared before the mutex lock, so it is destroyed after it: the mutex is free again
            // before this thread waits for the interpreter lock.
            AllowThreads released;
            std::unique_lock<std::mutex> lock(slot.mutex);
            slot.wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return slot.woken; });
            slot.woken = false;
        }
        if (slot.finished.load(std::memory_order_acquire)) {
            pthread_join(thread, nullptr);
            if (slot.failure) raise_worker_failure(slot.failure);
            return;
        }
        vorq::detail::note_poll_if_traced();
        if (PyErr_CheckSignals() == -1) {
            // The exception is taken out of the interpreter while the lock is still held, then
            // kept until the worker has been joined.
            Raised interrupt = Raised::fetch();
            slot.token.request();
            vorq::interrupt_requested.store(1, std::memory_order_relaxed);
            // Wait for the worker to stop at its next check, never holding the
            // interpreter lock: the computation may need it to end.
            {
                AllowThreads released;
                pthread_join(thread, nullptr);
            }
            if (slot.failure) {
                try {
                    // A panic on the worker takes precedence over the interrupt; a value or
                    // another exception gives way to it.
                    std::rethrow_exception(slot.failure);
                } catch (const vorq::Panic&) {
                    vorq::panic("a scoped thread panicked");
                } catch (...) {
                    // Any other outcome of the stopped computation is discarded.
                }
            }
            throw interrupt;
        }
    }
}

}  // namespace vorq::py::detail
