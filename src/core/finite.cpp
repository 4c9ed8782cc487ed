#include "core/finite.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/flat_blocks.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"

namespace vorq {
namespace {

// The smallest flat index of `v` whose value is not finite (the value count
// when there is none). The smallest index found by any thread is the first
// position: no schedule can change it. One comparison a value: a magnitude
// below `far` (infinity where no reach is asked) is finite and not far, and
// NaN fails it, so only the rare values take the second test.
template <class T>
Result<std::size_t> first_non_finite_flat(const MatrixView<T>& v, MagnitudeReach<T>* reach) {
    const std::size_t total = checked_mul(v.n_rows, v.n_cols);
    if (total == 0) return total;
    const T far = reach != nullptr ? reach->at : std::numeric_limits<T>::infinity();
    FirstPosition first;
    std::atomic<bool> stopped{false};
    std::atomic<bool> reached{false};
    parallel_for(flat_block_count(total), [&](std::size_t b) {
        const std::size_t begin = b * kFlatBlock;
        if (first.reached(begin)) return;
        if (interrupt_flag_set()) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        const std::size_t end = std::min(begin + kFlatBlock, total);
        bool far_seen = false;
        visit_flat(v, begin, end, [&](std::size_t f, T value) {
            if (std::fabs(value) < far) return true;
            if (std::isfinite(value)) {
                far_seen = true;
                return true;
            }
            first.report(f);
            return false;
        });
        if (far_seen) reached.store(true, std::memory_order_relaxed);
    });
    if (stopped.load(std::memory_order_relaxed)) return error_text(kInterrupted);
    if (reach != nullptr) reach->reached = reached.load(std::memory_order_relaxed);
    return first.get().value_or(total);
}

}  // namespace

[[gnu::cold, gnu::noinline]] void throw_nan_distance(std::size_t a, std::size_t b) { throw NanDistance(a, b); }

template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const MatrixView<T>& v, MagnitudeReach<T>* reach) {
    const std::size_t d = v.n_cols;
    const std::size_t total = checked_mul(v.n_rows, d);
    Result<std::size_t> found = first_non_finite_flat(v, reach);
    if (!found) return error_text(std::move(found).error());
    const std::size_t f = found.value();
    if (f == total) return std::optional<MatrixPosition>{};
    return std::optional<MatrixPosition>{MatrixPosition{f / d, f % d}};
}

template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const CsrMatrixView<T>& m) {
    // Only the values that the row offsets reach are entries.
    const std::size_t total = m.n_rows == 0 ? 0 : m.row_begin(m.n_rows);
    Result<std::size_t> found = first_non_finite_flat(MatrixView<T>::row_major(m.data, 1, total), static_cast<MagnitudeReach<T>*>(nullptr));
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

namespace {

// The larger of m and |x|; m where x is NaN.
template <class T>
T larger_magnitude(T m, T x) {
    return std::fabs(x) > m ? std::fabs(x) : m;
}

// The largest magnitude of n values in one run, each copied to `out` on
// the way where `copy`: four registers of running maxima, so that the scan
// is not held up by one chain of comparisons. max(|x|, m) keeps m where x
// is NaN, so no lane ever holds a NaN; a maximum is exact in any order, so
// every register width gives the same value. Always inlined, into
// largest_in_run and into largest_in_run_avx, whose target takes the
// 256-bit registers: no copy of its own is ever called, so the calling
// convention of one for those registers does not matter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class Lanes, bool copy, class T>
[[gnu::always_inline]] inline T largest_in_lanes(const T* p, std::size_t n, T* out) {
    using V = typename Lanes::V;
    constexpr std::size_t L = Lanes::L;
    V m0 = Lanes::zero(), m1 = m0, m2 = m0, m3 = m0;
    std::size_t i = 0;
    for (; i + 4 * L <= n; i += 4 * L) {
        const V a = Lanes::load(p + i), b = Lanes::load(p + i + L);
        const V c = Lanes::load(p + i + 2 * L), d = Lanes::load(p + i + 3 * L);
        if constexpr (copy) {
            Lanes::store(out + i, a);
            Lanes::store(out + i + L, b);
            Lanes::store(out + i + 2 * L, c);
            Lanes::store(out + i + 3 * L, d);
        }
        m0 = Lanes::max(Lanes::abs(a), m0);
        m1 = Lanes::max(Lanes::abs(b), m1);
        m2 = Lanes::max(Lanes::abs(c), m2);
        m3 = Lanes::max(Lanes::abs(d), m3);
    }
    T lanes[L];
    Lanes::store(lanes, Lanes::max(Lanes::max(m0, m1), Lanes::max(m2, m3)));
    T m = T(0);
    for (const T x : lanes) m = std::max(m, x);
    for (; i < n; ++i) {
        if constexpr (copy) out[i] = p[i];
        m = larger_magnitude(m, p[i]);
    }
    return m;
}
#pragma GCC diagnostic pop

// 256-bit registers where the processor has AVX, else SSE2 (the x86-64
// baseline).
template <bool copy, class T>
VORQ_TARGET_AVX T largest_in_run_avx(const T* p, std::size_t n, T* out) {
    return largest_in_lanes<simd::Avx<T>, copy>(p, n, out);
}
template <bool copy, class T>
T largest_in_run(const T* p, std::size_t n, T* out) {
    if (cpu_has_avx()) return largest_in_run_avx<copy>(p, n, out);
    return largest_in_lanes<simd::Sse<T>, copy>(p, n, out);
}

}  // namespace

template <class T>
Result<T> largest_magnitude(const MatrixView<T>& v) {
    const std::size_t total = checked_mul(v.n_rows, v.n_cols);
    std::atomic<bool> stopped{false};
    // A maximum is exact in any order of the values.
    const std::vector<T> largest = parallel_map(flat_block_count(total), [&](std::size_t b) {
        T m = T(0);
        if (interrupt_flag_set()) {
            stopped.store(true, std::memory_order_relaxed);
            return m;
        }
        const std::size_t begin = b * kFlatBlock, end = std::min(begin + kFlatBlock, total);
        if (v.is_row_major()) return largest_in_run<false>(v.ptr + begin, end - begin, static_cast<T*>(nullptr));
        visit_flat(v, begin, end, [&](std::size_t, T value) {
            m = larger_magnitude(m, value);
            return true;
        });
        return m;
    });
    if (stopped.load(std::memory_order_relaxed)) return error_text(kInterrupted);
    T m = T(0);
    for (T x : largest) m = std::max(m, x);
    return m;
}

template <class T>
T copy_with_largest_magnitude(const T* in, std::size_t n, T* out) {
    return largest_in_run<true>(in, n, out);
}

template <class T>
Result<T> largest_magnitude(const CsrMatrixView<T>& m) {
    const std::size_t total = m.n_rows == 0 ? 0 : m.row_begin(m.n_rows);
    return largest_magnitude(MatrixView<T>::row_major(m.data, 1, total));
}

template Result<float> largest_magnitude<float>(const MatrixView<float>&);
template Result<double> largest_magnitude<double>(const MatrixView<double>&);
template Result<float> largest_magnitude<float>(const CsrMatrixView<float>&);
template float copy_with_largest_magnitude<float>(const float*, std::size_t, float*);
template double copy_with_largest_magnitude<double>(const double*, std::size_t, double*);
template Result<double> largest_magnitude<double>(const CsrMatrixView<double>&);

template Result<std::optional<MatrixPosition>> first_non_finite<float>(const MatrixView<float>&,
                                                                                 MagnitudeReach<float>*);
template Result<std::optional<MatrixPosition>> first_non_finite<double>(const MatrixView<double>&,
                                                                                  MagnitudeReach<double>*);
template Result<std::optional<MatrixPosition>> first_non_finite<float>(const CsrMatrixView<float>&);
template Result<std::optional<MatrixPosition>> first_non_finite<double>(const CsrMatrixView<double>&);

}  // namespace vorq
