/*
 * Checks FormatFloat against a table of exact texts and by reading results back with std::stod.
 * Finite values get the fewest digits that still identify the double, and an exponent has a sign
 * and at least two digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/format_float.hpp"

namespace text {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

// The cases sit close to both borders: 999999.5 stays plain and 1000000 becomes "1e+06", while
// 0.0001 stays plain and 0.00001 becomes "1e-05". Zero keeps its sign.
TEST(FormatFloat, ShortestRoundTripDigitsWithExponentBelow1eMinus4AndFrom1e6) {
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {0.1, "0.1"},
      {0.8500000238418579, "0.8500000238418579"},  // a float32 0.85 widened
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00012345, "0.00012345"},
      {-0.000123, "-0.000123"},
      {1.5, "1.5"},
      {100, "100"},
      {65536, "65536"},
      {999999, "999999"},
      {999999.5, "999999.5"},
      {123456.75, "123456.75"},
      {1048576, "1.048576e+06"},
      {1234567, "1.234567e+06"},
      {1000000, "1e+06"},
      {-1000000, "-1e+06"},
      {16777216, "1.6777216e+07"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(FormatFloat(c.value), c.text) << "value " << c.value;
  }
}

// Exact equality is intended. 0.1 + 0.2 needs all 17 digits of 0.30000000000000004, and
// 999999.9999999999 must not be rounded up into the exponent form.
TEST(FormatFloat, EveryPlainResultReadsBack) {
  // Values across the plain-decimal range, where the layout is ours.
  for (double v : {0.000123456789, 0.1 + 0.2, 1.0 / 3, 2.0 / 3 * 1000, 123456.789012345,
                   -98765.4321, 0.5, 999999.9999999999}) {
    const std::string text = FormatFloat(v);
    EXPECT_EQ(std::stod(text), v) << text;
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace text
