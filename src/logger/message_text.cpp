/*
 * Joins the operands of one logging call into its message. PrintForm, LineForm and FormatForm
 * decide where each operand goes and leave its text to AppendOperand, which passes numbers on to
 * the text helpers. Each form returns a string of its own, so the operands' views need to last
 * only until it returns.
 */
#include "logger/message_text.hpp"

#include <cmath>
#include <cstdlib>

#include "text/append_integer.hpp"
#include "text/format_float.hpp"

namespace logger::detail {

void AppendOperand(std::string& out, const Operand& op) {
  switch (op.kind) {
    case Operand::Kind::kText:
    case Operand::Kind::kErrorText:
      out += op.text;
      break;
    case Operand::Kind::kSigned:
      text::AppendInteger(out, op.signedValue);
      break;
    case Operand::Kind::kUnsigned:
      text::AppendInteger(out, op.unsignedValue);
      break;
    case Operand::Kind::kFloat:
      text::AppendFloat(out, op.floatValue);
      break;
    // A bool travels in unsignedValue, where MakeOperand stored it as 1 or 0.
    case Operand::Kind::kBool:
      out += op.unsignedValue != 0 ? "true" : "false";
      break;
  }
}

std::string PrintForm(std::span<const Operand> operands) {
  std::string out;
  bool previousIsText = true;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    // An error text does not count as a text here, so it is set apart from a neighbouring number
    // or error, while "code ", 5, 6 gives "code 5 6".
    const bool isText = operands[i].kind == Operand::Kind::kText;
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
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'v' || verb == 'd') {
      // Running out of operands leaves a mark in place of the value: "%v=%v" with only 7 gives
      // "7=%!v(MISSING)".
      if (next < operands.size()) {
        AppendOperand(out, operands[next++]);
      } else {
        out += "%!";
        out += verb;
        out += "(MISSING)";
      }
    } else {
      // An unknown verb stays in the text and uses up no operand, so "%x" with 255 gives
      // "%x%!(EXTRA 255)".
      out += '%';
      out += verb;
    }
  }
  // Operands that no verb took are still shown, so their values are not lost: "done" with 1 and 2
  // gives "done%!(EXTRA 1, 2)".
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
