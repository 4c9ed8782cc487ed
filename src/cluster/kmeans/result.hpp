// What every k-means body returns to its entry.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/data.hpp"

namespace vorq {

template <class T>
struct KMeansResult {
    Matrix<T> centers;                 // k x d
    std::vector<std::uint64_t> labels;  // n
    std::uint64_t n_iter = 0;
    std::optional<T> value_a;
    std::optional<T> value_b;
};

template <class T>
KMeansResult<T> kmeans_result(Matrix<T> centres, std::vector<std::uint64_t> labels, std::uint64_t n_iter,
                              std::optional<T> value_a = std::nullopt) {
    KMeansResult<T> r;
    r.centers = std::move(centres);
    r.labels = std::move(labels);
    r.n_iter = n_iter;
    r.value_a = value_a;
    return r;
}

}  // namespace vorq
