// BCubed precision and recall, per point, summed per cell.
#include "evaluation/cluster/external/measures.hpp"

namespace vorq::evaluation {

BCubed bcubed(const ContingencyTable& t) {
    // The pairings of a point with itself left out.
    const std::uint64_t s = t.self_pairing ? 0 : 1;
    double sp = 0.0, sr = 0.0;
    t.for_each_cell([&](std::size_t i, std::size_t j, std::uint64_t x) {
        if (x <= s) return;
        const double v = static_cast<double>(x - s) * static_cast<double>(x);
        sr += v / static_cast<double>(t.row_sum(i) - s);
        sp += v / static_cast<double>(t.column_sum(j) - s);
    });
    BCubed r;
    const std::uint64_t n = t.total();
    if (n != 0) {
        r.precision = sp / static_cast<double>(n);
        r.recall = sr / static_cast<double>(n);
    }
    const double sum = r.precision + r.recall;
    r.f1 = sum != 0.0 ? (r.recall * (2.0 * r.precision)) / sum : 0.0;
    return r;
}

}  // namespace vorq::evaluation
