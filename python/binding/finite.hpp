// The refusal of non-finite input shared by the entries whose algorithms
// need finite numbers (k-means, mixture EM, the outlier detectors): a NaN or
// an infinity there gives results that look like answers and are not.
#pragma once

#include "core/csr.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/finite.hpp"

namespace vorq::py {

// Throws ValueError "<name> must contain only finite values, found nan at
// row 7, column 2" at the first non-finite value in row-major order (for CSR
// input, the first stored entry in storage order, with its row and column).
// The scan runs on the pool, so it must run inside a call (on the worker or
// inline with the lock released); a stopped scan passes "interrupted" on.
// With `reach`, the same scan tells whether a value reaches reach->at.
template <class T>
Result<void> require_finite(const MatrixView<T>& v, const char* name, MagnitudeReach<T>* reach = nullptr);
template <class T>
Result<void> require_finite(const CsrMatrixView<T>& m, const char* name);

}  // namespace vorq::py
