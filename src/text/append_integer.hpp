#pragma once

#include <charconv>
#include <string>
#include <type_traits>

namespace text {

// Appends `value` in decimal digits, with a leading '-' when negative.
template <class Int>
requires std::is_integral_v<Int>
void AppendInteger(std::string& out, Int value) {
  char buffer[24];  // 20 digits of the largest 64-bit value, and a sign
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace text
