#pragma once

#include <string_view>

namespace text {

// True when `a` and `b` are equal once ASCII letters are lower-cased; other
// bytes, UTF-8 included, must match exactly. Header field names compare this
// way.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

}  // namespace text
