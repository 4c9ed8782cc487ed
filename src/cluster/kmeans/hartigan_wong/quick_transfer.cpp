#include <cstdint>

#include "cluster/kmeans/hartigan_wong/state.hpp"
#include "core/interrupt.hpp"

namespace vorq::hartigan_wong {

// Markers: a cluster is "live" for pass p when its marker is at most p. An
// optimal-transfer move of point i leaves i + 1, a move here in pass p leaves
// p + n + 1, and a cluster untouched since the start stays closed.
template <class T>
void quick_transfer_stage(State<T>& s, std::uint64_t max_iter) {
    const std::uint64_t n = s.n;
    for (std::uint64_t p = 0;; ++p) {
        bool moved = false;
        for (std::size_t i = 0; i < s.n; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();
            const std::size_t l1 = static_cast<std::size_t>(s.labels[i]);
            if (s.counts[l1] == 1) continue;
            const std::size_t l2 = static_cast<std::size_t>(s.second_labels[i]);
            if (p < s.last_update_step[l1] && p < s.last_update_step[l2]) continue;
            const T* x = s.rows(i);
            const T dd = s.distance(l2, x);
            const T r2 = s.removal_gains[i] / s.join_factors[l2];
            if (dd >= r2) continue;  // a NaN on either side moves the point
            s.transfer_point(i, l1, l2, x);
            s.last_update_step[l1] = p + n + 1;
            s.last_update_step[l2] = p + n + 1;
            s.removal_gains[i] = dd * s.leave_factors[l2];
            moved = true;
        }
        if (!moved || p + 1 >= max_iter) return;
    }
}

template void quick_transfer_stage<float>(State<float>&, std::uint64_t);
template void quick_transfer_stage<double>(State<double>&, std::uint64_t);

}  // namespace vorq::hartigan_wong
