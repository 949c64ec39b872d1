/*
 * Decodes, checks and repairs UTF-8. DecodeUtf8 judges a single character, and ValidPrefix steps
 * through a string with it until a byte starts no valid one. IsValidUtf8 asks whether that run
 * reaches the end; RepairUtf8 builds a new string only when it does not, beginning with the run
 * already checked.
 */
#include "text/utf8.hpp"

#include <utility>

namespace text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The end of the valid UTF-8 run of `s` that starts at `from`.
std::size_t ValidPrefix(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = DecodeUtf8(s.substr(i), cp);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view in, char32_t& codePoint) {
  if (in.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(in[0]);
  if (b0 < 0x80) {
    codePoint = b0;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
    minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (in.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 A9 starts with 3 and ends as (3 << 6) | 0x29, which is
    // 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  // E0 80 80 gives 0, below the minimum of 0x800, and ED A0 80 gives the surrogate 0xD800; both
  // are refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

bool IsValidUtf8(std::string_view s) { return ValidPrefix(s, 0) == s.size(); }

void RepairUtf8(std::string& s, std::size_t from) {
  // Validate first, so valid texts are never copied.
  const std::size_t firstBad = ValidPrefix(s, from);
  if (firstBad == s.size()) return;

  std::string repaired(s, 0, firstBad);
  repaired.reserve(s.size() + 8);
  const std::string_view rest(s);
  for (std::size_t j = firstBad; j < rest.size();) {
    if (static_cast<unsigned char>(rest[j]) < 0x80) {
      repaired += rest[j++];
      continue;
    }
    char32_t cp;
    const std::size_t n = DecodeUtf8(rest.substr(j), cp);
    if (n == 0) {
      repaired += kReplacement;
      // Moves on by one byte only, so a cut-off E2 82 at the end becomes two replacements.
      ++j;
    } else {
      repaired.append(rest.substr(j, n));
      j += n;
    }
  }
  s = std::move(repaired);
}

}  // namespace text
