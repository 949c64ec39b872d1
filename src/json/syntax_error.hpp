#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace json::detail {

// Nesting limit of arrays and objects, the one the replies' peers allow.
inline constexpr std::size_t kMaxDepth = 10000;

// The parser says where a body went wrong but not in the words operators have
// always seen ("invalid character '<' looking for beginning of value",
// "unexpected end of JSON input"). This re-reads a body that failed, on the
// error path only, and describes its first syntax error in those words; nothing
// when it finds none.
sys::MaybeError DescribeSyntaxError(std::string_view body);

// "invalid character 'c' " followed by `context`.
std::string InvalidCharacter(char c, std::string_view context);

}  // namespace json::detail
