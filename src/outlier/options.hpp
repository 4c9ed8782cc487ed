// Option values of the detectors that the caller names: density kernels,
// the polynomial similarity of the angle-based detectors and the reference
// distribution of the correlation detector. The parsers take the name
// already lower-cased (full Unicode mapping, as str.lower()) and fail with
// the text the entry raises as ValueError.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace vorq {

enum class DensityKernel : std::uint8_t {
    uniform = 0,
    triangular = 1,
    epanechnikov = 2,
    biweight = 3,
    triweight = 4,
    cosine = 5,
    gaussian = 6,
};

enum class CopDistribution : std::uint8_t { chi_squared = 0, gamma = 1 };

// (scale * <x, y> + offset) ^ degree over the common prefix of x and y, in
// T. The dot product takes the 256-bit fused body when the processor has AVX
// and FMA, else a plain sum in index order; the two may differ in the last
// bits. Immutable: the detectors' pool threads share one instance.
template <class T>
struct PolynomialKernel {
    std::uint64_t degree = 2;
    T scale = T(1);
    T offset = T(0);

    T similarity(std::span<const T> x, std::span<const T> y) const;
    T operator()(std::span<const T> x, std::span<const T> y) const { return similarity(x, y); }

    // The two bodies, whatever the processor (the first needs AVX and FMA).
    T similarity_avx_fma(std::span<const T> x, std::span<const T> y) const;
    T similarity_scalar(std::span<const T> x, std::span<const T> y) const;

private:
    T finish(T dot) const;
};

Result<DensityKernel> parse_density_kernel(std::string_view lowered);
template <class T>
Result<PolynomialKernel<T>> parse_abod_kernel(std::string_view lowered);
Result<CopDistribution> parse_cop_distribution(std::string_view lowered);

}  // namespace vorq
