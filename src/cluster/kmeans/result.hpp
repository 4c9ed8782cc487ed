// What every k-means body returns to its entry.
#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace vorq
