// The bit pattern of a float or double, for tests that compare two kernels
// bit for bit (EXPECT_EQ on values would let -0 equal +0 and fail on NaN).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

template <class T>
auto bits(T v) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    U u;
    std::memcpy(&u, &v, sizeof v);
    return u;
}
