#include "core/finite.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

// Values per block: small enough that a stop request is seen within
// microseconds, large enough that scheduling costs nothing next to the reads.
constexpr std::size_t kBlock = std::size_t{1} << 15;

// The smallest flat index below `total` that `values` finds not finite
// (`total` when there is none). Blocks are cut from the flat order, so a
// block is the same length whatever the shape, and the smallest index found
// by any thread is the first position: no schedule can change it.
template <class Values>
Result<std::size_t> first_non_finite_flat(std::size_t total, const Values& values) {
    if (total == 0) return total;
    const std::size_t blocks = (total + kBlock - 1) / kBlock;
    FirstPosition first;
    std::atomic<bool> stopped{false};
    parallel_for(blocks, [&](std::size_t b) {
        const std::size_t begin = b * kBlock;
        if (first.reached(begin)) return;
        if (interrupt_flag_set()) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        const std::size_t end = std::min(begin + kBlock, total);
        values.scan(begin, end, [&](std::size_t f) { first.report(f); });
    });
    if (stopped.load(std::memory_order_relaxed)) return error_text(kInterrupted);
    return first.get().value_or(total);
}

// Flat runs of a pointer: the value at f is p[f].
template <class T>
struct FlatValues {
    const T* p;
    template <class Found>
    void scan(std::size_t begin, std::size_t end, Found&& found) const {
        for (std::size_t f = begin; f < end; ++f)
            if (!std::isfinite(p[f])) return found(f);
    }
};

// A strided matrix read in row-major order.
template <class T>
struct StridedValues {
    const MatrixView<T>* v;
    template <class Found>
    void scan(std::size_t begin, std::size_t end, Found&& found) const {
        const std::size_t d = v->n_cols;
        std::size_t i = begin / d, j = begin % d;
        for (std::size_t f = begin; f < end; ++f) {
            if (!std::isfinite(v->at(i, j))) return found(f);
            if (++j == d) {
                j = 0;
                ++i;
            }
        }
    }
};

}  // namespace

[[gnu::cold, gnu::noinline]] void throw_nan_distance(std::size_t a, std::size_t b) { throw NanDistance(a, b); }

template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const MatrixView<T>& v) {
    const std::size_t d = v.n_cols;
    const std::size_t total = checked_mul(v.n_rows, d);
    Result<std::size_t> found = v.is_row_major() ? first_non_finite_flat(total, FlatValues<T>{v.ptr})
                                                 : first_non_finite_flat(total, StridedValues<T>{&v});
    if (!found) return error_text(std::move(found).error());
    const std::size_t f = found.value();
    if (f == total) return std::optional<MatrixPosition>{};
    return std::optional<MatrixPosition>{MatrixPosition{f / d, f % d}};
}

template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const CsrMatrixView<T>& m) {
    // Only the values that the row offsets reach are entries.
    const std::size_t total = m.n_rows == 0 ? 0 : m.row_begin(m.n_rows);
    Result<std::size_t> found = first_non_finite_flat(total, FlatValues<T>{m.data});
    if (!found) return error_text(std::move(found).error());
    const std::size_t f = found.value();
    if (f == total) return std::optional<MatrixPosition>{};
    // The row whose offsets hold f: the last row starting at or before it
    // (empty rows before it start there too).
    std::size_t lo = 0, hi = m.n_rows;  // row_begin(lo) <= f < row_begin(hi)
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (m.row_begin(mid) <= f) lo = mid;
        else hi = mid;
    }
    return std::optional<MatrixPosition>{MatrixPosition{lo, static_cast<std::size_t>(m.indices.at(f))}};
}

template Result<std::optional<MatrixPosition>> first_non_finite<float>(const MatrixView<float>&);
template Result<std::optional<MatrixPosition>> first_non_finite<double>(const MatrixView<double>&);
template Result<std::optional<MatrixPosition>> first_non_finite<float>(const CsrMatrixView<float>&);
template Result<std::optional<MatrixPosition>> first_non_finite<double>(const CsrMatrixView<double>&);

}  // namespace vorq
