#include "json/text_repair.hpp"

#include <cstring>
#include "text/hex_digit.hpp"

namespace json::detail {

namespace {

// The code unit of a \uXXXX escape starting at `at`, or -1 when there is none.
long EscapeAt(std::string_view body, std::size_t at) {
  if (body.size() - at < 6 || body[at] != '\\' || body[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = text::HexDigitValue(body[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

std::optional<std::string> RewriteLoneSurrogates(std::string_view body) {
  std::optional<std::string> out;
  // Backslashes only have a meaning inside strings, where each one starts an
  // escape; one outside a string is a syntax error before anything rewritten
  // here could matter, so pairing them up from the start is enough.
  std::size_t i = 0;
  while (i < body.size()) {
    const void* hit = std::memchr(body.data() + i, '\\', body.size() - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - body.data());
    const long unit = EscapeAt(body, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;
      continue;
    }
    if (unit <= 0xDBFF) {
      const long low = EscapeAt(body, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(body);
    out->replace(i + 2, 4, "FFFD");
    i += 6;
  }
  return out;
}

}  // namespace json::detail
