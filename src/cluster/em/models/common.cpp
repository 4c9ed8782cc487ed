/*
 * Factors covariances, evaluates squared distances through a factor, and gathers the scatter those
 * covariances are built from. scatter_lower fills only the lower triangle; factor_covariance then
 * mirrors it, floors the diagonal and has cholesky_lower factor it, and mahalanobis_squared solves
 * against the resulting factor. Matrices are row-major here while LAPACK is column-major, so the
 * factorisation is bracketed by two transposes. No state is kept between calls.
 */
#include "cluster/em/models/common.hpp"

#include "core/blas_exit.hpp"
#include "core/error.hpp"
#include "core/simd.hpp"
#include "math/kernels.hpp"

extern "C" {
// LAPACK through OpenBLAS (32-bit integers). The trailing length of the
// character argument is the Fortran convention; OpenBLAS ignores it.
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info, std::size_t uplo_len);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
}

namespace vorq::em {
namespace {

int potrf_lower(float* a, int n) {
    int info = 0;
    const char uplo = 'L';
    const BlasSection blas;
    spotrf_(&uplo, &n, a, &n, &info, 1);
    return info;
}
int potrf_lower(double* a, int n) {
    int info = 0;
    const char uplo = 'L';
    const BlasSection blas;
    dpotrf_(&uplo, &n, a, &n, &info, 1);
    return info;
}

// Expects d > 3 to have work: rows 0 to 2 belong to scatter_lower.
template <class T>
VORQ_TARGET_AVX_FMA void fused_rows_avx(T* m, std::size_t d, const T* e, const T* v) {
    using A = simd::Avx<T>;
    for (std::size_t j = 3; j < d; ++j) {
        T* acc = m + j * d;
        const std::size_t len = j + 1;
        const auto ev = A::broadcast(e + j);
        std::size_t l = 0;
        for (; l + A::L <= len; l += A::L) A::store(acc + l, A::fmadd(ev, A::load(v + l), A::load(acc + l)));
        // The tail must fuse as the lanes do, or an entry's rounding would depend on its column.
        // With 8 lanes, row 9 has 10 entries: one vector step, then two of these.
        for (; l < len; ++l) acc[l] = std::fma(e[j], v[l], acc[l]);
    }
}

template <class T>
void transpose_in_place(std::vector<T>& m, std::size_t d) {
    // Starting j at i + 1 swaps each pair once; a full inner loop would swap it back.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i + 1; j < d; ++j) std::swap(m[i * d + j], m[j * d + i]);
}

}  // namespace

template <class T>
void mirror_lower_triangle(std::span<T> matrix, std::size_t d) {
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < i; ++j) matrix[j * d + i] = matrix[i * d + j];
}

template <class T>
std::optional<std::vector<T>> cholesky_lower(std::span<const T> matrix, std::size_t d) {
    // LAPACK refuses n = lda = 0 as an illegal argument: no factor either way.
    if (d == 0 || matrix.size() != checked_mul(d, d)) return std::nullopt;
    // LAPACK takes the dimension as a 32-bit int, so the cast below must not overflow.
    if (d > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    // Non-finite statistics count as a failed factorisation, whatever LAPACK
    // would make of them.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            if (!std::isfinite(matrix[i * d + j])) return std::nullopt;
    std::vector<T> a(matrix.begin(), matrix.end());
    // Puts the row-major lower triangle, the one just checked, where column-major LAPACK looks for
    // 'L'.
    transpose_in_place(a, d);
    if (potrf_lower(a.data(), static_cast<int>(d)) != 0) return std::nullopt;
    transpose_in_place(a, d);
    // LAPACK leaves the other triangle as it was, so it still holds input values that must be
    // cleared.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i + 1; j < d; ++j) a[i * d + j] = T(0);
    for (T v : a)
        if (!std::isfinite(v)) return std::nullopt;
    return a;
}

template <class T>
T factor_covariance(std::span<T> covariance, std::size_t d, std::vector<T>& cholesky_factor,
                    T min_variance, T weight, T d_log_2pi) {
    VORQ_ASSERT(covariance.size() >= checked_mul(d, d), "index out of range for the covariance");
    mirror_lower_triangle(covariance, d);
    for (std::size_t i = 0; i < d; ++i) {
        T& c = covariance[i * d + i];
        // False for a NaN entry, which therefore stays and makes cholesky_lower refuse the matrix.
        if (min_variance > c) c = min_variance;
    }
    const std::span<const T> square(covariance.data(), d * d);
    auto factor = cholesky_lower(square, d);
    if (!factor) {
        T trace = T(0);
        for (std::size_t i = 0; i < d; ++i) trace += covariance[i * d + i];
        // The ridge is 1e-10 of the mean diagonal entry: diagonal 3 and 5 give 8 * 1e-10 / 2 =
        // 4e-10. In float 1e-100 rounds to zero, so any positive trace passes.
        const T ridge = trace > static_cast<T>(1e-100)
                            ? trace * static_cast<T>(1e-10) / static_cast<T>(d)
                            : static_cast<T>(1e-5);
        // Written into the caller's covariance, which keeps the ridge; square views the same
        // storage, so the retry sees it.
        for (std::size_t i = 0; i < d; ++i) covariance[i * d + i] += ridge;
        factor = cholesky_lower(square, d);
    }
    if (factor) cholesky_factor = std::move(*factor);
    // Stays true for an empty factor too.
    bool all_zero = true;
    for (T v : cholesky_factor) {
        if (!(v == T(0))) {
            all_zero = false;
            break;
        }
    }
    if (all_zero) {
        // No factor yet: the factor of the covariance's diagonal, in the
        // data's own units (the identity would be a spread of 1 in whatever
        // unit the data have).
        cholesky_factor.assign(d * d, T(0));
        for (std::size_t i = 0; i < d; ++i) cholesky_factor[i * d + i] = std::sqrt(covariance[i * d + i]);
    }
    T half_log_det = T(0);
    // ln det is twice the sum of ln L(i, i), so this sum is already the half: variances 4 and 9
    // give ln 2 + ln 3 = ln(36) / 2.
    for (std::size_t i = 0; i < d; ++i) half_log_det += std::log(cholesky_factor.at(i * d + i));
    return (std::log(weight) + d_log_2pi * T(-0.5)) - half_log_det;
}

template <class T>
T mahalanobis_squared(std::span<const T> cholesky_factor, std::span<const T> mean, const T* x,
                      T* y) {
    const std::size_t d = mean.size();
    if (d == 0) return T(0);
    const T* L = cholesky_factor.data();
    for (std::size_t i = 0; i < d; ++i) {
        T s = x[i] - mean[i];
        const T* row = L + i * d;
        // Uses only y[0..i-1], solved by earlier rows. With L rows (2, 0) and (1, 3) and
        // difference (4, 5): y = 2, then (5 - 2) / 3 = 1, and the result is 5.
        for (std::size_t k = 0; k < i; ++k) s = s - row[k] * y[k];
        y[i] = s / row[i];
    }
    T sum = T(0);
    for (std::size_t i = 0; i < d; ++i) sum += y[i] * y[i];
    return sum;
}

template <class T>
void scatter_lower(T* m, std::size_t d, const T* e, const T* v) {
    for (std::size_t j = 0; j < std::min<std::size_t>(d, 3); ++j)
        for (std::size_t l = 0; l <= j; ++l) m[j * d + l] = m[j * d + l] + e[j] * v[l];
    if (d <= 3) return;
    if (cpu_has_avx_fma()) return fused_rows_avx(m, d, e, v);
    for (std::size_t j = 3; j < d; ++j)
        for (std::size_t l = 0; l <= j; ++l) m[j * d + l] = std::fma(e[j], v[l], m[j * d + l]);
}

// The template bodies live in this source file, so each element type used elsewhere must be
// instantiated here.
#define VORQ_EM_COMMON(T)                                                                        \
    template void mirror_lower_triangle<T>(std::span<T>, std::size_t);                          \
    template std::optional<std::vector<T>> cholesky_lower<T>(std::span<const T>, std::size_t);  \
    template T factor_covariance<T>(std::span<T>, std::size_t, std::vector<T>&, T, T, T);        \
    template T mahalanobis_squared<T>(std::span<const T>, std::span<const T>, const T*, T*);     \
    template void scatter_lower<T>(T*, std::size_t, const T*, const T*);
VORQ_EM_COMMON(float)
VORQ_EM_COMMON(double)
#undef VORQ_EM_COMMON

}  // namespace vorq::em
