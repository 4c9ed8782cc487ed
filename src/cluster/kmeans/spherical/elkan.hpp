// Spherical k-means with Elkan's bounds in similarities: one bound per point
// and centre (the own centre's a lower bound, the others upper bounds), and
// the half-angle table between centres; the simplified form keeps the bounds
// but not the table. Both stop tests follow the pass: "nothing moved", then
// the shift of the update before it, then max_iter.
#pragma once

#include "cluster/kmeans/spherical/lloyd.hpp"

namespace vorq {

// value_a and value_b are absent; the entries refuse k = 0 first.
VORQ_SPHERICAL_BODY(spherical_elkan)
VORQ_SPHERICAL_BODY(spherical_simp_elkan)

}  // namespace vorq
