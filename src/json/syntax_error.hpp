#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace json::detail {

// Nesting limit of arrays and objects.
inline constexpr std::size_t kMaxDepth = 10000;

// The parser says where a body went wrong but not why in words. This re-reads
// a body that failed, on the error path only, and describes its first syntax
// error ("invalid character '<' looking for beginning of value", "unexpected
// end of JSON input"); nothing when it finds none.
sys::MaybeError DescribeSyntaxError(std::string_view body);

// "invalid character 'c' " followed by `context`.
std::string InvalidCharacter(char c, std::string_view context);

}  // namespace json::detail
