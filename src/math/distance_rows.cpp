#include "math/distance_rows.hpp"

#include <cmath>
#include <span>
#include <type_traits>

#include "math/metric_kernels.hpp"

namespace vorq {
namespace {

template <class T>
inline const T* row_ptr(const MatrixView<T>& rows, std::size_t i) {
    return rows.ptr + static_cast<std::ptrdiff_t>(i) * rows.row_stride;
}

template <Metric M, kernels::Path P, class T>
inline void row_loop(const MatrixView<T>& rows, std::size_t i, std::size_t begin, std::size_t end,
                     T* out) {
    const T* a = row_ptr(rows, i);
    const std::size_t d = rows.n_cols;
    for (std::size_t j = begin; j < end; ++j)
        out[j - begin] = kernels::metric_kernel<M, P>(a, row_ptr(rows, j), d);
}

template <Metric M, class T>
__attribute__((flatten)) void row_base(const RowDistances<T>& r, std::size_t i, std::size_t begin,
                                       std::size_t end, T* out) {
    row_loop<M, kernels::Path::base>(r.rows(), i, begin, end, out);
}

template <Metric M, class T>
VORQ_TARGET_AVX __attribute__((flatten)) void row_avx(const RowDistances<T>& r, std::size_t i,
                                                      std::size_t begin, std::size_t end, T* out) {
    row_loop<M, kernels::Path::avx>(r.rows(), i, begin, end, out);
}

// Euclidean takes the squared row first and the square roots eight or four
// at a time: a correctly rounded square root gives the same bits either way.
template <class T>
VORQ_TARGET_AVX_FMA inline void sqrt_in_place(T* out, std::size_t count) {
    using A = simd::Avx<T>;
    std::size_t j = 0;
    for (; j + A::L <= count; j += A::L) {
        if constexpr (std::is_same_v<T, float>)
            A::store(out + j, _mm256_sqrt_ps(A::load(out + j)));
        else
            A::store(out + j, _mm256_sqrt_pd(A::load(out + j)));
    }
    for (; j < count; ++j) out[j] = std::sqrt(out[j]);
}

template <Metric M, class T>
VORQ_TARGET_AVX_FMA __attribute__((flatten)) void row_avx_fma(const RowDistances<T>& r, std::size_t i,
                                                              std::size_t begin, std::size_t end,
                                                              T* out) {
    if constexpr (M == Metric::euclidean) {
        row_loop<Metric::sqeuclidean, kernels::Path::avx_fma>(r.rows(), i, begin, end, out);
        sqrt_in_place(out, end - begin);
    } else {
        row_loop<M, kernels::Path::avx_fma>(r.rows(), i, begin, end, out);
    }
}

// A metric object from elsewhere: one virtual call per pair.
template <class T>
void row_virtual(const RowDistances<T>& r, std::size_t i, std::size_t begin, std::size_t end, T* out) {
    const std::size_t d = r.rows().n_cols;
    const std::span<const T> a(row_ptr(r.rows(), i), d);
    for (std::size_t j = begin; j < end; ++j)
        out[j - begin] = r.distance().distance(a, std::span<const T>(row_ptr(r.rows(), j), d));
}

}  // namespace

template <class T>
RowDistances<T>::RowDistances(const MatrixView<T>& rows, const Distance<T>& distance)
    : rows_(rows), distance_(&distance), fn_(&row_virtual<T>) {
    VORQ_ASSERT(rows.is_row_contiguous(), "distance rows must be contiguous runs");
    const Metric m = distance.metric();
    if (&distance != &distance_of<T>(m)) return;
    fn_ = kernels::with_metric(m, [&]<Metric M>() -> Fn {
        return kernels::with_path(M, [&]<kernels::Path P>() -> Fn {
            if constexpr (P == kernels::Path::avx_fma)
                return &row_avx_fma<M, T>;
            else if constexpr (P == kernels::Path::avx)
                return &row_avx<M, T>;
            else
                return &row_base<M, T>;
        });
    });
}

template class RowDistances<float>;
template class RowDistances<double>;

}  // namespace vorq
