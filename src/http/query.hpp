#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The value of the first `key=value` pair named `key` in a raw query (the
// text after "?"), decoded: %XX escapes and "+" for a space. A key without
// "=" has the empty value. None when the key is absent, or when its value
// holds a "%" not followed by two hex digits.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace http
