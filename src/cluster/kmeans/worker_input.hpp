// What a k-means entry hands to its body on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/result.hpp"
#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq {

template <class T>
struct KMeansWorkerInput {
    KMeansInit<T> init;        // owned; a fixed array is already a copy
    MatrixView<T> data;        // the caller's array, read in place (any strides)
    std::uint64_t max_iter;    // from the borrowed parameters
    std::size_t k;             // validated: 1 <= k (and k <= n where the init draws rows)
    T tol;                     // params.tol rounded to T
};

// The shape of every (data, params) k-means body.
template <class T>
using KMeansBody = Result<KMeansResult<T>> (*)(KMeansWorkerInput<T>&);

}  // namespace vorq
