/* The limit of the exact-difference kernel: a tight loop of the instructions
 * one (point, centre) coordinate pair costs in Lloyd's reassignment, one
 * vector subtraction and one fused multiply-add, over data that stays in L1.
 * Eight independent accumulators hide the latencies, so the loop runs at
 * the throughput of the two instructions: 256-bit ones (limit_f32/f64), or
 * 512-bit ones (limit512_f32/f64, for the body Lloyd runs where the
 * processor has AVX-512; call them only where has_avx512() says so).
 * Compiled by the benchmark with -O2 -mavx2 -mfma; each returns the seconds
 * of `reps` passes over `len` values. */
#include <immintrin.h>
#include <stddef.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

#define BODY(V, SUB, FMA, LOAD, ZERO, W)                                           \
    V a0 = ZERO, a1 = ZERO, a2 = ZERO, a3 = ZERO, a4 = ZERO, a5 = ZERO, a6 = ZERO, \
      a7 = ZERO;                                                                   \
    V c = LOAD(x);                                                                 \
    double t0 = now();                                                             \
    for (long r = 0; r < reps; ++r) {                                              \
        for (size_t j = 0; j + 8 * W <= len; j += 8 * W) {                         \
            V d0 = SUB(c, LOAD(x + j)), d1 = SUB(c, LOAD(x + j + W));              \
            V d2 = SUB(c, LOAD(x + j + 2 * W)), d3 = SUB(c, LOAD(x + j + 3 * W));  \
            V d4 = SUB(c, LOAD(x + j + 4 * W)), d5 = SUB(c, LOAD(x + j + 5 * W));  \
            V d6 = SUB(c, LOAD(x + j + 6 * W)), d7 = SUB(c, LOAD(x + j + 7 * W));  \
            a0 = FMA(d0, d0, a0); a1 = FMA(d1, d1, a1);                            \
            a2 = FMA(d2, d2, a2); a3 = FMA(d3, d3, a3);                            \
            a4 = FMA(d4, d4, a4); a5 = FMA(d5, d5, a5);                            \
            a6 = FMA(d6, d6, a6); a7 = FMA(d7, d7, a7);                            \
        }                                                                          \
        __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4),     \
                         "+x"(a5), "+x"(a6), "+x"(a7));                            \
    }                                                                              \
    double t1 = now();                                                             \
    V s = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7;                                   \
    sink[0] = s[0];

double limit_f32(const float* x, size_t len, long reps, double* sink) {
    BODY(__m256, _mm256_sub_ps, _mm256_fmadd_ps, _mm256_loadu_ps, _mm256_setzero_ps(), 8)
    return t1 - t0;
}

double limit_f64(const double* x, size_t len, long reps, double* sink) {
    BODY(__m256d, _mm256_sub_pd, _mm256_fmadd_pd, _mm256_loadu_pd, _mm256_setzero_pd(), 4)
    return t1 - t0;
}

#define TARGET_AVX512 __attribute__((target("avx512f")))

int has_avx512(void) { return __builtin_cpu_supports("avx512f"); }

TARGET_AVX512 double limit512_f32(const float* x, size_t len, long reps, double* sink) {
    BODY(__m512, _mm512_sub_ps, _mm512_fmadd_ps, _mm512_loadu_ps, _mm512_setzero_ps(), 16)
    return t1 - t0;
}

TARGET_AVX512 double limit512_f64(const double* x, size_t len, long reps, double* sink) {
    BODY(__m512d, _mm512_sub_pd, _mm512_fmadd_pd, _mm512_loadu_pd, _mm512_setzero_pd(), 8)
    return t1 - t0;
}
