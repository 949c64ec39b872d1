/*
 * Renders log operands as text and joins them into a message. AppendOperand chooses the form by
 * the operand's kind; PrintForm, LineForm and FormatForm walk the operands in order and differ in
 * what they put between or around them. When a format and its operands do not match, the mismatch
 * is marked in the text itself and no error is raised.
 */
#include "logger/message.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace logger::detail {
namespace {

// Shortest round-trip digits laid out with a decimal exponent when it is
// below -4 or at least 6, the exponent with a sign and at least two digits
// (1e+06, 1.5e-07, 123456, 0.0001).
void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest scientific form of a double takes at most 24 characters, as in
  // "-2.2250738585072014e-308", so the conversion fits.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t ePos = sci.find('e');
  std::string_view mantissa = sci.substr(0, ePos);
  // The copy supplies the terminating null that atoi needs and a view lacks; "-07" reads as -7.
  const int exponent = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
  bool negative = false;
  if (!mantissa.empty() && mantissa.front() == '-') {
    negative = true;
    mantissa.remove_prefix(1);
  }
  // The bare digits, with the point placed anew below: 1.5e-07 leaves "15" and exponent -7.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      // This overload appends everything from index 1 on, not a single digit.
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  const int pointAt = exponent + 1;  // digits before the decimal point
  // For 0.00015 the digits are "15" and the exponent is -4, so pointAt is -3 and three zeros
  // follow "0.".
  if (pointAt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointAt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
    // A whole number gets its trailing zeros back: 120000 has digits "12" and pointAt 6, so four
    // zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(pointAt) - digits.size(), '0');
  } else {
    // The point falls inside the digits: "12345" with pointAt 3 gives "123.45".
    out.append(digits, 0, static_cast<std::size_t>(pointAt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(pointAt));
  }
}

template <class Int>
void AppendInteger(std::string& out, Int value) {
  // Room for any 64-bit value, which takes at most 20 characters with its sign.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void AppendOperand(std::string& out, const Operand& op) {
  switch (op.kind) {
    case Operand::Kind::Text:
    case Operand::Kind::ErrorText:
      out += op.text;
      break;
    case Operand::Kind::Signed:
      AppendInteger(out, op.signedValue);
      break;
    case Operand::Kind::Unsigned:
      AppendInteger(out, op.unsignedValue);
      break;
    case Operand::Kind::Float:
      AppendFloat(out, op.floatValue);
      break;
    case Operand::Kind::Bool:
      out += op.unsignedValue != 0 ? "true" : "false";
      break;
  }
}

std::string PrintForm(std::span<const Operand> operands) {
  std::string out;
  bool previousIsText = true;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const bool isText = operands[i].kind == Operand::Kind::Text;
    // The operands 1, 2, "a", 3 give "1 2a3": a text on either side suppresses the space.
    if (i > 0 && !isText && !previousIsText) out += ' ';
    AppendOperand(out, operands[i]);
    previousIsText = isText;
  }
  return out;
}

std::string LineForm(std::span<const Operand> operands) {
  std::string out;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) out += ' ';
    AppendOperand(out, operands[i]);
  }
  return out;
}

std::string FormatForm(std::string_view format, std::span<const Operand> operands) {
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A "%" at the very end has no verb after it and is copied as it is, which also keeps the read
    // of the next character in range.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'v' || verb == 'd') {
      if (next < operands.size()) {
        AppendOperand(out, operands[next++]);
      } else {
        out += "%!";
        out += verb;
        out += "(MISSING)";
      }
    } else {
      // Widths are not understood: "%5d" with 7 copies "%5d" and leaves the 7 over, giving
      // "%5d%!(EXTRA 7)".
      out += '%';
      out += verb;
    }
  }
  if (next < operands.size()) {
    out += "%!(EXTRA ";
    for (std::size_t i = next; i < operands.size(); ++i) {
      if (i > next) out += ", ";
      AppendOperand(out, operands[i]);
    }
    out += ')';
  }
  return out;
}

}  // namespace logger::detail
