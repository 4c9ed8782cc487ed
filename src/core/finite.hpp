// The scan that tells whether a matrix holds only finite numbers, shared by
// the entries whose algorithms need them.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>

#include "core/csr.hpp"
#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq {

struct MatrixPosition {
    std::size_t row;
    std::size_t col;
};

// The smallest position reported by any thread of a parallel pass, so that
// the position found does not depend on the pool size or the schedule.
class FirstPosition {
public:
    void report(std::size_t at) noexcept {
        std::size_t seen = at_.load(std::memory_order_relaxed);
        while (at < seen && !at_.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
        }
    }
    // Whether some position at or below `at` was reported already.
    bool reached(std::size_t at) const noexcept { return at_.load(std::memory_order_relaxed) <= at; }
    std::optional<std::size_t> get() const noexcept {
        const std::size_t at = at_.load(std::memory_order_relaxed);
        if (at == kNone) return std::nullopt;
        return at;
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> at_{kNone};
};

// Thrown where the metric gives NaN for two rows of finite data (rows `low`
// <= `high`) and the computation cannot go on: a hierarchy never merges
// through a NaN. The entry names the rows and the metric.
struct NanDistance : std::exception {
    std::size_t low = 0;
    std::size_t high = 0;
    NanDistance(std::size_t a, std::size_t b) : low(a < b ? a : b), high(a < b ? b : a) {}
    const char* what() const noexcept override { return "the metric gives nan for two rows"; }
};

// Throws NanDistance for rows a and b: out of line, so that the hot loops
// that test for a NaN stay small.
[[noreturn]] void throw_nan_distance(std::size_t a, std::size_t b);

// What a finiteness scan can tell on the way: whether some finite value's
// magnitude reaches `at` (a power of two), so that a caller that needs that
// too does not read every value a second time.
template <class T>
struct MagnitudeReach {
    T at;
    bool reached = false;
};

// The first NaN or infinite value in row-major order, for any strides; the
// position does not depend on the pool size. Runs on the pool and ends with
// "interrupted" once the stop request is set. With `reach`, also whether a
// finite value reaches reach->at; that is complete only where no position
// is found (the scan stops at the first one).
template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const MatrixView<T>& v, MagnitudeReach<T>* reach = nullptr);

// The same for the stored entries of a validated CSR matrix, in storage
// order: the entry's row and column.
template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const CsrMatrixView<T>& m);

// The largest magnitude among the values (0 for none; NaN is passed over),
// for any strides. Runs on the pool and ends with "interrupted" once the stop
// request is set.
template <class T>
Result<T> largest_magnitude(const MatrixView<T>& v);

// The same over the stored entries of a validated CSR matrix.
template <class T>
Result<T> largest_magnitude(const CsrMatrixView<T>& m);

// Copies n values from `in` to `out` (which do not overlap) and gives their
// largest magnitude as largest_magnitude does: one pass where a copy is
// made anyway. On the calling thread.
template <class T>
T copy_with_largest_magnitude(const T* in, std::size_t n, T* out);

}  // namespace vorq
