/*
 * Turns text into a double-quoted, escaped form. AppendQuoted walks the input one decoded
 * character at a time and copies or escapes each by its code point. A byte that DecodeUtf8 rejects
 * is escaped and skipped alone, so decoding resumes at the very next byte. Beyond ASCII,
 * IsPrintable decides between copying and escaping by the Unicode category utf8proc reports.
 */
#include "text/quote.hpp"

#include "text/utf8.hpp"

#include <utf8proc.h>

namespace text {

bool IsPrintable(char32_t codePoint) {
  if (codePoint == U' ') return true;
  if (codePoint > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(codePoint))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters, private use and unassigned code points end here, as do
    // separators other than the ASCII space, such as U+00A0.
    default:
      return false;
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, with leading zeros. For 0x1b and 2 digits the
// shifts are 4 and 0, giving 1 and then b.
void AppendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view value) {
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  while (!value.empty()) {
    char32_t cp = 0;
    const std::size_t width = DecodeUtf8(value, cp);
    if (width == 0) {
      AppendHex(out, 'x', static_cast<unsigned char>(value[0]), 2);
      value.remove_prefix(1);
      continue;
    }
    if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x80 && IsPrintable(cp)) {
      // Copies the input's own bytes, so nothing has to be encoded again.
      out.append(value.substr(0, width));
    } else {
      switch (cp) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            AppendHex(out, 'x', cp, 2);
          } else if (cp < 0x10000) {
            AppendHex(out, 'u', cp, 4);
          } else {
            AppendHex(out, 'U', cp, 8);
          }
      }
    }
    value.remove_prefix(width);
  }
  out += '"';
}

std::string Quote(std::string_view value) {
  std::string out;
  AppendQuoted(out, value);
  return out;
}

}  // namespace text
