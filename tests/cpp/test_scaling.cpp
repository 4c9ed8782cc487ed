// The power-of-two toolkit at both ends of the range: every family that keeps
// a quantity in a unit of its own relies on these giving ldexp's bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "math/scaling.hpp"

using vorq::ScaledValue;

namespace {

template <class T>
bool same_bits(T a, T b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

template <class T>
std::vector<T> probe_values() {
    constexpr T inf = std::numeric_limits<T>::infinity();
    return {T(0),
            -T(0),
            T(1),
            T(-1.5),
            T(3),
            std::numeric_limits<T>::min(),
            std::numeric_limits<T>::denorm_min(),
            T(3) * std::numeric_limits<T>::denorm_min(),
            std::numeric_limits<T>::max(),
            -std::numeric_limits<T>::max(),
            std::nextafter(T(1), T(2)),
            inf,
            -inf,
            std::numeric_limits<T>::quiet_NaN()};
}

// a / b * 2^e for a, b in [1, 2) where the result lies below the normal
// range, rounded to nearest, ties to even, in exact integer arithmetic: the
// count of least subnormal numbers.
template <class T>
T subnormal_quotient(T a, T b, int e) {
    constexpr int p = std::numeric_limits<T>::digits;
    constexpr int least = std::numeric_limits<T>::min_exponent - p;  // 2^least: the least subnormal number
    using U = unsigned __int128;
    const U A = static_cast<U>(std::ldexp(a, p - 1)), B = static_cast<U>(std::ldexp(b, p - 1));
    const int s = e - least;
    const U num = s >= 0 ? A << s : A, den = s >= 0 ? B : B << -s;
    U q = num / den;
    const U twice = 2 * (num % den);
    if (twice > den || (twice == den && (q & 1) != 0)) ++q;
    return std::ldexp(static_cast<T>(q), least);
}

template <class T>
class PowerOfTwoTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PowerOfTwoTest, ElementTypes);

}  // namespace

TYPED_TEST(PowerOfTwoTest, EveryScalingRoundsAsLdexp) {
    using T = TypeParam;
    std::vector<std::int64_t> exponents;
    for (std::int64_t e = -2300; e <= 2300; e += 1) exponents.push_back(e);
    for (const std::int64_t e : {std::int64_t(1) << 40, -(std::int64_t(1) << 40), std::int64_t(INT32_MAX) + 5,
                                 std::int64_t(INT32_MIN) - 5})
        exponents.push_back(e);
    for (const T x : probe_values<T>()) {
        for (const std::int64_t e : exponents) {
            const int clamped = static_cast<int>(std::clamp<std::int64_t>(e, -100000, 100000));
            const T want = std::ldexp(x, clamped);
            ASSERT_TRUE(same_bits(vorq::times_power_of_two(x, e), want)) << x << " * 2^" << e;
            ASSERT_TRUE(same_bits(vorq::PowerOfTwo<T>(e)(x), want)) << x << " * 2^" << e;
            T out = T(7);
            vorq::scale_by_power_of_two(&x, 1, e, &out);
            ASSERT_TRUE(same_bits(out, want)) << x << " * 2^" << e;
        }
    }
    // The two fixtures that a split into two factors got wrong.
    EXPECT_TRUE(same_bits(vorq::times_power_of_two(T(0), 2000), T(0)));
    if constexpr (sizeof(T) == 8) {
        EXPECT_EQ(vorq::times_power_of_two(0x1p1000, -1100), std::ldexp(1.0, -100));
    }
}

TYPED_TEST(PowerOfTwoTest, UnitExponentOfTheLargestFiniteMagnitude) {
    using T = TypeParam;
    constexpr T inf = std::numeric_limits<T>::infinity();
    EXPECT_EQ(vorq::unit_exponent(T(1)), 0);
    EXPECT_EQ(vorq::unit_exponent(std::nextafter(T(2), T(0))), 0);
    EXPECT_EQ(vorq::unit_exponent(T(-2)), 1);
    EXPECT_EQ(vorq::unit_exponent(std::numeric_limits<T>::denorm_min()),
              std::numeric_limits<T>::min_exponent - std::numeric_limits<T>::digits);
    for (const T x : {T(0), inf, -inf, std::numeric_limits<T>::quiet_NaN()}) EXPECT_EQ(vorq::unit_exponent(x), 0);
    const std::vector<T> values{T(0.25), T(-6), inf, std::numeric_limits<T>::quiet_NaN(), T(5)};
    EXPECT_EQ(vorq::largest_unit_exponent(values), 2);
    EXPECT_EQ(vorq::largest_unit_exponent(std::vector<T>{}), 0);
    EXPECT_EQ(vorq::largest_unit_exponent(std::vector<T>{inf, T(0)}), 0);
}

TYPED_TEST(PowerOfTwoTest, ScaledValuesCompareExactlyAcrossUnits) {
    using T = TypeParam;
    using S = ScaledValue<T>;
    constexpr T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    EXPECT_EQ(vorq::compare_scaled(S{T(1.5), 3}, S{T(3), 2}), 0);
    EXPECT_EQ(vorq::compare_scaled(S{T(1.5), 3}, S{T(1.5), 4000}), -1);
    EXPECT_EQ(vorq::compare_scaled(S{T(-1.5), 3}, S{T(-1.5), 4000}), 1);
    EXPECT_EQ(vorq::compare_scaled(S{T(1), 100000}, S{inf, 0}), -1);
    EXPECT_EQ(vorq::compare_scaled(S{T(0), 5}, S{T(1), -100000}), -1);
    EXPECT_EQ(vorq::compare_scaled(S{T(-1), 5}, S{T(1), -100000}), -1);
    EXPECT_EQ(vorq::compare_scaled(S{nan, 0}, S{T(1), 0}), 2);
    EXPECT_TRUE(vorq::scaled_below(S{T(1), 0}, S{nan, 0}));
    EXPECT_FALSE(vorq::scaled_below(S{nan, 0}, S{T(1), 0}));
    EXPECT_FALSE(vorq::scaled_below(S{nan, 0}, S{nan, 0}));
    // The normal form keeps the number.
    const S n = vorq::with_unit_value(T(12), 5);
    EXPECT_EQ(n.value, T(1.5));
    EXPECT_EQ(n.exponent, 8);
    EXPECT_EQ(vorq::in_unit(n, 8), T(1.5));
    EXPECT_EQ(vorq::in_unit(S{T(1), 5000}), inf);
    EXPECT_EQ(vorq::in_unit(S{T(1), -5000}), T(0));
}

TYPED_TEST(PowerOfTwoTest, SumsPassTheLargestNumberOnlyWhereTheTrueSumDoes) {
    using T = TypeParam;
    constexpr int top = std::numeric_limits<T>::max_exponent - 1;
    ScaledValue<T> sum{T(0), 0};
    vorq::add_scaled(sum, T(1.5), top);
    vorq::add_scaled(sum, T(1.5), top);
    vorq::add_scaled(sum, T(1), 0);  // below the last bit: lost
    EXPECT_EQ(sum.value, T(3));
    EXPECT_EQ(sum.exponent, top);
    // The mean of the two fits.
    EXPECT_EQ(vorq::in_unit(ScaledValue<T>{sum.value / T(2), sum.exponent}), T(1.5) * vorq::times_power_of_two(T(1), top));
    // Terms far below the largest normal number keep their digits.
    ScaledValue<T> small{T(0), 0};
    const int bottom = std::numeric_limits<T>::min_exponent - std::numeric_limits<T>::digits - 40;
    for (int i = 0; i < 4; ++i) vorq::add_scaled(small, T(1.25), bottom);
    EXPECT_EQ(small.value, T(5));
    EXPECT_EQ(small.exponent, bottom);
}

TYPED_TEST(PowerOfTwoTest, PlainTermsKeepThePlainSumUntilItWouldOverflow) {
    using T = TypeParam;
    using S = ScaledValue<T>;
    constexpr T inf = std::numeric_limits<T>::infinity();
    constexpr T big = std::numeric_limits<T>::max();
    // In range: the plain additions, subnormal terms and their rounding included.
    const std::vector<T> terms{T(0.1), T(3), std::numeric_limits<T>::denorm_min(), T(1e-3), T(0), T(7.25)};
    S sum{T(0), 0};
    T plain = T(0);
    for (const T t : terms) {
        vorq::add_plain(sum, t);
        plain = plain + t;
        ASSERT_TRUE(same_bits(sum.value, plain));
        ASSERT_EQ(sum.exponent, 0);
    }
    // Past the largest number: the exact sum in a unit, whose half fits.
    S top{T(0), 0};
    for (int i = 0; i < 4; ++i) vorq::add_plain(top, big);
    EXPECT_EQ(vorq::in_unit(top), inf);
    EXPECT_TRUE(same_bits(vorq::in_unit(S{top.value / T(4), top.exponent}), big));
    vorq::add_plain(top, T(1));  // below the last bit: lost
    EXPECT_TRUE(same_bits(vorq::in_unit(S{top.value / T(4), top.exponent}), big));
    // +inf and NaN pass through, before and after the move to a unit.
    for (S s : {S{T(0), 0}, top}) {
        vorq::add_plain(s, inf);
        EXPECT_EQ(vorq::in_unit(s), inf);
        vorq::add_plain(s, T(2));
        EXPECT_EQ(vorq::in_unit(s), inf);
        vorq::add_plain(s, std::numeric_limits<T>::quiet_NaN());
        EXPECT_TRUE(std::isnan(vorq::in_unit(s)));
    }
}

TYPED_TEST(PowerOfTwoTest, QuotientRoundsOnceAlsoAmongTheSubnormalNumbers) {
    using T = TypeParam;
    using L = std::numeric_limits<T>;
    using vorq::quotient_times_power_of_two;
    constexpr T inf = L::infinity();
    constexpr int low = L::min_exponent - 1, least = L::min_exponent - L::digits;
    std::mt19937_64 gen(29);
    std::uniform_real_distribution<T> unit(T(1), T(2));
    std::uniform_int_distribution<int> exponent(least - 3, low - 1), operand(-60, 60);
    int rounded_twice = 0;
    for (int i = 0; i < 20000; ++i) {
        const T a = unit(gen), b = unit(gen);
        const int e = exponent(gen), ka = operand(gen), kb = operand(gen);
        const T sign = i % 2 == 0 ? T(1) : T(-1);
        const T want = sign * subnormal_quotient(a, b, e);
        // the powers moved onto the operands change nothing
        const T got = quotient_times_power_of_two(sign * std::ldexp(a, ka), std::ldexp(b, kb), e - ka + kb);
        ASSERT_TRUE(same_bits(got, want)) << a << " / " << b << " * 2^" << e;
        rounded_twice += !same_bits(vorq::times_power_of_two(sign * a / b, e), want);
    }
    EXPECT_GT(rounded_twice, 0);  // the fixture reaches the double rounding it guards against
    // Where the result is normal: the quotient, times 2^e exactly.
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(1), T(3), 10), std::ldexp(T(1) / T(3), 10)));
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(3), T(1), L::max_exponent - 1), inf));
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(1), T(2), L::max_exponent),
                          std::ldexp(T(1), L::max_exponent - 1)));
    // At the least subnormal number: a half ties to 0, three quarters round up.
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(1), T(1), least), L::denorm_min()));
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(1), T(1), least - 1), T(0)));
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(-3), T(2), least - 1), -L::denorm_min()));
    // Far below and far above the range, the exponent at its ends included.
    for (const std::int64_t e : {std::int64_t(-5000), std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(1.5), T(1.25), e), T(0)));
        EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(-1.5), T(1.25), e), -T(0)));
        EXPECT_TRUE(same_bits(quotient_times_power_of_two(inf, T(2), e), inf));
    }
    for (const std::int64_t e : {std::int64_t(5000), std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(1.5), T(1.25), e), inf));
        EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(2), inf, e), T(0)));
    }
    // 0, infinities and NaN: the quotient's, at any e.
    for (const std::int64_t e : {std::int64_t(-3000), std::int64_t(0), std::int64_t(3000)}) {
        EXPECT_TRUE(same_bits(quotient_times_power_of_two(-T(0), T(3), e), -T(0)));
        EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(1), T(0), e), inf));
        EXPECT_TRUE(same_bits(quotient_times_power_of_two(T(-1), T(0), e), -inf));
        EXPECT_TRUE(std::isnan(quotient_times_power_of_two(T(0), T(0), e)));
        EXPECT_TRUE(std::isnan(quotient_times_power_of_two(inf, inf, e)));
        EXPECT_TRUE(std::isnan(quotient_times_power_of_two(L::quiet_NaN(), T(1), e)));
        EXPECT_TRUE(std::isnan(quotient_times_power_of_two(T(1), L::quiet_NaN(), e)));
    }
    // a / b alone under- or overflows, the result fits.
    const T hi = vorq::times_power_of_two(T(1.5), L::max_exponent - 2), lo = vorq::times_power_of_two(T(1.25), least + 3);
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(lo, hi, (L::max_exponent - 2) - (least + 3)), T(1.25) / T(1.5)));
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(hi, lo, (least + 3) - (L::max_exponent - 2)), T(1.5) / T(1.25)));
    // Subnormal operands are exact where they are moved.
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(L::denorm_min(), T(4), 1), T(0)));
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(L::denorm_min() * T(3), T(2), 0), L::denorm_min() * T(2)));
    EXPECT_TRUE(same_bits(quotient_times_power_of_two(L::denorm_min(), L::denorm_min(), 0), T(1)));
}

TYPED_TEST(PowerOfTwoTest, SumsOfScaledValuesRoundAsTheTypeWithoutBounds) {
    using T = TypeParam;
    using S = ScaledValue<T>;
    constexpr T inf = std::numeric_limits<T>::infinity();
    constexpr T big = std::numeric_limits<T>::max();
    constexpr int top = std::numeric_limits<T>::max_exponent - 1;
    constexpr T ulp = std::numeric_limits<T>::epsilon();
    const auto equal = [](S a, S b) { return vorq::compare_scaled(a, b) == 0; };
    // In data units: T's own sum, bit for bit, subnormal sums, zeros,
    // infinities and NaN included.
    for (const T a : probe_values<T>())
        for (const T b : probe_values<T>()) {
            if (std::fabs(a + b) > big && std::isfinite(a) && std::isfinite(b)) continue;
            const S s = vorq::plus_scaled(S{a, 0}, S{b, 0});
            EXPECT_TRUE(same_bits(s.value, a + b)) << a << " + " << b;
            EXPECT_EQ(s.exponent, 0);
        }
    // Past the largest number: the sum, not inf.
    EXPECT_TRUE(equal(vorq::plus_scaled(S{big, 0}, S{big, 0}), S{big, 1}));
    EXPECT_TRUE(equal(vorq::plus_scaled(S{-big, 0}, S{-big, 0}), S{-big, 1}));
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(1.5), top}, S{T(1), top}), S{T(1.25), top + 1}));
    // One rounding, ties to even, in any unit.
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(1), 3000}, S{T(1), 3000 - std::numeric_limits<T>::digits}), S{T(1), 3000}));
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(1) + ulp, 3000}, S{T(1), 3000 - std::numeric_limits<T>::digits}),
                      S{T(1) + 2 * ulp, 3000}));
    // Either sign, either order of units, either form.
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(2), 3000}, S{T(-1), 2999}), S{T(1.5), 3000}));
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(-1), 2999}, S{T(12), 2997}), S{T(1), 3000}));
    EXPECT_EQ(vorq::plus_scaled(S{T(1.5), 3000}, S{T(-3), 2999}).value, T(0));
    // A term below the other's last bit is lost, at any distance.
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(1), 100000}, S{T(1), -100000}), S{T(1), 100000}));
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(1), -100000}, S{T(-1), 100000}), S{T(-1), 100000}));
    // A zero gives the other number; two zeros T's sum.
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(0), 5}, S{T(1.5), 4000}), S{T(1.5), 4000}));
    EXPECT_TRUE(equal(vorq::plus_scaled(S{T(1.5), 4000}, S{-T(0), 5}), S{T(1.5), 4000}));
    EXPECT_TRUE(same_bits(vorq::plus_scaled(S{-T(0), 5}, S{T(0), 9}).value, T(0)));
    EXPECT_TRUE(same_bits(vorq::plus_scaled(S{-T(0), 5}, S{-T(0), 9}).value, -T(0)));
    // Infinities and NaN as T adds them, whatever the other's unit.
    EXPECT_EQ(vorq::plus_scaled(S{inf, 0}, S{T(1), 5000}).value, inf);
    EXPECT_EQ(vorq::plus_scaled(S{T(-1), 5000}, S{-inf, 0}).value, -inf);
    EXPECT_TRUE(std::isnan(vorq::plus_scaled(S{inf, 0}, S{-inf, 0}).value));
    EXPECT_TRUE(std::isnan(vorq::plus_scaled(S{T(1), 5000}, S{std::numeric_limits<T>::quiet_NaN(), 0}).value));
}
