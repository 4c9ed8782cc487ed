// Adding a weighted row into running sums, the step every weighted mean
// takes: k-means centres, the spherical and geometric bodies, the von
// Mises-Fisher mixture's mean directions.
#pragma once

#include <cstddef>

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
// forms agree and only the addition rounds (once, in double). Rows of up to
// three values are added inline (the soft-assignment passes add a row per
// point and centre), longer ones by scaled_add_wide.
// The 256-bit body is called directly where the processor has it: a
// weighted mean adds a row per point and component, and a call through the
// choosing body would cost as much as the adding on a few tens of columns.
void scaled_add_wide(double* acc, float w, const float* x, std::size_t d, SqBody body);
void scaled_add_wide_avx(double* acc, float w, const float* x, std::size_t d);
inline void scaled_add(double* acc, float w, const float* x, std::size_t d, SqBody body = SqBody::automatic) {
    if (d >= 4) {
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
