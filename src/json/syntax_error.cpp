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
  InUnicodeEscape,  // `hexLeft_` digits still to come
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

namespace {

// Reads a body byte by byte. Each step either takes the byte or moves to a
// state that looks at the same byte again, and returns the first syntax error
// it finds.
class Scanner {
 public:
  using Result = std::optional<std::string>;

  Result Look(char c) {
    took_ = false;
    switch (state_) {
      case State::BeginValueOrEmpty:
      case State::BeginValue:
        return BeginValue(c);
      case State::BeginKeyOrEmpty:
        return BeginKeyOrEmpty(c);
      case State::BeginKey:
        return BeginKey(c);
      case State::EndValue:
        return EndValue(c);
      case State::EndTop:
        return EndTop(c);
      case State::InString:
        return InString(c);
      case State::InEscape:
        return InEscape(c);
      case State::InUnicodeEscape:
        return InUnicodeEscape(c);
      case State::AfterMinus:
        return AfterMinus(c);
      case State::InInteger:
        return Digits(c, State::AfterZero);
      case State::AfterZero:
        return AfterIntegerPart(c);
      case State::AfterDot:
        return AfterDot(c);
      case State::InFraction:
        return InFraction(c);
      case State::AfterE:
        return AfterE(c);
      case State::AfterExponentSign:
        return AfterExponentSign(c);
      case State::InExponent:
        return Digits(c, State::EndValue);
      case State::InLiteral:
        return InLiteral(c);
    }
    return std::nullopt;
  }

  // Whether the last Look took its byte.
  bool Took() const { return took_; }

  // Whether the input may end here: the end of the input ends a number or a
  // completed top-level value.
  bool MayEnd() const {
    const bool numberEnds = state_ == State::AfterZero || state_ == State::InInteger ||
                            state_ == State::InFraction || state_ == State::InExponent;
    return stack_.empty() && (state_ == State::EndTop || state_ == State::EndValue || numberEnds);
  }

 private:
  // Takes the byte and moves on.
  Result Take(State next) {
    state_ = next;
    took_ = true;
    return std::nullopt;
  }
  // Looks at the same byte again in another state.
  Result Reread(State next) {
    state_ = next;
    return std::nullopt;
  }
  Result Skip() {
    took_ = true;
    return std::nullopt;
  }

  Result BeginValue(char c) {
    if (IsSpace(c)) return Skip();
    if (c == ']' && state_ == State::BeginValueOrEmpty) return Reread(State::EndValue);
    if (c == '{' || c == '[') {
      stack_.push_back(c == '{' ? Container::ObjectKey : Container::ArrayValue);
      if (stack_.size() > kMaxDepth) return InvalidCharacter(c, "exceeded max depth");
      return Take(c == '{' ? State::BeginKeyOrEmpty : State::BeginValueOrEmpty);
    }
    if (c == '"') return Take(State::InString);
    if (c == '-') return Take(State::AfterMinus);
    if (c == '0') return Take(State::AfterZero);
    if (IsDigit(c)) return Take(State::InInteger);
    if (c == 't' || c == 'f' || c == 'n') {
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literalAt_ = 1;
      return Take(State::InLiteral);
    }
    return InvalidCharacter(c, "looking for beginning of value");
  }

  Result BeginKeyOrEmpty(char c) {
    if (IsSpace(c)) return Skip();
    if (c == '}') {
      stack_.back() = Container::ObjectValue;
      return Reread(State::EndValue);
    }
    return Reread(State::BeginKey);
  }

  Result BeginKey(char c) {
    if (IsSpace(c)) return Skip();
    if (c == '"') return Take(State::InString);
    return InvalidCharacter(c, "looking for beginning of object key string");
  }

  Result EndValue(char c) {
    if (stack_.empty()) return Reread(State::EndTop);
    if (IsSpace(c)) return Skip();
    switch (stack_.back()) {
      case Container::ObjectKey:
        return AfterObjectKey(c);
      case Container::ObjectValue:
        return AfterObjectValue(c);
      case Container::ArrayValue:
        return AfterArrayElement(c);
    }
    return std::nullopt;
  }

  Result AfterObjectKey(char c) {
    if (c != ':') return InvalidCharacter(c, "after object key");
    stack_.back() = Container::ObjectValue;
    return Take(State::BeginValue);
  }

  Result AfterObjectValue(char c) {
    if (c == ',') {
      stack_.back() = Container::ObjectKey;
      return Take(State::BeginKey);
    }
    if (c == '}') {
      stack_.pop_back();
      return Skip();
    }
    return InvalidCharacter(c, "after object key:value pair");
  }

  Result AfterArrayElement(char c) {
    if (c == ',') return Take(State::BeginValue);
    if (c == ']') {
      stack_.pop_back();
      return Skip();
    }
    return InvalidCharacter(c, "after array element");
  }

  Result EndTop(char c) {
    if (!IsSpace(c)) return InvalidCharacter(c, "after top-level value");
    return Skip();
  }

  Result InString(char c) {
    if (c == '"') return Take(State::EndValue);
    if (c == '\\') return Take(State::InEscape);
    if (static_cast<unsigned char>(c) < 0x20) return InvalidCharacter(c, "in string literal");
    return Skip();
  }

  Result InEscape(char c) {
    if (c == 'u') {
      hexLeft_ = 4;
      return Take(State::InUnicodeEscape);
    }
    if (std::string_view("bfnrt\\/\"").find(c) != std::string_view::npos) {
      return Take(State::InString);
    }
    return InvalidCharacter(c, "in string escape code");
  }

  Result InUnicodeEscape(char c) {
    if (!IsHex(c)) return InvalidCharacter(c, "in \\u hexadecimal character escape");
    return --hexLeft_ == 0 ? Take(State::InString) : Skip();
  }

  Result AfterMinus(char c) {
    if (!IsDigit(c)) return InvalidCharacter(c, "in numeric literal");
    return Take(c == '0' ? State::AfterZero : State::InInteger);
  }

  // A run of digits of the integer or the exponent, then `after`.
  Result Digits(char c, State after) { return IsDigit(c) ? Skip() : Reread(after); }

  // After the integer part: a fraction, an exponent or the end of the number.
  Result AfterIntegerPart(char c) {
    if (c == '.') return Take(State::AfterDot);
    if (c == 'e' || c == 'E') return Take(State::AfterE);
    return Reread(State::EndValue);
  }

  Result AfterDot(char c) {
    if (!IsDigit(c)) return InvalidCharacter(c, "after decimal point in numeric literal");
    return Take(State::InFraction);
  }

  Result InFraction(char c) {
    if (IsDigit(c)) return Skip();
    if (c == 'e' || c == 'E') return Take(State::AfterE);
    return Reread(State::EndValue);
  }

  Result AfterE(char c) {
    if (c == '+' || c == '-') return Take(State::AfterExponentSign);
    return Reread(State::AfterExponentSign);
  }

  Result AfterExponentSign(char c) {
    if (!IsDigit(c)) return InvalidCharacter(c, "in exponent of numeric literal");
    return Take(State::InExponent);
  }

  Result InLiteral(char c) {
    if (c != literal_[literalAt_]) {
      std::string context = "in literal ";
      context += literal_;
      context += " (expecting " + QuoteChar(literal_[literalAt_]) + ")";
      return InvalidCharacter(c, context);
    }
    return ++literalAt_ == literal_.size() ? Take(State::EndValue) : Skip();
  }

  std::vector<Container> stack_;
  State state_ = State::BeginValue;
  bool took_ = false;
  int hexLeft_ = 0;
  std::string_view literal_;
  std::size_t literalAt_ = 0;
};

}  // namespace

sys::MaybeError DescribeSyntaxError(std::string_view body) {
  Scanner scanner;
  for (std::size_t i = 0; i < body.size();) {
    if (Scanner::Result error = scanner.Look(body[i])) return sys::Error{std::move(*error)};
    if (scanner.Took()) ++i;
  }
  if (scanner.MayEnd()) return std::nullopt;
  return sys::Error{"unexpected end of JSON input"};
}

}  // namespace json::detail
