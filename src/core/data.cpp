/*
 * Emits the float and double instantiations that the header declares extern.
 */
#include "core/data.hpp"

namespace vorq {
template class DenseMatrixView<float>;
template class DenseMatrixView<double>;
template class DenseMatrix<float>;
template class DenseMatrix<double>;
}  // namespace vorq
