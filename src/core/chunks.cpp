#include "core/chunks.hpp"

#include <immintrin.h>

namespace vorq {

__attribute__((target("avx"))) void add_row_avx(double* sums, const float* row, std::size_t d) {
    std::size_t c = 0;
    for (; c + 4 <= d; c += 4)
        _mm256_storeu_pd(sums + c, _mm256_add_pd(_mm256_loadu_pd(sums + c), _mm256_cvtps_pd(_mm_loadu_ps(row + c))));
    for (; c < d; ++c) sums[c] += static_cast<double>(row[c]);
}

}  // namespace vorq
