// Vector kernels over two runs of floats (squared distance, cosine
// similarity, dot product); the processor-feature word (core/cpu_features)
// chooses between their 256-bit bodies and their baseline bodies.
//
// Every kernel reads the common prefix of its two runs and computes in the
// element type. The summation order of each body is fixed, so a result is
// reproducible on a given processor; the 256-bit and baseline bodies of
// `squared_distance` and `cosine_similarity` may differ in the last bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/cpu_features.hpp"

namespace vorq {

// Sum of (a_i - b_i)^2: the AVX+FMA body when the processor has both, else
// the baseline body (eight partial sums).
template <class T>
T squared_distance(std::span<const T> a, std::span<const T> b);
// The AVX+FMA body; the caller guarantees both features.
template <class T>
T squared_distance_avx_fma(std::span<const T> a, std::span<const T> b);
// The baseline body, whatever the processor.
template <class T>
T squared_distance_baseline(std::span<const T> a, std::span<const T> b);

// dot(a, b) / (|a| |b|), 1 when the product of the norms is 0; not clamped.
template <class T>
T cosine_similarity(std::span<const T> a, std::span<const T> b);
// The AVX+FMA body; reached through cosine_similarity (and tests).
template <class T>
T cosine_similarity_avx_fma(std::span<const T> a, std::span<const T> b);
template <class T>
T cosine_similarity_baseline(std::span<const T> a, std::span<const T> b);

// Sum of a_i * b_i, AVX+FMA only: callers test the processor themselves.
template <class T>
T dot_avx_fma(std::span<const T> a, std::span<const T> b);

}  // namespace vorq
