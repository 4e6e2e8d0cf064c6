/*
 * Pins the display and debug texts of doubles, including the sign of zero, the switch to exponent
 * form, the largest and smallest values, NaN and the infinities. It also checks that both texts
 * parse back to the same double.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace platform::text {
namespace {

struct FloatCase {
    double value;
    std::string_view display;
    std::string_view debug;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// 9999999999999998.0 lies just below 1e16 and keeps plain form in debug output, while 1e16
// switches to an exponent. 1e-4 and 1e-5 mark the same switch at the small end.
const FloatCase kCases[] = {
    {12.5, "12.5", "12.5"},
    {1.0, "1", "1.0"},
    {0.0, "0", "0.0"},
    {-0.0, "-0", "-0.0"},
    {100.0, "100", "100.0"},
    {-2.5, "-2.5", "-2.5"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
    {123456.789, "123456.789", "123456.789"},
    {1e20, "100000000000000000000", "1e20"},
    {1.5e20, "150000000000000000000", "1.5e20"},
    {-1.5e20, "-150000000000000000000", "-1.5e20"},
    {1e16, "10000000000000000", "1e16"},
    {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
    {1e-4, "0.0001", "0.0001"},
    {1e-5, "0.00001", "1e-5"},
    {1e-7, "0.0000001", "1e-7"},
    {1.25e-7, "0.000000125", "1.25e-7"},
    {-1.25e-7, "-0.000000125", "-1.25e-7"},
    {1.7976931348623157e308, "", "1.7976931348623157e308"},
    {5e-324, "", "5e-324"},
    {std::nan(""), "NaN", "NaN"},
    {kInf, "inf", "inf"},
    {-kInf, "-inf", "-inf"},
};

TEST(FloatForm, GoldenDisplayAndDebug) {
    for (const auto& c : kCases) {
        // An empty display text marks a value whose display form is too long to list here; the
        // next test checks those values.
        if (!c.display.empty()) {
            EXPECT_EQ(float_display(c.value), c.display);
        }
        EXPECT_EQ(float_debug(c.value), c.debug);
    }
}

TEST(FloatForm, ExtremesInDisplayFormHaveNoExponent) {
    std::string largest = float_display(1.7976931348623157e308);
    // The largest double has 309 integer digits: its 17 significant digits followed by 292 zeros.
    EXPECT_EQ(largest.size(), 309u);
    EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
    EXPECT_EQ(largest.find_first_not_of('0', 17), std::string::npos);

    std::string smallest = float_display(5e-324);
    // 5e-324 puts the 5 at the 324th decimal place, so 323 zeros come before it.
    EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
}

TEST(FloatForm, TextsReadBackToTheSameValue) {
    const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e15, 6.02214076e23, 1.602176634e-19};
    for (double v : values) {
        EXPECT_EQ(std::stod(float_display(v)), v);
        EXPECT_EQ(std::stod(float_debug(v)), v);
    }
}

}  // namespace
}  // namespace platform::text
