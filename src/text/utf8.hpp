#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Decodes one UTF-8 character at the start of `in`. Returns the number of bytes
// it occupies (1..4), or 0 when the first byte does not begin a valid,
// shortest-form UTF-8 sequence of a scalar value.
std::size_t DecodeUtf8(std::string_view in, char32_t& codePoint);

// True when every byte of `s` belongs to a valid UTF-8 character.
bool IsValidUtf8(std::string_view s);

// Replaces every byte of `s` from `from` on that does not start a valid UTF-8
// character with U+FFFD, one replacement per such byte. A valid text is left
// untouched and never copied.
void RepairUtf8(std::string& s, std::size_t from = 0);

}  // namespace text
