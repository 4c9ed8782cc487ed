/*
 * Turns detector option names into enum values or a ready polynomial kernel, and evaluates that
 * kernel on two rows. Each parser compares the name with fixed spellings and returns an error that
 * quotes the rejected name and lists the accepted ones. A similarity call picks a dot product
 * body, and both bodies end in the same finishing step, so scale, offset and power are applied
 * alike.
 */
#include "outlier/options.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "math/kernels.hpp"

namespace vorq {
namespace {

// x^e by repeated squaring in T: e = 2 gives x * x, e = 3 gives x * (x * x).
template <class T>
T integer_power(T x, std::int32_t e) {
    // Negating after the cast to unsigned keeps the smallest int32 defined, its magnitude being
    // 2^31.
    std::uint32_t m = e < 0 ? 0u - static_cast<std::uint32_t>(e) : static_cast<std::uint32_t>(e);
    T result = T(1);
    T base = x;
    // For e = 5 (binary 101) result takes x, base moves on to x^2 and x^4, and result becomes x *
    // x^4. With e = 0 the loop is skipped and the result is 1 for every x.
    while (m != 0) {
        if (m & 1u) result = result * base;
        m >>= 1;
        if (m != 0) base = base * base;
    }
    return e < 0 ? T(1) / result : result;
}

std::string quoted(std::string_view prefix, std::string_view name, std::string_view suffix) {
    std::string s(prefix);
    s += name;
    s += suffix;
    return s;
}

}  // namespace

template <class T>
T PolynomialKernel<T>::finish(T dot) const {
    const T scaled = dot * scale;
    const T v = scaled + offset;
    return integer_power(v, static_cast<std::int32_t>(degree));
}

template <class T>
T PolynomialKernel<T>::similarity_scalar(std::span<const T> x, std::span<const T> y) const {
    // Entries past the shorter span are ignored; if either is empty, the sum stays 0 and the
    // result is offset^degree.
    const std::size_t m = std::min(x.size(), y.size());
    T s = T(0);
    for (std::size_t i = 0; i < m; ++i) {
        const T p = x[i] * y[i];
        s = s + p;
    }
    return finish(s);
}

template <class T>
T PolynomialKernel<T>::similarity_avx_fma(std::span<const T> x, std::span<const T> y) const {
    return finish(dot_avx_fma(x, y));
}

template <class T>
T PolynomialKernel<T>::similarity(std::span<const T> x, std::span<const T> y) const {
    // Tested on each call, since the fused instructions would fault on a processor without them.
    return cpu_has_avx_fma() ? similarity_avx_fma(x, y) : similarity_scalar(x, y);
}

Result<DensityKernel> parse_density_kernel(std::string_view lowered) {
    static constexpr std::pair<std::string_view, DensityKernel> kNames[] = {
        {"uniform", DensityKernel::uniform},       {"triangular", DensityKernel::triangular},
        {"epanechnikov", DensityKernel::epanechnikov}, {"biweight", DensityKernel::biweight},
        {"triweight", DensityKernel::triweight},   {"cosine", DensityKernel::cosine},
        {"gaussian", DensityKernel::gaussian},
    };
    for (const auto& [name, kernel] : kNames)
        if (lowered == name) return kernel;
    return error_text(quoted("unknown kernel '", lowered,
                             "', valid values are: uniform, triangular, epanechnikov, biweight, "
                             "triweight, cosine, gaussian"));
}

template <class T>
Result<PolynomialKernel<T>> parse_abod_kernel(std::string_view lowered) {
    std::uint64_t degree = 0;
    if (lowered == "linear") degree = 1;
    else if (lowered == "poly2") degree = 2;
    else if (lowered == "poly3") degree = 3;
    else return error_text(quoted("unknown ABOD kernel '", lowered, "', valid values: poly2, poly3, linear"));
    // With scale 1 and offset 0 the kernel is a bare power of the dot product: a dot product of 3
    // gives 3 for linear, 9 for poly2 and 27 for poly3.
    return PolynomialKernel<T>{degree, T(1), T(0)};
}

Result<CopDistribution> parse_cop_distribution(std::string_view lowered) {
    if (lowered == "chi2" || lowered == "chisq" || lowered == "chi_squared" ||
        lowered == "chi-squared")
        return CopDistribution::chi_squared;
    if (lowered == "gamma") return CopDistribution::gamma;
    return error_text(
        quoted("unknown COP distribution '", lowered, "', valid values are 'chi2' or 'gamma'"));
}

template struct PolynomialKernel<float>;
template struct PolynomialKernel<double>;
template Result<PolynomialKernel<float>> parse_abod_kernel<float>(std::string_view);
template Result<PolynomialKernel<double>> parse_abod_kernel<double>(std::string_view);

}  // namespace vorq
