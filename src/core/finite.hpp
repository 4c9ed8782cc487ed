// The scan that tells whether a matrix holds only finite numbers, shared by
// the entries whose algorithms need them.
#pragma once

#include <cstddef>
#include <optional>

#include "core/csr.hpp"
#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq {

struct MatrixPosition {
    std::size_t row;
    std::size_t col;
};

// The first NaN or infinite value in row-major order, for any strides; the
// position does not depend on the pool size. Runs on the pool and ends with
// "interrupted" once the stop request is set.
template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const MatrixView<T>& v);

// The same for the stored entries of a validated CSR matrix, in storage
// order: the entry's row and column.
template <class T>
Result<std::optional<MatrixPosition>> first_non_finite(const CsrMatrixView<T>& m);

}  // namespace vorq
