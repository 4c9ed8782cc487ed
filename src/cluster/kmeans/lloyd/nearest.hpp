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

// Prepared once for a fixed set of centres, then shared read-only by every
// thread of a pass. For d >= 4 on a processor with AVX and FMA it measures
// one or two points against a block of centres at once (8 floats or 4
// doubles wide): each distance keeps exactly the additions of the one-pair
// kernel, only the final lane sums and the scalar tail run side by side
// across the block, and the smallest distance is tracked per lane and merged
// at the end into the answer of the strict scan.
template <class T>
class NearestCentre {
public:
    explicit NearestCentre(const Matrix<T>& centres);
    // x holds d values; the centre matrix has at least one row.
    Nearest<T> operator()(const T* x) const;
    // Two points at once (each answer equal to the one-point call): the
    // vector body reads each centre once for both.
    void operator()(const T* x0, const T* x1, Nearest<T>* out) const;

private:
    const Matrix<T>& centres_;
    bool blocked_;
    std::size_t tail_start_;
    std::vector<T> tails_;  // per block of centres: the tail coordinates, lane-major
};

}  // namespace vorq
