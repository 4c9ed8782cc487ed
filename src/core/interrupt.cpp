#include "core/interrupt.hpp"

#include <time.h>

namespace vorq {

std::atomic<std::uint8_t> interrupt_requested{0};
thread_local std::uint64_t last_signal_check_ms = 0;

namespace detail {
thread_local CancelToken* t_cancel_token = nullptr;
std::atomic<PollTrace*> g_poll_trace{nullptr};

namespace {
struct ThreadTrace {
    std::uint64_t id = 0;       // the trace this thread works for (0: none)
    std::uint64_t cpu_ns = 0;   // its processor time at the last reading
    std::uint64_t wall_ns = 0;  // the clock at that reading
    bool home = false;          // the thread that started the trace
};
thread_local ThreadTrace t_trace;

std::uint64_t read_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void start_thread_trace(PollTrace* trace) {
    t_trace.id = trace->id;
    t_trace.cpu_ns = read_ns(CLOCK_THREAD_CPUTIME_ID);
    t_trace.wall_ns = read_ns(CLOCK_MONOTONIC);
}

// The processor time since the last reading counts as one gap. Within a
// millisecond of the clock since that reading the gap cannot matter, and
// the thread's processor clock (a system call) is not read: a gap is then
// measured from a reading up to a millisecond before the poll that began it.
void count_gap(PollTrace* trace, bool always) {
    const std::uint64_t wall = read_ns(CLOCK_MONOTONIC);
    if (!always && wall - t_trace.wall_ns < 1'000'000u) return;
    const std::uint64_t cpu = read_ns(CLOCK_THREAD_CPUTIME_ID);
    const std::uint64_t gap = cpu - t_trace.cpu_ns;
    t_trace.cpu_ns = cpu;
    t_trace.wall_ns = wall;
    std::uint64_t longest = trace->longest_ns.load(std::memory_order_relaxed);
    while (gap > longest && !trace->longest_ns.compare_exchange_weak(longest, gap, std::memory_order_relaxed)) {
    }
}
}  // namespace

void note_poll(PollTrace* trace) noexcept {
    if (t_trace.id != trace->id) {
        start_thread_trace(trace);
        return;
    }
    count_gap(trace, false);
}

void enter_poll_trace(PollTrace* trace) noexcept {
    if (t_trace.id != trace->id) start_thread_trace(trace);
}

void leave_poll_trace(PollTrace* trace) noexcept {
    if (t_trace.id != trace->id) return;
    count_gap(trace, true);
    // A pool thread's time until it works for the call again is not the call's.
    if (!t_trace.home) t_trace.id = 0;
}
}  // namespace detail


namespace {
thread_local bool t_signal_checks_enabled = false;
std::atomic<SignalPoller> g_poller{nullptr};

std::uint64_t realtime_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::atomic<WallClockMs> g_clock{&realtime_ms};
}  // namespace

std::uint64_t wall_clock_ms() { return g_clock.load(std::memory_order_relaxed)(); }

void set_wall_clock_for_testing(WallClockMs clock) {
    g_clock.store(clock ? clock : &realtime_ms, std::memory_order_relaxed);
}

void reset_interrupt_state() {
    interrupt_requested.store(0, std::memory_order_relaxed);
    last_signal_check_ms = 0;
    t_signal_checks_enabled = true;
}

bool signal_checks_enabled() { return t_signal_checks_enabled; }

void install_signal_poller(SignalPoller poller) {
    g_poller.store(poller, std::memory_order_release);
}

std::optional<std::string> check_python_signals() {
    detail::note_poll_if_traced();
    if (cancel_requested()) return std::string(kInterrupted);
    SignalPoller poller = g_poller.load(std::memory_order_acquire);
    if (poller == nullptr) return std::nullopt;
    return poller();
}

std::optional<std::string> check_interrupt() {
    detail::note_poll_if_traced();
    if (interrupt_flag_set()) return std::string(kInterrupted);
    if (!t_signal_checks_enabled) return std::nullopt;
    const std::uint64_t now = wall_clock_ms();
    const std::uint64_t last = last_signal_check_ms;
    const std::uint64_t elapsed = now >= last ? now - last : 0;
    if (elapsed <= 49) return std::nullopt;
    last_signal_check_ms = now;
    auto text = check_python_signals();
    if (text) {
        if (CancelToken* token = current_cancel_token()) token->request();
        interrupt_requested.store(1, std::memory_order_relaxed);
    }
    return text;
}

}  // namespace vorq

namespace vorq {
void enable_signal_checks() { t_signal_checks_enabled = true; }

namespace detail {
thread_local constinit std::size_t t_work_since_poll __attribute__((tls_model("initial-exec"))) = 0;

void poll_for_work() {
    note_poll_if_traced();
    if (interrupt_flag_set()) throw Interrupted{};
    const bool stop = t_signal_checks_enabled ? check_interrupt().has_value()
                                              : check_python_signals().has_value();
    if (stop) throw Interrupted{};
}
}  // namespace detail
}  // namespace vorq

// The trace of one call, for tests: begin on the thread that makes the call,
// end on it once the call returned; the end gives the longest gap in
// nanoseconds of processor time (0 without a begin). Exported unmangled so
// a test can reach the copy inside the loaded module.
namespace {
vorq::PollTrace g_trace_of_call;
std::uint64_t g_trace_count = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) void vorq_poll_trace_begin() {
    using namespace vorq::detail;
    g_trace_of_call.id = ++g_trace_count;
    g_trace_of_call.longest_ns.store(0, std::memory_order_relaxed);
    t_trace.home = true;
    start_thread_trace(&g_trace_of_call);
    g_poll_trace.store(&g_trace_of_call, std::memory_order_seq_cst);
}

extern "C" __attribute__((visibility("default"))) std::uint64_t vorq_poll_trace_end() {
    using namespace vorq::detail;
    if (g_poll_trace.load(std::memory_order_seq_cst) == nullptr) return 0;
    count_gap(&g_trace_of_call, true);
    g_poll_trace.store(nullptr, std::memory_order_seq_cst);
    t_trace = ThreadTrace{};
    return g_trace_of_call.longest_ns.load(std::memory_order_relaxed);
}
