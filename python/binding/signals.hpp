#pragma once

#include <optional>
#include <string>

namespace vorq::py {
// The interpreter poll behind check_python_signals: takes the interpreter
// lock when this thread does not hold it, runs the signal handlers and
// renders a raised exception as "QualifiedType: message".
std::optional<std::string> poll_python_signals();
// Installs it into the library (idempotent).
void install_python_signal_poller();
}  // namespace vorq::py
