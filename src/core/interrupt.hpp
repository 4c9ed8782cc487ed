// The process-wide stop request that Ctrl-C raises, and the checks that
// long computations make once per outer iteration.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace vorq {

// 1: an interrupt was seen since the last call started. Every computation
// that runs outside any call stops on it with "interrupted"; one that works
// for a call reads that call's CancelToken instead (interrupt_flag_set).
extern std::atomic<std::uint8_t> interrupt_requested;
// Wall-clock milliseconds of the last interpreter poll that check_interrupt
// made on this thread. Per thread: one shared by all would let a busy call on
// another thread take every poll's turn, and the main thread's call would
// then hear Ctrl-C only by chance.
extern thread_local std::uint64_t last_signal_check_ms;

inline constexpr const char* kInterrupted = "interrupted";

// Start step of every interruptible call, on the calling Python thread.
void reset_interrupt_state();
// Clears the stop request alone (entries that run inline and test the flag).
inline void clear_interrupt_request() {
    interrupt_requested.store(0, std::memory_order_relaxed);
}
// Whether this thread may poll the interpreter (set by reset_interrupt_state).
bool signal_checks_enabled();

// Once per outer iteration: "interrupted" when the stop request is set (see
// interrupt_flag_set); on a calling Python thread it also polls the
// interpreter at most every 50 ms, and a signal it sees stops this call (its
// token) and sets the process-wide flag.
std::optional<std::string> check_interrupt();

// "interrupted" once this thread's call was stopped; otherwise, on the
// calling Python thread alone, asks the interpreter whether a signal handler
// raised; the text renders the exception ("KeyboardInterrupt: "). Worker and
// pool threads only read the token. Without an installed poller (no
// interpreter, as in the C++ tests) there is never a signal.
std::optional<std::string> check_python_signals();

// The longest stretch of processor time that any thread working for a call
// spent between two stop tests: how late Ctrl-C can come, measured on every
// phase at once instead of where a signal happens to land. Tests turn it on
// around one call (vorq_poll_trace_begin / _end); while it is off, a stop
// test pays one load and a branch more.
struct PollTrace {
    std::uint64_t id = 0;
    std::atomic<std::uint64_t> longest_ns{0};
};

namespace detail {
extern std::atomic<PollTrace*> g_poll_trace;
// A stop test on this thread: the gap since its last one counts.
void note_poll(PollTrace* trace) noexcept;
// This thread starts working for the traced call (its gap starts now), or
// stops (the gap up to now counts; the tracing thread itself goes on).
void enter_poll_trace(PollTrace* trace) noexcept;
void leave_poll_trace(PollTrace* trace) noexcept;
// The stop tests made without a token (the interpreter's signal checks).
inline void note_poll_if_traced() noexcept {
    if (PollTrace* t = g_poll_trace.load(std::memory_order_relaxed)) [[unlikely]]
        note_poll(t);
}
}  // namespace detail

// The stop request of one call. Whoever handles that call's interrupt sets
// it; every long loop of the call reads it, on the worker and on the pool
// threads alike, so a concurrent call whose caller saw no interrupt runs on.
class CancelToken {
public:
    void request() noexcept { set_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept {
        if (trace_ != nullptr) [[unlikely]]
            detail::note_poll(trace_);
        return set_.load(std::memory_order_relaxed);
    }
    PollTrace* trace() const noexcept { return trace_; }

private:
    std::atomic<bool> set_{false};
    PollTrace* trace_ = detail::g_poll_trace.load(std::memory_order_relaxed);
};

namespace detail {
extern thread_local CancelToken* t_cancel_token;
}

// The token of the call this thread works for (null outside any call).
inline CancelToken* current_cancel_token() noexcept { return detail::t_cancel_token; }

// Makes `token` this thread's current token for a scope.
class CancelScope {
public:
    explicit CancelScope(CancelToken* token) noexcept : saved_(detail::t_cancel_token), token_(token) {
        detail::t_cancel_token = token;
        if (traced()) [[unlikely]]
            detail::enter_poll_trace(token->trace());
    }
    ~CancelScope() {
        if (traced()) [[unlikely]]
            detail::leave_poll_trace(token_->trace());
        detail::t_cancel_token = saved_;
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    // A scope nested in one of the same token (the calling thread of a
    // parallel loop) neither starts nor ends that thread's work.
    bool traced() const noexcept { return token_ != nullptr && token_->trace() != nullptr && saved_ != token_; }

    CancelToken* saved_;
    CancelToken* token_;
};

// The cheap test for inner loops: whether this thread's call was stopped.
inline bool cancel_requested() noexcept {
    const CancelToken* t = detail::t_cancel_token;
    return t != nullptr && t->requested();
}

// The per-element test of parallel loops: whether the computation this thread
// works for must stop. Inside a call that is the call's own token, so a signal
// seen by another thread's call never stops this one; without a call (the
// library driven directly, as the C++ tests do) it is the process-wide flag.
inline bool interrupt_flag_set() noexcept {
    if (const CancelToken* t = detail::t_cancel_token) return t->requested();
    return interrupt_requested.load(std::memory_order_relaxed) != 0;
}

// Thrown by computations that have no error channel of their own (index
// construction, pairwise fills) when their call was stopped; the entry
// replaces it by the exception that stopped the call.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return kInterrupted; }
};

// The poll of long loops without an error channel: throws Interrupted once
// the call is stopped (check_python_signals decides, at most every 50 ms).
inline void throw_if_interrupted() {
    if (check_python_signals()) throw Interrupted{};
}

// The test of per-point loops inside a pool step: every `Every`th item
// reads the call's token (never the clock), so a huge pass still stops
// early. Loops whose items are whole computed values, not points, test
// more often (every 64th).
template <std::size_t Every = 1024>
inline void stop_if_cancelled(std::size_t item) {
    static_assert(Every != 0 && (Every & (Every - 1)) == 0, "the step must be a power of two");
    if ((item & (Every - 1)) == 0 && cancel_requested()) throw Interrupted{};
}

// The stop test of loops whose steps vary widely in size, such as the
// searches of a spanning tree: one visits a handful of points or most of the
// tree, by how the components happen to lie. Each step reports the work it
// did (points visited or scanned), and after every kWorkPerPoll units the
// thread tests its stop request, throwing Interrupted once it is set. The
// count is kept per thread across steps, so a poll never waits for a step,
// a component or a pass to end, however large they grow.
inline constexpr std::size_t kWorkPerPoll = std::size_t{1} << 12;

namespace detail {
// Read at every node a search visits: the initial-exec model makes it one
// access through the thread pointer, not a call per access.
extern thread_local constinit std::size_t t_work_since_poll __attribute__((tls_model("initial-exec")));
// Tests the stop request (check_interrupt where this thread may poll the
// interpreter, check_python_signals elsewhere); throws Interrupted.
void poll_for_work();
}  // namespace detail

inline void count_work(std::size_t units) {
    std::size_t& done = detail::t_work_since_poll;
    done += units;
    if (done >= kWorkPerPoll) {
        done = 0;
        detail::poll_for_work();
    }
}

// A pass over a row of `cols` columns (a distance, a scan) as work: a unit up
// to 64 columns, so low-dimensional loops poll as often as they always did, and a
// unit more per 64 columns beyond, so a loop over rows of hundreds of
// thousands of columns polls every few rows instead of every few thousand.
// Hot loops take the units once (row_work_units) and count them per row.
inline std::size_t row_work_units(std::size_t cols) { return 1 + cols / 64; }
inline void count_row_work(std::size_t cols) { count_work(row_work_units(cols)); }

// Columns of a pass between two work counts, where one row alone may be a
// pass of its own: a row of millions of columns (a CSR matrix's centres,
// a sample of very wide rows) is megabytes.
inline constexpr std::size_t kColumnsPerCount = 1024;

// f(begin, end) for consecutive blocks of columns covering [0, cols) of a
// pass over `rows` rows, each counted as work at its width before it runs.
// A pass over every value of a matrix is one row of all of them.
template <class F>
void for_counted_column_blocks(std::size_t rows, std::size_t cols, F&& f) {
    for (std::size_t begin = 0; begin < cols;) {
        const std::size_t end = begin + std::min(kColumnsPerCount, cols - begin);
        count_work(rows * row_work_units(end - begin));
        f(begin, end);
        begin = end;
    }
}

// The binding layer installs the interpreter poll here at import.
using SignalPoller = std::optional<std::string> (*)();
void install_signal_poller(SignalPoller poller);

// For tests of the 50 ms rule: the clock that check_interrupt reads.
using WallClockMs = std::uint64_t (*)();
void set_wall_clock_for_testing(WallClockMs clock);
std::uint64_t wall_clock_ms();

}  // namespace vorq

namespace vorq {
// Marks this thread as one that may poll the interpreter, leaving the stop
// request as it is (entries that compute inline on the calling thread).
void enable_signal_checks();
}  // namespace vorq
