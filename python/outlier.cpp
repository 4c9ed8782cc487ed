// The outlier detector entries: one VORQ_OUTLIER row per detector, all on
// the frame of outlier_frame.hpp.
#include "families.hpp"
#include "outlier_frame.hpp"

namespace vorq::py {

Family outlier_family() { return Family{{}, {}}; }

}  // namespace vorq::py
