/*
 * Computes the distances from one run of values to many rows, in loops compiled separately for
 * each metric and instruction path. The constructor picks two loops, one for consecutive rows and
 * one for listed rows, and keeps them as function pointers; the call operator, from_point and
 * gather then only call through these. Objects from the registry get a compiled loop, while any
 * other Distance object is called pair by pair.
 */
#include "math/distance_rows.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>

#include "math/metric_kernels.hpp"

namespace vorq {
namespace {

template <class T>
inline const T* row_ptr(const MatrixView<T>& rows, std::size_t i) {
    // The stride counts elements, not bytes: with a row stride of 10, row 3 starts at ptr + 30.
    return rows.ptr + static_cast<std::ptrdiff_t>(i) * rows.row_stride;
}

// The other rows of a call: a run begin, begin + 1, ... or a list of rows.
struct RowRun {
    using Arg = std::size_t;
    // With begin 5, k = 2 names row 7, and its distance goes to out[2].
    std::size_t begin;
    std::size_t operator()(std::size_t k) const { return begin + k; }
};
// Arg is the plain value that passes through the function pointer; each loop rebuilds its RowRun
// or RowList from it.
struct RowList {
    using Arg = const std::uint32_t*;
    const std::uint32_t* rows;
    std::size_t operator()(std::size_t k) const { return rows[k]; }
};

// Run `a` of length d against rows others(k) (their prefix of length d).
template <Metric M, kernels::Path P, class T, class Rows>
inline void row_loop(const MatrixView<T>& rows, const T* a, std::size_t d, Rows others,
                     std::size_t count, T* out) {
    // The fixed run stays the first argument, as in the metric objects' own calls. Nothing is
    // checked here: the row numbers must be valid and out must have room for count values.
    for (std::size_t k = 0; k < count; ++k) out[k] = kernels::metric_kernel<M, P>(a, row_ptr(rows, others(k)), d);
}

template <Metric M, class T, class Rows>
__attribute__((flatten)) void row_base(const RowDistances<T>& r, const T* a, std::size_t d,
                                       typename Rows::Arg arg, std::size_t count, T* out) {
    const Rows others{arg};
    row_loop<M, kernels::Path::base>(r.rows(), a, d, others, count, out);
}

// Flattening draws the kernel into this function, so that it is compiled for the same target as
// the loop around it.
template <Metric M, class T, class Rows>
VORQ_TARGET_AVX __attribute__((flatten)) void row_avx(const RowDistances<T>& r, const T* a,
                                                      std::size_t d, typename Rows::Arg arg,
                                                      std::size_t count, T* out) {
    const Rows others{arg};
    row_loop<M, kernels::Path::avx>(r.rows(), a, d, others, count, out);
}

// Euclidean takes the squared row first and the square roots eight or four
// at a time: a correctly rounded square root gives the same bits either way.
template <class T>
VORQ_TARGET_AVX_FMA inline void sqrt_in_place(T* out, std::size_t count) {
    using A = simd::Avx<T>;
    std::size_t j = 0;
    // Only whole vectors are taken here, so no load or store passes the end. For 19 floats this
    // covers 0 to 15, and the scalar loop does 16 to 18.
    for (; j + A::L <= count; j += A::L) {
        if constexpr (std::is_same_v<T, float>)
            A::store(out + j, _mm256_sqrt_ps(A::load(out + j)));
        else
            A::store(out + j, _mm256_sqrt_pd(A::load(out + j)));
    }
    for (; j < count; ++j) out[j] = std::sqrt(out[j]);
}

template <Metric M, class T, class Rows>
VORQ_TARGET_AVX_FMA __attribute__((flatten)) void row_avx_fma(const RowDistances<T>& r, const T* a,
                                                              std::size_t d, typename Rows::Arg arg,
                                                              std::size_t count, T* out) {
    const Rows others{arg};
    // Between the two steps out holds squares: for (0, 0) and (3, 4) the loop writes 25 and the
    // second pass makes it 5.
    if constexpr (M == Metric::euclidean) {
        row_loop<Metric::sqeuclidean, kernels::Path::avx_fma>(r.rows(), a, d, others, count, out);
        sqrt_in_place(out, count);
    } else {
        row_loop<M, kernels::Path::avx_fma>(r.rows(), a, d, others, count, out);
    }
}

// A metric object from elsewhere: one virtual call per pair.
template <class T, class Rows>
void row_virtual(const RowDistances<T>& r, const T* a, std::size_t d, typename Rows::Arg arg,
                 std::size_t count, T* out) {
    const Rows others{arg};
    // Both spans have length d, so the object compares exactly the values a compiled loop would.
    const std::span<const T> first(a, d);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = r.distance().distance(first, std::span<const T>(row_ptr(r.rows(), others(k)), d));
}

template <class T, class Rows, class Fn>
Fn pick(const Distance<T>& distance) {
    const Metric m = distance.metric();
    // The address decides, not metric(): an object of another class may report a registry metric
    // yet compute its values differently, and must keep its own code.
    if (&distance != &distance_of<T>(m)) return &row_virtual<T, Rows>;
    // Turns the run-time metric and path into template arguments, so the branch is taken here once
    // and not for each pair.
    return kernels::with_metric(m, [&]<Metric M>() -> Fn {
        return kernels::with_path(M, [&]<kernels::Path P>() -> Fn {
            if constexpr (P == kernels::Path::avx_fma)
                return &row_avx_fma<M, T, Rows>;
            else if constexpr (P == kernels::Path::avx)
                return &row_avx<M, T, Rows>;
            else
                return &row_base<M, T, Rows>;
        });
    });
}

}  // namespace

template <class T>
RowDistances<T>::RowDistances(const MatrixView<T>& rows, const Distance<T>& distance)
    : rows_(rows), distance_(&distance) {
    // The kernels read d adjacent values from a row's start and know no column stride; with any
    // other stride they would read the wrong elements.
    VORQ_ASSERT(rows.is_row_contiguous(), "distance rows must be contiguous runs");
    fn_ = pick<T, RowRun, Fn>(distance);
    list_fn_ = pick<T, RowList, ListFn>(distance);
}

// These match the extern declarations in the header, which keep other files from instantiating the
// class themselves.
template class RowDistances<float>;
template class RowDistances<double>;

}  // namespace vorq
