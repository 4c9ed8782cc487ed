// Double-double arithmetic: a value carried as the unevaluated sum hi + lo
// of two doubles, |lo| at most half a unit in the last place of hi, about
// 106 bits. For the few quantities that must be formed past a double's
// precision on every platform (a long double is a double on some), built
// on exact transformations: the rounding error of a sum and, through a
// fused multiply-add, of a product is itself a double.
#pragma once

#include <array>
#include <cmath>

namespace vorq {

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;
    double value() const { return hi + lo; }
};

// (a + b) - s exactly, s = a + b rounded in T, for any a and b whose sum
// and its parts stay finite: 0 exactly where the sum is exact. Six
// operations, no branch, in any binary floating type.
template <class T>
inline T sum_rounding(T a, T b, T s) {
    const T bb = s - a;
    return (a - (s - bb)) + (b - bb);
}

// a + b exactly, for any a, b.
inline DoubleDouble two_sum(double a, double b) {
    const double s = a + b;
    return {s, sum_rounding(a, b, s)};
}

// a + b exactly, where |a| >= |b| (or a is 0).
inline DoubleDouble fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a * b exactly, unless the product leaves the normal range.
inline DoubleDouble two_prod(double a, double b) {
    const double p = a * b;
    return {p, std::fma(a, b, -p)};
}

inline DoubleDouble operator+(DoubleDouble a, DoubleDouble b) {
    DoubleDouble s = two_sum(a.hi, b.hi);
    const DoubleDouble t = two_sum(a.lo, b.lo);
    s = fast_two_sum(s.hi, s.lo + t.hi);
    return fast_two_sum(s.hi, s.lo + t.lo);
}

inline DoubleDouble operator+(DoubleDouble a, double b) {
    const DoubleDouble s = two_sum(a.hi, b);
    return fast_two_sum(s.hi, s.lo + a.lo);
}

inline DoubleDouble operator-(DoubleDouble a) { return {-a.hi, -a.lo}; }
inline DoubleDouble operator-(DoubleDouble a, DoubleDouble b) { return a + (-b); }

inline DoubleDouble operator*(DoubleDouble a, double b) {
    const DoubleDouble p = two_prod(a.hi, b);
    return fast_two_sum(p.hi, std::fma(a.lo, b, p.lo));
}

inline DoubleDouble operator*(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble p = two_prod(a.hi, b.hi);
    return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline DoubleDouble operator/(DoubleDouble a, double b) {
    const double q = a.hi / b;
    const DoubleDouble r = a - two_prod(q, b);
    return fast_two_sum(q, r.value() / b);
}

// ln 2 to 106 bits.
inline constexpr DoubleDouble kLn2{0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

// e^a - 1 to about 104 bits of its value, for a of magnitude below 700
// (a far below -40 rounds to -1, and so does the exact value).
inline DoubleDouble expm1_wide(DoubleDouble a) {
    if (a.hi < -40.0) return two_sum(-1.0, std::exp(a.hi));
    // a = k ln 2 + s with |s| <= ln 2 / 2; e^s - 1 from its series at
    // s / 2^8, then squared up: e^(2x) - 1 = (e^x - 1)(2 + e^x - 1), which
    // keeps the relative precision that the series has near 0.
    const double k = std::nearbyint(a.hi / kLn2.hi);
    DoubleDouble s = a - kLn2 * k;
    s = {std::ldexp(s.hi, -8), std::ldexp(s.lo, -8)};
    // 1/j! for j = 2 .. 13: enough terms that the first left out is below
    // 2^-110 of the sum at |s| <= 2^-10.
    static const std::array<DoubleDouble, 12> inverse_factorials = [] {
        std::array<DoubleDouble, 12> c{};
        DoubleDouble f{1.0, 0.0};
        for (int j = 2; j <= 13; ++j) c[j - 2] = f = f / static_cast<double>(j);
        return c;
    }();
    DoubleDouble e = inverse_factorials.back();
    for (int j = 10; j >= 0; --j) e = e * s + inverse_factorials[j];
    e = (e * s + 1.0) * s;
    for (int i = 0; i < 8; ++i) e = e * (e + 2.0);
    if (k == 0.0) return e;
    // e^a - 1 = 2^k (e^s - 1) + (2^k - 1), both parts exact in a double pair.
    const int ki = static_cast<int>(k);
    return DoubleDouble{std::ldexp(e.hi, ki), std::ldexp(e.lo, ki)} + two_sum(std::ldexp(1.0, ki), -1.0);
}

// ln(1 + x) for x > -1, to about 104 bits: one Newton step on e^y - 1 = x
// from the double's log1p, which doubles its 53 bits.
inline DoubleDouble log1p_wide(DoubleDouble x) {
    const double y = std::log1p(x.hi);
    const DoubleDouble e = expm1_wide(DoubleDouble{y, 0.0});
    return DoubleDouble{y, 0.0} + (x - e).value() / (1.0 + e.value());
}

}  // namespace vorq
