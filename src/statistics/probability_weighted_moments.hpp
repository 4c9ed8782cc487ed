// Sample L-moments through probability-weighted moments.
#pragma once

#include <span>

namespace vorq {

struct LMoments {
    double l1;
    double l2;
};

// The first two sample L-moments of `x` (ascending, at least two values),
// with the weights counted from the largest value: b0 is the mean of the
// finite values over N, b1 = sum of t * x over N (N - 1) where t is 0 for the
// last value, 1 for the one before and so on; l1 = b0, l2 = 2 b1 - b0. So l2
// is the negative of the usual second L-moment (at most 0). A value that is
// not finite adds nothing but still counts in N and uses up its weight.
LMoments sample_lmoments(std::span<const double> x);

}  // namespace vorq
