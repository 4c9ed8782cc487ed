// The centre update of both k-geometric forms: Weiszfeld steps towards the
// geometric median of every cluster, in the form of Vardi and Zhang that
// stays defined when the estimate sits on data points.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/data.hpp"
#include "math/scaling.hpp"

namespace vorq {

// The square root of the machine epsilon (2^-26 for double, 3.4526698e-4
// for float): the coincidence threshold of a cluster whose distances are of
// unit size, and the bound on the length of the sum of unit offsets (a
// number without unit) below which the points on the estimate hold it fully.
template <class T>
inline T weiszfeld_eps() {
    return std::sqrt(std::numeric_limits<T>::epsilon());
}

// Members closer to the estimate than this count as lying on it. The
// threshold is eps times the power of two of the cluster's mean finite
// member distance `spread` (eps itself for a mean in [1, 2)), so that data
// scaled by 2^k scale it exactly and no unit of the data decides which
// points coincide. A cluster without a positive finite mean keeps eps: its
// finite distances are all 0, which any threshold of at least 0 sorts alike
// (or their sum passes the largest value, out of the range where distances
// are exact anyway).
template <class T>
inline T coincidence_threshold(T spread) {
    const T eps = weiszfeld_eps<T>();
    if (!(spread > T(0)) || !(spread < std::numeric_limits<T>::infinity())) return eps;
    return times_power_of_two(eps, unit_exponent(spread));
}

// Distances of every point to its own centre, known before the first step
// (the centres have not moved since they were measured). Empty: none known.
template <class T>
struct KnownDistances {
    std::span<const T> values;
    bool squared = true;  // squared Euclidean (root taken) or plain Euclidean
};

// `steps` steps for every cluster j with counts[j] > 0, starting from row j of
// `estimates` and leaving the result there; other rows stay as they are.
// Every cluster sees its members in point order, and all clusters advance
// together in one pass over the points per step. Throws Interrupted once
// the call is stopped (read every step and every 1024 points).
template <class T>
void weiszfeld_centres(const MatrixView<T>& data, std::span<const std::uint64_t> labels,
                       std::span<const std::uint64_t> counts, Matrix<T>& estimates, std::uint64_t steps,
                       KnownDistances<T> first_step = {});

}  // namespace vorq
