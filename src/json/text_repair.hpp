#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace json::detail {

// Replaces every byte of `s` from `from` on that does not start a valid UTF-8
// sequence with U+FFFD, one replacement per such byte, as peers that read the
// same replies do.
void RepairUtf8(std::string& s, std::size_t from = 0);

// The parser rejects \u escapes of unpaired surrogates; the replies have always
// been read as if such an escape were U+FFFD. Returns a copy of `body` with each
// unpaired surrogate escape rewritten to \uFFFD (same length, so offsets keep
// their meaning), or nothing when the body has none.
std::optional<std::string> RewriteLoneSurrogates(std::string_view body);

}  // namespace json::detail
