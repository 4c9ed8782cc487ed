// When a k-means loop stops: the iteration limit, the relative centre-shift
// test (the shift against the centres' spread) and "no point moved", shared
// by the iteration driver and by the bodies that keep a loop of their own
// (MacQueen, Hartigan-Wong, the medians family); and the interrupt polls a
// loop makes between its passes.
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

// What a centre shift is measured against.
enum class ShiftScale : unsigned char {
    // The centres' Frobenius norm about their own mean (centre_spread). A
    // norm about the origin grows with the data's distance from 0, so on
    // data that sit at 300 or 10,000 every step looked small and a run
    // stopped unconverged. The spread is the same at every offset and never
    // above the norm about any other point, the origin included, so a run
    // never stops sooner than a test against that norm would stop it.
    // Measured on the centres rather than on the data, it needs no pass
    // over the points and costs O(k d) a pass, as that norm does, and it
    // follows the centres' own shape where they are not means (medians,
    // trimmed means).
    spread,
    // The norm about the origin, for centres of unit length (spherical
    // k-means), whose data have no offset to move: the origin is where
    // their angles are measured from.
    origin,
};

template <class T>
struct StopRules {
    std::uint64_t max_iter;
    T tol;
    ShiftScale scale = ShiftScale::spread;

    StopRules(std::uint64_t max_iter_, T tol_, ShiftScale scale_ = ShiftScale::spread)
        : max_iter(max_iter_), tol(tol_), scale(scale_) {}
    explicit StopRules(const KMeansWorkerInput<T>& input) : max_iter(input.max_iter), tol(input.tol) {}

    // The opening pass is iteration 1, so max_iter < 2 acts like 1.
    bool iterates() const { return max_iter >= 2; }
    bool tests_shift() const { return tol > T(0); }
    // The spread the shift is measured against, of the centres before the
    // update: about their own mean, or about the origin for ShiftScale::origin
    // (there their Frobenius norm).
    T spread_before(const Matrix<T>& centres) const {
        if (!tests_shift()) return T(0);
        return scale == ShiftScale::origin ? frobenius_norm(centres) : centre_spread(centres);
    }
    bool shift_converged(T shift, T spread) const { return converged(shift, spread, tol); }
    // Moves `next` into `centres`; true when the shift between them, against
    // `spread` (from spread_before), ends the run.
    bool replace_centres(Matrix<T>& centres, Matrix<T>&& next, T spread) const {
        const bool done = tests_shift() && shift_converged(center_shift(centres, next), spread);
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
