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

// Lowers `slot` to `value` if that is smaller.
void lower_to(std::atomic<std::size_t>& slot, std::size_t value) {
    std::size_t seen = slot.load(std::memory_order_relaxed);
    while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const MatrixView<T>& v) {
    const std::size_t d = v.n_cols;
    const std::size_t total = checked_mul(v.n_rows, d);
    if (total == 0) return std::optional<MatrixPosition>{};
    // Blocks are cut from the row-major order of the values, so a block is
    // the same length whatever the shape, and the smallest flat index found
    // by any thread is the first position: no schedule can change it.
    const std::size_t blocks = (total + kBlock - 1) / kBlock;
    const bool flat = v.is_row_major();
    std::atomic<std::size_t> first{total};
    std::atomic<bool> stopped{false};
    parallel_for(blocks, [&](std::size_t b) {
        const std::size_t begin = b * kBlock;
        if (begin > first.load(std::memory_order_relaxed)) return;
        if (interrupt_flag_set()) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        const std::size_t end = std::min(begin + kBlock, total);
        if (flat) {
            for (std::size_t f = begin; f < end; ++f)
                if (!std::isfinite(v.ptr[f])) return lower_to(first, f);
            return;
        }
        std::size_t i = begin / d, j = begin % d;
        for (std::size_t f = begin; f < end; ++f) {
            if (!std::isfinite(v.at(i, j))) return lower_to(first, f);
            if (++j == d) {
                j = 0;
                ++i;
            }
        }
    });
    if (stopped.load(std::memory_order_relaxed)) return error_text(kInterrupted);
    const std::size_t f = first.load(std::memory_order_relaxed);
    if (f == total) return std::optional<MatrixPosition>{};
    return std::optional<MatrixPosition>{MatrixPosition{f / d, f % d}};
}

template Result<std::optional<MatrixPosition>> first_non_finite<float>(const MatrixView<float>&);
template Result<std::optional<MatrixPosition>> first_non_finite<double>(const MatrixView<double>&);

}  // namespace vorq
