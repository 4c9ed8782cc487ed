/*
 * Polls Python for signals on behalf of running computations and turns an exception raised by a
 * handler into a stop request. A thread-local pointer leads from the poll to the innermost
 * InlineCall, which stores the exception and requests its token. Once the computation has stopped,
 * raise_pending throws the stored exception.
 */
#include "binding/signals.hpp"

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "core/interrupt.hpp"

namespace vorq::py {

namespace {
// Each InlineCall saves the previous pointer and restores it on destruction, so nested calls must
// end in reverse order.
thread_local InlineCall* t_inline_call = nullptr;

std::string render(Raised& raised) {
    std::string text = type_qualname(raised.value());
    Ref s = Ref::steal(PyObject_Str(raised.value()));
    const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (utf8 == nullptr) {
        // A failed str() or UTF-8 conversion leaves its own exception set, which must not leak
        // into later Python calls.
        PyErr_Clear();
        return text + ": <exception str() failed>";
    }
    return text + ": " + utf8;
}
}  // namespace

InlineCall::InlineCall(bool holds_lock)
    : scope_(&token_), outer_(t_inline_call), holds_lock_(holds_lock) {
    t_inline_call = this;
}

InlineCall::~InlineCall() { t_inline_call = outer_; }

InlineCall* InlineCall::current() noexcept { return t_inline_call; }

bool InlineCall::poll_due() {
    const std::uint64_t now = wall_clock_ms();
    // The wall clock can step back; testing now >= last_poll_ms_ first avoids unsigned wraparound.
    // After a poll at 1000, 1049 is too early, while 1050 and 900 are both due.
    if (polled_ && now >= last_poll_ms_ && now - last_poll_ms_ < 50) return false;
    polled_ = true;
    last_poll_ms_ = now;
    return true;
}

void InlineCall::stop(Raised raised) {
    // The first exception wins; later ones are dropped, though the stop is requested again.
    if (!pending_) pending_.emplace(std::move(raised));
    token_.request();
}

void InlineCall::raise_pending() {
    if (pending_) {
        Raised r = std::move(*pending_);
        pending_.reset();
        throw r;
    }
}

std::optional<std::string> poll_python_signals() {
    int& count = gil_count();
    if (count == -1) return std::nullopt;
    std::optional<std::string> text;
    if (count >= 1) {
        // An inline call that keeps the lock polls at most every 50 ms and
        // keeps the raised exception to end the call with it.
        InlineCall* call = InlineCall::current();
        if (call != nullptr && call->holds_lock() && !call->poll_due()) return std::nullopt;
        if (PyErr_CheckSignals() == -1) {
            Raised raised = Raised::fetch();
            text = render(raised);
            if (call != nullptr && call->holds_lock()) {
                call->stop(std::move(raised));
            } else {
                keep_unclaimed_signal(std::move(raised));
            }
        }
        return text;
    }
    AllowThreads* released = AllowThreads::current();
    if (released == nullptr) return std::nullopt;
    InlineCall* call = InlineCall::current();
    if (call != nullptr && !call->poll_due()) return std::nullopt;
    // Fetching and rendering both need the interpreter, so they happen inside the callback, while
    // the lock is held.
    released->reacquired([&] {
        if (PyErr_CheckSignals() == -1) {
            Raised raised = Raised::fetch();
            text = render(raised);
            if (call != nullptr) call->stop(std::move(raised));
        }
    });
    return text;
}

void check_signals_holding_lock() {
    vorq::detail::note_poll_if_traced();
    if (gil_count() >= 1 && PyErr_CheckSignals() == -1) throw_raised();
}

void install_python_signal_poller() { vorq::install_signal_poller(&poll_python_signals); }

}  // namespace vorq::py
