// When a k-means loop stops: the iteration limit, the relative centre-shift
// test and "no point moved", shared by the iteration driver and by the
// bodies that keep a loop of their own (MacQueen, Hartigan-Wong, the medians
// family); and the interrupt polls a loop makes between its passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cluster/kmeans/util.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/data.hpp"
#include "core/interrupt.hpp"

namespace vorq {

template <class T>
struct StopRules {
    std::uint64_t max_iter;
    T tol;

    StopRules(std::uint64_t max_iter_, T tol_) : max_iter(max_iter_), tol(tol_) {}
    explicit StopRules(const KMeansWorkerInput<T>& input) : max_iter(input.max_iter), tol(input.tol) {}

    // The opening pass is iteration 1, so max_iter < 2 acts like 1.
    bool iterates() const { return max_iter >= 2; }
    bool tests_shift() const { return tol > T(0); }
    // The norm the shift is measured against: the centres before the update.
    T norm_before(const Matrix<T>& centres) const { return tests_shift() ? frobenius_norm(centres) : T(0); }
    bool shift_converged(T shift, T norm) const { return converged(shift, norm, tol); }
    // Moves `next` into `centres`; true when the shift between them, against
    // `norm` (from norm_before), ends the run.
    bool replace_centres(Matrix<T>& centres, Matrix<T>&& next, T norm) const {
        const bool done = tests_shift() && shift_converged(center_shift(centres, next), norm);
        centres = std::move(next);
        return done;
    }
    // Nothing moved, or iteration `iter` was the last one allowed.
    bool settled(std::uint64_t changed, std::uint64_t iter) const { return changed == 0 || iter == max_iter; }
};

// The polls a loop may make between passes. Which one a body makes, and
// where, is part of its behaviour: `check_point` also honours a stop request
// the calling thread already took, `flag` tests that request alone and never
// asks the interpreter.
enum class Poll : unsigned char { none, signals, check_point, flag };

// A stop request already taken by the calling thread ends the run at once
// (the caller then raises its own exception); otherwise the interpreter is
// asked for a pending signal.
std::optional<std::string> kmeans_check_point();

inline std::optional<std::string> poll(Poll kind) {
    switch (kind) {
        case Poll::none: return std::nullopt;
        case Poll::signals: return check_python_signals();
        case Poll::check_point: return kmeans_check_point();
        case Poll::flag: return interrupt_flag_set() ? std::optional<std::string>(kInterrupted) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vorq
