/*
 * Gives loops the error text that ends a run, nullopt to continue.
 */
#include "cluster/kmeans/driver/stop_rules.hpp"

namespace vorq {

std::optional<std::string> kmeans_check_point() {
    if (interrupt_flag_set()) return std::string(kInterrupted);
    return check_python_signals();
}

}  // namespace vorq
