/*
 * Walks the field key letter by letter while a separate index moves through the reply key, because
 * one field letter may match one, two or three key bytes.
 */
#include "json/key_match.hpp"

namespace json::detail {

namespace {

constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

bool FoldEquals(std::string_view key, std::string_view asciiFieldKey) {
  std::size_t k = 0;
  for (const char want : asciiFieldKey) {
    if (k == key.size()) return false;
    const char c = key[k];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (Upper(c) != Upper(want)) return false;
      ++k;
    } else if (key.substr(k, 3) == "\xE2\x84\xAA") {  // U+212A
      if (Upper(want) != 'K') return false;
      // The sign takes three UTF-8 bytes but matches one field letter.
      k += 3;
    } else if (key.substr(k, 2) == "\xC5\xBF") {  // U+017F
      if (Upper(want) != 'S') return false;
      k += 2;
    } else {
      return false;
    }
  }
  // Leftover key bytes are a mismatch, so "states" does not match "state".
  return k == key.size();
}

}  // namespace json::detail
