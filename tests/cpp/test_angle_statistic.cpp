// The angle statistic's kernel choice: the expansion from differences is
// written for (x . y)^p with p 1 to 3, scale 1 and offset 0, so any other
// kernel stops the call rather than being taken as one of those.
#include <gtest/gtest.h>

#include "outlier/angle.hpp"
#include "outlier/angle_statistic.hpp"
#include "test_search_support.hpp"

using namespace vorq;
using vorq::testing::panic_text;

TEST(AngleStatistic, TakesDegreesOneToThreeOnly) {
    const auto degree = [](const PolynomialKernel<double>& kernel) {
        return with_angle_arithmetic(kernel, []<unsigned P>(AngleArithmetic<double, P>) { return P; });
    };
    for (const std::uint64_t p : {1u, 2u, 3u}) EXPECT_EQ(degree({p, 1.0, 0.0}), p);
    EXPECT_EQ(panic_text([&] { degree({4, 1.0, 0.0}); }), "the angle statistic takes degrees 1 to 3, not 4");
    EXPECT_EQ(panic_text([&] { degree({0, 1.0, 0.0}); }), "the angle statistic takes degrees 1 to 3, not 0");
    const std::string other = "the angle statistic takes (x . y)^p: scale 1, offset 0";
    EXPECT_EQ(panic_text([&] { degree({2, 2.0, 0.0}); }), other);
    EXPECT_EQ(panic_text([&] { degree({2, 1.0, 1.0}); }), other);
    // Through a detector's body too.
    Matrix<float> x(4, 2);
    for (std::size_t i = 0; i < 4; ++i) x.row(i)[0] = x.row(i)[1] = static_cast<float>(i * i);
    EXPECT_EQ(panic_text([&] { abod(x.view(), PolynomialKernel<float>{5, 1.0f, 0.0f}); }),
              "the angle statistic takes degrees 1 to 3, not 5");
}
