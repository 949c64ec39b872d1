#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace metrics {

// A metric's sort key: its label values in name order, each followed by 00 00,
// with a 00 byte inside a value written as 00 01. A plain byte comparison of
// two keys with the same label count orders them as the label values compare
// label by label, and no such key is a proper prefix of another. The key is
// also the only copy of the label values until the family is sorted.

// The most bytes a key of `count` values holding `valueBytes` bytes in all
// can take.
constexpr std::size_t MaxSortKeySize(std::size_t valueBytes, std::size_t count) noexcept {
  return 2 * valueBytes + 2 * count;
}

// Writes one value as the next part of a key and returns the end of the part.
inline char* WriteSortKeyPart(char* at, std::string_view value) noexcept {
  // Label values are short and almost never hold a 00 byte: one pass that
  // copies and escapes beats a search followed by a copy.
  for (const char c : value) {
    *at++ = c;
    if (c == '\0') [[unlikely]]
      *at++ = '\1';
  }
  *at++ = '\0';
  *at++ = '\0';
  return at;
}

// Writes the values of a whole sort key as label bytes (size, then bytes, for
// each value) and returns the end of what it wrote, which is never more than
// the key's size plus two bytes per value.
char* WriteLabelBytesOfKey(char* out, const char* key, std::size_t size) noexcept;

// The same, appended to `bytes`.
void AppendLabelBytesOfKey(std::string& bytes, const char* key, std::size_t size);

// How many of the first `limit` bytes of `a` and `b` are equal.
inline std::size_t SharedPrefix(const char* a, const char* b, std::size_t limit) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
      } else {
        return i + static_cast<std::size_t>(std::countl_zero(x ^ y) / 8);
      }
    }
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

}  // namespace metrics
