// Float rows far from the origin, measured from their reference point
// (reference_point, for sums): a float centre at 10^4 holds its coordinates
// to 2^-10 only, so near-ties between centres there are decided by the
// centres' rounding rather than by the rows. The body runs on the rows less
// the point, about 0, as it would on the rows shifted by a power-of-two
// grid, and the centres are brought back, rounded once. Columns about the
// origin keep it: there the float grid is already as fine as the rows'
// spread, and rows near the origin keep their bits. Double rows run as
// given.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "cluster/kmeans/driver/centre_update.hpp"
#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "cluster/reference_point.hpp"
#include "core/data.hpp"

namespace vorq {

namespace detail {

template <class T>
void add_point(Matrix<T>& centres, const std::vector<T>& m) {
    const std::size_t d = m.size();
    for (std::size_t j = 0; j < centres.n_rows; ++j) {
        T* c = centres.values.data() + j * d;
        for (std::size_t t = 0; t < d; ++t) c[t] = c[t] + m[t];
    }
}

}  // namespace detail

// run() -> Result<R>, where R is a KMeansResult<T> or holds one as `hard`,
// with `input` rewritten for float rows away from the origin: the data as a
// copy of the rows less their reference point m, given centres less it too,
// `origin` the origin in the copy's coordinates (-m) and `far_rows` the
// rows m is not a mean of; the result's centres are then moved back by m.
template <class T, class Run>
auto run_from_reference(KMeansWorkerInput<T>& input, Run&& run) -> std::invoke_result_t<Run&> {
    if constexpr (!std::is_same_v<T, float>) {
        return run();
    } else {
        const ReferencePoint<T> point = reference_point(input.data, AboutOrigin::keep);
        if (!point.moved) return run();
        const std::vector<T>& m = point.m;
        const std::size_t d = m.size();
        const Matrix<T> rows = rows_less(input.data, m);
        input.data = rows.view();
        // Rows less m can reach far where the rows did not. Where the
        // entry's scan found every row finite, the point's largest row less
        // m tells, without a pass over the copy.
        if (input.far_values) input.far_values = point.largest >= kFarMagnitude<T>;
        if (input.init.kind == InitKind::Fixed) {
            Matrix<T>& fixed = input.init.fixed;
            for (std::size_t j = 0; j < fixed.n_rows; ++j)
                for (std::size_t t = 0; t < d; ++t) fixed.values[j * d + t] -= m[t];
        }
        input.origin.resize(d);
        for (std::size_t t = 0; t < d; ++t) input.origin[t] = -m[t];
        input.far_rows = point.far_rows;
        auto result = run();
        if (result) {
            auto& value = result.value();
            if constexpr (requires { value.hard; })
                detail::add_point(value.hard.centers, m);
            else
                detail::add_point(value.centers, m);
        }
        return result;
    }
}

}  // namespace vorq
