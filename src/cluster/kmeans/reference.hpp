// Float rows far from the origin, measured from a point among them: a float
// centre at 10^4 holds its coordinates to 2^-10 only, so near-ties between
// centres there are decided by the centres' rounding rather than by the
// rows. A column whose values all lie within a factor of two of one another
// (all positive or all negative: rows sitting at an offset larger than their
// spread) is taken relative to the middle of its range, a float between its
// smallest and largest value, so that every row less it is exact (Sterbenz).
// The body then runs on rows about 0, as it would on the rows shifted by a
// power-of-two grid, and the centres are brought back, rounded once. Columns
// that reach within a factor of two of 0 keep the origin: there the float
// grid is already as fine as the rows' spread, and rows near the origin keep
// their bits. Double rows run as given.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "cluster/kmeans/result.hpp"
#include "cluster/kmeans/worker_input.hpp"
#include "core/data.hpp"

namespace vorq {

// Per column the reference the rows are measured from (see above): 0 where
// the column is not wholly within a factor of two of one of its values.
template <class T>
std::vector<T> column_references(const MatrixView<T>& data);

// The rows less `reference`, row-major.
template <class T>
Matrix<T> rows_less(const MatrixView<T>& data, const std::vector<T>& reference);

namespace detail {

template <class T>
void add_reference(Matrix<T>& centres, const std::vector<T>& reference) {
    const std::size_t d = reference.size();
    for (std::size_t j = 0; j < centres.n_rows; ++j) {
        T* c = centres.values.data() + j * d;
        for (std::size_t t = 0; t < d; ++t) c[t] = c[t] + reference[t];
    }
}

}  // namespace detail

// run() -> Result<R>, where R is a KMeansResult<T> or holds one as `hard`,
// with `input` rewritten for float rows away from the origin: the data as a
// copy of the rows less their reference, given centres less it too, and
// `origin` the origin in the copy's coordinates (minus the reference); the
// result's centres are then moved back by the reference.
template <class T, class Run>
auto run_from_reference(KMeansWorkerInput<T>& input, Run&& run) -> std::invoke_result_t<Run&> {
    if constexpr (!std::is_same_v<T, float>) {
        return run();
    } else {
        std::vector<T> reference = column_references(input.data);
        bool any = false;
        for (const T r : reference) any = any || r != T(0);
        if (!any) return run();
        const Matrix<T> rows = rows_less(input.data, reference);
        input.data = rows.view();
        if (input.init.kind == InitKind::Fixed) {
            Matrix<T>& fixed = input.init.fixed;
            const std::size_t d = reference.size();
            for (std::size_t j = 0; j < fixed.n_rows; ++j)
                for (std::size_t t = 0; t < d; ++t) fixed.values[j * d + t] -= reference[t];
        }
        input.origin.resize(reference.size());
        for (std::size_t t = 0; t < reference.size(); ++t) input.origin[t] = -reference[t];
        auto result = run();
        if (result) {
            auto& value = result.value();
            if constexpr (requires { value.hard; })
                detail::add_reference(value.hard.centers, reference);
            else
                detail::add_reference(value.centers, reference);
        }
        return result;
    }
}

}  // namespace vorq
