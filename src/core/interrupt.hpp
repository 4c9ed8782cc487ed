// The process-wide stop request that Ctrl-C raises, and the checks that
// long computations make once per outer iteration.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace vorq {

// 1: every computation that tests it stops with "interrupted".
extern std::atomic<std::uint8_t> interrupt_requested;
// Wall-clock milliseconds of the last interpreter poll made by check_interrupt.
extern std::atomic<std::uint64_t> last_signal_check_ms;

inline constexpr const char* kInterrupted = "interrupted";

// Start step of every interruptible call, on the calling Python thread.
void reset_interrupt_state();
// Clears the stop request alone (entries that run inline and test the flag).
inline void clear_interrupt_request() {
    interrupt_requested.store(0, std::memory_order_relaxed);
}
// Whether this thread may poll the interpreter (set by reset_interrupt_state).
bool signal_checks_enabled();

// Once per outer iteration: "interrupted" when the flag is set; on a calling
// Python thread it also polls the interpreter at most every 50 ms.
std::optional<std::string> check_interrupt();

// The per-element test of parallel loops: the flag alone.
inline bool interrupt_flag_set() {
    return interrupt_requested.load(std::memory_order_relaxed) != 0;
}

// Asks the interpreter whether a signal handler raised; the text renders the
// exception ("KeyboardInterrupt: "). Without an installed poller (no
// interpreter, as in the C++ tests) there is never a signal.
std::optional<std::string> check_python_signals();

// The binding layer installs the interpreter poll here at import.
using SignalPoller = std::optional<std::string> (*)();
void install_signal_poller(SignalPoller poller);

// For tests of the 50 ms rule: the clock that check_interrupt reads.
using WallClockMs = std::uint64_t (*)();
void set_wall_clock_for_testing(WallClockMs clock);
std::uint64_t wall_clock_ms();

}  // namespace vorq
