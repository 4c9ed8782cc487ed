// What a k-means entry hands to its body on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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
    // The origin in the coordinates of `data`, where a body's definition
    // puts a centre at the zero vector; empty: the origin itself (see
    // run_from_reference).
    std::vector<T> origin{};
    // Where `origin` is set, the rows its reference point is not a mean of
    // (ascending): rows far out in some column, left where they are.
    std::vector<std::size_t> far_rows{};
    // Whether some value of `data` reaches kFarMagnitude, where the entry's
    // finiteness scan found it out; unknown (the body scans for it) where
    // the library is called directly or `data` was rewritten since.
    std::optional<bool> far_values{};

    // Writes the origin (those coordinates) into a centre row of d values.
    void put_at_origin(T* row, std::size_t d) const {
        for (std::size_t t = 0; t < d; ++t) row[t] = origin.empty() ? T(0) : origin[t];
    }
};

// The shape of every (data, params) k-means body.
template <class T>
using KMeansBody = Result<KMeansResult<T>> (*)(KMeansWorkerInput<T>&);

}  // namespace vorq
