#include "core/chunks.hpp"

#include <immintrin.h>

namespace vorq {

namespace {
__attribute__((target("avx"), always_inline)) inline void add_row_lanes(double* sums, const float* row,
                                                                         std::size_t d) {
    // Two groups of four a step: the loop's own count and test then cost
    // half as much per coordinate (a row is added per point and pass).
    std::size_t c = 0;
    for (; c + 8 <= d; c += 8) {
        _mm256_storeu_pd(sums + c, _mm256_add_pd(_mm256_loadu_pd(sums + c), _mm256_cvtps_pd(_mm_loadu_ps(row + c))));
        _mm256_storeu_pd(sums + c + 4,
                         _mm256_add_pd(_mm256_loadu_pd(sums + c + 4), _mm256_cvtps_pd(_mm_loadu_ps(row + c + 4))));
    }
    for (; c + 4 <= d; c += 4)
        _mm256_storeu_pd(sums + c, _mm256_add_pd(_mm256_loadu_pd(sums + c), _mm256_cvtps_pd(_mm_loadu_ps(row + c))));
    for (; c < d; ++c) sums[c] += static_cast<double>(row[c]);
}
}  // namespace

__attribute__((target("avx"))) void add_row_avx(double* sums, const float* row, std::size_t d) {
    add_row_lanes(sums, row, d);
}

__attribute__((target("avx"))) void add_labelled_rows_avx(double* sums, const float* x, const std::uint64_t* labels,
                                                          std::size_t n, std::size_t d) {
    for (std::size_t i = 0; i < n; ++i) add_row_lanes(sums + static_cast<std::size_t>(labels[i]) * d, x + i * d, d);
}

}  // namespace vorq
