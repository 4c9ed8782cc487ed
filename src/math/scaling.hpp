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

#include "core/blocks.hpp"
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

// ---------------------------------------------------------------------------
// The power-of-two toolkit. Every family that keeps a quantity in a unit of
// its own uses these, and no private copy of them:
//   unit_exponent(v), largest_unit_exponent(values)
//       the e with 2^e <= v < 2^(e+1): the unit that brings the largest of
//       some values into [1, 2);
//   times_power_of_two(x, e), PowerOfTwo(e), scale_by_power_of_two
//       x * 2^e rounded exactly as ldexp rounds it, for every e (far outside
//       the range too) and for 0, +-inf and NaN: one value, one factor for
//       many values, an array;
//   quotient_times_power_of_two(a, b, e)
//       a / b * 2^e rounded once, also where it falls among the subnormal
//       numbers: a ratio or mean formed in units of its own, brought back;
//   ScaledValue {value, exponent}, with_unit_value, compare_scaled, in_unit,
//   add_scaled, plus_scaled
//       a number held as value * 2^exponent where the product could leave
//       the range (a density over a subnormal sum, a window grown past the
//       largest number): its normal form, an exact order, its value in a
//       given unit, a sum of non-negative terms kept in the unit of its
//       largest term (so it passes the largest number only where the true
//       sum does, and a mean formed from it is right wherever it fits), and
//       the sum of two such numbers of either sign, rounded as T rounds it
//       (the plain sum wherever that stays in range);
//   add_plain
//       that sum fed with terms in data units: the plain sum, one addition
//       a term, until it would pass the largest number.
// ---------------------------------------------------------------------------

// The e with 2^e <= |v| < 2^(e+1) for a non-zero finite v, 0 for any other
// v (0, an infinity or NaN decide no unit).
template <class T>
inline int unit_exponent(T v) {
    return v != T(0) && std::isfinite(v) ? std::ilogb(v) : 0;
}

// unit_exponent of the largest finite magnitude among `values`, seen
// through `value_of` (0 when there is none): a list's distances times 2^-e
// keep every ratio's bits while their squares and sums stay in range.
template <class Range, class ValueOf>
inline int largest_unit_exponent(const Range& values, ValueOf&& value_of) {
    using V = std::decay_t<decltype(value_of(*std::begin(values)))>;
    V largest = V(0);
    for (const auto& entry : values) {
        const V x = std::abs(static_cast<V>(value_of(entry)));
        if (x > largest && x <= std::numeric_limits<V>::max()) largest = x;
    }
    return unit_exponent(largest);
}

template <class Range>
inline int largest_unit_exponent(const Range& values) {
    return largest_unit_exponent(values, [](const auto& x) { return x; });
}

// Whether 2^e is a normal number of T.
template <class T>
inline bool normal_power(std::int64_t e) {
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

// An exponent past which every non-zero finite value of any element type
// is already 0 or infinite: clamping to it changes no result of ldexp and
// keeps every exponent an int.
inline constexpr std::int64_t kExponentReach = 4096;

inline int clamped_exponent(std::int64_t e) {
    return static_cast<int>(std::clamp<std::int64_t>(e, -kExponentReach, kExponentReach));
}

// x times 2^e as ldexp rounds it, for every e: one product where 2^e is a
// normal number, which rounds once, as ldexp does, also where it lands among
// the subnormal numbers; ldexp itself elsewhere (0 stays 0, an infinity and
// NaN stay as they are, at any e).
template <class T>
inline T times_power_of_two(T x, std::int64_t e) {
    return normal_power<T>(e) ? x * normal_power_of_two<T>(static_cast<int>(e)) : std::ldexp(x, clamped_exponent(e));
}

// times_power_of_two for one e and many values.
template <class T>
class PowerOfTwo {
public:
    explicit PowerOfTwo(std::int64_t e)
        : e_(clamped_exponent(e)), by_factor_(normal_power<T>(e)), factor_(by_factor_ ? normal_power_of_two<T>(e_) : T(0)) {}
    T operator()(T x) const { return by_factor_ ? x * factor_ : std::ldexp(x, e_); }

private:
    int e_;
    bool by_factor_;
    T factor_;
};

// out[i] = r[i] * 2^e for n values (out may be r), each as
// times_power_of_two gives it.
template <class T>
inline void scale_by_power_of_two(const T* r, std::size_t n, std::int64_t e, T* out) {
    const PowerOfTwo<T> by(e);
    for (std::size_t i = 0; i < n; ++i) out[i] = by(r[i]);
}

// a / b * 2^e rounded once, as the exact quotient times 2^e rounds, for
// every e, also where a / b alone would leave the range; where a or b is 0,
// an infinity or NaN, a / b times 2^e. The quotient is taken of the
// operands in [1, 2), which rounds as a / b does wherever that is normal;
// where the result is subnormal, scaling that quotient would round a second
// time, so there the power is put on the operands instead, exactly (a into
// the lowest normal binade, b by the rest), and the division rounds once.
template <class T>
inline T quotient_times_power_of_two(T a, T b, std::int64_t e) {
    if (!(a != T(0) && b != T(0) && std::isfinite(a) && std::isfinite(b))) return times_power_of_two(a / b, e);
    constexpr int kLow = std::numeric_limits<T>::min_exponent - 1;
    constexpr int kHigh = std::numeric_limits<T>::max_exponent - 1;
    const int ia = std::ilogb(a), ib = std::ilogb(b);
    const T ua = times_power_of_two(a, -ia), ub = times_power_of_two(b, -ib);
    const std::int64_t total = std::int64_t(ia) - ib + clamped_exponent(e);
    const T r = times_power_of_two(ua / ub, total);
    if (!(std::fabs(r) < std::numeric_limits<T>::min())) return r;
    // Here total <= kLow + 1 < 0, so b's new exponent kLow - total is a
    // normal one unless it passes kHigh, where the quotient is below
    // 2^(kLow - kHigh + 1), far below half the least subnormal number.
    const std::int64_t sb = kLow - total;
    if (sb > kHigh) return std::copysign(T(0), r);
    return times_power_of_two(ua, kLow) / times_power_of_two(ub, sb);
}

// value * 2^exponent, held apart where the product in data units could
// leave the range. The exponent is wide: a binade times a dimension can pass
// the range of int.
template <class T>
struct ScaledValue {
    T value;
    std::int64_t exponent;
};

// The same number with its value in [1, 2) in magnitude: exact, as the
// power of two moves. A value of 0, an infinity or NaN keeps exponent 0.
template <class T>
inline ScaledValue<T> with_unit_value(T value, std::int64_t exponent = 0) {
    if (!(value != T(0) && std::isfinite(value))) return {value, 0};
    const int e = std::ilogb(value);
    return {std::scalbn(value, -e), exponent + e};
}

// -1, 0 or 1 as a is below, equal to or above b, exactly, whatever their
// exponents; 2 when either is NaN. Neither needs to be in normal form.
template <class T>
inline int compare_scaled(const ScaledValue<T>& a, const ScaledValue<T>& b) {
    if (a.value != a.value || b.value != b.value) return 2;
    const auto plain = [](T x, T y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (a.exponent == b.exponent) return plain(a.value, b.value);
    const bool ordinary = a.value != T(0) && b.value != T(0) && std::isfinite(a.value) && std::isfinite(b.value) &&
                          (a.value < T(0)) == (b.value < T(0));
    if (!ordinary) return plain(a.value, b.value);
    const int ia = std::ilogb(a.value), ib = std::ilogb(b.value);
    const std::int64_t ea = ia + a.exponent, eb = ib + b.exponent;
    if (ea != eb) return (ea < eb) == (a.value > T(0)) ? -1 : 1;
    return plain(std::scalbn(a.value, -ia), std::scalbn(b.value, -ib));
}

// A strict order for sorts and selections: NaN after every number.
template <class T>
inline bool scaled_below(const ScaledValue<T>& a, const ScaledValue<T>& b) {
    const int c = compare_scaled(a, b);
    return c == 2 ? (a.value == a.value) : c < 0;
}

// The value in units of 2^unit (in data units at unit 0), rounded once.
template <class T>
inline T in_unit(const ScaledValue<T>& v, std::int64_t unit = 0) {
    return times_power_of_two(v.value, v.exponent - unit);
}

// sum += v * 2^e for 0 <= v < 2 (a value in normal form, or one times a
// factor of at most 1; +inf and NaN pass through), the sum kept in units of
// the largest exponent seen, so that it passes the largest number only where
// the true sum does; a term below the sum's last bit is lost as in any
// addition. A term in another form is brought to normal form first
// (with_unit_value).
template <class T>
inline void add_scaled(ScaledValue<T>& sum, T v, std::int64_t e) {
    if (!(v != T(0))) return;
    if (sum.value == T(0)) {
        sum = {v, e};
    } else if (e > sum.exponent) {
        sum.value = in_unit(sum, e) + v;
        sum.exponent = e;
    } else {
        sum.value += in_unit(ScaledValue<T>{v, e}, sum.exponent);
    }
}

namespace detail {

// plus_scaled where the plain sum of the values does not give it: apart,
// so that the plain sum inlines into running sums.
template <class T>
[[gnu::noinline]] ScaledValue<T> plus_scaled_apart(ScaledValue<T> a, ScaledValue<T> b) {
    if (!(std::isfinite(a.value) && std::isfinite(b.value))) return {a.value + b.value, 0};
    if (b.value == T(0)) return a.value == T(0) ? ScaledValue<T>{a.value + b.value, 0} : a;
    if (a.value == T(0)) return b;
    ScaledValue<T> sum = with_unit_value(a.value, a.exponent);
    const ScaledValue<T> term = with_unit_value(b.value, b.exponent);
    add_scaled(sum, term.value, term.exponent);
    return sum;
}

}  // namespace detail

// a + b rounded once to T's digits, as T's addition would round it if its
// exponent had no bounds: the plain sum of the values where both share an
// exponent and that sum stays finite (so data-unit sums keep T's bits,
// subnormal ones too, at the cost of one test), else both in normal form
// added in the unit of the larger (a term far below the other's last bit is
// lost as in any addition). An infinity or NaN gives T's sum of the two
// values at exponent 0; a zero gives the other number, two zeros T's sum.
template <class T>
inline ScaledValue<T> plus_scaled(const ScaledValue<T>& a, const ScaledValue<T>& b) {
    if (a.exponent == b.exponent) {
        const T s = a.value + b.value;
        if (std::abs(s) <= std::numeric_limits<T>::max()) [[likely]]
            return {s, a.exponent};
    }
    return detail::plus_scaled_apart(a, b);
}

// sum += t for a term t in data units (+inf and NaN pass through): while
// the sum is held in data units and stays finite this is one plain
// addition, so the sum has the plain sum's bits; the addition that would
// pass the largest number moves it into a unit, so that it passes the
// largest number only where the true sum does.
template <class T>
inline void add_plain(ScaledValue<T>& sum, T t) {
    sum = plus_scaled(sum, ScaledValue<T>{t, 0});
}

// x * x where it stays in range, else held apart as ScaledValue (x's value
// in [1, 2) squared, twice its exponent): the square of every finite x.
template <class T>
inline ScaledValue<T> scaled_square(T x) {
    const T plain = x * x;
    if (plain <= std::numeric_limits<T>::max() || !std::isfinite(x)) return {plain, 0};
    const ScaledValue<T> unit = with_unit_value(x);
    return {unit.value * unit.value, 2 * unit.exponent};
}

// The square root of a non-negative v in data units, rounded once (the
// plain root of the value where the exponent is 0): the exponent is made
// even first, exactly, so that its half is the root's.
template <class T>
inline T scaled_root(ScaledValue<T> v) {
    if (v.exponent == 0) return std::sqrt(v.value);
    if (v.exponent % 2 != 0) v = {v.value * T(2), v.exponent - 1};
    return times_power_of_two(std::sqrt(v.value), v.exponent / 2);
}

// src[0], ..., src[count - 1] times 2^e, each as times_power_of_two gives
// it, in a new buffer written once (no zeros first): tens of millions of
// values near the range's ends are a pass of tenths of a second, so it polls
// between blocks (see vector_polled).
template <class T>
std::vector<T> power_of_two_copy(const T* src, std::size_t count, int e) {
    const PowerOfTwo<T> by(e);
    return vector_polled<T>(count, &throw_if_interrupted, [&](std::size_t i) { return by(src[i]); });
}

// The rows of v times 2^e, row-major, scaled as they are copied.
template <class T>
Matrix<T> power_of_two_copy(const MatrixView<T>& v, int e) {
    const std::size_t d = v.n_cols, count = checked_mul(v.n_rows, d);
    if (v.is_row_major()) return Matrix<T>(power_of_two_copy(v.ptr, count, e), v.n_rows, d);
    const PowerOfTwo<T> by(e);
    return Matrix<T>(vector_polled<T>(count, &throw_if_interrupted, [&](std::size_t i) { return by(v.at(i / d, i % d)); }),
                     v.n_rows, d);
}

}  // namespace vorq
