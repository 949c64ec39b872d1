#include "text/format_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace text {
namespace {

// Writes `value` into `buf` (at least 32 bytes) and returns the length.
std::size_t WriteFloat(char* buf, double value) {
  if (std::isnan(value)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(value)) {
    std::memcpy(buf, value > 0 ? "+Inf" : "-Inf", 4);
    return 4;
  }
  // Most values are counts: whole numbers below 10^6 print as integers.
  if (std::fabs(value) < 1e6) {
    const auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) == value && !(value == 0 && std::signbit(value))) {
      return static_cast<std::size_t>(std::to_chars(buf, buf + 32, whole).ptr - buf);
    }
  }

  // Shortest round-trip digits, as "[-]d[.ddd]e<sign>XX".
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  int exponent = 0;
  std::from_chars(e + 2, end, exponent);  // the exponent's sign is always written
  if (e[1] == '-') exponent = -exponent;

  if (exponent < -4 || exponent >= 6) {
    const auto n = static_cast<std::size_t>(end - sci);
    std::memcpy(buf, sci, n);
    return n;
  }

  // Plain decimal: lay the significant digits out around the point.
  char* out = buf;
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  char digits[20];
  std::size_t count = 0;
  for (; p < e; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exponent; --i) *out++ = '0';
    std::memcpy(out, digits, count);
    out += count;
  } else {
    const auto intDigits = static_cast<std::size_t>(exponent) + 1;
    for (std::size_t i = 0; i < intDigits; ++i) *out++ = i < count ? digits[i] : '0';
    if (count > intDigits) {
      *out++ = '.';
      std::memcpy(out, digits + intDigits, count - intDigits);
      out += count - intDigits;
    }
  }
  return static_cast<std::size_t>(out - buf);
}

}  // namespace

void AppendFloat(std::string& out, double value) {
  char buf[32];
  out.append(buf, WriteFloat(buf, value));
}

std::string FormatFloat(double value) {
  std::string out;
  AppendFloat(out, value);
  return out;
}

}  // namespace text
