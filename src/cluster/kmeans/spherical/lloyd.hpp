// Spherical k-means by Lloyd's method: every point goes to the unit centre
// with which it has the largest dot product, every centre is the mean of its
// points scaled to unit length. One driver for dense and CSR rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/result.hpp"
#include "core/csr.hpp"
#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq {

// What a spherical run takes besides its rows. Nothing here is range
// checked: the entries refuse k = 0 with rows and k > n for an
// initialisation that takes rows before they call.
template <class T>
struct SphericalParams {
    KMeansInit<T> init;
    std::size_t k;
    std::uint64_t max_iter;
    T tol;
};

// A spherical body over dense rows and over CSR rows.
#define VORQ_SPHERICAL_BODY(NAME)                                                        \
    template <class T>                                                                   \
    Result<KMeansResult<T>> NAME(const MatrixView<T>& data, SphericalParams<T>& params); \
    template <class T>                                                                   \
    Result<KMeansResult<T>> NAME(const CsrMatrixView<T>& data, SphericalParams<T>& params);

// Rows are used as they are (never normalised). Stops when the relative
// centre shift is at most tol (tol > 0 only), when a reassignment moves no
// point, or after max_iter passes (max_iter < 2 acts like 1). value_a is
// minus the similarity total of the last assignment pass; n_iter is 1 plus
// the number of centre updates. Polls for Ctrl-C between passes and inside
// them ("interrupted" is then the error, or Interrupted is thrown).
VORQ_SPHERICAL_BODY(spherical_lloyd)

}  // namespace vorq
