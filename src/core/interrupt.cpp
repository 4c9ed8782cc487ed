#include "core/interrupt.hpp"

#include <time.h>

namespace vorq {

std::atomic<std::uint8_t> interrupt_requested{0};
thread_local std::uint64_t last_signal_check_ms = 0;

namespace detail {
thread_local CancelToken* t_cancel_token = nullptr;
}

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
    if (cancel_requested()) return std::string(kInterrupted);
    SignalPoller poller = g_poller.load(std::memory_order_acquire);
    if (poller == nullptr) return std::nullopt;
    return poller();
}

std::optional<std::string> check_interrupt() {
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
    if (interrupt_flag_set()) throw Interrupted{};
    const bool stop = t_signal_checks_enabled ? check_interrupt().has_value()
                                              : check_python_signals().has_value();
    if (stop) throw Interrupted{};
}
}  // namespace detail
}  // namespace vorq
