// Set matching: every cluster against its best counterpart on the other side.
#include <algorithm>
#include <vector>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "evaluation/cluster/external/measures.hpp"

namespace vorq::evaluation {

namespace {
double f_measure(std::uint64_t overlap, std::uint64_t a, std::uint64_t b) {
    return (2.0 * static_cast<double>(overlap)) / static_cast<double>(a + b);
}
}  // namespace

SetMatchingPurity set_matching_purity(const ContingencyTable& t) {
    // Empty cells would add 0 to maxima that start at 0: only the others
    // are visited.
    // One per cluster, as many as the points at worst: zeroed in polled blocks.
    const auto zeros = [](std::size_t k) { return zeroed_vector_polled<double>(k, &throw_if_interrupted); };
    std::vector<double> row_max = zeros(t.k1), row_f = zeros(t.k1), column_max = zeros(t.k2),
                        column_f = zeros(t.k2);
    t.for_each_cell([&](std::size_t i, std::size_t j, std::uint64_t x) {
        const double overlap = static_cast<double>(x);
        const double f = f_measure(x, t.row_sum(i), t.column_sum(j));
        row_max[i] = std::max(row_max[i], overlap);
        row_f[i] = std::max(row_f[i], f);
        column_max[j] = std::max(column_max[j], overlap);
        column_f[j] = std::max(column_f[j], f);
    });
    double u0 = 0.0, u1 = 0.0, v0 = 0.0, v1 = 0.0;
    polled_for(t.k1, [&](std::size_t i) {
        u0 += row_max[i];
        u1 += row_f[i] * static_cast<double>(t.row_sum(i));
    });
    polled_for(t.k2, [&](std::size_t j) {
        v0 += column_max[j];
        v1 += column_f[j] * static_cast<double>(t.column_sum(j));
    });
    SetMatchingPurity r;
    const std::uint64_t n = t.total();
    if (n == 0) return r;
    const double nd = static_cast<double>(n);
    r.purity = u0 / nd;
    r.inverse_purity = v0 / nd;
    r.f_first = u1 / nd;
    r.f_second = v1 / nd;
    return r;
}

}  // namespace vorq::evaluation
