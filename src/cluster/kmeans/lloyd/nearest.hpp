// The nearest centre of one point, with the row sum of squares of the
// k-means routines as the distance: the scan starts at centre 0 and moves on
// a strictly smaller value only, so the lowest index wins ties and a NaN
// distance is never chosen (a NaN to centre 0 keeps centre 0).
#pragma once

#include <cstddef>
#include <vector>

#include "core/data.hpp"

namespace vorq {

template <class T>
struct Nearest {
    std::size_t index;
    T distance;
};

// Which body measures the centres: chosen from the processor (the default),
// or forced. A forced vector body must only run where the processor has its
// instructions (avx512 needs nearest_avx512_available(), avx_fma needs AVX
// and FMA); tests force each body to compare their bits.
enum class LloydBody : unsigned char { automatic, avx512, avx_fma, portable };

// AVX-512F with the 512-bit register state saved by the operating system
// (and AVX with FMA, which the 512-bit body also uses).
bool nearest_avx512_available();

// Prepared once for a fixed set of centres, then shared read-only by every
// thread of a pass. For d >= 4 on a processor with AVX and FMA it measures
// one to four points against a block of centres at once (8 floats or 4
// doubles wide): each distance keeps exactly the additions of the one-pair
// kernel, only the final lane sums and the scalar tail run side by side
// across the block, and the smallest distance is tracked per lane and merged
// at the end into the answer of the strict scan. For d <= 4 the batch call
// puts points in the lanes instead, each lane running its point's strict
// scan with the one-pair arithmetic. With AVX-512 (and at least 8 centres)
// one register carries half lane vectors of four centres side by side, with
// the same per-lane operations, so the answers are the same bits (up to the
// sign of a NaN distance, which the fused multiply-add form the compiler
// picks decides).
template <class T>
class NearestCentre {
public:
    explicit NearestCentre(const Matrix<T>& centres, LloydBody body = LloydBody::automatic);
    // x holds d values; the centre matrix has at least one row.
    Nearest<T> operator()(const T* x) const;
    // Two points at once (each answer equal to the one-point call): the
    // vector body reads each centre once for both.
    void operator()(const T* x0, const T* x1, Nearest<T>* out) const;
    // batch() points at once (xs[0 .. batch()-1]), each answer again that of
    // the one-point call: the points that share each centre load (three in
    // the 256-bit body, four in the 512-bit one), or for d <= 4 a register
    // of points per lane group (at most kMaxBatch).
    static constexpr std::size_t kMaxBatch = 16;
    std::size_t batch() const;
    void operator()(const T* const* xs, Nearest<T>* out) const;

private:
    // The blocked bodies for P points, then the strict scan over the
    // centres after the last full block.
    template <std::size_t P>
    void scan_blocked(const T* const* xs, Nearest<T>* out) const;

    const Matrix<T>& centres_;
    bool blocked_;
    bool wide_;  // the 512-bit body
    bool portable_;
    std::size_t tail_start_;
    std::size_t small_d_;  // d when the points-in-lanes body runs (d <= 4), else 0
    std::vector<T> tails_;  // per block of centres: the tail coordinates, lane-major
    // 512-bit body: per block of 8 centres, per group of 4, per half lane
    // vector, the first tail_start_ coordinates, W/2 values per centre for
    // every W coordinates.
    std::vector<T> quads_;
};

}  // namespace vorq
