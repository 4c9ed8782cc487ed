// Scaling by a power of two, which is exact, to keep sums of squares and
// sums of rows in range: the ends of that range, and the scaled copy.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <limits>

#include "core/data.hpp"

namespace vorq {

// The lower end of the norm sums' range: 2^64 times the least normal
// number. A product of coordinates that falls below the normal range loses
// at most half the least subnormal number, which is the unit roundoff u
// times the least normal number; with both norm sums at least this, the n
// products of each sum lose together at most about n 2^-64 u of the product
// of the norms, which is nothing at any n a row can have. At the least
// normal number itself, rows of 16 equal coordinates lost 36 units in the
// last place of their angle.
template <class T>
inline constexpr T kNormSumLow = std::numeric_limits<T>::min() * T(0x1p64);

// The least b with m <= 2^b (0 for m <= 1): bounds the exponent of a sum of
// m terms.
inline int log2_above(std::size_t m) {
    return static_cast<int>(std::bit_width(std::max<std::size_t>(m, 1) - 1));
}

// The e with 2^e <= v < 2^(e+1) for a positive finite v, 0 for any other
// v: the power of two that brings the largest of some values into [1, 2).
template <class T>
inline int unit_exponent(T v) {
    return v > T(0) && std::isfinite(v) ? std::ilogb(v) : 0;
}

// Whether 2^e is a normal number of T.
template <class T>
inline bool normal_power(int e) {
    return e >= std::numeric_limits<T>::min_exponent - 1 && e <= std::numeric_limits<T>::max_exponent - 1;
}

// 2^e for a normal_power e, its bits written directly (far cheaper than
// ldexp where the power changes from value to value).
template <class T>
inline T normal_power_of_two(int e) {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    constexpr int kSignificand = std::numeric_limits<T>::digits - 1;
    constexpr int kBias = std::numeric_limits<T>::max_exponent - 1;
    return std::bit_cast<T>(static_cast<Bits>(static_cast<Bits>(e + kBias) << kSignificand));
}

// x times 2^e as ldexp rounds it: one product where 2^e is a normal
// number, which rounds once, as ldexp does, also where it lands among the
// subnormal numbers.
template <class T>
inline T times_power_of_two(T x, int e) {
    return normal_power<T>(e) ? x * normal_power_of_two<T>(e) : std::ldexp(x, e);
}

// times_power_of_two for one e and many values.
template <class T>
class PowerOfTwo {
public:
    explicit PowerOfTwo(int e)
        : e_(e), by_factor_(normal_power<T>(e)), factor_(by_factor_ ? normal_power_of_two<T>(e) : T(0)) {}
    T operator()(T x) const { return by_factor_ ? x * factor_ : std::ldexp(x, e_); }

private:
    int e_;
    bool by_factor_;
    T factor_;
};

// value * 2^exponent, held apart where the product in data units could
// leave the range (a density over a subnormal sum, a quadratic mean among
// the subnormal numbers, a window grown past the largest number).
template <class T>
struct ScaledValue {
    T value;
    int exponent;
};

// The same number with its value in [1, 2): exact, as the power of two
// moves. A value of 0, an infinity or NaN keeps exponent 0.
template <class T>
inline ScaledValue<T> with_unit_value(T value, int exponent) {
    if (!(value != T(0) && std::isfinite(value))) return {value, 0};
    const int e = std::ilogb(value);
    return {std::scalbn(value, -e), exponent + e};
}

// out[i] = 2^e r[i] for n values (out may be r): exact where it scales up
// (two factors, as 2^e may pass the largest number), one correctly rounded
// product where it scales down, as ldexp gives it (values that land among
// the subnormal numbers are rounded).
template <class T>
inline void scale_by_power_of_two(const T* r, std::size_t n, int e, T* out) {
    if (e <= 0) {
        const T f = std::ldexp(T(1), e);
        for (std::size_t i = 0; i < n; ++i) out[i] = r[i] * f;
    } else {
        const T f = std::ldexp(T(1), e / 2), g = std::ldexp(T(1), e - e / 2);
        for (std::size_t i = 0; i < n; ++i) out[i] = (r[i] * f) * g;
    }
}

// The rows of v times 2^e, row-major, scaled as they are copied.
template <class T>
Matrix<T> power_of_two_copy(const MatrixView<T>& v, int e) {
    Matrix<T> out(v.n_rows, v.n_cols);
    for (std::size_t i = 0; i < v.n_rows; ++i) {
        T* row = out.row(i).data();
        if (v.is_row_contiguous()) {
            scale_by_power_of_two(v.row(i).data(), v.n_cols, e, row);
        } else {
            detail::copy_view_row(v, i, out.row(i));
            scale_by_power_of_two(row, v.n_cols, e, row);
        }
    }
    return out;
}

}  // namespace vorq
