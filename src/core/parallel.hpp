// Data-parallel loops on the shared pool (OpenMP underneath). Every helper
// here fixes its work split independently of scheduling, so a result depends
// only on the arguments and the pool size.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/blocks.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

// Threads of the global pool: OMP_NUM_THREADS, else the CPU count; read once.
std::size_t pool_size();

// True on a thread that currently runs inside one of the pool's loops; loops
// started there run serially.
bool in_parallel_region();

// Keeps the first exception thrown by any task of a parallel loop, so that no
// C++ exception leaves an OpenMP region; the caller rethrows it afterwards.
class ExceptionCapture {
public:
    template <class F>
    void run(F&& f) noexcept {
        try {
            f();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
        }
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

namespace detail {
// Runs body(i) for i in [0, n) on up to `threads` pool threads, with
// dynamic assignment in blocks of `grain` indices.
void parallel_for_impl(std::size_t n, std::size_t threads, std::size_t grain,
                       void (*call)(void*, std::size_t), void* ctx);
}  // namespace detail

// body(i) for every i in [0, n), any order, on the pool. The first exception
// is rethrown once every running task has finished.
template <class F>
void parallel_for(std::size_t n, F&& body, std::size_t grain = 0) {
    if (n == 0) return;
    const std::size_t threads = std::min(pool_size(), n);
    if (threads <= 1 || in_parallel_region()) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    if (grain == 0) grain = std::max<std::size_t>(1, n / (threads * 16));
    using Fn = std::remove_reference_t<F>;
    detail::parallel_for_impl(
        n, threads, grain,
        [](void* ctx, std::size_t i) { (*static_cast<Fn*>(ctx))(i); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// Processors available to the process (at least 1).
std::size_t processor_count();

// body(i) for every i in [0, n) on a team of exactly min(threads, n) threads
// (one: inline), whatever the pool size: the private pools of calls that
// take their own thread count. Blocks of `grain` indices, dynamic.
template <class F>
void parallel_for_threads(std::size_t n, std::size_t threads, F&& body, std::size_t grain = 1) {
    if (n == 0) return;
    threads = std::min(threads, n);
    if (threads <= 1 || in_parallel_region()) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    using Fn = std::remove_reference_t<F>;
    detail::parallel_for_impl(
        n, threads, std::max<std::size_t>(grain, 1),
        [](void* ctx, std::size_t i) { (*static_cast<Fn*>(ctx))(i); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// Threads started for one call that help its calling thread, kept until the
// call ends. Each helper runs `work(member)` (members 1..helpers; the caller
// is member 0) with the caller's stop token. The team shares no threads with
// the pool or with other calls, so nothing it does waits on a thread it did
// not start, whichever Python thread called. Helpers with nothing to do call
// idle(); the caller calls post() whenever it has made work available.
class CallTeam {
public:
    CallTeam() = default;
    ~CallTeam() { close(); }
    CallTeam(const CallTeam&) = delete;
    CallTeam& operator=(const CallTeam&) = delete;

    // Starts up to `helpers` threads running work(member); when a thread
    // cannot be started, the work is shared by those that were. `work`
    // must outlive the team (close() before it goes).
    template <class F>
    void start(std::size_t helpers, F& work) {
        start_impl(helpers, [](void* ctx, std::size_t member) { (*static_cast<F*>(ctx))(member); }, &work);
    }

    // Members, the caller included.
    std::size_t size() const noexcept { return threads_.size() + 1; }
    bool closing() const noexcept { return closing_.load(std::memory_order_acquire); }

    // For helpers: waits until `has_work()` holds (true) or the team closes
    // (false). It spins for a few tens of microseconds, then sleeps until
    // the next post().
    template <class P>
    bool idle(P&& has_work) {
        const auto began = std::chrono::steady_clock::now();
        for (unsigned spin = 1;; ++spin) {
            if (closing()) return false;
            if (has_work()) return true;
            cpu_relax();
            if ((spin & 63) == 0 && std::chrono::steady_clock::now() - began > kSpinTime) break;
        }
        for (;;) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            const std::uint32_t seen = generation_.load(std::memory_order_seq_cst);
            const bool stop = closing(), ready = !stop && has_work();
            if (!stop && !ready) generation_.wait(seen, std::memory_order_seq_cst);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            if (stop || closing()) return false;
            if (ready || has_work()) return true;
        }
    }

    // For the caller, after it made work available: wakes sleeping helpers
    // (a fence and a load when none sleeps).
    void post() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
        generation_.fetch_add(1, std::memory_order_seq_cst);
        generation_.notify_all();
    }

    // Tells the helpers to stop and waits for them. The work handles its
    // own failures; an exception escaping it only ends that helper.
    void close() noexcept;

    static void cpu_relax() noexcept;

private:
    static constexpr std::chrono::microseconds kSpinTime{50};
    void start_impl(std::size_t helpers, void (*call)(void*, std::size_t), void* ctx);

    std::vector<std::thread> threads_;
    std::atomic<bool> closing_{false};
    std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<std::uint32_t> generation_{0};
    ExceptionCapture capture_;
};

// results[i] = f(i), index-ordered.
template <class F>
auto parallel_map(std::size_t n, F&& f, std::size_t grain = 0) {
    using R = std::invoke_result_t<F&, std::size_t>;
    // The slots' fill and the pass that moves them out run on the calling
    // thread alone, outside the loop's polls: at millions of points each is
    // tens of milliseconds, so both poll between blocks.
    std::vector<std::optional<R>> slots =
        filled_vector_polled<std::optional<R>>(n, std::nullopt, &throw_if_interrupted);
    parallel_for(n, [&](std::size_t i) { slots[i].emplace(f(i)); }, grain);
    return vector_polled<R>(n, &throw_if_interrupted, [&](std::size_t i) { return std::move(*slots[i]); });
}

// The index-ordered map of the per-element searches and scores: each element
// first tests the stop requests alone (the process-wide flag and the call's token) and yields "interrupted" when it is set;
// an element may also return its own error text. Elements past the smallest
// failed index are skipped, so the error returned is always the one of the
// smallest failing index, whatever the schedule.
template <class R, class F>
Result<std::vector<R>> try_parallel_map(std::size_t n, F&& f, std::size_t grain = 0) {
    // The fills and the pass that moves the results out poll, as in
    // parallel_map: a stop there ends the call as it ends the loop.
    std::vector<std::optional<R>> slots =
        filled_vector_polled<std::optional<R>>(n, std::nullopt, &throw_if_interrupted);
    std::vector<std::optional<std::string>> errors =
        filled_vector_polled<std::optional<std::string>>(n, std::nullopt, &throw_if_interrupted);
    std::atomic<std::size_t> first_failed{n};
    auto fail = [&](std::size_t i) {
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
    };
    parallel_for(
        n,
        [&](std::size_t i) {
            if (i > first_failed.load(std::memory_order_relaxed)) return;
            if (interrupt_flag_set() || cancel_requested()) {
                errors[i] = std::string(kInterrupted);
                fail(i);
                return;
            }
            Result<R> r = f(i);
            if (r) {
                slots[i].emplace(std::move(r).value());
            } else {
                errors[i] = std::move(r).error();
                fail(i);
            }
        },
        grain);
    const std::size_t failed = first_failed.load(std::memory_order_relaxed);
    if (failed < n) return error_text(std::move(*errors[failed]));
    return vector_polled<R>(n, &throw_if_interrupted, [&](std::size_t i) { return std::move(*slots[i]); });
}

// How parallel_chunk_map cuts n points for a pool of `threads`:
// chunk = max(1, ceil(n / threads)), count = ceil(n / chunk) <= threads.
struct ChunkPlan {
    std::size_t chunk;
    std::size_t count;
};
ChunkPlan chunk_plan(std::size_t n, std::size_t threads);

// worker(c, items of chunk c) -> R for every chunk; records in chunk order.
// Element q of chunk c is point c * plan.chunk + q.
template <class Item, class W>
auto parallel_chunk_map(std::span<Item> items, W&& worker) {
    using R = std::invoke_result_t<W&, std::size_t, std::span<Item>>;
    const ChunkPlan plan = chunk_plan(items.size(), pool_size());
    return parallel_map(
        plan.count,
        [&](std::size_t c) -> R {
            const std::size_t begin = c * plan.chunk;
            const std::size_t end = std::min(begin + plan.chunk, items.size());
            return worker(c, items.subspan(begin, end - begin));
        },
        1);
}

// Two per-point sequences cut together: `second` holds `width` elements per
// point (width 1: one element per point).
template <class A, class B, class W>
auto parallel_chunk_map_zip(std::span<A> first, std::span<B> second, std::size_t width,
                            W&& worker) {
    using R = std::invoke_result_t<W&, std::size_t, std::span<A>, std::span<B>>;
    if (width == 0) panic("chunk_size must not be zero");
    const ChunkPlan plan = chunk_plan(first.size(), pool_size());
    const std::size_t chunk2 = checked_mul(width, plan.chunk);
    const std::size_t count2 = (second.size() + chunk2 - 1) / chunk2;
    const std::size_t count = std::min(plan.count, count2);
    return parallel_map(
        count,
        [&](std::size_t c) -> R {
            const std::size_t b1 = c * plan.chunk;
            const std::size_t e1 = std::min(b1 + plan.chunk, first.size());
            const std::size_t b2 = c * chunk2;
            const std::size_t e2 = std::min(b2 + chunk2, second.size());
            return worker(c, first.subspan(b1, e1 - b1), second.subspan(b2, e2 - b2));
        },
        1);
}

// The stop test of a loop on the pool whose caller may run inline with the
// GIL released: every thread calls poll() now and then; on the calling
// thread that also asks the interpreter for pending signals (check_interrupt
// does so only there), and the first stop text found is kept for the caller.
class PoolStop {
public:
    bool poll() {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        std::optional<std::string> text = check_interrupt();
        if (!text) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!text_) text_ = std::move(text);
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    // The first stop text; only after the loop, when stopped().
    std::string text() const { return text_ ? *text_ : std::string(kInterrupted); }

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::optional<std::string> text_;
};

}  // namespace vorq
