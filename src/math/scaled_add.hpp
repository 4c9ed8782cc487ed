// Adding a weighted row into running sums, the step every weighted mean
// takes: k-means centres, the spherical and geometric bodies, the von
// Mises-Fisher mixture's mean directions.
#pragma once

#include <cstddef>

#include "core/chunks.hpp"
#include "core/cpu_features.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// acc[l] = w * x[l] + acc[l]: fused for d >= 4 (a fused value is the same
// from a 256-bit lane or from std::fma, so the body changes speed only),
// a separate multiply and add for d <= 3.
template <class T>
void scaled_add(T* acc, T w, const T* x, std::size_t d, SqBody body = SqBody::automatic);

// The same with a float row and a float weight added into double sums: the
// product of two floats is exact in double, so the fused and the separate
// forms agree and only the addition rounds (once, in double). A weighted
// mean adds a row per point and component, so a call costs as much as the
// adding on a few columns: rows narrower than kWideRowSum are added inline,
// as add_row adds them, and longer ones by the 256-bit body, called
// directly where the processor has it, else by scaled_add_wide.
void scaled_add_wide(double* acc, float w, const float* x, std::size_t d, SqBody body);
void scaled_add_wide_avx(double* acc, float w, const float* x, std::size_t d);
inline void scaled_add(double* acc, float w, const float* x, std::size_t d, SqBody body = SqBody::automatic) {
    if (d >= kWideRowSum) {
        if (body == SqBody::automatic && cpu_has_avx_fma())
            scaled_add_wide_avx(acc, w, x, d);
        else
            scaled_add_wide(acc, w, x, d, body);
        return;
    }
    const double wide = w;
    for (std::size_t l = 0; l < d; ++l) acc[l] = acc[l] + wide * static_cast<double>(x[l]);
}

}  // namespace vorq
