#include "json/syntax_error.hpp"

#include <cstdint>
#include <vector>

#include "text/quote.hpp"

namespace json::detail {

namespace {

enum class State : std::uint8_t {
  BeginValue,
  BeginValueOrEmpty,
  BeginKeyOrEmpty,
  BeginKey,
  EndValue,
  EndTop,
  InString,
  InEscape,
  InUnicodeEscape,  // `hexLeft` digits still to come
  AfterMinus,
  AfterZero,
  InInteger,
  AfterDot,
  InFraction,
  AfterE,
  AfterExponentSign,
  InExponent,
  InLiteral,
};

enum class Container : std::uint8_t { ObjectKey, ObjectValue, ArrayValue };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte is named as the character with that code point, so 0xE9 reads 'é'.
std::string QuoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  const auto byte = static_cast<unsigned char>(c);
  std::string utf8;
  if (byte < 0x80) {
    utf8 += c;
  } else {
    utf8 += static_cast<char>(0xC0 | (byte >> 6));
    utf8 += static_cast<char>(0x80 | (byte & 0x3F));
  }
  const std::string quoted = text::Quote(utf8);
  std::string out(1, '\'');
  out.append(quoted, 1, quoted.size() - 2);
  out += '\'';
  return out;
}

}  // namespace

std::string InvalidCharacter(char c, std::string_view context) {
  std::string out = "invalid character " + QuoteChar(c);
  out += ' ';
  out += context;
  return out;
}

sys::MaybeError DescribeSyntaxError(std::string_view body) {
  std::vector<Container> stack;
  State state = State::BeginValue;
  int hexLeft = 0;
  std::string_view literal;
  std::size_t literalAt = 0;

  // Each case either consumes the byte (++i) or moves to a state that looks at
  // the same byte again.
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    switch (state) {
      case State::BeginValueOrEmpty:
      case State::BeginValue:
        if (IsSpace(c)) {
          ++i;
        } else if (c == ']' && state == State::BeginValueOrEmpty) {
          state = State::EndValue;
        } else if (c == '{' || c == '[') {
          stack.push_back(c == '{' ? Container::ObjectKey : Container::ArrayValue);
          if (stack.size() > kMaxDepth)
            return sys::Error{InvalidCharacter(c, "exceeded max depth")};
          state = c == '{' ? State::BeginKeyOrEmpty : State::BeginValueOrEmpty;
          ++i;
        } else if (c == '"') {
          state = State::InString;
          ++i;
        } else if (c == '-') {
          state = State::AfterMinus;
          ++i;
        } else if (c == '0') {
          state = State::AfterZero;
          ++i;
        } else if (IsDigit(c)) {
          state = State::InInteger;
          ++i;
        } else if (c == 't' || c == 'f' || c == 'n') {
          literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
          literalAt = 1;
          state = State::InLiteral;
          ++i;
        } else {
          return sys::Error{InvalidCharacter(c, "looking for beginning of value")};
        }
        break;
      case State::BeginKeyOrEmpty:
        if (IsSpace(c)) {
          ++i;
        } else if (c == '}') {
          stack.back() = Container::ObjectValue;
          state = State::EndValue;
        } else {
          state = State::BeginKey;
        }
        break;
      case State::BeginKey:
        if (IsSpace(c)) {
          ++i;
        } else if (c == '"') {
          state = State::InString;
          ++i;
        } else {
          return sys::Error{InvalidCharacter(c, "looking for beginning of object key string")};
        }
        break;
      case State::EndValue:
        if (stack.empty()) {
          state = State::EndTop;
        } else if (IsSpace(c)) {
          ++i;
        } else if (stack.back() == Container::ObjectKey) {
          if (c != ':') return sys::Error{InvalidCharacter(c, "after object key")};
          stack.back() = Container::ObjectValue;
          state = State::BeginValue;
          ++i;
        } else if (stack.back() == Container::ObjectValue) {
          if (c == ',') {
            stack.back() = Container::ObjectKey;
            state = State::BeginKey;
          } else if (c == '}') {
            stack.pop_back();
          } else {
            return sys::Error{InvalidCharacter(c, "after object key:value pair")};
          }
          ++i;
        } else {
          if (c == ',') {
            state = State::BeginValue;
          } else if (c == ']') {
            stack.pop_back();
          } else {
            return sys::Error{InvalidCharacter(c, "after array element")};
          }
          ++i;
        }
        break;
      case State::EndTop:
        if (!IsSpace(c)) return sys::Error{InvalidCharacter(c, "after top-level value")};
        ++i;
        break;
      case State::InString:
        if (c == '"') {
          state = State::EndValue;
        } else if (c == '\\') {
          state = State::InEscape;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          return sys::Error{InvalidCharacter(c, "in string literal")};
        }
        ++i;
        break;
      case State::InEscape:
        if (c == 'u') {
          state = State::InUnicodeEscape;
          hexLeft = 4;
        } else if (std::string_view("bfnrt\\/\"").find(c) != std::string_view::npos) {
          state = State::InString;
        } else {
          return sys::Error{InvalidCharacter(c, "in string escape code")};
        }
        ++i;
        break;
      case State::InUnicodeEscape:
        if (!IsHex(c))
          return sys::Error{InvalidCharacter(c, "in \\u hexadecimal character escape")};
        if (--hexLeft == 0) state = State::InString;
        ++i;
        break;
      case State::AfterMinus:
        if (!IsDigit(c)) return sys::Error{InvalidCharacter(c, "in numeric literal")};
        state = c == '0' ? State::AfterZero : State::InInteger;
        ++i;
        break;
      case State::InInteger:
        if (IsDigit(c)) {
          ++i;
        } else {
          state = State::AfterZero;
        }
        break;
      case State::AfterZero:
        if (c == '.') {
          state = State::AfterDot;
          ++i;
        } else if (c == 'e' || c == 'E') {
          state = State::AfterE;
          ++i;
        } else {
          state = State::EndValue;
        }
        break;
      case State::AfterDot:
        if (!IsDigit(c))
          return sys::Error{InvalidCharacter(c, "after decimal point in numeric literal")};
        state = State::InFraction;
        ++i;
        break;
      case State::InFraction:
        if (IsDigit(c)) {
          ++i;
        } else if (c == 'e' || c == 'E') {
          state = State::AfterE;
          ++i;
        } else {
          state = State::EndValue;
        }
        break;
      case State::AfterE:
        state = State::AfterExponentSign;
        if (c == '+' || c == '-') ++i;
        break;
      case State::AfterExponentSign:
        if (!IsDigit(c)) return sys::Error{InvalidCharacter(c, "in exponent of numeric literal")};
        state = State::InExponent;
        ++i;
        break;
      case State::InExponent:
        if (IsDigit(c)) {
          ++i;
        } else {
          state = State::EndValue;
        }
        break;
      case State::InLiteral:
        if (c != literal[literalAt]) {
          std::string context = "in literal ";
          context += literal;
          context += " (expecting " + QuoteChar(literal[literalAt]) + ")";
          return sys::Error{InvalidCharacter(c, context)};
        }
        if (++literalAt == literal.size()) state = State::EndValue;
        ++i;
        break;
    }
  }

  // The end of the input ends a number or a completed top-level value.
  const bool numberEnds = state == State::AfterZero || state == State::InInteger ||
                          state == State::InFraction || state == State::InExponent;
  if (stack.empty() && (state == State::EndTop || state == State::EndValue || numberEnds)) {
    return std::nullopt;
  }
  return sys::Error{"unexpected end of JSON input"};
}

}  // namespace json::detail
