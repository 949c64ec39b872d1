#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace json::detail {

// The parser rejects \u escapes of unpaired surrogates; replies are read as if
// such an escape were U+FFFD. Returns a copy of `body` with each
// unpaired surrogate escape rewritten to \uFFFD (same length, so offsets keep
// their meaning), or nothing when the body has none.
std::optional<std::string> RewriteLoneSurrogates(std::string_view body);

}  // namespace json::detail
