#include "cluster/kmeans/util.hpp"

#include <cmath>
#include <vector>

#include "math/kernels.hpp"
#include "math/simd.hpp"
#include "math/sqdist.hpp"

namespace vorq {
namespace {

template <class T>
VORQ_TARGET_AVX_FMA void scaled_add_avx(T* acc, T w, const T* x, std::size_t d) {
    using A = simd::Avx<T>;
    const auto wv = A::broadcast(&w);
    std::size_t l = 0;
    for (; l + A::L <= d; l += A::L) A::store(acc + l, A::fmadd(wv, A::load(x + l), A::load(acc + l)));
    for (; l < d; ++l) acc[l] = std::fma(w, x[l], acc[l]);
}

}  // namespace

template <class T>
void scaled_add(T* acc, T w, const T* x, std::size_t d, SqBody body) {
    if (d <= 3) {
        for (std::size_t l = 0; l < d; ++l) acc[l] = acc[l] + w * x[l];
        return;
    }
    const bool vector = body == SqBody::automatic ? cpu_has_avx_fma() : body == SqBody::avx_fma;
    if (vector) {
        scaled_add_avx(acc, w, x, d);
        return;
    }
    for (std::size_t l = 0; l < d; ++l) acc[l] = std::fma(w, x[l], acc[l]);
}

template <class T>
T row_sq_distance(const T* a, const T* b, std::size_t d) {
    if (d <= 3) return sq_distance_small(std::span<const T>(a, d), std::span<const T>(b, d), d);
    return sq_distance_avx(a, b, d);
}

template <class T>
T frobenius_norm(const Matrix<T>& c) {
    // x - 0 is x exactly, so the distance to a zero row is the row's sum of squares.
    const std::vector<T> zeros(c.n_cols, T(0));
    T total = T(0);
    for (std::size_t i = 0; i < c.n_rows; ++i)
        total = total + row_sq_distance(c.row(i).data(), zeros.data(), c.n_cols);
    return std::sqrt(total);
}

template <class T>
T center_shift(const Matrix<T>& a, const Matrix<T>& b) {
    VORQ_ASSERT(b.n_cols >= a.n_cols, "assertion failed: v1.len() >= d && v2.len() >= d");
    VORQ_ASSERT(b.n_rows >= a.n_rows, "index out of range for the matrix rows");
    T total = T(0);
    for (std::size_t i = 0; i < a.n_rows; ++i)
        total = total + row_sq_distance(a.row(i).data(), b.row(i).data(), a.n_cols);
    return std::sqrt(total);
}

template void scaled_add<float>(float*, float, const float*, std::size_t, SqBody);
template void scaled_add<double>(double*, double, const double*, std::size_t, SqBody);
template float row_sq_distance<float>(const float*, const float*, std::size_t);
template double row_sq_distance<double>(const double*, const double*, std::size_t);
template float frobenius_norm<float>(const Matrix<float>&);
template double frobenius_norm<double>(const Matrix<double>&);
template float center_shift<float>(const Matrix<float>&, const Matrix<float>&);
template double center_shift<double>(const Matrix<double>&, const Matrix<double>&);

}  // namespace vorq
