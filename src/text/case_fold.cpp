/*
 * Compares two strings byte by byte, lower-casing A to Z on both sides, once unequal lengths have
 * been ruled out.
 */
#include "text/case_fold.hpp"

#include <cstddef>

namespace text {
namespace {

constexpr char LowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace text
