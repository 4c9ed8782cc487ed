// Spherical k-means with Hamerly's two bounds per point in similarities: a
// lower bound on the similarity to the own centre and one upper bound for
// every other centre. The full form prunes with each centre's nearest
// half-angle value and tests the shift after its pass; the simplified form
// keeps only the two bounds and tests the shift before its pass, as
// spherical Lloyd does.
#pragma once

#include "cluster/kmeans/spherical/lloyd.hpp"

namespace vorq {

// value_a and value_b are absent; the entries refuse k = 0 first.
VORQ_SPHERICAL_BODY(spherical_hamerly)
VORQ_SPHERICAL_BODY(spherical_simp_hamerly)

}  // namespace vorq
