#pragma once

#include <string>

namespace text {

// Appends `value` as the shortest digits that read back to the same double.
// The layout is plain decimal when the decimal exponent is from -4 to 5
// (0.0001, 123456, 1.5) and exponent form otherwise, the exponent signed and
// at least two digits long (1e+06, 1.5e-07); NaN, +Inf and -Inf as such.
void AppendFloat(std::string& out, double value);
std::string FormatFloat(double value);

}  // namespace text
